"""Re-entrancy and misuse: caller code that runs in the middle of a call and changes the
module or the data being read, many threads at once, importing again, other interpreters.

Where caller code changes something mid-call, the native module is run side by side with
the plain-Python twin on separate but identical data, and both must end alike: the same
result or exception, and the same final state of the caller's data.
"""

import builtins
import gc
import importlib
import importlib.util
import os
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest

from hostile import Boom, Colliding, Mutator, RaisingStr, plant_before
from reference import plain_payloads as twin
from subinterpreters import PRELUDE
from veltro.seller_sprite.api import payloads as native

MODULES = {"native": native, "twin": twin}
NAME = "veltro.seller_sprite.api.payloads"


@pytest.fixture(autouse=True)
def restore_namespaces():
    """Every test here may rebind or delete module attributes and builtins; put them back."""
    saved = {name: dict(vars(m)) for name, m in MODULES.items()}
    saved_builtins = dict(vars(builtins))
    yield
    for name, m in MODULES.items():
        for key in set(vars(m)) - set(saved[name]):
            del vars(m)[key]  # keys that are no str included
        for key, value in saved[name].items():
            if vars(m).get(key, object()) is not value:
                setattr(m, key, value)
    for key in set(vars(builtins)) - set(saved_builtins):
        del vars(builtins)[key]  # keys that are no str included


def typed(obj):
    """A comparable description of a result: types and values at every level, in order."""
    if isinstance(obj, dict):
        return (type(obj), [(typed(k), typed(v)) for k, v in dict.items(obj)])
    if isinstance(obj, (list, tuple)):
        return (type(obj), [typed(v) for v in obj])
    if isinstance(obj, (str, int, float, bytes)) or obj is None:
        return (type(obj), obj)
    # The caller's own objects, told apart by their text rather than their address.
    return (type(obj), getattr(obj, "text", None))


def run(fn, args, kwargs=None):
    try:
        return ("ok", typed(fn(*args, **(kwargs or {}))))
    except Exception as exc:  # noqa: BLE001 - failures are compared too
        return ("raised", type(exc), str(exc))


# ---------------------------------------------------------------------------
# Caller code that changes the module or the data mid-call
#
# Each case makes its arguments for one module `m`, with hostile objects bound to that
# module and to that side's own data; it returns (function name, args, data to inspect).


def rebind(m, name, value):
    return lambda: setattr(m, name, value)


def delete(m, name):
    return lambda: delattr(m, name)


def case_rebind_csv_during_market(m):
    data = {"market": Mutator(rebind(m, "csv", lambda v: ["rebound"]), text="us"), "asins": "a"}
    return "make_competitor_payload", (data,), data


def case_delete_int_during_market(m):
    data = {"market": Mutator(delete(m, "_int"), text="jp")}
    return "make_product_research_payload", (data,), data


def case_delete_month_name_during_month(m):
    data = {"month": Mutator(delete(m, "month_name"), text="2026-03")}
    return "make_competitor_payload", (data,), data


def case_delete_history_date_late(m):
    data = {"groupNum": Mutator(delete(m, "history_date"), truth=True, text="3"), "page": 2}
    return "make_keyword_reverse_payload", (data,), data


def case_rebind_truthy_to_raise(m):
    def raising(value, default=False):
        raise Boom("rebound truthy")

    data = {"desc": Mutator(rebind(m, "truthy", raising), text="x"), "amazonChoice": "y"}
    return "make_keyword_miner_payload", (data,), data


def case_rebind_market_id_in_miner(m):
    data = {"marketId": Mutator(rebind(m, "market_id", lambda v: "7"), truth=False),
            "market": "us"}  # fmt: skip
    return "make_keyword_miner_payload", (data,), data


def case_rebind_int_while_its_argument_is_read(m):
    # _int is looked up before its argument: this entry still runs the module's own, the
    # next one the rebound.
    data = {"page": Mutator(rebind(m, "_int", lambda v, d: ("rebound", v, d)), truth=False),
            "startPage": "3", "size": "20"}  # fmt: skip
    return "make_product_research_payload", (data,), data


def case_rebind_truthy_while_its_argument_is_read(m):
    data = {"ac": Mutator(rebind(m, "truthy", lambda v, default=False: ("rebound", v, default)),
                          truth=False),
            "amazonChoice": "yes", "includeHighFrequency": "no"}  # fmt: skip
    return "make_keyword_reverse_payload", (data,), data


def case_rebind_to_reentrant_builder(m):
    # The rebound csv calls back into the module, which rebinds csv again while it runs.
    original = m.csv

    def reentrant(value):
        setattr(m, "csv", original)  # drops the last reference to this very function
        inner = m.make_competitor_payload({"asins": "x,y"})
        return [str(len(inner)), *inner["asins"], *original(value)]

    data = {"market": Mutator(rebind(m, "csv", reentrant)), "asins": "a, b", "node": "n"}
    return "make_competitor_payload", (data,), data


def case_builtin_fallback(m):
    # A deleted module function is looked up in builtins next.
    def install():
        delattr(m, "order_desc")
        builtins.order_desc = lambda value: "from builtins"

    data = {"orderField": Mutator(install, text="f")}
    return "make_competitor_payload", (data,), data


def case_station_int_deleted_between_calls(m):
    value = Mutator(delete(m, "_int"), truth=True, text="4")
    return "station_from_market_id", (value,), None


def case_referer_rebinds_urlencode(m):
    payload = {"asin": Mutator(rebind(m, "urlencode", lambda q: 42), text="a"), "market": "us"}
    return "build_referer", (payload, "keyword-reverse"), payload


def case_referer_rebinds_flatten(m):
    payload = {"k": Mutator(rebind(m, "_flatten_query", lambda p: {"z": 1}), text="v")}
    return "build_referer", (payload, "product-research"), payload


def case_flatten_deletes_json_like_list(m):
    payload = {"a": Mutator(delete(m, "json_like_list"), text="v"), "b": [1, 2]}
    return "_flatten_query", (payload,), payload


def case_input_cleared_while_read(m):
    data = {"page": "3", "size": "20", "asins": "a"}
    data["market"] = Mutator(data.clear, text="de")
    return "make_competitor_payload", (data,), data


def case_input_read_again_inside_a_read(m):
    # The inner call reads the same options; the change after it must still be seen.
    data = {"page": "3", "size": "20"}
    data["market"] = Mutator(
        lambda: (m.make_competitor_payload(data), data.update(page="9", asins="x")), text="fr")
    return "make_competitor_payload", (data,), data


def case_input_changed_inside_a_builder_on_other_options(m):
    # The inner call opens its own view of other options, newer than the outer one; a value
    # there changes the outer options while both are open: the outer view must hear of it.
    data = {"page": "3", "size": "20"}
    other = {"month": Mutator(lambda: data.update(page="9", size="7"), text="2026-01")}
    data["market"] = Mutator(lambda: m.make_keyword_reverse_payload(other), text="fr")
    return "make_competitor_payload", (data,), data


def case_input_changed_after_a_builder_on_other_options(m):
    # The change comes once the inner call on other options has returned.
    data = {"month": "2026-02", "size": "20", "keyword": "k"}
    data["market"] = Mutator(
        lambda: (m.make_keyword_miner_payload({"market": "us", "pageSize": "5"}),
                 data.update(month="2026-05", size="30"), data.pop("keyword")), text="de")
    return "make_product_research_payload", (data,), data


def case_input_changed_inside_nested_views_of_it(m):
    # Two views of the same options and a newest one of others, open at once, when a value
    # of the others changes the options the two older views read.
    data = {"page": "2"}
    other = {"market": Mutator(lambda: data.update(page="9", skip="4", market="uk"), text="us")}
    data["month"] = Mutator(lambda: m.make_keyword_miner_payload(other), text="2026-03")
    data["limit"] = Mutator(lambda: m.make_keyword_reverse_payload(data), text="20")
    return "make_keyword_reverse_payload", (data,), data


def case_input_keys_made_at_run_time(m):
    # Keys equal to the ones read, but not the same objects.
    data = {"".join(["mar", "ket"]): "jp", "".join(["si", "ze"]): "30"}
    data["".join(["pa", "ge"])] = Mutator(lambda: data.update(size="40"), text="2")
    return "make_keyword_reverse_payload", (data,), data


def case_input_with_keys_of_other_types(m):
    data = {1: "one", ("market",): "tuple", "market": "uk", "month": "2026-01"}
    data["keyword"] = Mutator(lambda: data.pop(1), text="lamp")
    return "make_keyword_miner_payload", (data,), data


def case_input_grows_while_read(m):
    data = {"q": "asin"}
    data["limit"] = Mutator(lambda: data.update(page="4", skip="1", market="fr"), text="10")
    return "make_keyword_reverse_payload", (data,), data


def case_optional_key_deleted_after_get(m):
    data = {"sellerName": "s"}
    data["keyword"] = Mutator(lambda: data.pop("keyword"), truth=True)
    return "make_competitor_payload", (data,), data


def case_filter_sub_replaced_between_reads(m):
    data = {}
    data["filterSub"] = Mutator(lambda: data.update(filterSub="yes"), truth=True, text="no")
    return "make_product_research_payload", (data,), data


def case_payload_grows_while_flattened(m):
    payload = {"a": "x", "c": 3}
    payload["b"] = Mutator(lambda: payload.update(d=4), text="y")
    return "_flatten_query", (payload,), payload


def case_payload_shrinks_while_flattened(m):
    payload = {"a": "x"}
    payload["b"] = Mutator(lambda: payload.pop("a"), text="y")
    payload["c"] = 1
    return "_flatten_query", (payload,), payload


def case_nested_grows_while_flattened(m):
    nested = {"x": 1}
    nested["y"] = Mutator(lambda: nested.update(z=3), text="y")
    payload = {"n": nested, "after": 2}
    return "_flatten_query", (payload,), payload


def case_nested_value_replaced(m):
    nested = {"y": None, "x": 1, "z": 2}
    nested["y"] = Mutator(lambda: nested.update(x=9, z=8), text="y")
    return "_flatten_query", ({"n": nested},), nested


def case_referer_payload_grows(m):
    payload = {"a": "x"}
    payload["b"] = Mutator(lambda: payload.update(c=1), text="y")
    return "build_referer", (payload, "competitor-lookup"), payload


def case_list_grows_while_formatted(m):
    values = ["a"]
    values.append(Mutator(lambda: values.append("late"), text="m"))
    return "json_like_list", (values,), values


def case_list_cleared_while_formatted(m):
    values = ["a"]
    values.append(Mutator(values.clear, text="m"))
    values.append("never")
    return "json_like_list", (values,), values


def case_csv_list_cleared(m):
    values = [" a "]
    values.append(Mutator(values.clear, text="m"))
    values.append("never")
    return "csv", (values,), values


def case_payload_list_cleared_in_flatten(m):
    values = ["a", Mutator(lambda: None, text="m")]
    values[1] = Mutator(values.clear, text="m")
    values.append("never")
    return "_flatten_query", ({"tags": values, "x": 1},), values


def case_payload_keys_swapped_while_flattened(m):
    # Same size, other keys: iteration finds one entry more than the dict had.
    payload = {"a": "x"}
    payload["b"] = Mutator(lambda: (payload.pop("a"), payload.update(c=1)), text="y")
    return "_flatten_query", (payload,), payload


def case_payload_keys_swapped_ahead_while_flattened(m):
    # A key not reached yet swapped for a new one: no more entries than the dict had.
    payload = {"a": "x", "b": 1}
    payload["a"] = Mutator(lambda: (payload.pop("b"), payload.update(c=2)), text="y")
    return "_flatten_query", (payload,), payload


def case_nested_keys_swapped_while_flattened(m):
    nested = {"x": 1}
    nested["y"] = Mutator(lambda: (nested.pop("x"), nested.update(z=3)), text="y")
    return "_flatten_query", ({"n": nested, "after": 2},), nested


def case_referer_keys_swapped_while_walked(m):
    payload = {"a": "x"}
    payload["b"] = Mutator(lambda: (payload.pop("a"), payload.update(c=1)), text="y")
    return "build_referer", (payload, "product-research"), payload


def case_released_urlencode_finalizer_changes_badges(m):
    # A rebound urlencode that a lookup cache could still hold after its rebinding: its
    # finalizer runs at the rebinding, before the next call checks the badges.
    payload, events = {"asin": "a", "badges": ["x", "y"]}, []

    class Held:
        def __call__(self, query):
            return "held"

        def __del__(self):
            events.append("finalized")
            payload["badges"][0] = ["not text"]

    m.urlencode = Held()
    m.build_referer(payload, "keyword-reverse")
    m.urlencode = urllib.parse.urlencode
    events.append("rebound")
    return "build_referer", (payload, "keyword-reverse"), (payload, events)


def case_urlencode_lookup_changes_badges(m):
    # The badges are joined before urlencode is looked up, and the lookup runs a key's
    # __eq__ that makes them unjoinable: only the next call fails.
    payload = {"asin": "a", "badges": ["x", "y"]}
    key = Colliding("urlencode", lambda: payload["badges"].__setitem__(0, ["not text"]))
    plant_before(vars(m), "urlencode", key)
    key.arm()
    return "build_referer", (payload, "keyword-reverse"), payload


def collision(builder, colliding, action_of, data=None):
    """A case: `builder` on `data` (empty options by default), with a key planted in the
    module's namespace that collides with `colliding` and whose first comparison runs the
    action that `action_of(m, data)` makes."""

    def make(m):
        options = {} if data is None else dict(data)
        key = Colliding(colliding, action_of(m, options))
        plant_before(vars(m), colliding, key)
        key.arm()
        return builder, (options,), options

    return make


REBOUND = {
    "csv": lambda value: ["rebound"],
    "_int": lambda value, default: -1,
    "order_desc": lambda value: "rebound",
    "truthy": lambda value, default=False: "rebound",
}


def rebinding(name):
    return lambda m, options: rebind(m, name, REBOUND[name])


def filling(**entries):
    return lambda m, options: lambda: options.update(entries)


def builtin_fallback_rebound(where):
    """The name is bound only in builtins when the lookup compares a key planted in the
    module's namespace (or in builtins, `where`), and that key's __eq__ binds the module's
    own name: the lookup takes whatever the namespaces hold once the comparison is done."""

    def make(m):
        delattr(m, "order_desc")
        builtins.order_desc = lambda value: "from builtins"
        key = Colliding("order_desc", rebind(m, "order_desc", lambda value: "rebound"))
        if where == "module":
            vars(m)[key] = None  # where the module's own name was
        else:
            plant_before(vars(builtins), "order_desc", key)
        key.arm()
        data = {"orderField": "f"}
        return "make_competitor_payload", (data,), data

    return make


# The first name each builder looks up, and a helper it calls later: a key colliding with
# the first rebinds the later one, which the same call must then use, on options empty or
# not. The pairs go both ways through the module's list of functions, which is the order
# the module may look them up in before it reads anything.
COLLISION_CASES = {
    "empty-competitor-market-rebinds-csv":
        collision("make_competitor_payload", "_market", rebinding("csv")),
    "empty-competitor-month-rebinds-int":
        collision("make_competitor_payload", "month_name", rebinding("_int")),
    "empty-product-market-rebinds-csv":
        collision("make_product_research_payload", "_market", rebinding("csv")),
    "empty-miner-int-rebinds-order-desc":
        collision("make_keyword_miner_payload", "_int", rebinding("order_desc")),
    "empty-reverse-int-rebinds-truthy":
        collision("make_keyword_reverse_payload", "_int", rebinding("truthy")),
    "given-competitor-market-rebinds-csv":
        collision("make_competitor_payload", "_market", rebinding("csv"), {"asins": "a"}),
    # Empty options that the comparison fills: the same call reads what it put there.
    "empty-competitor-filled":
        collision("make_competitor_payload", "_market", filling(market="us", asins="a,b")),
    "empty-reverse-filled":
        collision("make_keyword_reverse_payload", "_int", filling(limit="20", badges="x")),
    "builtin-then-module-rebinding": builtin_fallback_rebound("module"),
    "builtin-key-rebinds-module": builtin_fallback_rebound("builtins"),
}
for _name, _make in COLLISION_CASES.items():
    _make.__name__ = "case_collision_" + _name

REENTRANT_CASES = [v for k, v in sorted(globals().items()) if k.startswith("case_")]
REENTRANT_CASES += list(COLLISION_CASES.values())


@pytest.mark.parametrize("make", REENTRANT_CASES, ids=lambda f: f.__name__[5:])
def test_mid_call_changes_match_the_twin(make):
    """Caller code that rebinds or deletes module attributes, or changes the data being read,
    has the same effect on the native module as on the twin."""
    outcomes = {}
    for side, m in MODULES.items():
        name, args, data = make(m)
        first = run(getattr(m, name), args)
        second = run(getattr(m, name), args)  # after the change, with lookups cached or not
        outcomes[side] = (first, second, typed(data))
    assert outcomes["native"] == outcomes["twin"]


def test_options_where_a_freed_dict_was_are_watched_anew():
    """Options whose memory held other options that a builder read and that were then
    freed are a dict of their own, unwatched until read: a change made inside the call is
    seen, as the twin sees it."""

    def call(m):
        # Freed dicts' memory goes to the next dict made, most often at once.
        earlier = {"market": "us", "page": "2"}
        m.make_competitor_payload(earlier)
        where = id(earlier)
        del earlier
        data = {"page": "3", "size": "20"}
        data["market"] = Mutator(lambda: data.update(page="9", asins="x"), text="fr")
        return id(data) == where, run(m.make_competitor_payload, (data,)), typed(data)

    expected = call(twin)[1:]
    reused = 0
    for _ in range(20):
        same_place, *outcome = call(native)
        assert outcome == list(expected)
        reused += same_place
    if not reused:
        pytest.skip("no dict was made where a freed one had been")


class EqualityLogged(str):
    """A str key whose comparisons are seen: lookups of equal-hashed keys call it."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        EqualityLogged.calls.append(str(other))
        return str.__eq__(self, other)


def test_lookups_compare_keys_of_a_str_subclass_as_the_twin_does():
    """Options with a key that runs code when compared are read key by key, as the twin
    reads them: the same comparisons, in the same order."""
    seen = {}
    for side, m in MODULES.items():
        EqualityLogged.calls = []
        data = {EqualityLogged("market"): "de", EqualityLogged("page"): "2", "size": "10"}
        for builder in ("make_competitor_payload", "make_product_research_payload",
                        "make_keyword_miner_payload", "make_keyword_reverse_payload"):
            run(getattr(m, builder), (data,))
        seen[side] = EqualityLogged.calls
    assert seen["native"] == seen["twin"]
    assert seen["native"]  # the keys were compared at all


def test_changes_during_flattening_raise_the_named_error():
    """A payload or nested dictionary that changes size while it is walked raises
    RuntimeError "dictionary changed size during iteration"."""
    for make in (case_payload_grows_while_flattened, case_payload_shrinks_while_flattened,
                 case_nested_grows_while_flattened, case_referer_payload_grows):
        name, args, _ = make(native)
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            getattr(native, name)(*args)


def test_deleted_callee_raises_name_error_then_recovers():
    """Deleting a callee mid-call makes the next lookup of it fail with NameError; putting it
    back makes calls work again."""
    original = native._int
    value = Mutator(delete(native, "_int"), text="4")
    assert native.station_from_market_id(value) == "JP"  # int() of it fails: market id 6
    with pytest.raises(NameError, match="^name '_int' is not defined$"):
        native.station_from_market_id(4)
    native._int = original
    assert native.station_from_market_id(4) == "DE"


@pytest.mark.parametrize(
    "call",
    [
        lambda v: native.make_competitor_payload({"market": v}),
        lambda v: native.make_keyword_reverse_payload({"asin": "a", "marketId": v}),
        lambda v: native.build_referer({"a": v}, "competitor-lookup"),
        lambda v: native.json_like_list([1, v]),
        lambda v: native.csv([v]),
        lambda v: native.truthy(v),
    ],
)
def test_caller_exception_propagates_as_the_same_object(call):
    """An exception raised by a caller's object leaves the module as that very object."""
    error = Boom("the caller's own")

    class Raising:
        def __bool__(self):
            raise error

        def __str__(self):
            raise error

        def __format__(self, spec):
            raise error

    with pytest.raises(Boom) as caught:
        call(Raising())
    assert caught.value is error


# ---------------------------------------------------------------------------
# Threads

THREAD_CASES = [
    ("make_competitor_payload", ({"market": "us", "asins": "a, b", "page": "2"},)),
    ("make_competitor_payload", ({"orderDesc": "FALSE", "keyword": ["k"], "size": 2.5},)),
    ("make_product_research_payload", ({"site": "fr", "filterSub": "Y", "productTags": "x"},)),
    ("make_keyword_miner_payload", ({"keyword": "lamp", "marketId": "3", "rootWord": "y"},)),
    ("make_keyword_reverse_payload", ({"page": 3, "limit": "50", "badges": ["ac", " x "]},)),
    ("make_keyword_reverse_payload", ({"limit": float("inf")},)),
    ("build_referer", ({"asin": "B0 7", "market": "us", "badges": ["a", "b"]}, "keyword-reverse")),
    ("build_referer", ({"q": "x", "o": {"f": 1, 2: None}, "t": ["a", 1]}, "product-research")),
    ("build_referer", ({}, "keyword-miner")),
    ("month_name", ("2026-03",)),
    ("history_date", ("bsr_sales_monthly_202603",)),
    ("market_id", ("Us",)),
    ("station_from_market_id", (" 4 ",)),
    ("csv", ([" a ", None, 3, "x,y"],)),
    ("order_desc", ("FALSE",)),
    ("truthy", ("YES",)),
    ("_market", ({"site": "mx"},)),
    ("_int", ("1_000", 5)),
    ("_flatten_query", ({"a": [1, 2], "b": {"c": None}, "d": None},)),
    ("json_like_list", (["a", 1, None],)),
    ("csv", (RaisingStr(),)),
    ("make_competitor_payload", (None,)),
    ("make_competitor_payload", ({},)),
    ("make_product_research_payload", ({},)),
    ("make_keyword_miner_payload", ({},)),
    ("make_keyword_reverse_payload", ({},)),
]


def thread_expectations():
    return [(getattr(native, n), args, run(getattr(twin, n), args)) for n, args in THREAD_CASES]


def spoil(result):
    """Changes a result's lists and dicts in place: a later result (of this thread or another)
    that shares any of them no longer matches."""
    if isinstance(result, dict):
        for value in list(result.values()):
            spoil(value)
        result["spoiled"] = True
    elif isinstance(result, list):
        result.append("spoiled")


def hammer(expectations, rounds, failures):
    for _ in range(rounds):
        for fn, args, expected in expectations:
            try:
                result = fn(*args)
                got = ("ok", typed(result))
                # A payload may hold the caller's own objects; one made from no options
                # holds none, so nothing of it may show up in any later result.
                if args == ({},):
                    spoil(result)
            except Exception as exc:  # noqa: BLE001 - failures are compared too
                got = ("raised", type(exc), str(exc))
            if got != expected:
                failures.append((fn.__name__, args, got, expected))
                return


def churn_names(originals, stop):
    """Until `stop`, rebinds each name to an equivalent wrapper and back again."""
    i = 0
    while not stop.is_set():
        for n, f in originals.items():
            # A wrapper object that is new each time and dropped at the next rebinding.
            setattr(native, n, (lambda f: lambda *a, **k: f(*a, **k))(f) if i % 2 else f)
        i += 1


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_many_threads_agree_with_the_twin(fast_switching):
    """Eight threads calling every function at once all get the twin's results."""
    expectations = thread_expectations()
    failures = []
    threads = [threading.Thread(target=hammer, args=(expectations, 150, failures))
               for _ in range(8)]  # fmt: skip
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_threads_agree_while_namespace_changes(fast_switching):
    """Calls stay correct while another thread keeps rebinding the functions they look up
    to equivalent ones, so every call may find its cached lookups out of date."""
    expectations = thread_expectations()
    originals = {n: getattr(native, n) for n in ("csv", "_int", "truthy", "_market",
                                                  "json_like_list", "urlencode")}
    stop = threading.Event()
    failures = []
    workers = [threading.Thread(target=hammer, args=(expectations, 60, failures))
               for _ in range(6)]  # fmt: skip
    changer = threading.Thread(target=churn_names, args=(originals, stop))
    changer.start()
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    stop.set()
    changer.join()
    assert failures == []


# Rounds per worker below; the ThreadSanitizer run (scripts/tsan) asks for fewer, since there
# every call is many times slower and the helpers' collections and tracing stop the workers.
STRESS_ROUNDS = int(os.environ.get("VELTRO_STRESS_ROUNDS", "40"))


def test_threads_agree_while_everything_around_them_changes(fast_switching):
    """Workers call every function on private and shared inputs while other threads rebind
    the module's names to equivalent ones, keep changing a shared options dict (keys no
    builder reads, so the results stay the twin's), set and clear a profiler and a tracer on
    themselves while they call, and collect garbage. Nothing may crash, hang or differ."""
    shared = {"market": "us", "asins": "a, b", "page": "2", "keyword": "lamp", "badges": "x,y"}
    builders = ["make_competitor_payload", "make_product_research_payload",
                "make_keyword_miner_payload", "make_keyword_reverse_payload"]  # fmt: skip
    expectations = thread_expectations() + [
        (getattr(native, n), (shared,), run(getattr(twin, n), (dict(shared),))) for n in builders
    ] + [(native.build_referer, (shared, "keyword-reverse"),
          run(twin.build_referer, (dict(shared), "keyword-reverse")))]  # fmt: skip
    originals = {n: getattr(native, n) for n in ("csv", "_int", "_market", "urlencode")}
    stop = threading.Event()
    failures = []

    def churn_options():
        i = 0
        while not stop.is_set():
            shared[f"unread-{i % 7}"] = i
            shared.pop(f"unread-{(i + 3) % 7}", None)
            i += 1

    def observed():
        profile = lambda frame, event, arg: None  # noqa: E731
        while not stop.is_set():
            for setter in (sys.setprofile, sys.settrace):
                setter(profile)
                hammer(expectations, 1, failures)
                setter(None)

    def collect():
        while not stop.is_set():
            # Paced to half the time: a free-threaded collection stops every thread and walks
            # the whole heap, which a full test session makes large.
            started = time.perf_counter()
            gc.collect()
            stop.wait(time.perf_counter() - started)

    helpers = [threading.Thread(target=churn_names, args=(originals, stop))] + [
        threading.Thread(target=f) for f in (churn_options, observed, collect)]  # fmt: skip
    workers = [threading.Thread(target=hammer, args=(expectations, STRESS_ROUNDS, failures))
               for _ in range(6)]  # fmt: skip
    for t in helpers + workers:
        t.start()
    for t in workers:
        t.join(timeout=300)
    stop.set()
    for t in helpers:
        t.join(timeout=60)
    for n, f in originals.items():
        setattr(native, n, f)
    assert not any(t.is_alive() for t in helpers + workers), "a thread hung"
    assert failures == []


# Storms aimed at one shared object each, with few threads and many rounds: one thread
# changes the object as fast as it can while the others call the module on it. Each runs in
# a child, so that reading freed memory fails its test with the child's traceback; a child
# prints "ok" or what it saw go wrong. The rounds are scaled with the others above.
STORM_PRELUDE = f"""
import sys, threading
sys.path[:0] = [{os.path.dirname(os.path.dirname(os.path.abspath(__file__)))!r}]
from reference import plain_payloads as twin
import {NAME} as native
sys.setswitchinterval(1e-6)
ROUNDS = {STRESS_ROUNDS * 100}
stop = threading.Event()
failures = []


def storm(change, work, workers=3):
    def keep_changing():
        while not stop.is_set():
            change()

    changer = threading.Thread(target=keep_changing)
    threads = [threading.Thread(target=work) for _ in range(workers)]
    changer.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    changer.join()
    print("ok" if not failures else failures[:3])
"""

STORMS = {
    # Options read through a one-pass view while another thread adds and removes keys no
    # builder reads (so the twin's payload is the only right one): a pass that is not
    # atomic with those changes misses or mistakes the keys that are read.
    "options-changed-while-viewed": """
        shared = {"market": "us", "asins": "a, b", "page": "2", "keyword": "lamp",
                  "marketId": "3", "limit": "20", "month": "2026-03"}
        builders = [getattr(native, n) for n in ("make_competitor_payload",
                    "make_product_research_payload", "make_keyword_miner_payload",
                    "make_keyword_reverse_payload")]
        expected = [getattr(twin, b.__name__)(dict(shared)) for b in builders]
        counter = iter(range(10**12))

        def change():
            i = next(counter)
            shared[f"unread-{i % 5}"] = i
            shared.pop(f"unread-{(i + 2) % 5}", None)

        def work():
            for _ in range(ROUNDS):
                for builder, want in zip(builders, expected):
                    got = builder(shared)
                    if got != want:
                        failures.append((builder.__name__, got))
                        return

        storm(change, work)
    """,
    # The values of keys that are read replaced by new objects, so that each value
    # replaced is freed: a view of the options must have kept the ones it lends out.
    "read-values-replaced-while-viewed": """
        shared = {"market": "us", "asins": "a, b", "month": "2026-03", "keyword": "lamp",
                  "page": "12", "size": "20"}
        words, pages = (("la", "mp"), ("de", "sk")), ("12", "13")
        builders = [getattr(native, n) for n in ("make_competitor_payload",
                    "make_product_research_payload", "make_keyword_miner_payload")]
        # Each of the two keys is read once: any of its values with any of the other's.
        allowed = [[getattr(twin, b.__name__)(dict(shared, keyword="".join(w), page=p))
                    for w in words for p in pages] for b in builders]
        counter = iter(range(10**12))

        def change():
            i = next(counter)
            shared["keyword"] = "".join(words[i % 2])
            shared["page"] = str(int(pages[i // 2 % 2]))

        def work():
            for _ in range(ROUNDS):
                for builder, results in zip(builders, allowed):
                    got = builder(shared)
                    if got not in results:
                        failures.append((builder.__name__, got))
                        return

        storm(change, work)
    """,
    # A payload's list swapped for another wholesale: each address is made from one of the
    # two, never from both. The lists are new each time, so the one swapped out is freed.
    "payload-list-swapped": """
        A, B = ["a1", "a2", "a3"], ["b1", "b2", "b3"]
        page, reverse = {"q": "x", "asins": list(A), "n": 1}, {"asin": "x", "badges": list(A)}
        calls = [(lambda: native.build_referer(page, "competitor-lookup"),
                  lambda items: twin.build_referer({**page, "asins": items}, "competitor-lookup")),
                 (lambda: native._flatten_query(page),
                  lambda items: twin._flatten_query({**page, "asins": items})),
                 (lambda: native.build_referer(reverse, "keyword-reverse"),
                  lambda items: twin.build_referer({**reverse, "badges": items},
                                                   "keyword-reverse"))]
        allowed = [(call, [expect(A), expect(B)]) for call, expect in calls]
        turn = iter(range(10**12))

        def change():
            items = list(A if next(turn) % 2 else B)
            page["asins"] = items
            reverse["badges"] = list(items)

        def work():
            for _ in range(ROUNDS):
                for call, results in allowed:
                    got = call()
                    if got not in results:
                        failures.append(got)
                        return

        storm(change, work)
    """,
    # The badges' items replaced all at once (str.join takes them in one go, as the twin's
    # referer does): never some of each.
    "badges-replaced-in-place": """
        A, B = ["a1", "a2", "a3"], ["b1", "b2", "b3"]
        badges = list(A)
        payload = {"asin": "x", "badges": badges}
        results = [twin.build_referer({**payload, "badges": items}, "keyword-reverse")
                   for items in (A, B)]
        turn = iter(range(10**12))

        def change():
            badges[:] = A if next(turn) % 2 else B

        def work():
            for _ in range(ROUNDS):
                got = native.build_referer(payload, "keyword-reverse")
                if got not in results:
                    failures.append(got)
                    return

        storm(change, work)
    """,
    # A list of items that are no str, filled with new ones and emptied again: each item a
    # call formats is one the list held at that place (its value tells which place), never
    # freed memory.
    "items-freed-while-formatted": """
        values = []
        turn = iter(range(1, 10**12))

        def change():
            base = next(turn) % 1000 * 1000 + 1000
            values.extend(range(base, base + 40))
            values.clear()

        def placed(texts):
            # Each text is an item some batch held. Not its place: CPython 3.13t's own
            # list reads (a plain list comprehension's too) can return an item of a later
            # batch when a cleared list's freed item is reused while read.
            return all(t.isdigit() and int(t) >= 1000 and int(t) % 1000 < 40 for t in texts)

        def work():
            # More rounds: an item is at risk only between its read and its formatting.
            for _ in range(ROUNDS * 20):
                try:
                    texts = native.csv(values)
                    shown = native.json_like_list(values)[2:-2]
                    ok = placed(texts) and placed(shown.split('","') if shown else [])
                except Exception as exc:
                    texts, ok = repr(exc), False
                if not ok:
                    failures.append(texts)
                    return

        storm(change, work)
    """,
}


@pytest.mark.parametrize("body", STORMS.values(), ids=STORMS)
def test_aimed_thread_storms(body):
    proc = run_child(body, prelude=STORM_PRELUDE)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.strip() == "ok"


# ---------------------------------------------------------------------------
# Importing again, and other interpreters


def test_import_again_returns_the_same_module():
    """Removing the module from sys.modules and importing it again, reloading it, or loading
    it from its file under another name all give back the one module object."""
    module = sys.modules[NAME]
    del sys.modules[NAME]
    try:
        again = importlib.import_module(NAME)
    finally:
        sys.modules[NAME] = module
    assert again is module
    assert importlib.reload(module) is module
    spec = importlib.util.spec_from_file_location("elsewhere.payloads", module.__file__)
    other = importlib.util.module_from_spec(spec)
    assert other is module
    spec.loader.exec_module(other)
    assert module.make_keyword_miner_payload({})["market"] == 6
    assert module.build_referer({}, "keyword-miner").endswith("/v3/keyword-miner/")


def run_child(code, prelude=""):
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


MESSAGE = ("Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")  # fmt: skip


def test_second_interpreter_is_refused():
    """A second interpreter, with its own GIL or sharing the main one, gets ImportError when
    it imports the module; the main interpreter keeps working."""
    proc = run_child(
        f"""
        import _testcapi
        import {NAME} as m
        interp = create_interpreter()
        failure = run_in(interp, "import {NAME}")
        assert failure == "ImportError: " + {MESSAGE!r}, failure
        destroy_interpreter(interp)
        # A legacy subinterpreter shares the GIL; it is refused all the same.
        code = "import {NAME}"
        assert _testcapi.run_in_subinterp(code) == -1
        assert m.csv("a,b") == ["a", "b"]
        print("ok")
        """,
        prelude=PRELUDE,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().endswith("ok")
    assert MESSAGE in proc.stderr


def test_first_interpreter_owns_the_module():
    """When a subinterpreter loads the module first, it owns it: the main interpreter is
    refused afterwards, even once that subinterpreter is gone, and nothing crashes."""
    proc = run_child(
        f"""
        interp = create_interpreter()
        failure = run_in(interp, "import {NAME} as m; assert m.truthy('y') is True")
        assert failure is None, failure
        destroy_interpreter(interp)
        try:
            import {NAME}
        except ImportError as exc:
            assert str(exc) == {MESSAGE!r}, exc
        else:
            raise AssertionError("the main interpreter imported the module")
        print("ok")
        """,
        prelude=PRELUDE,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"


# Children import the plain-Python twin from the repository root.
ROOT_ON_PATH = ("import sys\nsys.path.insert(0, "
                f"{os.path.dirname(os.path.dirname(os.path.abspath(__file__)))!r})\n")

# Two greenlets park inside a builder (a value's str() switches back to the main one), then
# the main greenlet calls a builder and the two are resumed: parked frames share one stack
# address. Runs in a child, where a hang or crash fails the test; both sides print alike.
GREENLET_SWITCHES = r"""
import json
import greenlet
{module}

main = greenlet.getcurrent()

class Switching:
    def __init__(self, text):
        self.text = text
    def __str__(self):
        main.switch()
        return self.text

def parked(text):
    options = {{"market": Switching(text), "asins": "a," + text, "size": "20"}}
    return greenlet.greenlet(lambda: m.make_competitor_payload(options))

results = []
waiting = [parked("us"), parked("de")]
for g in waiting:
    g.switch()
results.append(m.make_competitor_payload({{"market": "fr", "asins": "b", "page": 3}}))
results.append(m.make_keyword_miner_payload({{"q": "lamp", "market": "jp"}}))
for g in waiting:
    results.append(g.switch())
results.append(m.make_competitor_payload({{"market": "it", "asins": "c"}}))
print(json.dumps(results))
"""


# greenlet saves a parked greenlet's stack by copying it, redzones and all, which
# AddressSanitizer reports as a read out of bounds in greenlet itself.
@pytest.mark.skipif(bool(os.environ.get("VELTRO_SANITIZE")),
                    reason="greenlet copies whole stacks, which AddressSanitizer refuses")  # fmt: skip
def test_greenlet_switches_inside_builders_end_as_the_twin():
    # Looked for, not imported: on free-threaded builds importing it turns the GIL on for
    # the rest of the run.
    if importlib.util.find_spec("greenlet") is None:
        pytest.skip("greenlet is not installed")
    out = {}
    for side, module in [("native", f"import {NAME} as m"),
                         ("twin", "from reference import plain_payloads as m")]:
        proc = run_child(GREENLET_SWITCHES.format(module=module), prelude=ROOT_ON_PATH)
        assert proc.returncode == 0, f"{side}: exit {proc.returncode}\n{proc.stderr[-4000:]}"
        out[side] = proc.stdout
    assert out["native"] == out["twin"]

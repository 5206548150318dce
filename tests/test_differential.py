"""The native module and the plain-Python twin answer every call alike.

Each example draws arguments for one function, calls the native function and the twin with
the very same objects, and requires the same outcome: results equal in value and in type at
every level (texts down to their UTF-8 bytes and isascii()), in the same key order, holding
the caller's own objects in the same places; or exceptions of the same type, message,
attributes, notes and chaining, through the same urllib.parse functions. Neither call may
change its arguments.
"""

import gc
import math
import random
import warnings

import pytest
from hypothesis import given
from hypothesis import strategies as st

import strategies as s
from hostile import (
    MyList,
    Falsy,
    FloatOnly,
    IntLike,
    IntOnly,
    RaisingBool,
    RaisingIndex,
    RaisingInt,
    RaisingLen,
    RaisingStr,
    ReturnsStrSub,
    StrSub,
    Token,
    Unhashable,
    WrongStr,
)
from reference import plain_payloads as twin
from test_builders import BUILDERS, READS
from veltro.seller_sprite.api import payloads as native

NAMES = [
    "make_competitor_payload", "make_product_research_payload", "make_keyword_miner_payload",
    "make_keyword_reverse_payload", "build_referer", "month_name", "history_date", "market_id",
    "station_from_market_id", "csv", "order_desc", "truthy", "_market", "_int",
    "_flatten_query", "json_like_list",
]  # fmt: skip

# ---------------------------------------------------------------------------
# Arguments of each function: (positional arguments, keyword arguments)


def _one_param(name, value_strategy):
    """The single parameter `name`, by position or by keyword."""
    return st.tuples(value_strategy, st.booleans()).map(
        lambda t: ((), {name: t[0]}) if t[1] else ((t[0],), {})
    )


wrong_dicts = st.one_of(
    st.none(),
    s.pooled.filter(lambda v: type(v) is not dict),
    s.dicts(st.sampled_from(["market", "site"]), s.option_values, 2, s.MyDict),
)


def _builder_args(builder):
    return _one_param(
        "input_data", st.one_of(s.INPUT_DATA[builder], s.INPUT_DATA[builder], wrong_dicts)
    )


# Strategies are made once, outside the composite functions: one made inside a draw
# would be validated again on every draw.
call_styles = st.sampled_from(["positional", "keywords", "mixed"])
truthy_defaults = st.one_of(st.booleans(), s.pooled, s.values)
int_values = st.one_of(s.rich_option_values, s.numbers)
int_defaults = st.one_of(s.integers, s.numbers, s.pooled, s.values)
referer_payloads = st.one_of(s.payloads(twin), s.payloads(twin), s.payloads(twin),
                             s.one_pass_payloads, s.colliding_payloads(), wrong_dicts)
referer_scenarios = st.one_of(s.scenarios, s.scenarios, s.scenarios, s.texts.map(StrSub), st.none())


# Each referer's one-pass writing with one value just past what it takes.
one_step_referers = st.tuples(
    s.one_step_past_payloads(),
    st.sampled_from(["keyword-reverse", "keyword-reverse", "competitor-lookup", "product-research"]),
)


@st.composite
def _referer_args(draw):
    payload = draw(referer_payloads)
    scenario = draw(referer_scenarios)
    if draw(st.integers(0, 4)) == 0:
        payload, scenario = draw(one_step_referers)
    how = draw(call_styles)
    if how == "positional":
        return (payload, scenario), {}
    if how == "keywords":
        return (), {"scenario": scenario, "payload": payload}
    return (payload,), {"scenario": scenario}


@st.composite
def _truthy_args(draw):
    value = draw(s.rich_option_values)
    if draw(st.booleans()):
        return (value,), {}
    default = draw(truthy_defaults)
    if draw(st.booleans()):
        return (value,), {"default": default}
    return (), {"default": default, "value": value}


market_inputs = s.dicts(
    st.sampled_from(["market", "site", "marketId", "Market"]), s.option_values, 3
)
market_data = st.one_of(market_inputs, market_inputs, wrong_dicts)
market_defaults = st.one_of(s.texts, s.texts, s.pooled, s.texts.map(StrSub))


@st.composite
def _market_args(draw):
    data = draw(market_data)
    if draw(st.booleans()):
        return (data,), {}
    default = draw(market_defaults)
    if draw(st.booleans()):
        return (data,), {"default": default}
    return (), {"input_data": data, "default": default}


@st.composite
def _int_args(draw):
    value = draw(int_values)
    default = draw(int_defaults)
    how = draw(call_styles)
    if how == "positional":
        return (value, default), {}
    if how == "keywords":
        return (), {"default": default, "value": value}
    return (value,), {"default": default}


scalar_args = _one_param("value", st.one_of(s.rich_option_values, s.numbers))

ARGUMENTS = {
    **{b: _builder_args(b) for b in s.BUILDERS},
    "build_referer": _referer_args(),
    "month_name": scalar_args,
    "history_date": scalar_args,
    "market_id": scalar_args,
    "station_from_market_id": scalar_args,
    "csv": _one_param("value", st.one_of(s.rich_option_values, s.text_lists)),
    "order_desc": scalar_args,
    "truthy": _truthy_args(),
    "_market": _market_args(),
    "_int": _int_args(),
    "_flatten_query": _one_param("payload", st.one_of(s.payloads(twin), s.payloads(twin),
                                                      wrong_dicts)),
    "json_like_list": _one_param(
        "values",
        st.one_of(st.lists(st.one_of(s.pooled, s.scalars), max_size=6),
                  st.lists(s.values, max_size=2), s.text_lists,
                  s.pooled.filter(lambda v: type(v) is not list)),
    ),
}
assert sorted(ARGUMENTS) == sorted(NAMES)

# ---------------------------------------------------------------------------
# Comparing outcomes


def reachable_ids(obj, found=None):
    """Ids of every object reachable from `obj` through built-in containers, read without
    calling any method the caller's classes override."""
    if found is None:
        found = {}
    if id(obj) in found:
        return found
    found[id(obj)] = obj  # keeps the object alive while its id is in use
    if isinstance(obj, dict):
        for k, v in dict.items(obj):
            reachable_ids(k, found)
            reachable_ids(v, found)
    elif isinstance(obj, (list, tuple, set, frozenset)):
        for item in (list.__iter__(obj) if isinstance(obj, list) else obj):
            reachable_ids(item, found)
    return found


def snapshot(obj, memo=None):
    """The full state of an argument: structure, types, identities and contents."""
    if memo is None:
        memo = {}
    if id(obj) in memo:
        return ("seen", memo[id(obj)])
    memo[id(obj)] = len(memo)
    kind = type(obj)
    if isinstance(obj, dict):
        items = [(snapshot(k, memo), snapshot(v, memo)) for k, v in dict.items(obj)]
        return (kind, id(obj), items, snapshot(getattr(obj, "__dict__", None), memo))
    if isinstance(obj, list):
        return (kind, id(obj), [snapshot(v, memo) for v in list.__iter__(obj)])
    if isinstance(obj, (tuple, set, frozenset)):
        parts = [snapshot(v, memo) for v in obj]
        if not isinstance(obj, tuple):
            parts.sort(key=repr)
        return (kind, id(obj), parts)
    if isinstance(obj, bytearray):
        return (kind, id(obj), bytes(obj))
    state = getattr(obj, "__dict__", None)
    if isinstance(state, dict):
        return (kind, id(obj), snapshot(state, memo))
    return (kind, id(obj))


def _show(obj):
    try:
        return repr(obj)
    except Exception as exc:  # noqa: BLE001 - e.g. an int too long for text
        return f"<{type(obj).__name__}: repr raised {type(exc).__name__}>"


def _tracked(obj):
    # Objects whose identity says something: not singletons, small ints or one-letter texts.
    if obj is None or type(obj) is bool:
        return False
    if type(obj) is int and -5 <= obj <= 256:
        return False
    if type(obj) is str and len(obj) <= 1:
        return False
    return True


def assert_same(a, b, inputs, path="result", seen_a=None, seen_b=None):
    """`a` (native) and `b` (twin) are equal at every level, of the same types, in the same
    order, and hold the caller's own objects (ids in `inputs`) in the same places."""
    if seen_a is None:
        seen_a, seen_b = {}, {}
    assert type(a) is type(b), f"{path}: {type(a)} != {type(b)}"
    if _tracked(a) or _tracked(b):
        mine_a, mine_b = id(a) in inputs, id(b) in inputs
        assert mine_a == mine_b, f"{path}: caller's object on one side only ({mine_a}, {mine_b})"
        if mine_a:
            assert a is b, f"{path}: different caller's objects"
            return
    if isinstance(a, (dict, list)):
        # Containers the functions make: new, and not shared in one place only.
        first_a = seen_a.setdefault(id(a), path)
        first_b = seen_b.setdefault(id(b), path)
        assert first_a == first_b, f"{path}: shared with {first_a} / {first_b}"
        if first_a != path:
            return
    if isinstance(a, dict):
        keys_a, keys_b = list(dict.keys(a)), list(dict.keys(b))
        assert len(keys_a) == len(keys_b), f"{path}: keys {_show(keys_a)} != {_show(keys_b)}"
        for i, (ka, kb) in enumerate(zip(keys_a, keys_b)):
            assert_same(ka, kb, inputs, f"{path}.keys()[{i}]", seen_a, seen_b)
            assert_same(dict.__getitem__(a, ka), dict.__getitem__(b, kb), inputs,
                        f"{path}[{_show(ka)}]", seen_a, seen_b)
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), f"{path}: {_show(a)} != {_show(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, inputs, f"{path}[{i}]", seen_a, seen_b)
    elif isinstance(a, float):
        same = (a == b and math.copysign(1.0, a) == math.copysign(1.0, b)) or (a != a and b != b)
        assert same, f"{path}: {a!r} != {b!r}"
    elif isinstance(a, str):
        # Equal texts of different storage widths compare equal; their bytes do not.
        assert (a.encode("utf-8", "surrogatepass"), a.isascii()) == (
            b.encode("utf-8", "surrogatepass"), b.isascii()
        ), f"{path}: {_show(a)} != {_show(b)}"
    elif isinstance(a, (int, bytes, complex)) or a is None:
        assert a == b, f"{path}: {_show(a)} != {_show(b)}"
    else:
        # Any other object can only be one the caller passed in.
        assert a is b, f"{path}: {_show(a)} is not {_show(b)}"


def outcome(fn, args, kwargs):
    try:
        return True, fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - failures are compared too
        return False, exc


def stdlib_frames(exc):
    # The functions of urllib.parse that the failure passed through.
    names = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.endswith("urllib/parse.py"):
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def describe(exc):
    return (
        type(exc),
        str(exc),
        # What a UnicodeError carries beyond its message.
        [getattr(exc, a, None) for a in ("encoding", "object", "start", "end", "reason")],
        getattr(exc, "__notes__", None),
        type(exc.__cause__),
        type(exc.__context__),
        stdlib_frames(exc),
    )


def compare(name, args, kwargs):
    arguments = (args, kwargs)
    inputs = reachable_ids(arguments)
    before = snapshot(arguments)
    with warnings.catch_warnings():
        # int() of an object with only __trunc__ warns; both sides do the same.
        warnings.simplefilter("ignore", DeprecationWarning)
        ok_n, got_n = outcome(getattr(native, name), args, kwargs)
        assert snapshot(arguments) == before, "the native call changed its arguments"
        ok_t, got_t = outcome(getattr(twin, name), args, kwargs)
        assert snapshot(arguments) == before, "the twin changed its arguments"
    if not ok_n or not ok_t:
        assert ok_n == ok_t, f"native: {_show(got_n)}; twin: {_show(got_t)}"
        assert describe(got_n) == describe(got_t)
        return
    assert_same(got_n, got_t, inputs)


# Argument sets checked per Hypothesis example: drawing many at once spreads the engine's
# fixed cost per example, which is most of the time of a single small call.
BATCH = 25
checked = dict.fromkeys(NAMES, 0)
# The last few batches stay alive until later ones replace them: freeing each batch as soon
# as it is done empties the allocator's memory arenas and hands them back to the system
# every time, and mapping them again costs more than the calls being tested.
kept = []


@pytest.mark.parametrize("name", NAMES)
def test_native_matches_twin(name):
    """The native function and the twin give the same outcome for the same arguments."""

    @given(batch=st.lists(ARGUMENTS[name], min_size=BATCH, max_size=BATCH))
    @s.profile()
    def check(batch):
        for args, kwargs in batch:
            compare(name, args, kwargs)
            checked[name] += 1
        kept.append(batch)
        del kept[:-4]

    # The drawing makes much short-lived garbage; leaving the objects that exist already
    # out of the collector's scans roughly halves the time of the run.
    gc.freeze()
    try:
        check()
    finally:
        gc.unfreeze()
    print(f"{name}: {checked[name]} argument sets compared")


# ---------------------------------------------------------------------------
# The builders on fixed inputs: every key a builder reads, alone, with each value of a pool
# of ordinary and failing values; then random mixes of keys and ordinary values.

NAN = math.nan
INF = math.inf

POOL = [
    None, "", "0", "1", "yes", "Y", "no", "false", "FALSE", "true", "us", "de",
    " fr ", "JP", "gb", "3", " 12 ", "1_000", "-2", "2.5", "0x10", "N",
    "2026-03", "nearly", "last30", "bsr_sales_monthly_202601",
    "bsr_sales_nearly", "a, b,,c", [" x ", "", 3, None], [], ["a,b"],
    ("a", "b"), {"k": 1}, 0, 1, 2, 3, 6, 11, 99, -2, 2.5, -3.99, True, False,
    NAN, 10**25, StrSub("Yes"), StrSub(" De "), b"12", IntLike(4), IntOnly(5),
    Falsy(), Token("t"),
]  # fmt: skip

ERROR_POOL = [
    INF, -INF, RaisingBool(), RaisingStr(), RaisingLen(), WrongStr(),
    ReturnsStrSub("us"), ReturnsStrSub("5"), RaisingIndex(), RaisingInt(),
    FloatOnly(), Unhashable(),
]  # fmt: skip


def _single_key_inputs(builder):
    return [{key: value} for key in READS[builder] for value in POOL + ERROR_POOL]


def _mixed_inputs(builder):
    rng = random.Random(builder)
    keys = READS[builder]
    inputs = []
    for _ in range(400):
        chosen = rng.sample(keys, rng.randint(1, len(keys)))
        inputs.append({k: rng.choice(POOL) for k in chosen})
    return inputs


@pytest.mark.parametrize("family", [_single_key_inputs, _mixed_inputs], ids=["single-key", "mixed"])
@pytest.mark.parametrize("builder", BUILDERS)
def test_builder_matches_twin_on_fixed_inputs(builder, family):
    """Result (values, types, key order, identity) or exception equals the twin's."""
    for data in family(builder):
        compare(builder, (data,), {})


# ---------------------------------------------------------------------------
# Calls during which caller code rebinds the module's helpers or changes the options. Each
# side gets its own objects, made from one drawn recipe, so that the two calls cannot
# disturb each other; both must end alike, results and the options left behind included.


def typed(obj, depth=0):
    """Types and values at every level, in order; any other object by its type alone."""
    if depth > 20:
        return "deep"
    if isinstance(obj, dict):
        return (type(obj), [(typed(k, depth + 1), typed(v, depth + 1))
                            for k, v in dict.items(obj)])
    if isinstance(obj, (list, tuple)):
        items = list.__iter__(obj) if isinstance(obj, list) else obj
        return (type(obj), [typed(v, depth + 1) for v in items])
    if isinstance(obj, str):
        return (type(obj), obj.encode("utf-8", "surrogatepass"), obj.isascii())
    if isinstance(obj, (int, float, bytes, complex)) and not isinstance(obj, bool):
        return (type(obj), repr(obj) if isinstance(obj, float) else _show(obj))
    if obj is None or isinstance(obj, bool):
        return obj
    return type(obj)


def side_outcome(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            return "ok", typed(call())
        except Exception as exc:  # noqa: BLE001 - failures are compared too
            return "raised", type(exc), str(exc), getattr(exc, "__notes__", None)


# The module's helpers, each rebound to a wrapper that calls the side's own function and
# hands back a result of an odd type: the callers' type checks must still run.
HELPERS = ["month_name", "history_date", "market_id", "station_from_market_id", "csv",
           "order_desc", "truthy", "_market", "_int", "_flatten_query", "json_like_list"]
ODD_RESULTS = {
    "int": lambda r: 5,
    "float": lambda r: 2.5,
    "bool": lambda r: not r if isinstance(r, bool) else True,
    "str subclass": lambda r: StrSub(r) if isinstance(r, str) else StrSub("us"),
    "bytes": lambda r: r.encode("utf-8", "surrogatepass") if isinstance(r, str) else b"7",
    "list subclass": lambda r: MyList(r) if isinstance(r, list) else MyList([r]),
    "None": lambda r: None,
}
ODD_TARGETS = [*s.BUILDERS, "build_referer", "station_from_market_id", "_flatten_query"]


def _odd_wrapper(original, odd):
    def wrapper(*args, **kwargs):
        return odd(original(*args, **kwargs))

    return wrapper


@st.composite
def _rebound_helper_calls(draw):
    helpers = draw(st.lists(st.one_of(st.just("_int"), st.sampled_from(HELPERS)), min_size=1,
                            max_size=2, unique=True))
    odd = [draw(st.sampled_from(sorted(ODD_RESULTS))) for _ in helpers]
    target = draw(st.sampled_from(ODD_TARGETS))
    arguments = draw(ARGUMENTS[target])
    if target == "station_from_market_id" and draw(st.booleans()):
        # Ints past 64 bits either side, and past the digit limit of str().
        arguments = ((draw(st.integers(0, len(s.BIG) - 1).map(s._big)),), {})
    return list(zip(helpers, odd)), target, arguments


@given(calls=st.lists(_rebound_helper_calls(), min_size=5, max_size=5))
@s.profile()
def test_helpers_rebound_to_odd_results_match_twin(calls):
    for rebound, target, (args, kwargs) in calls:
        outcomes = {}
        for side, m in (("native", native), ("twin", twin)):
            saved = {name: vars(m)[name] for name, _ in rebound}
            try:
                for name, odd in rebound:
                    setattr(m, name, _odd_wrapper(saved[name], ODD_RESULTS[odd]))
                outcomes[side] = side_outcome(lambda: getattr(m, target)(*args, **kwargs))
            finally:
                for name, value in saved.items():
                    setattr(m, name, value)
        assert outcomes["native"] == outcomes["twin"], (rebound, target)


# Keys whose value a builder takes the text of (or tests, then copies): where a caller's
# __str__ runs while the builder's view of its options is open.
TEXT_KEYS = ["market", "site", "month", "period", "historyDate", "monthName", "asins", "node",
             "productTags", "badges", "orderDesc", "desc", "filterSub", "amazonChoice",
             "exactly", "selectType", "marketId", "keyword", "q", "page", "size", "limit"]


class Nested:
    """str() of it calls a builder of `m` on `inner` options (other ones, which may hold a
    value that changes the outer options while both views are open, or the outer ones
    themselves), then changes the outer options. It fires on its first str() only."""

    def __init__(self, m, builder, inner, outer, after, text):
        self.m, self.builder, self.inner, self.outer = m, builder, inner, outer
        self.after, self.text, self.log, self.fired = after, text, [], False

    def __str__(self):
        if not self.fired:
            self.fired = True
            self.log.append(side_outcome(lambda: getattr(self.m, self.builder)(self.inner)))
            apply_change(self.outer, self.after)
        return self.text


class ChangesOuter:
    """An option whose first str() changes the outer options."""

    def __init__(self, outer, change, text):
        self.outer, self.change, self.text, self.fired = outer, change, text, False

    def __str__(self):
        if not self.fired:
            self.fired = True
            apply_change(self.outer, self.change)
        return self.text


def apply_change(options, change):
    kind, entries = change
    if kind == "update":
        options.update(entries)
    elif kind == "pop":
        for key in entries:
            options.pop(key, None)
    elif kind == "clear":
        options.clear()


option_words = st.one_of(st.sampled_from(["us", "jp", "2026-03", "nearly", "3", "40", "a,b",
                                          "false", "yes", ""]), st.integers(0, 12))
changes = st.one_of(
    st.tuples(st.just("update"), s.dicts(st.sampled_from(TEXT_KEYS), option_words, 3)),
    st.tuples(st.just("pop"), st.lists(st.sampled_from(TEXT_KEYS), max_size=3)),
    st.tuples(st.just("clear"), st.none()),
    st.tuples(st.just("none"), st.none()),
)
simple_options = s.dicts(st.sampled_from(TEXT_KEYS), option_words, 5)


@st.composite
def _nested_recipes(draw):
    return dict(
        outer_builder=draw(st.sampled_from(s.BUILDERS)),
        outer=draw(simple_options),
        key=draw(st.sampled_from(TEXT_KEYS)),
        text=draw(option_words.map(str)),
        inner_builder=draw(st.sampled_from(s.BUILDERS)),
        inner=draw(simple_options),
        # Where the inner options hold a value that changes the outer ones, and which change.
        inner_key=draw(st.one_of(st.none(), st.sampled_from(TEXT_KEYS))),
        during=draw(changes),
        after=draw(changes),
        # The inner call on the outer options themselves: two views of one dict.
        same_options_too=draw(st.booleans()),
    )


def _run_nested(m, r):
    outer, inner = dict(r["outer"]), dict(r["inner"])
    if r["same_options_too"]:
        inner = outer  # the inner call reads the outer options too
    if r["inner_key"] is not None:
        inner[r["inner_key"]] = ChangesOuter(outer, r["during"], r["text"])
    nested = Nested(m, r["inner_builder"], inner, outer, r["after"], r["text"])
    outer[r["key"]] = nested
    result = side_outcome(lambda: getattr(m, r["outer_builder"])(outer))
    return result, typed(outer), nested.log


@given(recipes=st.lists(_nested_recipes(), min_size=5, max_size=5))
@s.profile()
def test_builders_nested_in_a_value_match_twin(recipes):
    """A value's str() calls another builder on other options (and sometimes on the same
    ones) while the outer builder reads its own, and then changes them: each view of the
    options hears of every change made while it is open."""
    for r in recipes:
        assert _run_nested(native, r) == _run_nested(twin, r), r

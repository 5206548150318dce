"""Running out of memory at any allocation of a call gives MemoryError, never a crash, a wrong
result or a leaked reference.

For every function and a set of typical and unusual arguments, a child process calls the
function while allocations fail, with `_testcapi.set_nomemory`, in two ways:

- "from": the first n allocations succeed and every later one fails, for n = 0, 1, 2, ...
  until the call completes as it does without the fault;
- "only": just the (n+1)-th allocation fails, for every n below the call's allocation count,
  so the code after a handled failure runs too.

Each failed call must raise MemoryError, or the exception the arguments raise anyway (a
hostile __str__, a join of non-text items); each completed call must return what the call
returns without faults. After every attempt the reference counts of all argument objects
are back where they started, and repeating the whole sequence allocates no more memory.
A crash of the child (a segfault or an abort) shows as a failure of the test.
"""

import collections
import faulthandler
import gc
import json
import math
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from hostile import (
    Falsy,
    FixedCaseStr,
    IntLike,
    IntOnly,
    ItemsDict,
    MyList,
    RaisingBool,
    RaisingLen,
    RaisingStr,
    ReturnsStrSub,
    StrSub,
    WrongFormat,
    WrongStr,
)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# Under the sanitizer build the interpreter allocates with malloc, so there are no
# allocated-block counts to compare; the fault sequences themselves still run.
SANITIZED = bool(os.environ.get("VELTRO_SANITIZE"))


def _cases():
    """(function name, arguments, keyword arguments) for every case, made fresh per call."""
    full_competitor = {
        "market": "us", "month": "2026-03", "asins": "B07YRMT36L, B0BX8P6F7W,,", "page": "2",
        "node": ["1:2", " 3 ", None], "size": 50.7, "orderField": "price", "orderDesc": "FALSE",
        "lowPrice": "Y", "keyword": "usb hub", "brand": ["a"], "sellerName": "s",
    }  # fmt: skip
    full_product = {
        "site": "\uff4a\uff50", "period": "202604", "startPage": IntLike(3), "pageSize": "  40 ",
        "selectType": 7, "filterSub": "Yes", "weightUnit": "kg", "productTags": "a,b",
        "sellerTypes": ["AMZ", "FBA"], "eligibility": ("x", "y"), "smallAndLight": True,
        "keyword": "lamp", "includeBrands": ["b1"], "excludeSellers": "z",
    }  # fmt: skip
    full_miner = {
        "keyword": "flashlight", "site": "de", "pageNum": "3", "size": 10**30, "month":
        "bsr_sales_monthly_2026-03", "orderBy": IntOnly(4), "desc": "false", "rootWord": "y",
        "matchType": "1_000", "amazonChoice": "TRUE", "keywordBidMatchType": "broad",
        "includeHighFrequency": "", "groupNum": 2.9,
    }  # fmt: skip
    full_reverse = {
        "asin": "B0 7", "marketId": "3", "limit": "20", "page": 4, "historyDate": "2026-03",
        "badges": "ac, amazonChoice", "conversionKeywordTypes": ["x", " y "], "order": "3",
        "desc": False, "exactly": 1, "ac": "N", "amazonChoice": "yes",
        "filterDeletedKeywords": "true", "includeHighFrequency": None, "groupNum": "7",
    }  # fmt: skip
    unusual_input = {
        "market": StrSub("fr"), "site": "x", "month": ReturnsStrSub("nearly"), "monthName": "",
        "asins": MyList(["a", StrSub(" b ")]), "page": "\u0663", "size": 10**400,
        "orderField": 0, "lowPrice": Falsy(), "keyword": FixedCaseStr("k"), "marketId": "\u0131n",
        "limit": "\U0001d7d9", "skip": "-7", "badges": ["\ud800", "\U0001f600"],
        "historyDate": "stra\u00dfe-1", "q": "q", "selectType": 2**70, "filterSub": 0,
        "rootWord": None, "filterRootWordEnabled": "Y", "groupNum": True,
    }  # fmt: skip
    builders = ["make_competitor_payload", "make_product_research_payload",
                "make_keyword_miner_payload", "make_keyword_reverse_payload"]
    cases = []
    for b in builders:
        cases += [
            (b, ({},), {}),
            (b, (), {"input_data": dict(unusual_input)}),
            (b, ({"market": RaisingStr()},), {}),
            (b, ({"page": RaisingBool(), "limit": RaisingBool(), "historyDate": RaisingLen()},), {}),
            # Read key by key from a key that is no str on: values before it were seen first.
            (b, ({"market": StrSub("fr"), "page": IntLike(2), "limit": MyList(["3"]), 7: 1},),
             {}),
            (b, (collections.OrderedDict(),), {}),
            (b, (None,), {}),
            (b, (), {"data": {}}),
        ]
    cases += [
        ("make_competitor_payload", (full_competitor,), {}),
        ("make_product_research_payload", (full_product,), {}),
        ("make_keyword_miner_payload", (full_miner,), {}),
        ("make_keyword_reverse_payload", (full_reverse,), {}),
        ("make_keyword_reverse_payload", ({"limit": float("inf")},), {}),
    ]
    nested = {
        "q": "usb hub", "page": 1, "tags": ["a", 2.5, None, StrSub("s")], "skip": None,
        "on": False, "order": {"field": "amz_unit", "desc": True, 3: None, (1, 2): [1]},
        "empty": {}, 7: "seven", "sub": ItemsDict([("k", 1), ["l", 2]]),
        "text": ReturnsStrSub("x"), "e": "\u00e9\U0001f600",
    }  # fmt: skip
    referer_payloads = [
        {"asin": "B07YRMT36L", "market": "us", "month": "202604", "badges": ["ac", "x"]},
        {"asin": IntLike(5), "market": StrSub("jp"), "month": 202604, "badges": "abc"},
        dict(nested),
        {"market": "DE", "monthName": "bsr_sales_monthly_202604", "asins": [], "page": 1,
         "order": {"field": "amz_unit", "desc": True}, "lowPrice": "N"},
    ]  # fmt: skip
    for payload in referer_payloads:
        for scenario in ["competitor-lookup", "product-research", "keyword-reverse",
                         "keyword-miner", "Other"]:
            cases.append(("build_referer", (payload, scenario), {}))
    cases += [
        ("build_referer", ({"badges": [1, 2]}, "keyword-reverse"), {}),
        ("build_referer", ({"x": "\ud800"}, "competitor-lookup"), {}),
        ("build_referer", ({"x": WrongFormat()}, "product-research"), {}),
        ("build_referer", ({}, StrSub("keyword-miner")), {}),
        ("build_referer", (), {"scenario": "keyword-reverse", "payload": {"asin": "a b"}}),
        ("build_referer", (), {"payload": {}}),
        ("_flatten_query", (dict(nested),), {}),
        ("_flatten_query", ({"a": {"b": RaisingStr()}},), {}),
        ("_flatten_query", ({"a": ItemsDict([("k", 1), ("a", 1, 2)])},), {}),
        ("_flatten_query", ({"a": ItemsDict([None])},), {}),
        ("_flatten_query", ({"a": MyList([1])},), {}),
        ("_flatten_query", ({"a[b]": 1, "a": {"b": 2}, "c": "x" * 300},), {}),
        ("json_like_list", (["a", 1, 2.5, True, None, StrSub("s"), "\U0001f600" * 3],), {}),
        ("json_like_list", ([],), {}),
        ("json_like_list", ([WrongFormat()],), {}),
        ("json_like_list", (("a",),), {}),
    ]
    scalars = [None, True, 0, 1, 4, 11, -3, 2**80, 4.9, float("nan"), float("inf"), "", " ",
               "us", "Us", "\uff35\uff33", "u\u017f", "JP", "4", " 4 ", "yes", "FALSE", "y",
               "\u0130", "nearly", "bsr_sales_nearly", "bsr_sales_monthly_2026-03",
               "2026-03-15", "a, b,,c ", "\u3000x\u3000,y", ["a", " ", None, 3, "x,y"],
               ("a", "b"), StrSub("Yes"), FixedCaseStr("x"), ReturnsStrSub("jp"), IntLike(6),
               IntOnly(3), RaisingStr(), RaisingBool(), WrongStr(), Falsy(), b"12",
               complex(1, 2), {"k": 1}]  # fmt: skip
    for name in ["month_name", "history_date", "market_id", "station_from_market_id", "csv",
                 "order_desc", "truthy"]:
        for value in scalars:
            cases.append((name, (value,), {}))
        cases.append((name, (), {"value": "x", "extra": 1}))
    cases += [
        ("truthy", (None,), {"default": [1]}),
        ("truthy", (None,), {"default": RaisingBool()}),
        ("truthy", ("yes", True), {}),
        ("csv", (MyList(["a, b", StrSub(" c ")]),), {}),
    ]
    for value in ["7", " 12 ", "1_000", "3.5", "x", "\u0663", "9" * 5000, None, 2**90, 3.99,
                  float("nan"), float("inf"), b"5", IntLike(2), IntOnly(2), RaisingStr()]:
        cases.append(("_int", (value, 5), {}))
    cases += [
        ("_int", ("x", 2.9), {}),
        ("_int", ("x",), {"default": IntLike(2**70)}),
        ("_int", ("x", "3"), {}),
        ("_int", ("x", complex(1, 1)), {}),
        ("_int", (), {"value": 1}),
        ("_market", ({"market": "de", "site": "us"},), {}),
        ("_market", ({"site": "\u00df"},), {}),
        ("_market", ({"market": 0, "site": ReturnsStrSub("x")},), {}),
        ("_market", ({},), {"default": "ca"}),
        ("_market", ({},), {"default": StrSub("ca")}),
        ("_market", ({"market": RaisingBool()},), {}),
    ]
    return cases


# ---------------------------------------------------------------------------
# The child process


def _outcome_key(exc):
    return (type(exc).__name__, str(exc))


def _same(a, b):
    """Equal at every level, with the same types and order (NaN equals NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            _same(ka, kb) and _same(va, vb)
            for (ka, va), (kb, vb) in zip(dict.items(a), dict.items(b))
        )
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (str, int, bytes)):
        return a == b
    return a is b


def _reachable(obj, found):
    if id(obj) in found:
        return
    found[id(obj)] = obj
    if isinstance(obj, dict):
        for k, v in dict.items(obj):
            _reachable(k, found)
            _reachable(v, found)
    elif isinstance(obj, (list, tuple)):
        for item in list.__iter__(obj) if isinstance(obj, list) else obj:
            _reachable(item, found)
    elif hasattr(obj, "__dict__"):
        _reachable(obj.__dict__, found)


def _lost_in_the_stdlib(exc):
    """The interpreter fails to push a Python frame without setting MemoryError: a fault of
    CPython's own (3.12, 3.13), seen when the referer runs urllib.parse's code. Accepted only
    when the standard library's frame is the last one."""
    if type(exc) is not SystemError or str(exc) != "error return without exception set":
        return False
    tb = exc.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    return tb is not None and tb.tb_frame.f_code.co_filename.endswith("urllib/parse.py")


def _refcounts(objects):
    return {i: sys.getrefcount(o) for i, o in objects.items()}


def _run_sequences(fn, args, kwargs, expected, set_nomemory, remove_hooks, check=True):
    """Both fault sequences for one call; returns the number of allocation points."""
    ok_expected, value_expected = expected
    objects = {}
    _reachable((args, kwargs), objects)
    baseline = _refcounts(objects) if check else None
    problems = []
    allocations = None
    for mode in ("from", "only"):
        n = 0
        while True:
            if mode == "only" and n >= allocations:
                break
            set_nomemory(n, 0 if mode == "from" else n + 1)
            try:
                result = fn(*args, **kwargs)
            except BaseException as exc:  # noqa: BLE001 - every failure is examined
                remove_hooks()
                raised = exc
                result = None
            else:
                remove_hooks()
                raised = None
            if raised is not None:
                if type(raised) is MemoryError or _lost_in_the_stdlib(raised):
                    finished = False
                elif not ok_expected and _outcome_key(raised) == value_expected:
                    finished = True
                else:
                    problems.append(f"{mode} {n}: raised {type(raised).__name__}: {raised}")
                    finished = True
                del raised
            else:
                if not ok_expected:
                    problems.append(f"{mode} {n}: returned instead of raising {value_expected}")
                elif not _same(result, value_expected):
                    problems.append(f"{mode} {n}: returned {result!r}, not {value_expected!r}")
                finished = True
            del result
            if check:
                now = _refcounts(objects)
                if now != baseline:
                    gc.collect()
                    now = _refcounts(objects)
                    if now != baseline:
                        changed = {
                            type(objects[i]).__name__: (baseline[i], now[i])
                            for i in baseline if now[i] != baseline[i]
                        }  # fmt: skip
                        problems.append(f"{mode} {n}: reference counts changed: {changed}")
            if problems:
                return allocations or n, problems
            if mode == "from" and finished:
                allocations = n
                break
            n += 1
    return allocations, problems


def child_main(name):
    """Runs every fault sequence of `name` and prints one JSON line with the findings."""
    import _testcapi

    from veltro.seller_sprite.api import payloads

    faulthandler.enable()
    fn = getattr(payloads, name)
    set_nomemory, remove_hooks = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    report = {"cases": 0, "points": 0, "problems": [], "growth": None}
    work = []
    for case_name, args, kwargs in _cases():
        if case_name != name:
            continue
        for _ in range(2):  # the first call also fills the lookup caches
            try:
                expected = (True, fn(*args, **kwargs))
            except Exception as exc:  # noqa: BLE001 - a case may be meant to raise
                expected = (False, _outcome_key(exc))
        points, problems = _run_sequences(fn, args, kwargs, expected, set_nomemory, remove_hooks)
        report["cases"] += 1
        report["points"] += points or 0
        report["problems"] += [f"{args!r} {kwargs!r}: {p}" for p in problems[:3]]
        work.append((args, kwargs, expected))

    if not SANITIZED and not report["problems"]:
        # Nothing a failed call made may stay behind: repeating every sequence must not
        # grow the number of allocated blocks.
        def again():
            for args, kwargs, expected in work:
                _run_sequences(fn, args, kwargs, expected, set_nomemory, remove_hooks, False)
            gc.collect()

        again()
        again()
        before = sys.getallocatedblocks()
        for _ in range(3):
            again()
        report["growth"] = sys.getallocatedblocks() - before
    print(json.dumps(report))


# ---------------------------------------------------------------------------
# The tests

NAMES = sorted({case[0] for case in _cases()})
CHILD = textwrap.dedent(
    """
    import sys
    sys.path[:0] = [{here!r}, {root!r}]
    import test_faults
    test_faults.child_main(sys.argv[1])
    """
).format(here=HERE, root=ROOT)


# CPython 3.13's free-threaded PyList_New releases a half-made list when its item array
# cannot be allocated (its items are not set first): failing allocations there crash the
# interpreter itself, whatever calls it.
interpreter_survives_allocation_failures = pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="the free-threaded interpreter does not survive allocation failures",
)


@interpreter_survives_allocation_failures
@pytest.mark.parametrize("name", NAMES)
def test_allocation_failures(name):
    """Every allocation failure of every case ends in MemoryError or the case's own outcome,
    with reference counts intact and no memory left behind."""
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", CHILD, name],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, f"child exited with {proc.returncode}:\n{proc.stderr[-4000:]}"
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["problems"] == []
    assert report["cases"] > 0 and report["points"] > 0
    if report["growth"] is not None:
        assert report["growth"] <= 16, f"{report['growth']} blocks more after the repeats"
    print(f"{name}: {report['points']} allocation points over {report['cases']} cases, "
          f"block growth {report['growth']}")


def test_all_functions_covered():
    """Every public function and helper of the module has fault cases."""
    from veltro.seller_sprite.api import payloads

    functions = sorted(n for n in vars(payloads) if callable(getattr(payloads, n))
                       and getattr(getattr(payloads, n), "__module__", "") == payloads.__name__)
    assert NAMES == functions


@interpreter_survives_allocation_failures
def test_bracketed_name_allocation_failure():
    """A failed allocation of the bracketed name of a nested entry ("a[b]") raises
    MemoryError; it once reached the result dictionary as a missing key and crashed."""
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(
            """
            import _testcapi
            from veltro.seller_sprite.api.payloads import _flatten_query, build_referer
            payload = {"a": {"b": "c"}}
            for call in (lambda: _flatten_query(payload),
                         lambda: build_referer(payload, "competitor-lookup")):
                call()
                for n in range(40):
                    _testcapi.set_nomemory(n, n + 1)
                    try:
                        call()
                    except MemoryError:
                        pass
                    finally:
                        _testcapi.remove_mem_hooks()
            print("ok")
            """
        )],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"


LOAD_CHILD = textwrap.dedent(
    """
    import _imp, importlib, importlib.util, sys, typing, urllib.parse
    import _testcapi
    sys.path[:0] = [{root!r}]
    from reference import plain_payloads as twin
    import veltro.seller_sprite.api

    NAME = "veltro.seller_sprite.api.payloads"

    def attempt(spec, n):
        # Inside a function, so that handling the failure itself needs no allocation.
        _testcapi.set_nomemory(n, 0)
        try:
            module = _imp.create_dynamic(spec)
            _imp.exec_dynamic(module)
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            return None, type(exc).__name__
        _testcapi.remove_mem_hooks()
        return module, None

    def main():
        spec = importlib.util.find_spec(NAME)
        n, failures = 0, set()
        while True:
            module, failure = attempt(spec, n)
            if module is not None:
                break
            failures.add(failure)
            n += 1
        assert failures <= {{"MemoryError"}}, failures
        assert importlib.import_module(NAME) is module
        names = [k for k in vars(module) if not k.startswith("__")]
        assert names == [
            "Any", "urlencode", "make_competitor_payload", "make_product_research_payload",
            "make_keyword_miner_payload", "make_keyword_reverse_payload", "build_referer",
            "month_name", "history_date", "market_id", "station_from_market_id", "csv",
            "order_desc", "truthy", "_market", "_int", "_flatten_query", "json_like_list",
        ], names
        payload = {{"q": "a b", "o": {{"f": 1}}, "t": ["x", 2], "n": None}}
        for scenario in ("competitor-lookup", "product-research", "keyword-reverse",
                         "keyword-miner"):
            assert module.build_referer(payload, scenario) == twin.build_referer(payload, scenario)
        for builder in ("make_competitor_payload", "make_product_research_payload",
                        "make_keyword_miner_payload", "make_keyword_reverse_payload"):
            data = {{"market": "us", "page": "2", "month": "2026-03", "marketId": "3"}}
            assert getattr(module, builder)(data) == getattr(twin, builder)(data)
        # The loaded module's own namespace is the one its functions look names up in,
        # whatever an earlier failed attempt left behind.
        own_csv = module.csv
        module.csv = lambda value: ["rebound"]
        assert module.make_competitor_payload({{}})["asins"] == ["rebound"]
        module.csv = own_csv
        assert module.make_competitor_payload({{}})["asins"] == []
        print(n)

    main()
    """
).format(root=ROOT)


@interpreter_survives_allocation_failures
def test_loading_under_allocation_failures():
    """Loading the module while allocations fail from the n-th on raises MemoryError, for
    every n, until it loads; the module that then loads is complete and works."""
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", LOAD_CHILD],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    print(f"loading: {proc.stdout.strip()} allocation points")

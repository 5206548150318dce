"""The benchmark's floor module (bench/floor) gives the plain-Python twin's results.

The filled floors run the module's own payload tables with conversions of their own for plain
options, and the empty floors copy the module's defaults, so a fault in either shows only as a
payload unlike the twin's. Each floor function serves only plain inputs (the benchmark's, and
others of the same shape); on those it must give the twin's result: values, types, key order,
and the caller's own objects where the twin keeps them.
Skipped when the floor is not installed (``pip install bench/floor``, as ./scripts/bench does).
"""

import collections
import importlib
import importlib.util
import pathlib
import sys
import types

import pytest

from recording import typed
from reference import plain_payloads as twin

floor = pytest.importorskip(
    "payloads_floor", reason="the benchmark floor is not installed (pip install bench/floor)"
)

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"


def _load_bench():
    # The benchmark's case list needs nothing of pyperf but its import, and the test
    # environment need not have it.
    if str(BENCH) not in sys.path:
        sys.path.insert(0, str(BENCH))
    stand_in = None
    if importlib.util.find_spec("pyperf") is None:
        stand_in = sys.modules.setdefault("pyperf", types.ModuleType("pyperf"))
    try:
        return importlib.import_module("bench_payloads")
    finally:
        if stand_in is not None and sys.modules.get("pyperf") is stand_in:
            del sys.modules["pyperf"]


bench = _load_bench()


def kept(result, arguments):
    """Where the result holds one of the arguments' own objects (texts included)."""
    own = set()

    def collect(obj):
        own.add(id(obj))
        if type(obj) is dict:
            for k, v in obj.items():
                collect(k)
                collect(v)
        elif type(obj) in (list, tuple):
            for v in obj:
                collect(v)

    collect(arguments)
    places = []

    def walk(obj, path):
        if id(obj) in own and path:
            places.append(path)
        if type(obj) is dict:
            for k, v in obj.items():
                walk(v, (*path, k))
        elif type(obj) is list:
            for i, v in enumerate(obj):
                walk(v, (*path, i))

    walk(result, ())
    return places


def outcome(function, args):
    try:
        result = function(*args)
    except Exception as exc:  # noqa: BLE001 - failures are compared too
        return ("raised", type(exc).__name__, str(exc))
    return ("ok", typed(result), kept(result, args))


def assert_like_twin(floor_name, twin_name, args):
    got = outcome(getattr(floor, floor_name), args)
    assert got == outcome(getattr(twin, twin_name), args), floor_name


def _benchmark_cases():
    return [
        pytest.param(case, id=case.name)
        for case in bench.define_cases()
        if case.floor and case.floor_checked
    ]


@pytest.mark.parametrize("case", _benchmark_cases())
def test_floor_matches_the_twin_on_the_benchmark_inputs(case):
    args, kwargs = case.make_args()
    assert not kwargs
    assert_like_twin(case.floor, case.function, args)


def test_every_floor_function_is_checked():
    """A floor function the benchmark does not compare is checked by the table below."""
    compared = {case.floor for case in bench.define_cases() if case.floor and case.floor_checked}
    functions = {n for n, v in vars(floor).items() if callable(v) and not isinstance(v, type)}
    assert functions - compared <= {"call_floor"}, functions - compared


class Own:
    """Not plain data: the twin passes it on only by reference."""


def _fresh_texts(data):
    # The same options with texts that are new objects, so that "kept" shows which are copied.
    return {k: "".join(list(v)) if type(v) is str else v for k, v in data.items()}


PLAIN_OPTIONS = [
    {},
    {"site": "uk", "period": "2025-12", "startPage": "3", "pageSize": 7, "marketId": 99,
     "monthName": "x", "filterRootWord": "4", "desc": True, "orderDesc": False, "q": "qq",
     "limit": "20", "skip": "5", "lowPrice": "", "amazonChoice": "Y"},
    {"market": "ÜS", "month": "bsr_sales_monthly_2026-01", "asins": ["a", " b ", "", 3],
     "page": "x", "size": "-5", "node": "é, f ,", "orderDesc": "FALSE", "selectType": True,
     "filterSub": 0, "marketId": "3", "historyDate": "latest30", "rootWord": None,
     "filterRootWordEnabled": "1", "filterRootWord": None, "includeHighFrequency": 0,
     "exactly": 2, "ac": "Ｙ", "sellerTypes": "FBA"},
    {"market": "in", "historyDate": "2024-01", "page": True, "month": "nearly",
     "includeHighFrequency": "TRUE", "filterSub": None, "weightUnit": "kg"},
]  # fmt: skip

OTHERS = [
    # Empty floors: the default payload, and the twin's error for what is not an exact dict.
    *[(builder, builder, ({},)) for builder in bench.BUILDERS.values()],
    *[
        (builder, builder, (bad,))
        for builder in bench.BUILDERS.values()
        for bad in (None, [("market", "us")], collections.OrderedDict(market="us"))
    ],
    # Filled floors, on the filled inputs with their texts made anew.
    *[
        (f"{builder}_filled", builder, (_fresh_texts(bench.FILLED_INPUTS[scenario]),))
        for scenario, builder in bench.BUILDERS.items()
    ],
    # Filled floors on other plain options: defaults, the second key of a chain, given market
    # ids, texts that are not ASCII, bools and ints where texts are usual.
    *[
        (f"{builder}_filled", builder, (data,))
        for builder in bench.BUILDERS.values()
        for data in PLAIN_OPTIONS
    ],
    # Sweeps, at sizes and with contents the benchmark does not use.
    *[("csv_sweep", "csv", (", ".join(bench.asins(n)),)) for n in (1, 2, 7)],
    ("csv_sweep", "csv", ("",)),
    *[("json_like_list_sweep", "json_like_list", (bench.asins(n),)) for n in (1, 3)],
    ("json_like_list_sweep", "json_like_list", (["", "a b", "x,y"],)),
    *[("_flatten_query_sweep", "_flatten_query", (bench.mixed_payload(n),)) for n in range(1, 13)],
    (
        "_flatten_query_sweep",
        "_flatten_query",
        ({"a": [], "b": {}, "c": -5, "d": False, "e": {"x": "y", "z": 3}, "f": None, "g": ""},),
    ),
]


@pytest.mark.parametrize(
    "floor_name, twin_name, args",
    [pytest.param(f, t, a, id=f"{f}-{i}") for i, (f, t, a) in enumerate(OTHERS)],
)
def test_floor_matches_the_twin_on_other_inputs(floor_name, twin_name, args):
    assert_like_twin(floor_name, twin_name, args)

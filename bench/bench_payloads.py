"""Side-by-side benchmark of the payload module.

Measures, in one pyperf run, three implementations of the same calls:

- native: the C++ module ``veltro.seller_sprite.api.payloads``;
- plain:  the plain-Python twin in ``reference/plain_payloads.py``;
- floor:  ``payloads_floor`` (bench/floor/), the least work any correct
          implementation does: each builder's default payload from constants
          (builders on {}), each builder's filled payload from exactly the
          reads its filled input needs (builders on filled input), and a call
          of an object of its own type that does nothing (order_desc(None)).

and, for the builders, the twin's compiled peers where they could be built
(bench/peers/, which ``./scripts/bench`` builds into the venv; a peer that is
missing is left out with a note): ``cython``, a typed Cython port of the twin,
and ``mypyc``, the twin with type annotations compiled by mypyc. Like the floor,
each must give the twin's results on every case it runs before anything is
timed.

Run it with ``./scripts/bench`` from the repository root; pyperf options pass
through (``--rigorous``, ``--fast``, ``--processes N`` ...), and
``--only REGEX`` restricts the run to the cases whose name matches. It prints a
table of median times and ratios and the verdict on every performance target.
A full run records its results per Python version X.Y (X.Yt for a free-threaded
build: ``PYTHON=3.13t ./scripts/bench``) in bench/results/:
latest-X.Y.json, speedups-X.Y.png (the chart) and table-X.Y.md (the table and
the targets not met, as the README shows them). ``--results DIR`` writes them
into DIR instead; a subset run writes them only there, so that trying a few
cases never replaces a full run's results. ``--replot`` measures nothing: it
draws the chart again from latest-X.Y.json.

``./scripts/bench --threads`` runs the thread-scaling benchmark instead
(bench/threads.py, whose docstring tells more).
"""

from __future__ import annotations

import collections
import dataclasses
import datetime
import itertools
import json
import math
import os
import pathlib
import platform
import re
import statistics
import sys
import sysconfig
import time
from typing import Any, Callable

ROOT = pathlib.Path(__file__).resolve().parent.parent
for _path in (ROOT, ROOT / "bench"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import payloads_floor  # noqa: E402
import pyperf  # noqa: E402

# Where ./scripts/bench builds the compiled peers (bench/peers/build.py): inside the venv,
# out of the source tree.
PEERS_DIR = pathlib.Path(sys.prefix) / "veltro-peers"
PEERS: dict[str, Any] = {}
PEERS_MISSING: list[str] = []
if PEERS_DIR.is_dir() and str(PEERS_DIR) not in sys.path:
    sys.path.append(str(PEERS_DIR))
# Read before pyperf parses the command line: its worker processes get the option too.
for _peer in () if "--no-peers" in sys.argv else ("cython", "mypyc"):
    try:
        PEERS[_peer] = __import__(f"payloads_{_peer}")
    except ImportError:
        PEERS_MISSING.append(_peer)

from inputs import BUILDERS, FILLED_INPUTS, SCENARIOS, VERSION  # noqa: E402
from reference import plain_payloads as plain  # noqa: E402
from veltro.seller_sprite.api import payloads as native  # noqa: E402

RESULTS = ROOT / "bench" / "results"
IMPLEMENTATIONS = {"native": native, "plain": plain, "floor": payloads_floor, **PEERS}
PEER_LABELS = {"cython": "Cython", "mypyc": "mypyc"}

SIZES = (10, 1_000, 100_000)
BIG = 100_000
# Each sweep also calls with nothing in it: the 10-item point is judged on the
# time beyond that call, so that the fixed cost of a call does not count as items.
SWEEP_SIZES = (0, *SIZES)

# Targets, each set against what bounds it (see README).
EMPTY_FLOOR_BOUND = 1.0  # builders on {}: native/floor at most
FILLED_FLOOR_BOUND = 1.10  # builders on filled input: native/filled floor at most
CALL_FLOOR_BOUND = 1.15  # order_desc(None): native/call floor at most
REFERER_TARGETS = {"competitor-lookup": 25.0, "product-research": 25.0, "keyword-reverse": 30.0}
HELPER_BOUND = 1.5  # each helper: plain/native at least
HELPER_GEOMEAN_BOUND = 4.0
FLATNESS_BOUND = 1.5  # per-item time of a sweep, relative to its 1,000-item point


def gil_enabled() -> bool:
    is_enabled = getattr(sys, "_is_gil_enabled", None)  # 3.13 and later
    return True if is_enabled is None else bool(is_enabled())


def filled_payload(scenario: str) -> dict[str, Any]:
    return getattr(native, BUILDERS[scenario])(dict(FILLED_INPUTS[scenario]))


def asins(n: int) -> list[str]:
    return [f"B{i:09d}" for i in range(n)]


def mixed_payload(n: int) -> dict[str, Any]:
    # A payload of n entries cycling through every kind of value the
    # flattening meets: text, number, flag, list, None and nested dict.
    kinds: list[Callable[[int], Any]] = [
        lambda i: f"text {i}",
        lambda i: i,
        lambda i: i % 2 == 0,
        lambda i: [f"a{i}", f"b{i}"],
        lambda i: None,
        lambda i: {"field": f"f{i}", "desc": True},
    ]
    return {f"key{i}": kinds[i % len(kinds)](i) for i in range(n)}


# The referer sweep encodes payloads that hold only the growing list, so that
# the time per item measures the list and not the other entries of a full
# payload, whose fixed cost would swamp the 10-item point.
def competitor_with_asins(n: int) -> dict[str, Any]:
    return {"asins": asins(n)}


def reverse_with_badges(n: int) -> dict[str, Any]:
    return {"badges": [f"badge{i}" for i in range(n)]}


@dataclasses.dataclass
class Case:
    group: str  # builder-empty, builder-filled, referer, helper, sweep
    name: str
    function: str
    make_args: Callable[[], tuple[tuple[Any, ...], dict[str, Any]]]
    impls: tuple[str, ...] = ("native", "plain")
    n: int | None = None  # items, for the size sweep
    series: str | None = None  # the sweep line this case belongs to
    target: float | None = None  # the plain/native ratio this case must reach
    floor: str | None = None  # the floor module's function measured beside it
    floor_checked: bool = True  # whether the floor's result must equal plain's

    def __post_init__(self) -> None:
        if self.floor and "floor" not in self.impls:
            self.impls = (*self.impls, "floor")

    def callable(self, impl: str) -> Callable[..., Any]:
        name = self.floor if impl == "floor" else self.function
        return getattr(IMPLEMENTATIONS[impl], name or self.function)


def define_cases() -> list[Case]:
    cases: list[Case] = []
    for builder in BUILDERS.values():
        cases.append(
            Case("builder-empty", f"{builder}({{}})", builder, lambda: (({},), {}),
                 impls=("native", "plain", *PEERS), floor=builder)
        )
    for scenario, builder in BUILDERS.items():
        cases.append(
            Case("builder-filled", f"{builder}(<{scenario}>)", builder,
                 lambda s=scenario: ((dict(FILLED_INPUTS[s]),), {}),
                 impls=("native", "plain", *PEERS), floor=f"{builder}_filled")
        )
    for scenario in SCENARIOS:
        cases.append(
            Case("referer", f"build_referer(<{scenario}>, {scenario!r})", "build_referer",
                 lambda s=scenario: ((filled_payload(s), s), {}),
                 target=REFERER_TARGETS.get(scenario))
        )

    helpers: list[tuple[str, str, Callable[[], tuple[tuple[Any, ...], dict[str, Any]]]]] = [
        ("truthy", "truthy('yes')", lambda: (("yes",), {})),
        ("truthy", "truthy(None, default=True)", lambda: ((None,), {"default": True})),
        ("order_desc", "order_desc('false')", lambda: (("false",), {})),
        ("order_desc", "order_desc(None)", lambda: ((None,), {})),
        ("csv", "csv('B07YRMT36L, B0BX8P6F7W')", lambda: (("B07YRMT36L, B0BX8P6F7W",), {})),
        ("csv", "csv(['FBA', ' FBM '])", lambda: ((["FBA", " FBM "],), {})),
        ("_int", "_int('2', 1)", lambda: (("2", 1), {})),
        ("_int", "_int(None, 100)", lambda: ((None, 100), {})),
        ("market_id", "market_id('us')", lambda: (("us",), {})),
        ("station_from_market_id", "station_from_market_id(6)", lambda: ((6,), {})),
        ("_market", "_market({'market': 'us'})", lambda: (({"market": "us"},), {})),
        ("_market", "_market({}, default='JP')", lambda: (({},), {"default": "JP"})),
        ("month_name", "month_name('2026-03')", lambda: (("2026-03",), {})),
        ("month_name", "month_name('nearly')", lambda: (("nearly",), {})),
        ("history_date", "history_date('2026-03')", lambda: (("2026-03",), {})),
        ("history_date", "history_date('bsr_sales_monthly_202603')",
         lambda: (("bsr_sales_monthly_202603",), {})),
        ("json_like_list", "json_like_list(['B07YRMT36L', 'B0BX8P6F7W'])",
         lambda: ((["B07YRMT36L", "B0BX8P6F7W"],), {})),
        ("_flatten_query", "_flatten_query(<competitor-lookup>)",
         lambda: ((filled_payload("competitor-lookup"),), {})),
    ]
    for function, name, make_args in helpers:
        # order_desc(None) does almost nothing but the call: it is held against
        # the least any call costs (a floor whose result is not compared).
        floor = "call_floor" if name == "order_desc(None)" else None
        cases.append(Case("helper", name, function, make_args, target=HELPER_BOUND,
                          floor=floor, floor_checked=floor is None))

    # The helpers' sweeps are measured beside a floor that makes only the
    # result's objects: what the interpreter and the machine charge per item
    # at each size, whatever the implementation.
    sweeps: list[tuple[str, str, Callable[[int], tuple[tuple[Any, ...], dict[str, Any]]],
                       str | None]] = [
        ("csv", "csv(<{n} ASINs, comma-separated>)", lambda n: ((", ".join(asins(n)),), {}),
         "csv_sweep"),
        ("json_like_list", "json_like_list(<{n} ASINs>)", lambda n: ((asins(n),), {}),
         "json_like_list_sweep"),
        ("_flatten_query", "_flatten_query(<{n} entries>)", lambda n: ((mixed_payload(n),), {}),
         "_flatten_query_sweep"),
        ("build_referer", "build_referer({{'asins': <{n} ASINs>}}, 'competitor-lookup')",
         lambda n: ((competitor_with_asins(n), "competitor-lookup"), {}), None),
        ("build_referer", "build_referer({{'badges': <{n} badges>}}, 'keyword-reverse')",
         lambda n: ((reverse_with_badges(n), "keyword-reverse"), {}), None),
    ]
    for function, template, make, floor in sweeps:
        series = template.format(n="N")
        for n in SWEEP_SIZES:
            cases.append(
                Case("sweep", template.format(n=f"{n:,}"), function,
                     lambda make=make, n=n: make(n), n=n, series=series, floor=floor)
            )
    return cases


def make_timer(func: Callable[..., Any], make_args, unroll: int):
    """A pyperf time function calling func `unroll` times per loop.

    The calls are written out in generated code so that the loop itself costs
    as little as possible next to a call of a few tens of nanoseconds; the
    arguments are built on first use, in the worker, so that 100,000-item
    inputs are only made by the worker that measures them.
    """
    state: dict[str, Any] = {}

    def time_func(loops: int) -> float:
        if "timer" not in state:
            args, kwargs = make_args()
            names = [f"a{i}" for i in range(len(args))]
            keys = [f"k{i}" for i in range(len(kwargs))]
            call = "f(" + ", ".join(names + [f"{k}={v}" for k, v in zip(kwargs, keys)]) + ")"
            body = "".join(f"        {call}\n" for _ in range(unroll))
            source = (
                f"def timer(loops, f, {', '.join(names + keys)}):\n"
                "    t0 = perf_counter()\n"
                "    for _ in repeat(None, loops):\n"
                f"{body}"
                "    return perf_counter() - t0\n"
            )
            namespace = {"perf_counter": time.perf_counter, "repeat": itertools.repeat}
            exec(compile(source, "<bench timer>", "exec"), namespace)
            state["timer"] = namespace["timer"]
            state["args"] = (func, *args, *kwargs.values())
        return state["timer"](loops, *state["args"])

    return time_func


def bench_name(case: Case, impl: str) -> str:
    return f"{case.name} [{impl}]"


# ---------------------------------------------------------------- checking


def check_cases(cases: list[Case]) -> None:
    """Refuses to measure implementations that disagree on a case."""
    for case in cases:
        args, kwargs = case.make_args()
        results = {}
        for impl in case.impls:
            if impl == "floor" and not case.floor_checked:
                continue
            result = case.callable(impl)(*args, **kwargs)
            results[impl] = (type(result).__name__, repr(result))
        reference = results["plain"]
        for impl, result in results.items():
            if result != reference:
                hint = (f"\n(the {PEER_LABELS[impl]} peer is a port of the twin: bring "
                        "bench/peers up to date, or leave the peers out with --no-peers)"
                        if impl in PEERS else "")
                raise SystemExit(
                    f"error: {impl} and plain disagree on {case.name}:\n"
                    f"  {impl}: {result[1][:300]}\n  plain: {reference[1][:300]}{hint}"
                )


# ---------------------------------------------------------------- reporting


def format_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    if seconds < 1e-6:
        return f"{seconds * 1e9:.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def format_ratio(ratio: float | None) -> str:
    return "-" if ratio is None else f"{ratio:.2f}x"


def geomean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values))


@dataclasses.dataclass
class Row:
    case: Case
    stats: dict[str, dict[str, Any]]  # impl -> median, mean, stdev, values

    def median(self, impl: str) -> float | None:
        return self.stats[impl]["median"] if impl in self.stats else None

    @property
    def speedup(self) -> float | None:
        n, p = self.median("native"), self.median("plain")
        return p / n if n and p else None

    @property
    def over_floor(self) -> float | None:
        n, f = self.median("native"), self.median("floor")
        return n / f if n and f else None


@dataclasses.dataclass
class Verdict:
    target: str
    value: float | None
    bound: str
    passed: bool | None  # None: not measured in this run

    @property
    def mark(self) -> str:
        return {True: "PASS", False: "FAIL", None: "n/a "}[self.passed]


def floor_bound(case: Case) -> float:
    """The most times its floor's time a case with a floor may take."""
    return {"builder-empty": EMPTY_FLOOR_BOUND, "builder-filled": FILLED_FLOOR_BOUND}.get(
        case.group, CALL_FLOOR_BOUND)


def evaluate(rows: list[Row]) -> list[Verdict]:
    verdicts: list[Verdict] = []

    def at_least(target: str, value: float | None, bound: float) -> None:
        verdicts.append(Verdict(target, value, f">= {bound:g}x",
                                None if value is None else value >= bound))

    def at_most(target: str, value: float | None, bound: float) -> None:
        verdicts.append(Verdict(target, value, f"<= {bound:g}x",
                                None if value is None else value <= bound))

    by_group: dict[str, list[Row]] = {}
    for row in rows:
        by_group.setdefault(row.case.group, []).append(row)

    for row in by_group.get("builder-empty", []) + by_group.get("builder-filled", []):
        at_most(f"{row.case.name}: native/floor", row.over_floor, floor_bound(row.case))
    for row in by_group.get("referer", []):
        if row.case.target:
            at_least(f"{row.case.name}: plain/native", row.speedup, row.case.target)
    # The geometric mean only counts when every case of its set was measured.
    expected = collections.Counter(case.group for case in define_cases())
    helper_rows = by_group.get("helper", [])
    for row in helper_rows:
        at_least(f"{row.case.name}: plain/native", row.speedup, row.case.target or 0)
        if row.case.floor:
            at_most(f"{row.case.name}: native/call floor", row.over_floor, floor_bound(row.case))
    speedups = [r.speedup for r in helper_rows if r.speedup]
    at_least(f"helpers, geomean over the {expected['helper']} helper cases: plain/native",
             geomean(speedups) if len(speedups) == expected["helper"] else None,
             HELPER_GEOMEAN_BOUND)

    for name, (big, small) in sweep_flatness(by_group.get("sweep", []), "native").items():
        at_most(f"{name}: time per item at N={BIG:,} / at N=1,000", big, FLATNESS_BOUND)
        at_most(f"{name}: time per item at N=10 beyond N=0 / at N=1,000", small, FLATNESS_BOUND)
    return verdicts


def sweep_flatness(sweep_rows: list[Row],
                   impl: str) -> dict[str, tuple[float | None, float | None]]:
    """For each sweep series, `impl`'s time per item at N=100,000 and at N=10 (beyond
    N=0), each relative to its time per item at N=1,000; None where not measured."""
    series: dict[str, dict[int, Row]] = {}
    for row in sweep_rows:
        series.setdefault(row.case.series or "", {})[row.case.n or 0] = row
    flatness = {}
    for name, points in series.items():
        times = {n: row.median(impl) for n, row in points.items()}
        base = times[1_000] / 1_000 if times.get(1_000) else None
        big = times[BIG] / BIG if times.get(BIG) and base else None
        small = ((times[10] - times[0]) / 10
                 if times.get(10) and times.get(0) is not None and base else None)
        flatness[name] = (big / base if big and base else None,
                          small / base if small is not None and base else None)
    return flatness


def print_report(rows: list[Row], verdicts: list[Verdict]) -> None:
    peers = measured_peers(rows)
    headers = ("case", "native", "plain", "floor", *(PEER_LABELS[p] for p in peers),
               "plain/native", "native/floor")
    table = [
        (row.case.name, format_time(row.median("native")), format_time(row.median("plain")),
         format_time(row.median("floor")), *(format_time(row.median(p)) for p in peers),
         format_ratio(row.speedup), format_ratio(row.over_floor))
        for row in rows
    ]
    widths = [max(len(h), *(len(r[i]) for r in table)) for i, h in enumerate(headers)]

    def line(cells) -> str:
        first, *rest = cells
        return "  ".join([first.ljust(widths[0])] + [c.rjust(w) for c, w in zip(rest, widths[1:])])

    print()
    print("Median time per call (pyperf); ratios > 1 mean native is faster than plain,")
    print("native/floor is how many times the floor's time native takes.")
    print()
    print(line(headers))
    print(line("-" * w for w in widths))
    group = None
    for row, cells in zip(rows, table):
        if row.case.group != group:
            if group is not None:
                print()
            group = row.case.group
        print(line(cells))

    sweep_rows = [r for r in rows if r.case.group == "sweep"]
    if sweep_rows:
        print()
        print("Size sweep, time per item:")
        print(f"  {''.ljust(widths[0])}  {'native':>10}  {'floor':>10}")
        for row in sweep_rows:
            cells = []
            for impl in ("native", "floor"):
                t = row.median(impl)
                cells.append(format_time(t / row.case.n) if t and row.case.n else "-")
            print(f"  {row.case.name.ljust(widths[0])}  {cells[0]:>10}  {cells[1]:>10}")
        print("(the 10-item targets count the time beyond the call with 0 items)")
        # What the interpreter and the machine add per item at a size, for any
        # implementation: the floor makes only the result's objects.
        floors = {name: f for name, f in sweep_flatness(sweep_rows, "floor").items() if any(f)}
        if floors:
            print()
            print("The floors' own time per item, relative to N=1,000 (no target):")
            for name, (big, small) in floors.items():
                print(f"  {name}: at N={BIG:,} {format_ratio(big)}, "
                      f"at N=10 beyond N=0 {format_ratio(small)}")

    for line in peer_summary(rows):
        print(line)

    print()
    print("Targets:")
    for verdict in verdicts:
        value = format_ratio(verdict.value)
        print(f"  {verdict.mark}  {verdict.target}: {value} (target {verdict.bound})")
    failed = sum(v.passed is False for v in verdicts)
    missing = sum(v.passed is None for v in verdicts)
    print()
    print(f"{len(verdicts) - failed - missing} met, {failed} failed"
          + (f", {missing} not measured in this run" if missing else ""))


def measured_peers(rows: list[Row]) -> list[str]:
    return [p for p in PEER_LABELS if any(p in row.stats for row in rows)]


def peer_summary(rows: list[Row]) -> list[str]:
    """Each peer's time over the module's and over the floor's, geometric means over the
    builders on {} and on filled input."""
    lines = []
    for peer in measured_peers(rows):
        for group, what in (("builder-empty", "on {}"), ("builder-filled", "filled")):
            group_rows = [r for r in rows if r.case.group == group and r.median(peer)]
            if not group_rows:
                continue
            over_native = geomean([r.median(peer) / r.median("native") for r in group_rows])
            over_floor = geomean([r.median(peer) / r.median("floor") for r in group_rows])
            if not lines:
                lines.append("")
            lines.append(f"{PEER_LABELS[peer]}, builders {what} (geomean of "
                         f"{len(group_rows)}): {format_ratio(over_native)} the native time, "
                         f"{format_ratio(over_floor)} the floor's")
    for peer in PEERS_MISSING:
        lines.append(f"({PEER_LABELS[peer]} peer not built: ./scripts/bench builds it "
                     "when the package index has its compiler)")
    return lines


def write_json(rows: list[Row], verdicts: list[Verdict], args, results: pathlib.Path) -> pathlib.Path:
    document = {
        "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": sys.version,
        "platform": platform.platform(),
        "processor": platform.processor() or platform.machine(),
        "cpu_count": os.cpu_count(),
        "free_threaded": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
        "gil_enabled": gil_enabled(),
        "statistic": "median seconds per call",
        "pyperf": {"version": pyperf.__version__, "processes": args.processes,
                   "values": args.values, "min_time": args.min_time,
                   "rigorous": args.rigorous, "fast": args.fast},
        "cases": [
            {
                "group": row.case.group,
                "name": row.case.name,
                "function": row.case.function,
                "items": row.case.n,
                "times": row.stats,
                "plain/native": row.speedup,
                "native/floor": row.over_floor,
            }
            for row in rows
        ],
        "targets": [dataclasses.asdict(v) for v in verdicts],
    }
    path = results / f"latest-{VERSION}.json"
    path.write_text(json.dumps(document, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    return path


def read_rows(path: pathlib.Path) -> list[Row]:
    """The rows of a results file, for the cases that are still defined."""
    measured = {c["name"]: c["times"] for c in json.loads(path.read_text(encoding="utf-8"))["cases"]}
    return [Row(case, measured[case.name]) for case in define_cases() if case.name in measured]


def target_mark(ax, pos: float, bound: float, value: float, at_least: bool, text: str) -> None:
    """The case's target as a mark across its bar, and its verdict past the bar and the mark."""
    passed = value >= bound if at_least else value <= bound
    ax.plot([bound, bound], [pos - 0.45, pos + 0.45], color="black", linewidth=1.6, zorder=3)
    verdict = "pass" if passed else "FAIL"
    ax.text(max(value, bound), pos, f"  {text}: {verdict}", va="center", fontsize=6,
            color="black" if passed else "#c00000", fontweight="normal" if passed else "bold")


def write_table(rows: list[Row], verdicts: list[Verdict], results: pathlib.Path) -> pathlib.Path:
    """The results as the README shows them: one Markdown table, then the targets not met."""
    peers = measured_peers(rows)
    head = ["case", "native", "plain Python", "floor", *(PEER_LABELS[p] for p in peers),
            "plain/native", "native/floor"]
    lines = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    for row in rows:
        cells = (f"`{row.case.name}`", format_time(row.median("native")),
                 format_time(row.median("plain")), format_time(row.median("floor")),
                 *(format_time(row.median(p)) for p in peers),
                 format_ratio(row.speedup), format_ratio(row.over_floor))
        lines.append("| " + " | ".join(cells) + " |")
    summary = [line for line in peer_summary(rows) if line]
    if summary:
        lines += ["", *(f"- {line}" for line in summary)]
    failed = [v for v in verdicts if v.passed is False]
    met = sum(v.passed is True for v in verdicts)
    lines += ["", f"Targets: {met} met, {len(failed)} failed."
              + (" Not met in this run:" if failed else "")]
    if failed:
        lines.append("")
        for v in failed:
            case, measure = v.target.rsplit(": ", 1)
            lines.append(f"- `{case}`: {measure}: {format_ratio(v.value)} (target {v.bound})")
    path = results / f"table-{VERSION}.md"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def draw_chart(rows: list[Row], results: pathlib.Path) -> pathlib.Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.lines
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    colours = {"builder-empty": "#4c72b0", "builder-filled": "#55a868", "referer": "#c44e52",
               "helper": "#8172b2", "sweep": "#ccb974"}
    target_line = matplotlib.lines.Line2D([], [], color="black", linewidth=1.6)
    shown = [r for r in rows if r.speedup]
    # The sweeps' floors have no target: they show what bounds the sweeps' flatness.
    floor_rows = [r for r in rows if r.over_floor and r.case.group != "sweep"]
    fig, (left, right) = plt.subplots(
        1, 2, figsize=(15, 0.26 * len(shown) + 2.2),
        gridspec_kw={"width_ratios": [3, 1.5]}, constrained_layout=True)

    positions = range(len(shown))[::-1]
    left.barh(list(positions), [r.speedup for r in shown],
              color=[colours[r.case.group] for r in shown])
    left.set_yticks(list(positions), [r.case.name for r in shown], fontsize=7)
    left.set_ylim(-0.7, len(shown) - 0.3)
    left.set_xscale("log")
    left.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:g}x"))
    left.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    top = 6 * max(r.speedup for r in shown)  # room for the value labels
    left.set_xlim(min(0.5, min(r.speedup for r in shown) / 1.5), top)
    left.set_xticks([t for t in (0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500) if t <= top])
    left.axvline(1.0, color="grey", linewidth=0.8, linestyle=":")
    left.set_xlabel("speed-up over plain Python: plain time / native time (log scale; "
                    "longer is faster)")
    left.set_title(f"Native module vs plain-Python twin, CPython {VERSION}")
    for pos, row in zip(positions, shown):
        if row.case.target:
            target_mark(left, pos, row.case.target, row.speedup, True,
                        f"{row.speedup:.1f}x, target at least {row.case.target:g}x")
        else:
            left.text(row.speedup, pos, f"  {row.speedup:.1f}x", va="center", fontsize=6)
    # The key sits in the right panel's free space, below its few rows.
    key = [plt.Rectangle((0, 0), 1, 1, color=c) for c in colours.values()]
    key_text = [*colours, "target, left: passes when the bar reaches it",
                "target, right: passes when the bar stops short of it"]

    if floor_rows:
        # Rows of the same height as on the left, from the top.
        slots = max(len(floor_rows), len(shown))
        positions = range(slots - 1, slots - 1 - len(floor_rows), -1)
        right.barh(list(positions), [r.over_floor for r in floor_rows], color="#4c72b0")
        right.set_ylim(-0.7, slots - 0.3)
        right.set_xlim(0, 2.6 * max(1.5, *(r.over_floor for r in floor_rows)))
        right.set_yticks(list(positions),
                         [r.case.name.replace("_payload(", "(") for r in floor_rows], fontsize=7)
        right.set_xlabel("native time / floor time (shorter is faster)")
        right.set_title("Native module vs the floor")
        for pos, row in zip(positions, floor_rows):
            bound = floor_bound(row.case)
            target_mark(right, pos, bound, row.over_floor, False,
                        f"{row.over_floor:.2f}x, target at most {bound:g}x")
    else:
        right.axis("off")
    right.legend([*key, target_line, target_line], key_text, fontsize=7, loc="lower right",
                 title="Targets without a mark (time per item over a\nsweep's sizes, the "
                 f"helpers' geometric mean)\nare in the printed table and latest-{VERSION}.json.",
                 title_fontsize=7, alignment="left")

    path = results / f"speedups-{VERSION}.png"
    fig.savefig(path, dpi=130)
    plt.close(fig)
    return path


# ---------------------------------------------------------------- main


def calibrate(time_func: Callable[[int], float], min_time: float) -> int:
    """The loop count that makes one value last at least min_time, as pyperf would find it."""
    time_func(1)  # builds the arguments and warms up
    loops = 1
    while True:
        elapsed = time_func(loops)
        if elapsed >= min_time or loops >= 2**30:
            return loops
        loops *= 2 if elapsed <= 0 else max(2, min(16, int(min_time / elapsed * 1.2) + 1))


def summarise(bench: pyperf.Benchmark) -> dict[str, Any]:
    values = bench.get_values()
    return {
        "median": statistics.median(values),
        "mean": statistics.fmean(values),
        "stdev": statistics.stdev(values) if len(values) > 1 else 0.0,
        "values": values,
    }


def main() -> None:
    # Without --fast or --rigorous, a shorter run than pyperf's default (20
    # processes of 3 values each) keeps the ~100 benchmarks to about a quarter
    # of an hour; eight processes keep the medians steady on a noisy machine.
    standard = any(arg in ("--fast", "--rigorous") for arg in sys.argv[1:])
    if not any(arg in ("-q", "--quiet", "-v", "--verbose") for arg in sys.argv[1:]):
        # pyperf's per-benchmark stability warnings would bury the table.
        sys.argv.append("--quiet")
    tuning = {} if standard else {"processes": 8, "values": 3, "min_time": 0.05}

    def pass_only(cmd: list[str], args) -> None:
        if args.only:
            cmd.extend(("--only", args.only))
        if args.no_peers:
            cmd.append("--no-peers")

    runner = pyperf.Runner(add_cmdline_args=pass_only, **tuning)
    runner.argparser.add_argument(
        "--only", metavar="REGEX",
        help="run only the cases whose name matches REGEX (result files are written only "
        "with --results)")
    runner.argparser.add_argument(
        "--results", metavar="DIR", type=pathlib.Path,
        help=f"write (or, with --replot, read and write) the result files in DIR instead of "
        f"{RESULTS.relative_to(ROOT)}")
    runner.argparser.add_argument(
        "--no-peers", action="store_true",
        help="leave out the compiled peers (Cython, mypyc) even where they are built")
    runner.argparser.add_argument(
        "--replot", action="store_true",
        help=f"measure nothing: draw the chart again from latest-{VERSION}.json")
    args = runner.parse_args()
    results = args.results or RESULTS
    if args.replot:
        source = results / f"latest-{VERSION}.json"
        png_path = draw_chart(read_rows(source), results)
        print(f"wrote {png_path} from {source}")
        return

    cases = define_cases()
    if args.only:
        pattern = re.compile(args.only)
        cases = [c for c in cases if pattern.search(c.name)]
        if not cases:
            raise SystemExit(f"error: no case matches {args.only!r}")

    if not args.worker:
        check_cases(cases)
        if sysconfig.get_config_var("Py_GIL_DISABLED") and gil_enabled():
            print("warning: the GIL is enabled on this free-threaded build (PYTHON_GIL=1, or a "
                  "module imported that needs it): the run measures it with the GIL",
                  file=sys.stderr)

    processes, loops = args.processes, args.loops
    rows: list[Row] = []
    for case in cases:
        unroll = 10 if case.n is None or case.n <= 10 else 1
        # Each 100,000-item call takes milliseconds: fewer processes suffice.
        args.processes = max(3, processes // 4) if case.n == BIG else processes
        stats = {}
        for impl in case.impls:
            time_func = make_timer(case.callable(impl), case.make_args, unroll)
            if not args.worker and not loops:
                # Calibrating here spares pyperf a calibration process per benchmark.
                args.loops = calibrate(time_func, args.min_time)
            bench = runner.bench_time_func(bench_name(case, impl), time_func, inner_loops=unroll)
            if bench is not None and not args.worker:
                stats[impl] = summarise(bench)
        rows.append(Row(case, stats))
    args.processes, args.loops = processes, loops

    if args.worker:
        return

    verdicts = evaluate(rows)
    print_report(rows, verdicts)
    if args.only and not args.results:
        print(f"\nSubset run (--only): {RESULTS.relative_to(ROOT)}/ left unchanged.")
        return
    results.mkdir(parents=True, exist_ok=True)
    paths = [write_json(rows, verdicts, args, results), write_table(rows, verdicts, results),
             draw_chart(rows, results)]
    print("\nwrote " + ", ".join(str(p) for p in paths))


if __name__ == "__main__":
    main()

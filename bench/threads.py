"""Thread scaling of the payload builders: calls per second of 1, 2, 4 and 8 threads.

For each of the four builders on its filled input (``FILLED_INPUTS`` of
bench/inputs.py, the input of bench_payloads.py's ``<scenario>`` cases), and for
the native module and the plain-Python twin in the same run, N threads call the
builder at once, each on a dict of its own. Its values come in two kinds
(``--values``, both by default):

- private: new value objects that each thread makes itself, as a caller's own
  thread would parse them;
- shared: the same value objects in every thread, made once by the main
  thread, as constants in a caller's code are. A thread that does not own an
  object counts its references atomically, in a word that all threads share,
  so whatever takes and drops references to the caller's values pays for it.

The keys are the interned literals a caller writes, in both. Beside the
builders runs a C reference (bench/threadref): a C function that fills a new
13-entry dict per call from a list of 13 strings, private or shared likewise,
the least any builder's payload costs; its scaling is what the interpreter's
dicts and reference counts allow on the machine at the time.

Each thread warms up, then all start together at a barrier and call for a
fixed wall time, looking at the clock once per batch of calls (about a
millisecond's worth) and at nothing shared in between: a stop flag that every
call reads (a threading.Event, say) would measure its lock in every thread. The
point's figure is the calls of all threads together divided by the time from
the barrier to the last thread's stop. Every point is repeated (``--repeats``,
5) with the repeats of all points interleaved, so that a slow spell of the
machine spreads over many points instead of spoiling one; the table gives the
median of each point, its scaling (throughput at N threads / at 1) and the
spread of its repeats. The cyclic garbage collector stays on, as in a caller's
program.

Targets, on a free-threaded build with the GIL disabled: each builder's native
throughput at 8 threads at least 6x its throughput at 1 with private values,
and with either kind of values at least 0.95 of the twin's own scaling in the
same run. With the GIL on (3.12, 3.13, or 3.13t under
PYTHON_GIL=1) the run shows the GIL's lack of scaling, and the targets are not
judged. Scaling is bounded by the CPUs the process may use: the header gives
them, with the load average before and after the run, and warns when there are
fewer than threads.

Run it with ``./scripts/bench --threads`` from the repository root (it installs
the package first; ``PYTHON=3.13t ./scripts/bench --threads`` for the
free-threaded build), or with a venv's Python: ``.venv-3.13t/bin/python
bench/threads.py``. Options: ``--duration SECONDS`` (each point's wall time,
1.0), ``--repeats N`` (5), ``--warmup SECONDS`` (0.1), ``--only REGEX`` (the
builders whose name matches), ``--values private|shared|both`` and ``--results
DIR``. A full run (all builders, both kinds of values, at least the default
duration and repeats; about seven minutes) writes
bench/results/threads-<version>.md and .json, version X.Y or X.Yt; a shorter or
partial run prints its table and writes files only with ``--results``.
"""

from __future__ import annotations

import argparse
import datetime
import itertools
import json
import os
import pathlib
import platform
import re
import statistics
import sys
import sysconfig
import threading
import time
from typing import Any, Callable

ROOT = pathlib.Path(__file__).resolve().parent.parent
for _path in (ROOT, ROOT / "bench"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

from inputs import BUILDERS, FILLED_INPUTS, VERSION  # noqa: E402
from reference import plain_payloads as plain  # noqa: E402
from veltro.seller_sprite.api import payloads as native  # noqa: E402

try:
    import payloads_threadref  # noqa: E402
except ImportError:  # run without ./scripts/bench, which installs it
    payloads_threadref = None

RESULTS = ROOT / "bench" / "results"
IMPLEMENTATIONS = {"native": native, "plain": plain}
# The C reference's row: not a builder, measured once per kind of values.
REFERENCE = "C reference"
REFERENCE_FUNCTION = "fill"
MODES = ("private", "shared")
THREAD_COUNTS = (1, 2, 4, 8)
DURATION = 1.0
REPEATS = 5
WARMUP = 0.1
# Calls between two looks at the clock: about a millisecond's worth, so that the
# clock costs nothing next to the calls and a thread stops at most that late.
BATCH_SECONDS = 0.001

SCALING_TARGET = 6.0  # native throughput at 8 threads / at 1, at least, private values
TWIN_FRACTION = 0.95  # native scaling at 8 threads / the twin's, at least


def gil_enabled() -> bool:
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    return True if is_enabled is None else bool(is_enabled())


def free_threaded_build() -> bool:
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def private_copy(value: Any) -> Any:
    """value rebuilt of new objects, made by the calling thread.

    A thread of a real caller parses its own options, so their objects are its
    own; reusing the module's constants would make every thread count
    references on the same few objects, which is a cost of the benchmark and
    not of the builder. Keys stay the interned literals a caller writes.
    """
    if isinstance(value, dict):
        return {key: private_copy(item) for key, item in value.items()}
    if isinstance(value, list):
        return [private_copy(item) for item in value]
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, str):
        return value.encode().decode()
    if isinstance(value, int):
        return int(str(value))
    raise TypeError(f"no private copy of {type(value).__name__}")


def shared_copy(value: Any) -> Any:
    """A new container of the same value objects: the thread's own dict (or list), whose
    values every thread shares."""
    return dict(value) if isinstance(value, dict) else list(value)


def reference_values() -> list[str]:
    # The keyword miner's filled input has 13 entries, as the reference's dict does.
    return [str(v) for v in FILLED_INPUTS["keyword-miner"].values()]


def shape(result: Any) -> str:
    # Equal dicts can still differ in a value's type (1 and True): compare reprs.
    return f"{type(result).__name__}:{result!r}"


def check_agreement(builders: list[str]) -> dict[str, str]:
    """The expected result of each builder, once native and plain agree on it."""
    expected = {}
    for scenario, builder in BUILDERS.items():
        if builder not in builders:
            continue
        results = {impl: shape(getattr(module, builder)(private_copy(FILLED_INPUTS[scenario])))
                   for impl, module in IMPLEMENTATIONS.items()}
        if results["native"] != results["plain"]:
            raise SystemExit(f"error: native and plain disagree on {builder}:\n"
                             f"  native: {results['native'][:300]}\n"
                             f"  plain:  {results['plain'][:300]}")
        expected[builder] = results["plain"]
    if payloads_threadref is not None:
        values = reference_values()
        result = payloads_threadref.fill(values)
        if result != dict(zip(payloads_threadref.KEYS, values, strict=True)):
            raise SystemExit(f"error: the C reference returned {result!r}")
        expected[REFERENCE_FUNCTION] = shape(result)
    return expected


def batch_size(func: Callable[[Any], Any], data: Any) -> int:
    """The calls that take about BATCH_SECONDS on one thread."""
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in itertools.repeat(None, calls):
            func(data)
        elapsed = time.perf_counter() - start
        if elapsed >= BATCH_SECONDS / 4 or calls >= 1 << 20:
            return max(1, round(calls * BATCH_SECONDS / max(elapsed, 1e-9)))
        calls *= 4


def calls_until(func: Callable[[Any], Any], data: Any, batch: int, deadline: float,
                clock: Callable[[], float] = time.perf_counter,
                loop: Callable[..., Any] = itertools.repeat) -> tuple[int, float]:
    """Calls func(data) in batches until the clock passes deadline: the calls and the stop.

    Everything the loop uses is a local: on free-threaded 3.13 each read of a
    closure's cell takes the cell's lock, and threads sharing those cells would
    measure that lock instead of the builder.
    """
    calls = 0
    now = clock()
    while now < deadline:
        for _ in loop(None, batch):
            func(data)
        calls += batch
        now = clock()
    return calls, now


def run_point(func: Callable[[Any], Any], source: Any, mode: str, threads: int, batch: int,
              duration: float, warmup: float) -> tuple[float, list[str]]:
    """Calls per second of `threads` threads together, and each thread's last result.

    With mode "shared" every thread's input holds the same value objects, made here by
    the main thread; with "private" each thread makes its own.
    """
    shared = private_copy(source) if mode == "shared" else None
    counts = [0] * threads
    ends = [0.0] * threads
    last: list[Any] = [None] * threads
    errors: list[BaseException] = []
    window: dict[str, float] = {}

    def open_window() -> None:
        # Run by one thread once all have arrived: one start and deadline for all.
        window["start"] = time.perf_counter()
        window["deadline"] = window["start"] + duration

    barrier = threading.Barrier(threads, action=open_window)

    def worker(index: int) -> None:
        try:
            data = private_copy(source) if shared is None else shared_copy(shared)
            calls_until(func, data, batch, time.perf_counter() + warmup)
            barrier.wait()
            counts[index], ends[index] = calls_until(func, data, batch, window["deadline"])
            last[index] = func(data)
        except BaseException as error:  # reported by the main thread
            errors.append(error)
            barrier.abort()

    pool = [threading.Thread(target=worker, args=(i,), name=f"bench-{i}") for i in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    if errors:
        raise errors[0]
    return sum(counts) / (max(ends) - window["start"]), [shape(r) for r in last]


def cpu_ranges(cpus: set[int]) -> str:
    """0-3,8 for {0, 1, 2, 3, 8}."""
    parts = []
    for _, run in itertools.groupby(enumerate(sorted(cpus)), lambda p: p[1] - p[0]):
        numbers = [n for _, n in run]
        parts.append(str(numbers[0]) if len(numbers) == 1 else f"{numbers[0]}-{numbers[-1]}")
    return ",".join(parts)


def usable_cpus() -> set[int] | None:
    getaffinity = getattr(os, "sched_getaffinity", None)
    return set(getaffinity(0)) if getaffinity else None


def load() -> tuple[float, float, float] | None:
    try:
        return os.getloadavg()
    except (AttributeError, OSError):
        return None


Point = tuple[str, str, str, int]  # builder, implementation, kind of values, threads


def subjects(builders: list[str]) -> list[tuple[str, str]]:
    """(builder, implementation) of every row of a mode: the builders', then the reference."""
    rows = [(builder, impl) for builder in builders for impl in IMPLEMENTATIONS]
    if payloads_threadref is not None:
        rows.append((REFERENCE_FUNCTION, REFERENCE))
    return rows


def function_of(builder: str, impl: str) -> Callable[[Any], Any]:
    if impl == REFERENCE:
        return getattr(payloads_threadref, builder)
    return getattr(IMPLEMENTATIONS[impl], builder)


def measure(builders: list[str], modes: list[str], duration: float, repeats: int,
            warmup: float) -> dict[Point, list[float]]:
    expected = check_agreement(builders)
    sources: dict[str, Any] = {builder: FILLED_INPUTS[scenario]
                               for scenario, builder in BUILDERS.items()}
    sources[REFERENCE_FUNCTION] = reference_values()
    batches = {(builder, impl): batch_size(function_of(builder, impl),
                                           private_copy(sources[builder]))
               for builder, impl in subjects(builders)}
    values: dict[Point, list[float]] = {}
    points = [(builder, impl, mode, n) for mode in modes for builder, impl in subjects(builders)
              for n in THREAD_COUNTS]
    for repeat in range(repeats):
        print(f"repeat {repeat + 1} of {repeats} ({len(points)} points)", file=sys.stderr)
        for builder, impl, mode, n in points:
            rate, results = run_point(function_of(builder, impl), sources[builder], mode, n,
                                      batches[builder, impl], duration, warmup)
            wrong = [r for r in results if r != expected[builder]]
            if wrong:
                raise SystemExit(f"error: {impl} {builder} on {n} threads ({mode} values) "
                                 f"returned:\n  {wrong[0][:300]}\n"
                                 f"expected:\n  {expected[builder][:300]}")
            values.setdefault((builder, impl, mode, n), []).append(rate)
    return values


# ---------------------------------------------------------------- reporting


def format_rate(rate: float) -> str:
    return f"{rate / 1e6:.2f} M" if rate >= 1e6 else f"{rate / 1e3:.0f} k"


def summarise(values: dict[Point, list[float]], builders: list[str],
              modes: list[str]) -> list[dict[str, Any]]:
    rows = []
    for mode in modes:
        for builder, impl in subjects(builders):
            rates = {n: values[builder, impl, mode, n] for n in THREAD_COUNTS}
            medians = {n: statistics.median(v) for n, v in rates.items()}
            rows.append({
                "builder": builder,
                "implementation": impl,
                "values_kind": mode,
                "calls_per_second": {str(n): medians[n] for n in THREAD_COUNTS},
                "scaling": {str(n): medians[n] / medians[1] for n in THREAD_COUNTS},
                # The widest range of a point's repeats, relative to its median.
                "spread": max((max(v) - min(v)) / medians[n] for n, v in rates.items()),
                "values": {str(n): v for n, v in rates.items()},
            })
    return rows


def verdicts(rows: list[dict[str, Any]], judged: bool) -> list[dict[str, Any]]:
    top = str(THREAD_COUNTS[-1])
    scaling = {(r["builder"], r["implementation"], r["values_kind"]): r["scaling"][top]
               for r in rows}
    out = []
    for mode in dict.fromkeys(r["values_kind"] for r in rows):
        for builder in dict.fromkeys(r["builder"] for r in rows if r["implementation"] != REFERENCE):
            ours, twin = scaling[builder, "native", mode], scaling[builder, "plain", mode]
            if mode == "private":
                out.append({"target": f"{builder}, private values: native scaling at {top} "
                            "threads", "value": ours, "bound": f">= {SCALING_TARGET:g}x",
                            "passed": ours >= SCALING_TARGET if judged else None})
            bound = TWIN_FRACTION * twin
            out.append({"target": f"{builder}, {mode} values: native scaling at {top} threads, "
                        f"against {TWIN_FRACTION:g} of the twin's {twin:.2f}x", "value": ours,
                        "bound": f">= {bound:.2f}x", "passed": ours >= bound if judged else None})
    return out


def header(info: dict[str, Any]) -> list[str]:
    def loadavg(values: list[float] | None) -> str:
        return "unknown" if values is None else ", ".join(f"{v:.2f}" for v in values)

    cpus = info["usable_cpus"]
    lines = [
        f"Python {info['python']}",
        f"free-threaded build: {'yes' if info['free_threaded'] else 'no'}; "
        f"GIL enabled at run time: {'yes' if info['gil_enabled'] else 'no'}",
        f"os.cpu_count(): {info['cpu_count']}; CPUs this process may use: "
        + ("unknown" if cpus is None else f"{len(cpus)} ({cpu_ranges(set(cpus))})"),
        f"load average (1, 5, 15 min): before {loadavg(info['load_before'])}; "
        f"after {loadavg(info['load_after'])}",
        f"each point: {info['warmup']:g} s warm-up, then {info['duration']:g} s of calls "
        f"from a common start; median of {info['repeats']} repeats",
    ]
    most = THREAD_COUNTS[-1]
    if cpus is not None and len(cpus) < most:
        lines.append(f"warning: {most} threads on {len(cpus)} CPUs: scaling cannot pass "
                     f"{len(cpus)}x")
    if info["free_threaded"] and info["gil_enabled"]:
        lines.append("warning: a free-threaded build with the GIL on (PYTHON_GIL=1, -X gil=1, "
                     "or an imported module that asked for it)")
    return lines


def table(rows: list[dict[str, Any]]) -> list[str]:
    """The results as a Markdown table, which reads as well in a terminal."""
    counts = [str(n) for n in THREAD_COUNTS]
    head = (["builder", "impl", "values"] + [f"calls/s, {n} thr" for n in counts]
            + [f"{n}/1" for n in counts[1:]] + ["spread"])
    lines = ["| " + " | ".join(head) + " |",
             "|" + "---|" * 3 + "---:|" * (len(head) - 3)]
    for r in rows:
        name = ("13-entry dict" if r["implementation"] == REFERENCE else f"`{r['builder']}`")
        cells = ([name, r["implementation"], r["values_kind"]]
                 + [format_rate(r["calls_per_second"][n]) for n in counts]
                 + [f"{r['scaling'][n]:.2f}x" for n in counts[1:]]
                 + [f"{r['spread'] * 100:.0f}%"])
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def report(info: dict[str, Any], rows: list[dict[str, Any]],
           checks: list[dict[str, Any]]) -> list[str]:
    lines = [f"# Thread scaling, CPython {VERSION}", ""]
    lines += [f"- {line}" for line in header(info)]
    lines += ["", "Calls per second of all threads together (M: millions, k: thousands); "
              "N/1: throughput at N threads / at 1; spread: the widest range of a point's "
              "repeats, relative to its median.", ""]
    lines += table(rows)
    judged = checks and checks[0]["passed"] is not None
    lines += ["", "Targets at 8 threads: native scaling at least "
              f"{SCALING_TARGET:g}x with private values, and at least {TWIN_FRACTION:g} of the "
              "twin's with either"
              + ("" if judged else " (not judged: the GIL is enabled)") + ":", ""]
    marks = {True: "PASS", False: "FAIL", None: "n/a"}
    for check in checks:
        lines.append(f"- {marks[check['passed']]}  {check['target']}: {check['value']:.2f}x "
                     f"(target {check['bound']})")
    if judged:
        failed = sum(c["passed"] is False for c in checks)
        lines += ["", f"{len(checks) - failed} met, {failed} failed"]
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=DURATION, metavar="SECONDS",
                        help=f"wall time of each point's calls (default {DURATION:g})")
    parser.add_argument("--repeats", type=int, default=REPEATS, metavar="N",
                        help=f"repeats of each point; the table gives their median "
                        f"(default {REPEATS})")
    parser.add_argument("--warmup", type=float, default=WARMUP, metavar="SECONDS",
                        help=f"each thread's calls before the common start (default {WARMUP:g})")
    parser.add_argument("--only", metavar="REGEX",
                        help="measure only the builders whose name matches REGEX")
    parser.add_argument("--values", choices=("private", "shared", "both"), default="both",
                        help="the callers' value objects: each thread's own, the same in "
                        "every thread, or both in one run (default both)")
    parser.add_argument("--results", metavar="DIR", type=pathlib.Path,
                        help=f"write the result files in DIR (a full run writes them in "
                        f"{RESULTS.relative_to(ROOT)} without it)")
    args = parser.parse_args()
    if args.duration <= 0 or args.repeats < 1 or args.warmup < 0:
        parser.error("--duration and --repeats must be positive, --warmup not negative")
    builders = list(BUILDERS.values())
    if args.only:
        pattern = re.compile(args.only)
        builders = [b for b in builders if pattern.search(b)]
        if not builders:
            raise SystemExit(f"error: no builder matches {args.only!r}")
    modes = list(MODES) if args.values == "both" else [args.values]
    full = (not args.only and args.values == "both" and args.duration >= DURATION
            and args.repeats >= REPEATS)
    if payloads_threadref is None:
        print("note: the C reference (bench/threadref) is not installed; "
              "./scripts/bench --threads installs it", file=sys.stderr)

    cpus = usable_cpus()
    info: dict[str, Any] = {
        "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": sys.version.replace("\n", " "),
        "platform": platform.platform(),
        "free_threaded": free_threaded_build(),
        "gil_enabled": gil_enabled(),
        "cpu_count": os.cpu_count(),
        "usable_cpus": sorted(cpus) if cpus is not None else None,
        "load_before": load(),
        "duration": args.duration,
        "repeats": args.repeats,
        "warmup": args.warmup,
        "thread_counts": list(THREAD_COUNTS),
        "values_kinds": modes,
    }
    values = measure(builders, modes, args.duration, args.repeats, args.warmup)
    info["load_after"] = load()
    # A module imported on the way could have turned the GIL on after the start.
    info["gil_enabled"] = info["gil_enabled"] or gil_enabled()

    rows = summarise(values, builders, modes)
    checks = verdicts(rows, judged=not info["gil_enabled"])
    lines = report(info, rows, checks)
    print("\n".join(lines))
    if not full and not args.results:
        print(f"\nShort or partial run: {RESULTS.relative_to(ROOT)}/ left unchanged "
              "(--results DIR writes the files there).")
        return
    results = args.results or RESULTS
    results.mkdir(parents=True, exist_ok=True)
    md = results / f"threads-{VERSION}.md"
    md.write_text("\n".join(lines) + "\n", encoding="utf-8")
    document = {**info, "statistic": "median calls per second of all threads together",
                "rows": rows, "targets": checks}
    js = results / f"threads-{VERSION}.json"
    js.write_text(json.dumps(document, indent=1) + "\n", encoding="utf-8")
    print(f"\nwrote {md}, {js}")


if __name__ == "__main__":
    main()

"""Builds the module several times from one source and times the builds side by side.

Code placement alone moves a build's time by several per cent, so one build's timing says
little about a change: this compares builds, not runs. Each build is configured and built
afresh (profile-guided, as a user's pip install is, with at most -j4), then the builder
cases of bench_payloads.py (on {} and on filled input, with the floor's as the machine's
yardstick) are timed in rounds: each round runs every build once, in turn, in a new
process, so that a slow spell of the machine and the address layout of one process spread
over all builds alike. Per build and case the table gives the median over the rounds, the
spread of the rounds (max - min over the median), and the median's ratio to the floor's
median of the same rounds; the last lines give how far apart the builds' medians are.

Run it with a venv that ./scripts/bench made (it needs the floor module):

    .venv-3.12/bin/python bench/builds.py --builds 3
    .venv-3.12/bin/python bench/builds.py --source ../other-clone --builds 3 --json a.json
    .venv-3.12/bin/python bench/builds.py --time DIR/build-1 DIR/build-2   # time only

Options: --builds N (3), --rounds R (10), --source DIR (the tree to build, default this
one), --dir DIR (where the builds go, default a new temporary folder that is kept),
--only REGEX (cases whose name matches), --cmake ARG (passed to each configure; repeatable),
--json PATH (write the results).

``--misses`` counts instead, under valgrind's cachegrind, each build's instructions and
first-level instruction-cache misses per call (a simulated 32 KiB, 8-way cache of 64-byte
lines): a figure that no other process on the machine moves, and that shows what placement
alone does to the same code.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
VALUES = 7  # timings per case in a round's process; the round keeps their median
VALUE_SECONDS = 0.02


def build(source: pathlib.Path, where: pathlib.Path, cmake_args: list[str]) -> pathlib.Path:
    """A build of `source` in `where`/build and an importable tree in it."""
    build_dir = where / "build"
    configure = ["cmake", "-S", str(source), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}", *cmake_args]
    for command in (configure, ["cmake", "--build", str(build_dir), "-j4"]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit(f"error: {' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    return tree_of(build_dir, source)


def tree_of(build_dir: pathlib.Path, source: pathlib.Path = ROOT) -> pathlib.Path:
    """The package's Python files with the build's extension beside them, ready to import."""
    (extension,) = build_dir.glob("payloads*.so")
    tree = build_dir / "import-tree"
    shutil.rmtree(tree, ignore_errors=True)
    shutil.copytree(source / "src", tree, ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(extension, tree / "veltro" / "seller_sprite" / "api" / extension.name)
    return tree


def child(tree: str, only: str | None) -> None:
    """Times the cases in this process with the module of `tree`; prints JSON."""
    sys.path[:0] = [tree, str(ROOT), str(ROOT / "bench")]
    import bench_payloads
    from veltro.seller_sprite.api import payloads

    if not pathlib.Path(payloads.__file__).resolve().is_relative_to(pathlib.Path(tree)):
        raise SystemExit(f"error: imported {payloads.__file__}, not the build in {tree}")
    cases = [c for c in bench_payloads.define_cases()
             if c.group in ("builder-empty", "builder-filled")
             and (only is None or re.search(only, c.name))]
    unroll = 10
    out: dict[str, float] = {}
    for case, impl in itertools.product(cases, ("native", "floor")):
        timer = bench_payloads.make_timer(case.callable(impl), case.make_args, unroll)
        loops = bench_payloads.calibrate(timer, VALUE_SECONDS)
        out[f"{case.name} [{impl}]"] = statistics.median(
            timer(loops) / (loops * unroll) for _ in range(VALUES))
    print(json.dumps(out))


# The simulated instruction cache: the size and ways of the first level of current x86 cores.
CACHEGRIND = ["valgrind", "--tool=cachegrind", "--cache-sim=yes", "--I1=32768,8,64",
              "--D1=49152,12,64", "--LL=2097152,16,64"]
MISS_CALLS = (200, 1200)  # two runs, so that start-up and set-up cancel out


def count_child(tree: str, name: str, calls: int) -> None:
    """Calls one case `calls` times after a warm-up, under cachegrind (see count_misses)."""
    sys.path[:0] = [tree, str(ROOT), str(ROOT / "bench")]
    import bench_payloads

    (case,) = [c for c in bench_payloads.define_cases() if c.name == name]
    func = case.callable("native")
    args, kwargs = case.make_args()
    for _ in range(300):
        func(*args, **kwargs)
    for _ in range(calls):
        func(*args, **kwargs)


def count_misses(trees: list[pathlib.Path], only: str | None) -> list[dict]:
    from concurrent.futures import ThreadPoolExecutor

    sys.path[:0] = [str(ROOT), str(ROOT / "bench")]
    import bench_payloads

    names = [c.name for c in bench_payloads.define_cases() if c.group == "builder-filled"
             and (only is None or re.search(only, c.name))]

    def run(tree: pathlib.Path, name: str, calls: int) -> dict[str, int]:
        with tempfile.TemporaryDirectory() as scratch:
            out = pathlib.Path(scratch) / "cachegrind.out"
            subprocess.run([*CACHEGRIND, f"--cachegrind-out-file={out}", sys.executable,
                            __file__, "--count", str(tree), name, str(calls)],
                           check=True, capture_output=True, cwd="/",
                           env={**os.environ, "PYTHONHASHSEED": "0"})
            lines = out.read_text(encoding="utf-8").splitlines()
        events = next(line for line in lines if line.startswith("events:")).split()[1:]
        totals = next(line for line in lines if line.startswith("summary:")).split()[1:]
        return dict(zip(events, map(int, totals)))

    def per_call(job: tuple[pathlib.Path, str]) -> dict[str, float]:
        few, many = (run(*job, calls) for calls in MISS_CALLS)
        return {event: (many[event] - few[event]) / (MISS_CALLS[1] - MISS_CALLS[0])
                for event in ("Ir", "I1mr")}

    jobs = [(tree, name) for tree in trees for name in names]
    with ThreadPoolExecutor(4) as pool:  # the machine's other users keep the rest
        counts = list(pool.map(per_call, jobs))
    results = [{"tree": str(tree), "cases": {}} for tree in trees]
    for (tree, name), count in zip(jobs, counts):
        results[trees.index(tree)]["cases"][name] = count
    return results


def report_misses(results: list[dict]) -> None:
    names = list(results[0]["cases"])
    print("instructions and simulated first-level instruction-cache misses per call")
    print("build  " + "  ".join(f"{n.split('(')[0][5:-8]:>22}" for n in names))
    for i, result in enumerate(results):
        print(f"{i + 1:>5}  " + "  ".join(
            f"{result['cases'][n]['Ir']:>9.0f} {result['cases'][n]['I1mr']:>5.1f} miss"
            for n in names))
    for i, result in enumerate(results):
        print(f"build {i + 1}: {result['tree']}")


def time_builds(trees: list[pathlib.Path], rounds: int, only: str | None) -> list[dict]:
    runs: list[list[dict[str, float]]] = [[] for _ in trees]
    for r in range(rounds):
        print(f"round {r + 1} of {rounds}", file=sys.stderr)
        for i, tree in enumerate(trees):
            command = [sys.executable, __file__, "--child", str(tree)]
            if only:
                command += ["--only", only]
            done = subprocess.run(command, capture_output=True, text=True, cwd="/")
            if done.returncode != 0:
                raise SystemExit(f"error: timing {tree} failed:\n{done.stderr}")
            runs[i].append(json.loads(done.stdout))
    results = []
    for tree, values in zip(trees, runs):
        cases = {}
        for key in values[0]:
            if not key.endswith("[native]"):
                continue
            name = key.removesuffix(" [native]")
            native = [v[key] for v in values]
            floor = [v[f"{name} [floor]"] for v in values]
            median = statistics.median(native)
            cases[name] = {"median": median, "spread": (max(native) - min(native)) / median,
                           "over_floor": median / statistics.median(floor), "values": native}
        results.append({"tree": str(tree), "cases": cases})
    return results


def report(results: list[dict]) -> None:
    names = list(results[0]["cases"])
    width = max(len(n) for n in names)
    head = "  ".join(f"{'build ' + str(i + 1):>24}" for i in range(len(results)))
    print(f"\n{'case'.ljust(width)}  {head}  {'builds apart':>12}")
    print(f"{''.ljust(width)}  " + "  ".join(f"{'ns  spread  /floor':>24}" for _ in results))
    for name in names:
        cells, medians = [], []
        for result in results:
            case = result["cases"][name]
            medians.append(case["median"])
            cells.append(f"{case['median'] * 1e9:7.1f} {case['spread'] * 100:5.1f}% "
                         f"{case['over_floor']:6.3f}x")
        apart = (max(medians) - min(medians)) / min(medians)
        print(f"{name.ljust(width)}  " + "  ".join(f"{c:>24}" for c in cells)
              + f"  {apart * 100:11.1f}%")
    for i, result in enumerate(results):
        print(f"build {i + 1}: {result['tree']}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--count", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--misses", action="store_true",
                        help="count instructions and simulated instruction-cache misses "
                        "(cachegrind) instead of timing")
    parser.add_argument("--builds", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--source", type=pathlib.Path, default=ROOT)
    parser.add_argument("--dir", type=pathlib.Path)
    parser.add_argument("--only", metavar="REGEX")
    parser.add_argument("--cmake", action="append", default=[], metavar="ARG")
    parser.add_argument("--json", type=pathlib.Path)
    parser.add_argument("--time", nargs="+", type=pathlib.Path, metavar="BUILD_DIR",
                        help="time these existing build folders instead of building")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.only)
        return
    if args.count:
        count_child(args.count[0], args.count[1], int(args.count[2]))
        return
    if args.time:
        trees = [tree_of(b.resolve()) for b in args.time]
    else:
        where = args.dir or pathlib.Path(tempfile.mkdtemp(prefix="veltro-builds-"))
        trees = []
        for i in range(args.builds):
            started = time.monotonic()
            trees.append(build(args.source.resolve(), where / f"build-{i + 1}", args.cmake))
            print(f"build {i + 1} of {args.builds}: {time.monotonic() - started:.0f} s",
                  file=sys.stderr)
    if args.misses:
        results = count_misses(trees, args.only)
        report_misses(results)
    else:
        load = os.getloadavg()
        results = time_builds(trees, args.rounds, args.only)
        print(f"load average before timing: {load[0]:.2f}; after: {os.getloadavg()[0]:.2f}")
        report(results)
    if args.json:
        args.json.write_text(json.dumps(results, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()

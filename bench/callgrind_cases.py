"""Instructions per call (callgrind) of the benchmark's builder and referer cases.

Each case runs twice under ``valgrind --tool=callgrind``, with the same set-up
and warm-up and a different number of calls; the difference between the two
runs, divided by the difference in calls, is the cost of one call, with the
interpreter's start-up and the set-up cancelled out. The cost is split by
object file: the module's own code (the payloads extension, or the floor's)
and everything else (the interpreter, libc).

Run it in the environment that ``./scripts/bench`` makes for each Python version
(.venv-3.12, .venv-3.13), e.g.

    .venv-3.12/bin/python bench/callgrind_cases.py
    .venv-3.12/bin/python bench/callgrind_cases.py --only referer --json before.json
    .venv-3.12/bin/python bench/callgrind_cases.py --compare before.json after.json

PYTHONHASHSEED is fixed so that runs compare.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
GROUPS = ("builder-empty", "builder-filled", "referer")
WARM_UP = 200


def cases(groups: tuple[str, ...]) -> list[Any]:
    sys.path[:0] = [str(ROOT), str(ROOT / "bench")]
    import bench_payloads

    return [c for c in bench_payloads.define_cases() if c.group in groups]


def worker(name: str, calls: int, groups: tuple[str, ...], impl: str) -> None:
    (case,) = [c for c in cases(groups) if c.name == name]
    func = case.callable(impl)
    args, kwargs = case.make_args()
    for _ in range(WARM_UP):
        func(*args, **kwargs)
    for _ in range(calls):
        func(*args, **kwargs)


def self_cost_by_object(path: pathlib.Path) -> dict[str, int]:
    """Instructions spent in each object file's own code (not its callees)."""
    totals: collections.Counter[str] = collections.Counter()
    names: dict[str, str] = {}
    current = "?"
    skip_next = False
    with path.open(encoding="utf-8", errors="replace") as lines:
        for line in lines:
            if skip_next:  # the inclusive cost of a call, already counted in the callee
                skip_next = False
                continue
            if line.startswith(("ob=", "cob=")):
                # Names are given once, at first use, then referred to by number.
                m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
                name = line.split("=", 1)[1].strip()
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    name = names.get(m.group(1), "?")
                if line.startswith("ob="):
                    current = name
            elif line.startswith("calls="):
                skip_next = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if len(parts) >= 2 and parts[1].isdigit():
                    totals[current] += int(parts[1])
    return dict(totals)


def measure(name: str, calls: int, groups: tuple[str, ...], impl: str) -> dict[str, int]:
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             sys.executable, __file__, "--worker", name, "--calls", str(calls),
             "--groups", ",".join(groups), "--impl", impl],
            env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self_cost_by_object(out)


def per_call(name: str, calls: int, groups: tuple[str, ...], impl: str) -> dict[str, float]:
    small = measure(name, calls, groups, impl)
    large = measure(name, 2 * calls, groups, impl)
    module = other = 0
    for obj in set(small) | set(large):
        diff = large.get(obj, 0) - small.get(obj, 0)
        if "payloads" in pathlib.Path(obj).name:
            module += diff
        else:
            other += diff
    return {"total": (module + other) / calls, "module": module / calls,
            "interpreter": other / calls}


def print_table(results: dict[str, dict[str, float]]) -> None:
    width = max(len(n) for n in results)
    print(f"{'case'.ljust(width)}  {'Ir/call':>9}  {'module':>9}  {'other':>9}")
    for name, r in results.items():
        print(f"{name.ljust(width)}  {r['total']:9.0f}  {r['module']:9.0f}  {r['interpreter']:9.0f}")


def compare(before_path: str, after_path: str) -> None:
    before = json.loads(pathlib.Path(before_path).read_text())["cases"]
    after = json.loads(pathlib.Path(after_path).read_text())["cases"]
    width = max(len(n) for n in before)
    print(f"{'case'.ljust(width)}  {'before':>8}  {'after':>8}  {'change':>7}")
    for name, b in before.items():
        a = after.get(name)
        if a is None:
            continue
        change = (a["total"] - b["total"]) / b["total"] * 100
        print(f"{name.ljust(width)}  {b['total']:8.0f}  {a['total']:8.0f}  {change:+6.1f}%")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", metavar="REGEX", help="only the cases whose name matches")
    parser.add_argument("--calls", type=int, default=2000,
                        help="calls in the shorter run (the longer makes twice as many)")
    parser.add_argument("--groups", default=",".join(GROUPS),
                        help="benchmark groups to measure (comma-separated)")
    parser.add_argument("--impl", default="native", choices=("native", "floor", "plain"),
                        help="what to measure (the floor only where a case has one)")
    parser.add_argument("--json", metavar="PATH", help="also write the results here")
    parser.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"),
                        help="print the change between two --json files")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    groups = tuple(args.groups.split(","))
    if args.compare:
        compare(*args.compare)
        return
    if args.worker:
        worker(args.worker, args.calls, groups, args.impl)
        return
    if shutil.which("valgrind") is None:
        sys.exit("callgrind_cases.py: valgrind is not installed (Debian: apt-get install valgrind)")
    selected = cases(groups)
    if args.only:
        selected = [c for c in selected if re.search(args.only, c.name)]
    if args.impl == "floor":
        selected = [c for c in selected if c.floor]
    results = {c.name: per_call(c.name, args.calls, groups, args.impl) for c in selected}
    print_table(results)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            {"python": sys.version, "impl": args.impl, "calls": args.calls, "cases": results},
            indent=1) + "\n")


if __name__ == "__main__":
    main()

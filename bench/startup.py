"""Start-up time of the command-line tool, against an interpreter that imports only what it uses.

    python bench/startup.py [--runs N]

Three commands, run with the Python that runs this script (a venv's, e.g.
``.venv-3.13/bin/python bench/startup.py``):

- baseline: ``python -c "import veltro.seller_sprite.api.payloads, json, argparse"``
- ``veltro-payload keyword-miner`` (the console script beside that Python)
- ``python -m veltro.seller_sprite.api keyword-miner``

The runs are interleaved, one of each command per round with the order rotated
from round to round, so that a slow spell of a shared machine spreads over all
three instead of spoiling one. Each command runs once before timing (to write
byte-code caches). The table gives each command's median wall time over the
rounds (``--runs``, 21), its ratio to the baseline's median, and the spread of
its runs (the fastest and the slowest). The target: both ways of running the
tool within 1.3 times the baseline.
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import subprocess
import sys
import time

TARGET = 1.3


def commands() -> dict[str, list[str]]:
    python = sys.executable
    script = pathlib.Path(python).with_name("veltro-payload")
    found = {
        "baseline (import payloads, json, argparse)": [
            python,
            "-c",
            "import veltro.seller_sprite.api.payloads, json, argparse",
        ],
        "python -m veltro.seller_sprite.api keyword-miner": [
            python,
            "-m",
            "veltro.seller_sprite.api",
            "keyword-miner",
        ],
    }
    if script.exists():
        found["veltro-payload keyword-miner"] = [str(script), "keyword-miner"]
    else:
        print(f"no console script at {script}: it is left out", file=sys.stderr)
    return found


def once(command: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=21, help="rounds of timing (21)")
    args = parser.parse_args()
    named = commands()
    names = list(named)
    for command in named.values():
        once(command)
    times: dict[str, list[float]] = {name: [] for name in names}
    for round_ in range(args.runs):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(once(named[name]))

    base = statistics.median(times[names[0]])
    print(f"Python {sys.version.split()[0]}, {args.runs} interleaved runs each; median wall time")
    print(f"{'command':<50} {'median':>9} {'ratio':>6}   {'fastest':>9} {'slowest':>9}")
    worst = 0.0
    for name in names:
        median = statistics.median(times[name])
        ratio = median / base
        if name != names[0]:
            worst = max(worst, ratio)
        print(
            f"{name:<50} {median * 1e3:7.1f}ms {ratio:5.2f}x"
            f"   {min(times[name]) * 1e3:7.1f}ms {max(times[name]) * 1e3:7.1f}ms"
        )
    verdict = "within" if worst <= TARGET else "over"
    print(f"the slower way of running the tool is {worst:.2f}x the baseline: {verdict} {TARGET}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())

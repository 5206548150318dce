"""Chaos: the module's functions called on generated arguments while caller code runs
everywhere it can: garbage collection at every allocation with finalizers that change the
arguments and the namespaces, keys in the module's and urllib.parse's namespaces whose hashes
collide with the names looked up there, and rebound functions whose finalizers run when the
lookup cache lets go of them. Every outcome must be one the rules allow (chaos_workload.py says
which), and nothing may crash or draw a sanitizer report.

Each seed runs in a child process, so that a crash fails that seed's test (with the signal,
the last calls made and any sanitizer report) and what a run does to urllib.parse and to the
module's namespace stays in it. The quick suite runs a few fixed seeds; CI runs more seeds,
longer: VELTRO_CHAOS_SEEDS (seeds 1 to N, default 4) and VELTRO_CHAOS_CALLS (calls per seed,
default 2000). A longer run of a seed repeats the shorter one's calls first. One more run puts
a copy of the twin in the native module's place: the rules must accept it, or what they reject
of the native module may be the checks' own fault.
"""

import concurrent.futures
import json
import os
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

WORKLOAD = Path(__file__).with_name("chaos_workload.py")
SEEDS = list(range(1, 1 + int(os.environ.get("VELTRO_CHAOS_SEEDS", "4"))))
CALLS = int(os.environ.get("VELTRO_CHAOS_CALLS", "2000"))
RUNS = [("native", seed) for seed in SEEDS] + [("twin", 1)]
# Only a guard against a child that hangs (a lookup that restarts for good, say).
HANG_SECONDS = max(600, CALLS // 10)


@dataclass
class Child:
    subject: str
    seed: int
    returncode: int | None  # None: it hung and was killed
    stdout: str
    stderr: str
    trace: str  # the last calls it made
    reports: list  # sanitizer reports it wrote

    def rerun(self):
        return (f"PYTHONHASHSEED=0 {sys.executable} {os.path.relpath(WORKLOAD)} "
                f"--seed {self.seed} --calls {CALLS} --subject {self.subject} "
                f"--trace /dev/stderr")  # fmt: skip


def sanitizer_log_paths():
    """The log_path prefixes that scripts/sanitize gives the sanitizers; a child inherits them
    and writes its reports to <prefix>.<pid>."""
    paths = []
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        for option in os.environ.get(variable, "").split(":"):
            if option.startswith("log_path="):
                paths.append(option[len("log_path=") :])
    return paths


def run_seed(subject, seed, trace_dir):
    trace_file = trace_dir / f"{subject}-{seed}.txt"
    command = [sys.executable, "-X", "faulthandler", str(WORKLOAD), "--seed", str(seed),
               "--calls", str(CALLS), "--subject", subject, "--trace", str(trace_file)]  # fmt: skip
    # The sanitizers' settings and LD_PRELOAD pass on as they are; the hash seed is fixed so
    # that a seed's run is the same every time.
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, cwd=WORKLOAD.parent.parent)  # fmt: skip
    try:
        out, err = proc.communicate(timeout=HANG_SECONDS)
        returncode = proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        returncode = None
    lines = trace_file.read_text(errors="replace").splitlines() if trace_file.exists() else []
    reports = []
    for prefix in sanitizer_log_paths():
        report = Path(f"{prefix}.{proc.pid}")
        if report.exists():
            reports.append(report.read_text(errors="replace"))
    return Child(subject, seed, returncode, out, err, "\n".join(lines[-5:]), reports)


@pytest.fixture(scope="module")
def children(tmp_path_factory, request):
    """The child of every run selected, started at once on as many workers as there are
    processors."""
    selected = [item.callspec.params["run"] for item in request.session.items
                if item.module is request.module and hasattr(item, "callspec")]  # fmt: skip
    trace_dir = tmp_path_factory.mktemp("chaos")
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2)
    futures = {run: pool.submit(run_seed, *run, trace_dir) for run in selected}
    yield futures
    pool.shutdown(wait=True)
    # A crashed run has no figures: its calls are not counted.
    summaries = [summary_of(f.result()) for run, f in futures.items() if run[0] == "native"]
    finished = [s for s in summaries if s is not None]
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print(f"\nchaos on the native module, {len(finished)} of {len(summaries)} seeds finished: "
              f"{sum(s['calls'] for s in finished)} calls, "
              f"{sum(s['mutations'] for s in finished)} mutations by caller code during them")


def summary_of(child):
    lines = child.stdout.strip().splitlines()
    try:
        return json.loads(lines[-1]) if lines else None
    except ValueError:
        return None


def how_it_ended(child):
    if child.returncode is None:
        return f"hung for {HANG_SECONDS} s and was killed"
    if child.returncode < 0:
        return f"died of {signal.Signals(-child.returncode).name}"
    return f"exited with status {child.returncode}"


def crash_report(child):
    parts = [f"chaos on the {child.subject}, seed {child.seed}: the child {how_it_ended(child)}",
             f"rerun: {child.rerun()}", "last calls:", child.trace or "(none)",
             "stderr (end):", child.stderr[-4000:]]  # fmt: skip
    for report in child.reports:
        parts += ["sanitizer report:", report[:8000]]
    return "\n".join(parts)


def failure_report(child, summary):
    parts = [f"chaos on the {child.subject}, seed {child.seed}: {len(summary['failures'])} "
             f"outcomes the rules do not allow (the first 25 are kept); "
             f"rerun: {child.rerun()}"]  # fmt: skip
    for f in summary["failures"]:
        parts.append(f"- call {f['call']} {f['function']} [{f['rule']}]: {f['problem']}")
        parts.append(f"    arguments: {f['arguments']}")
        parts.append(f"    {child.subject + ':':10} {f['outcome']}")
        if f["twin"] is not None:
            parts.append(f"    twin:      {f['twin']}")
            parts.append(f"    first difference {f['difference']}")
    return "\n".join(parts)


@pytest.mark.parametrize("run", RUNS, ids=lambda run: f"{run[0]}-{run[1]}")
def test_outcomes_under_chaos_are_allowed(run, children, capsys):
    """No crash, no sanitizer report, and every outcome one the rules allow; the chaos ran in
    earnest: caller code of every source acted during the calls, and the exact and replayed
    rules were both applied."""
    subject, seed = run
    child = children[run].result()
    summary = summary_of(child)
    assert child.returncode == 0 and not child.reports and summary is not None, crash_report(
        child
    )
    with capsys.disabled():
        print(f"\nchaos on the {subject}, seed {seed} (Python {summary['python']}): "
              f"{summary['calls']} calls, "
              f"{summary['mutations']} mutations and {summary['raised']} raises by caller code "
              f"during {summary['changed_calls']} of them; by source {summary['sources']}; "
              f"outcomes held to {summary['rules']}")  # fmt: skip
    assert not summary["failures"], failure_report(child, summary)
    assert summary["mutations"] >= summary["calls"] // 2, summary
    assert all(n > 0 for n in summary["sources"].values()), summary["sources"]
    assert summary["rules"]["exact"] > 0 and summary["rules"]["replayed"] > 0, summary["rules"]

"""The README's Quick start, run as pasted: the shell blocks of that section, read from the
README itself, in a fresh copy of the clone, on machines with CPython 3.12 only, 3.13 only,
or both. The scripts are told to act as if the other supported versions were missing
(VELTRO_HIDE_PYTHONS). Each machine builds the package in a new environment, so this runs in
the deep run only."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.slow


def quick_start_blocks() -> list[str]:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = re.search(r"^## Quick start\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    assert section, "README.md has no '## Quick start' section"
    blocks = re.findall(r"^```(?:sh|bash)\n(.*?)^```", section.group(1), re.S | re.M)
    assert blocks, "the Quick start has no shell block"
    return blocks


def supported_versions() -> set[str]:
    env_sh = (ROOT / "scripts" / "env.sh").read_text(encoding="utf-8")
    found = re.search(r"^supported_versions=\(([^)]*)\)", env_sh, re.M)
    assert found, "scripts/env.sh names no supported_versions"
    return set(found.group(1).split())


def fresh_clone(dest: pathlib.Path) -> None:
    """What a clone of this working tree would hold: the files git tracks, with their
    uncommitted edits, and the new files it does not ignore."""
    try:
        listed = subprocess.run(
            ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            cwd=ROOT, capture_output=True, check=True,
        ).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"not a git checkout with git at hand: {e}")
    for name in filter(None, listed.decode("utf-8", "surrogateescape").split("\0")):
        source = ROOT / name
        if not source.exists() and not source.is_symlink():
            continue  # deleted in the working tree
        target = dest / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def user_environment(hidden: set[str]) -> dict[str, str]:
    """This process's environment without what the suite's own run put in it, as a user's
    shell would have it; no CI, so that anything that would ask a user stops the test."""
    env = {
        key: value for key, value in os.environ.items()
        if key not in {"PYTHON", "PYTHON312", "VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "CI",
                       "VELTRO_VENV", "VELTRO_VENV_TAG", "VELTRO_YES", "VELTRO_HIDE_PYTHONS"}
    }
    own_bin = str(pathlib.Path(sys.prefix) / "bin")
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep) if p != own_bin)
    env["VELTRO_HIDE_PYTHONS"] = " ".join(sorted(hidden))
    return env


@pytest.mark.parametrize(
    ("present", "chosen"),
    [
        pytest.param({"3.12"}, "3.12", id="3.12-only"),
        pytest.param({"3.13"}, "3.13", id="3.13-only"),
        # The scripts take the oldest supported version found.
        pytest.param({"3.12", "3.13"}, "3.12", id="both"),
    ],
)
def test_quick_start_runs_as_pasted(tmp_path: pathlib.Path, present: set[str], chosen: str) -> None:
    clone = tmp_path / "clone"
    fresh_clone(clone)
    env = user_environment(supported_versions() - present)
    for block in quick_start_blocks():
        run = subprocess.run(
            ["bash", "-e", "-c", block], cwd=clone, env=env, stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=1800,
        )
        assert run.returncode == 0, (
            f"the Quick start block\n{block}\nexited {run.returncode} on a machine with "
            f"{' and '.join(sorted(present))};\nstdout (end):\n{run.stdout[-3000:]}\n"
            f"stderr (end):\n{run.stderr[-6000:]}"
        )
    # The commands after the demo ran in the environment that the demo built.
    assert os.readlink(clone / ".venv") == f".venv-{chosen}"

"""How the scripts decide to act as root (scripts/ask.sh): they always say what and why, go
ahead unasked only with --yes (VELTRO_YES=1) or in CI, ask on a terminal, and with no terminal
stop with how to proceed."""

from __future__ import annotations

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

ASK = f"""
source {ROOT / "scripts" / "ask.sh"}
ask_before demo "run apt-get install thing, as root" "thing is missing" "install thing yourself"
echo went ahead
"""


def run_ask(env: dict[str, str], answer: str | None) -> tuple[int, str, str]:
    """Runs ask_before with `env` added to a clean environment; with `answer`, on a
    terminal that types it, else with no terminal at all."""
    full_env = {k: v for k, v in os.environ.items() if k not in {"CI", "VELTRO_YES"}} | env
    if answer is None:
        run = subprocess.run(["bash", "-c", ASK], env=full_env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout, run.stderr
    leader, follower = os.openpty()
    try:
        os.write(leader, answer.encode())
        run = subprocess.run(["bash", "-c", ASK], env=full_env, stdin=follower,
                             stdout=subprocess.PIPE, stderr=follower, text=True, timeout=60)
        os.close(follower)
        follower = -1
        terminal = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal's other end is closed and drained
                break
            if not chunk:
                break
            terminal += chunk
        return run.returncode, run.stdout, terminal.decode(errors="replace")
    finally:
        os.close(leader)
        if follower >= 0:
            os.close(follower)


@pytest.mark.parametrize(
    ("env", "answer", "goes_ahead", "asked"),
    [
        ({"VELTRO_YES": "1"}, None, True, False),
        ({"CI": "true"}, None, True, False),
        # Told to go ahead, a script does not ask even where it could.
        ({"VELTRO_YES": "1"}, "n\n", True, False),
        ({}, "y\n", True, True),
        ({}, "yes\n", True, True),
        ({}, "n\n", False, True),
        ({}, "\n", False, True),
        ({"VELTRO_YES": "0"}, None, False, False),
        ({"CI": "false"}, None, False, False),
        ({}, None, False, False),
    ],
    ids=["yes", "ci", "yes-on-terminal", "answer-y", "answer-yes", "answer-n", "answer-empty",
         "yes-0", "ci-false", "no-terminal"],
)
def test_acting_as_root_needs_a_yes(env: dict[str, str], answer: str | None,
                                    goes_ahead: bool, asked: bool) -> None:
    status, out, err = run_ask(env, answer)
    assert "thing is missing" in err and "run apt-get install thing, as root" in err
    assert ("went ahead" in out) == goes_ahead
    assert (status == 0) == goes_ahead
    assert ("go ahead? [y/N]" in err) == asked
    if not goes_ahead and answer is None:
        # No terminal to ask on: the message says how to proceed.
        assert "--yes" in err and "CI=true" in err and "install thing yourself" in err

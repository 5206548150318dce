"""The type stub payloads.pyi says what the built module does, and nothing else."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from veltro.seller_sprite.api import payloads

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE = "veltro.seller_sprite.api.payloads"
GEN_STUB = ROOT / "scripts" / "gen_stub.py"
COMMITTED = ROOT / "src" / "veltro" / "seller_sprite" / "api" / "payloads.pyi"


def _gen_stub(*args):
    # A fresh interpreter: the stub follows the module's namespace order, which tests
    # that delete and restore attributes change in this one.
    return subprocess.run(
        [sys.executable, str(GEN_STUB), *args], capture_output=True, text=True, timeout=120
    )


def test_committed_stub_is_what_the_generator_writes_now():
    proc = _gen_stub("--check")
    assert proc.returncode == 0, proc.stderr


def test_installed_package_carries_the_stub_and_marker():
    here = pathlib.Path(payloads.__file__).parent
    committed = COMMITTED.read_text(encoding="utf-8")
    assert (here / "payloads.pyi").read_text(encoding="utf-8") == committed
    assert (here / "py.typed").exists()


def _stubtest(cwd, env=None):
    pytest.importorskip("mypy.stubtest", reason="mypy is in the package's `test` extra")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", MODULE, "--concise"],
        cwd=cwd,  # keep mypy away from the repository's files and caches
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    return proc.returncode, proc.stdout.splitlines() + proc.stderr.splitlines()


# stubtest accepts only Python functions, builtin functions and method descriptors as
# functions. The module's functions are objects of its own callable type, made that way
# so that they carry signatures, annotations and keyword defaults, and they are not
# descriptors, so stubtest adds one "is not a function" line per function while still
# comparing their signatures with the stub. An allowlist cannot be used for this: it
# silences every report about a name, signature mismatches included, so the test accepts
# exactly that one line per module function and nothing else.
_NOT_A_FUNCTION = re.compile(rf"^{re.escape(MODULE)}\.(\w+) is not a function$")


def _unexpected(lines):
    functions = {
        name
        for name, value in vars(payloads).items()
        if callable(value) and name not in ("Any", "urlencode") and not name.startswith("__")
    }
    return [
        line for line in lines if not ((m := _NOT_A_FUNCTION.match(line)) and m[1] in functions)
    ]


def test_stubtest_finds_stub_and_module_in_agreement(tmp_path):
    status, lines = _stubtest(tmp_path)
    assert _unexpected(lines) == [], "\n".join(lines)
    assert status == (1 if lines else 0)


def test_stubtest_still_compares_signatures(tmp_path):
    """A stub that disagrees with the module is reported, so the test above is not vacuous."""
    wrong = tmp_path / "stubs" / "veltro" / "seller_sprite" / "api"
    wrong.mkdir(parents=True)
    for package in (wrong, wrong.parent, wrong.parent.parent):
        (package / "__init__.pyi").write_text("")
    proc = _gen_stub("--stdout")
    assert proc.returncode == 0, proc.stderr
    stub = proc.stdout.replace("scenario: str)", "scenario: str, extra: int)", 1)
    stub = stub.replace("default: bool = False", "default: bool = True", 1)
    assert stub.count("extra: int") == 1 and stub.count("default: bool = True") == 1
    (wrong / "payloads.pyi").write_text(stub, encoding="utf-8")

    status, lines = _stubtest(tmp_path, env={**os.environ, "MYPYPATH": str(tmp_path / "stubs")})
    unexpected = "\n".join(_unexpected(lines))
    assert status == 1
    assert f"{MODULE}.build_referer is inconsistent" in unexpected and '"extra"' in unexpected
    assert f"{MODULE}.truthy is inconsistent" in unexpected and '"default"' in unexpected


def test_type_checker_sees_the_installed_signatures(tmp_path):
    pytest.importorskip("mypy", reason="mypy is in the package's `test` extra")
    (tmp_path / "use.py").write_text(
        "from veltro.seller_sprite.api import payloads\n"
        "from veltro.seller_sprite.api.payloads import Any, build_referer, truthy\n"
        "reveal_type(payloads.make_competitor_payload({}))\n"
        "reveal_type(payloads.market_id)\n"
        "truthy('yes', default=True)\n"
        "build_referer({}, 3)\n"
        "truthy('yes', True)\n",
        encoding="utf-8",
    )
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary", "use.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    lines = proc.stdout.splitlines()
    reveals = [line for line in lines if "Revealed type is" in line]
    errors = [line for line in lines if ": error:" in line]
    assert len(reveals) == 2, proc.stdout + proc.stderr
    # Older mypy spells builtins with their module.
    assert re.search(r'^use.py:3: .*"(builtins\.)?dict\[(builtins\.)?str, Any\]"$', reveals[0])
    assert re.search(r"^use.py:4: .*def \(value: Any\) -> (builtins\.)?int \| Any", reveals[1])
    assert [line.split(":")[1] for line in errors] == ["6", "7"], proc.stdout
    assert '"build_referer"' in errors[0] and '"truthy"' in errors[1]

"""The kept build folder: after an edit the profile-guided build recompiles only the objects the
edit touches (in the instrumented build and in the final one), and the module it makes is the
same, byte for byte, as a build from nothing. A copy of the sources is built with CMake, so
this runs in the deep run only."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.slow

FINAL = pathlib.Path("CMakeFiles/payloads.dir/native")
INSTRUMENTED = pathlib.Path("pgo/build") / FINAL


def build(source: pathlib.Path, folder: pathlib.Path) -> None:
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    for command in (
        ["cmake", "-S", source, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}"],
        ["cmake", "--build", folder, "-j", jobs],
    ):
        run = subprocess.run(command, capture_output=True, text=True, timeout=600)
        assert run.returncode == 0, f"{command}:\n{run.stdout[-4000:]}\n{run.stderr[-4000:]}"


def object_times(folder: pathlib.Path) -> dict[pathlib.Path, int]:
    return {o.relative_to(folder): o.stat().st_mtime_ns
            for o in (*(folder / INSTRUMENTED).glob("*.o"), *(folder / FINAL).glob("*.o"))}


def fixed_addresses() -> bool:
    """Whether the training here runs at the same addresses each time: Linux lets a process
    turn off address randomisation for what it runs (as the training does), and the
    free-threaded build's allocator places objects at a random base of its own."""
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        return False
    probe = ("import ctypes, sys; libc = ctypes.CDLL(None); c = libc.personality(0xFFFFFFFF); "
             "sys.exit(c == -1 or libc.personality(c | 0x0040000) == -1)")
    return sys.platform.startswith("linux") and subprocess.run([sys.executable, "-c", probe]).returncode == 0


def module(folder: pathlib.Path) -> bytes:
    (path,) = folder.glob("payloads*.so")
    return path.read_bytes()


@pytest.fixture(scope="module")
def sources(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    if not (shutil.which("cmake") and shutil.which("ninja")):
        pytest.skip("needs cmake and ninja on PATH")
    source = tmp_path_factory.mktemp("source")
    shutil.copy2(ROOT / "CMakeLists.txt", source)
    shutil.copytree(ROOT / "native", source / "native")
    return source


def append(text: str):
    def edit(path: pathlib.Path) -> None:
        path.write_text(path.read_text(encoding="utf-8") + text, encoding="utf-8")
    return edit


def replace(old: str, new: str):
    def edit(path: pathlib.Path) -> None:
        text = path.read_text(encoding="utf-8")
        assert old in text
        path.write_text(text.replace(old, new, 1), encoding="utf-8")
    return edit


@pytest.mark.parametrize(
    ("edited", "edit", "instrumented"),
    [
        # A comment and a line of code: that file's two objects only.
        ("native/text.cpp", append("// a comment\n"), {"text.cpp.o"}),
        ("native/text.cpp", append("namespace { [[maybe_unused]] int unused_probe() { return 7; } }\n"),
         {"text.cpp.o"}),
        # The training's input alone: a new profile from the same instrumented build.
        ("native/pgo_training.py", replace("ROUNDS = ", "ROUNDS = 1 + "), set()),
    ],
    ids=["comment", "code", "training"],
)
def test_an_edit_rebuilds_what_it_touches_and_no_less(
    sources: pathlib.Path, tmp_path: pathlib.Path, edited: str, edit, instrumented: set[str]
) -> None:
    source = tmp_path / "source"
    shutil.copytree(sources, source)
    folder = tmp_path / "build"
    build(source, folder)
    if not (folder / "pgo" / "stamps").is_dir():
        pytest.skip("the compiler makes no profile-guided build here")
    if not fixed_addresses():
        pytest.skip("the training's counts move from run to run where addresses do")
    before = object_times(folder)

    edit(source / edited)
    build(source, folder)
    after = object_times(folder)
    rebuilt = {o for o in after if after[o] != before.get(o)}
    assert {o.name for o in rebuilt if o.is_relative_to(INSTRUMENTED)} == instrumented
    final = {o.name for o in rebuilt if not o.is_relative_to(INSTRUMENTED)}
    # An edited source recompiles; others only where the new profile changed their part.
    assert instrumented <= final
    if instrumented:
        assert final == instrumented
    incremental = module(folder)

    shutil.rmtree(folder)
    build(source, folder)
    assert module(folder) == incremental, "the kept folder's build differs from a new one's"

"""Builds the benchmark's compiled peers of the plain-Python twin into a folder of their own.

- payloads_cython: payloads_cython.pyx, compiled by Cython;
- payloads_mypyc: the twin itself (reference/plain_payloads.py) with the type annotations a
  mypyc user adds (ANNOTATIONS: the twin's own, unquoted, and those of its helpers and
  locals), compiled by mypyc. Made from the twin at build time, it follows every change of
  the twin's rules; a change where an annotation goes skips the peer until ANNOTATIONS
  follows.

Usage: python bench/peers/build.py DIR. Each peer whose compiler is missing or fails is
skipped with a one-line message; the benchmark then leaves its column out. The build's
intermediate files go in DIR/build, which stays out of the source tree.
"""

from __future__ import annotations

import contextlib
import hashlib
import io
import os
import pathlib
import re
import shutil
import sys
import traceback
from importlib import metadata

HERE = pathlib.Path(__file__).resolve().parent
TWIN = HERE.parent.parent / "reference" / "plain_payloads.py"
# The same optimisation as the module's own release build.
CFLAGS = ["-O3"]


def cython_extensions(work: pathlib.Path) -> list:
    from Cython.Build import cythonize
    from setuptools import Extension

    source = work / "payloads_cython.pyx"
    shutil.copy(HERE / source.name, source)
    extension = Extension("payloads_cython", [str(source)], extra_compile_args=CFLAGS)
    # Free-threaded builds: the module keeps no state that calls change, as the twin's
    # functions keep none, so it runs without the GIL as the module does.
    directives = {"language_level": 3, "freethreading_compatible": True}
    return cythonize([extension], build_dir=str(work), compiler_directives=directives,
                     quiet=True)


# What the twin's text becomes for mypyc: (old, new, how many times old occurs).
ANNOTATIONS: list[tuple[str, str, int]] = [
    ("from typing import Any\n", "from typing import Any, Iterable\n", 1),
    ("def _type_name(obj):", "def _type_name(obj: object) -> str:", 1),
    ("    return name.decode(", "    assert name is not None\n    return name.decode(", 1),
    ("def _require(obj, cls, name):", "def _require(obj: object, cls: type, name: str) -> None:",
     1),
    ("def _int_default(default):", "def _int_default(default: Any) -> int:", 1),
    ("def _text(value):", "def _text(value: object) -> str:", 1),
    ("def _unpack_pair(item):", "def _unpack_pair(item: Any) -> tuple[Any, Any]:", 1),
    ("    if type(item) is tuple:\n        values = item",
     "    values: Any\n    if type(item) is tuple:\n        values = item", 1),
    ("            items = value.items()",
     "            items: Iterable[tuple[Any, Any]] = value.items()", 1),
    ("    payload = {}\n", "    payload: dict[str, Any] = {}\n", 4),
    ("        query = {}\n", "        query: dict[str, Any] = {}\n", 1),
    ("    result = {}\n", "    result: dict[str, str] = {}\n", 1),
    ("    out = []\n", "    out: list[str] = []\n", 1),
]


def annotated_twin() -> str:
    text = TWIN.read_text(encoding="utf-8")
    for old, new, count in ANNOTATIONS:
        if text.count(old) != count:
            raise RuntimeError(f"the twin has {text.count(old)} of {old.strip()!r}, not {count}: "
                               "ANNOTATIONS must follow its change")
        text = text.replace(old, new)
    # The twin quotes its annotations; mypyc reads them either way, a mypyc user writes them
    # plain.
    return re.sub(r'"((?:dict|list|str|int|bool|Any)\b[^"]*)"', r"\1", text)


def mypyc_extensions(work: pathlib.Path) -> list:
    from mypyc.build import mypycify

    source = work / "payloads_mypyc.py"
    source.write_text(annotated_twin(), encoding="utf-8")
    previous = os.getcwd()
    os.chdir(work)  # mypyc writes its generated C below the working directory
    try:
        return mypycify([source.name], opt_level="3")
    finally:
        os.chdir(previous)


def build(name: str, make, into: pathlib.Path) -> str:
    """Builds one peer into `into`: "" when it is built, else the line that says why not."""
    from setuptools import setup

    work = into / "build" / name
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    log = io.StringIO()
    try:
        with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
            extensions = make(work)
            previous = os.getcwd()
            os.chdir(work)
            try:
                setup(name=f"veltro-bench-{name}", ext_modules=extensions,
                      script_args=["build_ext", "--build-lib", str(into),
                                   "--build-temp", str(work / "temp")])
            finally:
                os.chdir(previous)
    except (Exception, SystemExit) as error:
        (into / f"{name}.log").write_text(log.getvalue() + traceback.format_exc(),
                                          encoding="utf-8")
        message = str(error).strip().splitlines()
        line = (f"peers: {name} skipped ({type(error).__name__}: "
                f"{message[-1] if message else 'no message'}; see {into / (name + '.log')})")
        print(line, file=sys.stderr)
        return line
    return ""


def inputs_hash() -> str:
    """What the builds depend on: the sources, this script, the interpreter, the compilers."""
    digest = hashlib.sha256()
    for path in [*sorted(HERE.iterdir()), TWIN]:
        if path.suffix in (".py", ".pyx"):
            digest.update(path.name.encode() + b"\0" + path.read_bytes())
    digest.update(sys.version.encode())
    for distribution in ("cython", "mypy", "setuptools"):
        try:
            digest.update(f"{distribution} {metadata.version(distribution)}".encode())
        except metadata.PackageNotFoundError:
            digest.update(f"{distribution} none".encode())
    digest.update(os.environ.get("CC", "").encode())
    return digest.hexdigest()


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit(f"usage: {sys.argv[0]} DIR")
    into = pathlib.Path(sys.argv[1]).resolve()
    into.mkdir(parents=True, exist_ok=True)
    stamp, current = into / "built.stamp", inputs_hash()
    if stamp.is_file() and stamp.read_text(encoding="utf-8").split("\n")[0] == current:
        for line in stamp.read_text(encoding="utf-8").splitlines()[1:]:
            print(line, file=sys.stderr)  # the skips of the build that is kept
        return
    stamp.unlink(missing_ok=True)
    for stale in [*into.glob("payloads_*.so"), *into.glob("*.log")]:
        stale.unlink()
    peers = {"cython": cython_extensions, "mypyc": mypyc_extensions}
    skipped = [line for name, make in peers.items() if (line := build(name, make, into))]
    stamp.write_text("\n".join([current, *skipped]) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()

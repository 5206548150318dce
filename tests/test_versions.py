"""Every file that limits the CPython versions names the same ones as scripts/env.sh.

A version added in one place and not another fails late and far away: pip refuses to install,
CMake refuses to configure, or the benchmark's floor does not build on a version the suite
supports.
"""

import pathlib
import re
import tomllib

import pytest
from packaging.specifiers import SpecifierSet

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _supported():
    text = (ROOT / "scripts/env.sh").read_text()
    return re.search(r"^supported_versions=\(([^)]*)\)", text, re.M).group(1).split()


SUPPORTED = _supported()
WITH_GIL = sorted({v.rstrip("t") for v in SUPPORTED}, key=lambda v: tuple(map(int, v.split("."))))


def _cmake_range(path, prefix):
    text = (ROOT / path).read_text()
    return [re.search(rf"set\({prefix}_PYTHON_{end} ([0-9.]+)\)", text).group(1)
            for end in ("MIN", "MAX")]


def _minor(version):
    return int(version.split(".")[1])


@pytest.mark.parametrize("pyproject", ["pyproject.toml", "bench/floor/pyproject.toml"])
def test_requires_python_admits_exactly_the_supported_versions(pyproject):
    with open(ROOT / pyproject, "rb") as f:
        spec = SpecifierSet(tomllib.load(f)["project"]["requires-python"])
    lowest, highest = _minor(WITH_GIL[0]), _minor(WITH_GIL[-1])
    admitted = [f"3.{m}" for m in range(lowest - 1, highest + 2) if f"3.{m}.0" in spec]
    assert admitted == WITH_GIL


@pytest.mark.parametrize("path, prefix", [("CMakeLists.txt", "VELTRO"),
                                          ("bench/floor/CMakeLists.txt", "FLOOR")])
def test_cmake_range_is_the_supported_one(path, prefix):
    assert _cmake_range(path, prefix) == [WITH_GIL[0], WITH_GIL[-1]]


def test_classifiers_name_each_supported_version():
    with open(ROOT / "pyproject.toml", "rb") as f:
        classifiers = tomllib.load(f)["project"]["classifiers"]
    named = [c.rsplit(" :: ", 1)[1] for c in classifiers
             if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    assert named == WITH_GIL
    free_threading = any(c.startswith("Programming Language :: Python :: Free Threading")
                         for c in classifiers)
    assert free_threading == any(v.endswith("t") for v in SUPPORTED)

"""Calling the functions many times leaves every reference count where it was.

The arguments of each call (and everything inside them), the module, its namespace, the
function objects and the objects they expose (docstrings, annotations, code) must have the
same reference counts after hundreds of calls as before them, whether the calls return,
raise from a caller's object or fail to bind. Immortal objects (small ints, interned
strings, None, True, False) are left out: their counts never move. A second check counts
the interpreter's allocated memory blocks, which also catches leaked new objects.
"""

import gc
import os
import sys

import pytest

from test_faults import _cases, _reachable
from veltro.seller_sprite.api import payloads as mod

IMMORTAL = 2**31
ROUNDS = 200
# The sanitizer build allocates with malloc, which keeps no block count.
SANITIZED = bool(os.environ.get("VELTRO_SANITIZE"))
NAMES = sorted({name for name, _, _ in _cases()})


def module_objects():
    """The module and what it exposes to Python code."""
    found = {id(mod): mod, id(vars(mod)): vars(mod)}
    for value in list(vars(mod).values()):
        found[id(value)] = value
        if getattr(value, "__module__", None) == mod.__name__:
            for attr in ("__doc__", "__annotations__", "__code__", "__name__"):
                _reachable(getattr(value, attr), found)
    return found


def counts(objects):
    return {i: sys.getrefcount(o) for i, o in objects.items()}


def call_all(fn, cases, rounds):
    for _ in range(rounds):
        for args, kwargs in cases:
            try:
                fn(*args, **kwargs)
            except Exception:  # noqa: BLE001, S110 - only the counts matter here
                pass


@pytest.mark.parametrize("name", NAMES)
def test_reference_counts_do_not_drift(name):
    """Hundreds of calls on varied arguments change no reference count of the arguments or
    of the module's own objects."""
    fn = getattr(mod, name)
    cases = [(args, kwargs) for n, args, kwargs in _cases() if n == name]
    objects = module_objects()
    _reachable(cases, objects)
    objects = {i: o for i, o in objects.items() if sys.getrefcount(o) < IMMORTAL}

    call_all(fn, cases, 2)  # the first calls fill the lookup caches
    gc.collect()
    before = counts(objects)
    call_all(fn, cases, ROUNDS)
    gc.collect()
    after = counts(objects)
    drift = {
        f"{type(objects[i]).__name__} {objects[i]!r:.60}": (before[i], after[i])
        for i in before if before[i] != after[i]
    }  # fmt: skip
    assert drift == {}


@pytest.mark.skipif(SANITIZED, reason="no block count when the interpreter uses malloc")
@pytest.mark.parametrize("name", NAMES)
def test_memory_does_not_grow(name):
    """Repeated calls allocate nothing that outlives them."""
    fn = getattr(mod, name)
    cases = [(args, kwargs) for n, args, kwargs in _cases() if n == name]
    call_all(fn, cases, 20)
    gc.collect()
    before = sys.getallocatedblocks()
    call_all(fn, cases, ROUNDS)
    gc.collect()
    growth = sys.getallocatedblocks() - before
    # One leaked object per call would show as thousands of blocks.
    assert growth <= 32

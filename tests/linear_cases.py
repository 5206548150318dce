"""Inputs of growing size for the module's list and query writers, and a child process that
makes calls on one of them, for counting the instructions of a call under valgrind.

    python linear_cases.py CASE N CALLS

builds CASE's input of N items, then makes CALLS calls and nothing else, so that the
difference between two runs that differ only in CALLS is what one call costs.
"""

import functools
import operator
import sys

from veltro.seller_sprite.api import payloads as mod


def quadratic_json_like_list(values):
    # A stand-in that writes the list as a naive implementation might: each step copies all
    # that was written so far (reduce adds without the interpreter's in-place shortcut).
    pieces = (f'"{value}"' for value in values)
    return functools.reduce(operator.add, _commas(pieces), "[") + "]"


def _commas(pieces):
    for i, piece in enumerate(pieces):
        yield piece if i == 0 else "," + piece


# name: (the input of n items made from item(i), the call)
CASES = {
    "json_like_list": (lambda n, item: [item(i) for i in range(n)], mod.json_like_list),
    "flat": (lambda n, item: {f"k{i}": item(i) for i in range(n)}, mod._flatten_query),
    "nested": (lambda n, item: {"n": {f"k{i}": item(i) for i in range(n)}}, mod._flatten_query),
    "list value": (lambda n, item: {"l": [item(i) for i in range(n)]}, mod._flatten_query),
    "referer asins": (
        lambda n, item: {"asins": [item(i) for i in range(n)], "market": "US"},
        lambda payload: mod.build_referer(payload, "competitor-lookup"),
    ),
    "referer badges": (
        lambda n, item: {"badges": [item(i) for i in range(n)], "asin": "B0"},
        lambda payload: mod.build_referer(payload, "keyword-reverse"),
    ),
    "quadratic stand-in": (lambda n, item: [item(i) for i in range(n)], quadratic_json_like_list),
}


def text_item(i):
    return f"item{i}"


if __name__ == "__main__":
    import gc

    gc.disable()  # a collection in one run and not the other would count in the difference
    name, n, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    make, call = CASES[name]
    value = make(n, text_item)
    for _ in range(calls):
        call(value)

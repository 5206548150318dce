"""A million calls of every function leave the process's memory where it was.

Each test warms a function up on its typical inputs, then calls it a million
times and compares three things before and after: the resident set size (a
generous bound, so that allocator noise never fails it), the number of live
blocks of CPython's small-object allocator (which sees a single leaked object
per call as a million blocks), and the reference counts of the arguments
(which catches a reference leaked on the caller's objects, invisible in RSS).

Marked slow: left out of the everyday run and run by CI's deep run (select with ``-m slow``).
"""

from __future__ import annotations

import collections
import gc
import os
import resource
import sys
from itertools import repeat
from typing import Any

import pytest

from hostile import FailingText
from veltro.seller_sprite.api import payloads

pytestmark = [
    pytest.mark.slow,
    # The sanitizer's allocator keeps freed memory in quarantine, so RSS grows by design.
    pytest.mark.skipif(bool(os.environ.get("VELTRO_SANITIZE")), reason="RSS is not meaningful under ASan"),
]

CALLS = 1_000_000
WARM_UP_CALLS = 10_000
RSS_BOUND = 20 * 1024 * 1024
# One leaked object per call would be a million blocks; caches filled on the
# first calls are done during the warm-up.
BLOCKS_BOUND = 10_000

Call = tuple[tuple[Any, ...], dict[str, Any]]


def call(*args: Any, **kwargs: Any) -> Call:
    return args, kwargs


COMPETITOR = {"market": "us", "asins": "B07YRMT36L, B0BX8P6F7W", "page": "2",
              "orderDesc": "false", "keyword": "flashlight"}
PRODUCT = {"market": "jp", "month": "2026-02", "size": 50, "filterSub": "yes",
           "sellerTypes": ["FBA", "FBM"], "includeBrands": "Anker"}
MINER = {"keyword": "tactical flashlight", "market": "us", "page": "2", "month": "2026-03",
         "rootWord": "yes", "amazonChoice": "true"}
REVERSE = {"asin": "B07YRMT36L", "marketId": 3, "size": 50, "page": 2, "badges": "AC,BS",
           "exactly": "yes"}
# Small payloads keep the referer cheap while passing through every branch:
# a list, a nested dict, a dropped None, text that needs escaping.
PAGE_PAYLOAD = {"market": "JP", "page": 2, "keyword": "led flashlight", "asins": ["B07YRMT36L"],
                "order": {"field": "amz_unit", "desc": True}, "lowPrice": None}
REVERSE_PAYLOAD = {"asin": "B07YRMT36L", "market": "UK", "month": "202603",
                   "badges": ["AC", "BS"]}

TYPICAL: dict[str, list[Call]] = {
    "make_competitor_payload": [call({}), call(COMPETITOR)],
    "make_product_research_payload": [call({}), call(PRODUCT)],
    "make_keyword_miner_payload": [call({}), call(MINER)],
    "make_keyword_reverse_payload": [call({}), call(REVERSE)],
    "build_referer": [
        call(PAGE_PAYLOAD, "competitor-lookup"),
        call(PAGE_PAYLOAD, "product-research"),
        call(REVERSE_PAYLOAD, "keyword-reverse"),
        call({}, "keyword-miner"),
    ],
    "month_name": [call("2026-03"), call("nearly"), call(202603),
                   call("bsr_sales_monthly_202603")],
    "history_date": [call("2026-03"), call(None), call("bsr_sales_monthly_202603")],
    "market_id": [call("us"), call("xx"), call(None)],
    "station_from_market_id": [call(1), call("3"), call(99)],
    "csv": [call("a, b,,c"), call(["FBA", " FBM ", 3]), call(None)],
    "order_desc": [call("false"), call(None), call(True), call("DESC")],
    "truthy": [call("yes"), call(None, default=True), call(1), call("off")],
    "_market": [call({"market": "us"}), call({}, default="JP"), call({"site": "uk"})],
    "_int": [call("2", 1), call(None, 100), call("x", 2.9), call(7, 1)],
    "_flatten_query": [call(PAGE_PAYLOAD), call({"q": "usb", "skip": None, "tags": [1, 2]})],
    "json_like_list": [call(["B07YRMT36L", 2, None]), call([])],
}


# Failing calls on the paths that build exceptions, notes and traceback entries.
FAILING: dict[str, tuple[str, Call, type[BaseException]]] = {
    "builder given a dict subclass": (
        "make_competitor_payload", call(collections.OrderedDict()), TypeError),
    "referer given no str scenario": ("build_referer", call({}, None), TypeError),
    "unexpected keyword": ("csv", call(value="a", sep=","), TypeError),
    "missing argument": ("_int", call("1"), TypeError),
    "default of the wrong type": ("_int", call("7", "3"), TypeError),
    "tuple for a list": ("json_like_list", call(("a",)), TypeError),
    "error raised inside the body": ("_flatten_query", call({"a": FailingText()}), ValueError),
}
FAILING_CALLS = 200_000


def resident_bytes() -> int:
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        # No /proc: the peak RSS also grows when memory leaks.
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak if sys.platform == "darwin" else peak * 1024


def snapshot(calls: list[Call]) -> tuple[int, int, list[int]]:
    gc.collect()
    refcounts = [sys.getrefcount(obj) for args, kwargs in calls
                 for obj in (*args, *kwargs.values())]
    return resident_bytes(), sys.getallocatedblocks(), refcounts


def run_calls(func, calls: list[Call], total: int) -> None:
    share = total // len(calls) + 1
    for args, kwargs in calls:
        for _ in repeat(None, share):
            func(*args, **kwargs)


def assert_no_growth(before, after, label: str) -> None:
    rss_before, blocks_before, refs_before = before
    rss_after, blocks_after, refs_after = after
    assert refs_after == refs_before, f"{label}: reference counts of the arguments changed"
    assert blocks_after - blocks_before < BLOCKS_BOUND, (
        f"{label}: {blocks_after - blocks_before} more live allocator blocks")
    assert rss_after - rss_before < RSS_BOUND, (
        f"{label}: RSS grew by {(rss_after - rss_before) / 2**20:.1f} MiB")


@pytest.mark.parametrize("name", list(TYPICAL))
def test_a_million_typical_calls_keep_memory_flat(name: str) -> None:
    func = getattr(payloads, name)
    calls = TYPICAL[name]
    run_calls(func, calls, WARM_UP_CALLS)
    before = snapshot(calls)
    run_calls(func, calls, CALLS)
    after = snapshot(calls)
    assert_no_growth(before, after, name)


@pytest.mark.parametrize("case", list(FAILING))
def test_failing_calls_keep_memory_flat(case: str) -> None:
    name, (args, kwargs), error = FAILING[case]
    func = getattr(payloads, name)

    def fail_repeatedly(count: int) -> None:
        for _ in repeat(None, count):
            try:
                func(*args, **kwargs)
            except error:
                pass

    fail_repeatedly(WARM_UP_CALLS)
    before = snapshot([(args, kwargs)])
    fail_repeatedly(FAILING_CALLS)
    after = snapshot([(args, kwargs)])
    assert_no_growth(before, after, case)

"""Training run of the instrumented module for the profile-guided build.

CMake runs it as ``python pgo_training.py BUILD_DIR`` with the interpreter the
module is built for. It loads the instrumented extension from BUILD_DIR and
calls every function the way callers typically do: options from a form or a
command line, mostly strings, some numbers and flags, and the empty dict. The
profile it leaves behind decides which code is laid out as hot, so the inputs
stay typical; rare and failing inputs are left out on purpose.
"""

from __future__ import annotations

import ctypes
import importlib.machinery
import importlib.util
import os
import pathlib
import sys
from typing import Any

ROUNDS = 2000

OPTIONS: dict[str, list[dict[str, Any]]] = {
    "make_competitor_payload": [
        {},
        {"market": "de", "month": "2026-05", "asins": "B0C1XQ7Z2P,B08N5WRWNW", "page": 1,
         "size": "100", "orderField": "price", "orderDesc": "true", "keyword": "lamp"},
        {"market": "US", "monthName": "bsr_sales_monthly_202604", "asins": ["B0C1XQ7Z2P"],
         "node": "1055398", "lowPrice": "N", "brand": "Philips", "sellerName": "Shop"},
    ],
    "make_product_research_payload": [
        {},
        {"market": "uk", "month": "2026-04", "page": "1", "size": "20", "selectType": "2",
         "filterSub": "no", "weightUnit": "g", "orderField": "bsr", "orderDesc": False,
         "productTags": ["NEW_RELEASE"], "sellerTypes": "FBA", "sellerNationList": ["CN"],
         "includeBrands": "Philips", "excludeSellers": "Seller A, Seller B", "keyword": "lamp"},
    ],
    "make_keyword_miner_payload": [
        {},
        {"keyword": "desk lamp", "market": "de", "page": 1, "size": 100, "month": "2026-04",
         "orderBy": 3, "desc": True, "rootWord": "no", "matchType": "2",
         "amazonChoice": "false", "includeHighFrequency": "yes", "groupNum": 3},
    ],
    "make_keyword_reverse_payload": [
        {},
        {"asin": "B08N5WRWNW", "market": "us", "size": "100", "page": "1", "month": "2026-04",
         "badges": ["AC", "NR"], "conversionKeywordTypes": "main", "order": 2, "desc": "true",
         "exactly": "no", "amazonChoice": "yes", "filterDeletedKeywords": False},
    ],
}

SCENARIOS = {
    "make_competitor_payload": "competitor-lookup",
    "make_product_research_payload": "product-research",
    "make_keyword_miner_payload": "keyword-miner",
    "make_keyword_reverse_payload": "keyword-reverse",
}

HELPERS: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
    ("truthy", ("true",), {}),
    ("truthy", ("no",), {}),
    ("truthy", (None,), {"default": True}),
    ("truthy", (1,), {}),
    ("order_desc", ("false",), {}),
    ("order_desc", (None,), {}),
    ("order_desc", (True,), {}),
    ("csv", ("B0C1XQ7Z2P, B08N5WRWNW, B07PGL2ZSL",), {}),
    ("csv", (["FBA", " FBM "],), {}),
    ("csv", ("",), {}),
    ("_int", ("3", 1), {}),
    ("_int", (None, 50), {}),
    ("_int", (20, 50), {}),
    ("market_id", ("de",), {}),
    ("market_id", ("JP",), {}),
    ("station_from_market_id", (4,), {}),
    ("station_from_market_id", ("1",), {}),
    ("_market", ({"market": "uk"},), {}),
    ("_market", ({},), {"default": "US"}),
    ("month_name", ("2026-04",), {}),
    ("month_name", ("bsr_sales_monthly_202604",), {}),
    ("history_date", ("2026-04",), {}),
    ("history_date", ("bsr_sales_monthly_202604",), {}),
    ("json_like_list", (["B0C1XQ7Z2P", "B08N5WRWNW"],), {}),
    ("json_like_list", ([f"B0{n:08d}" for n in range(200)],), {}),
    ("csv", (", ".join(f"B0{n:08d}" for n in range(200)),), {}),
]


def load(build_dir: pathlib.Path) -> Any:
    name = "veltro.seller_sprite.api.payloads"
    (path,) = build_dir.glob("payloads*.so")
    loader = importlib.machinery.ExtensionFileLoader(name, str(path))
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
    return module


# personality(2): the flag that turns address-space randomisation off for a new program.
ADDR_NO_RANDOMIZE = 0x0040000


def without_address_randomisation() -> None:
    """Runs this script again with the same addresses every time, where Linux allows it.

    The module indexes its key constants by address, so the probes the training counts, and
    with them the profile and the code built from it, depend on where the interpreter put
    those strings: with randomised addresses two builds of the same source differed. (The
    free-threaded build's allocator places objects at a random base of its own: there the
    builds still differ.)
    """
    if not sys.platform.startswith("linux") or os.environ.get("VELTRO_PGO_FIXED_ADDRESSES"):
        return
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        current = libc.personality(0xFFFFFFFF)
        if current == -1 or current & ADDR_NO_RANDOMIZE:
            return
        if libc.personality(current | ADDR_NO_RANDOMIZE) == -1:
            return  # a sandbox that refuses it: train as before
    except (OSError, AttributeError):
        return
    os.environ["VELTRO_PGO_FIXED_ADDRESSES"] = "1"
    os.execv(sys.executable, [sys.executable, *sys.argv])


def main() -> None:
    without_address_randomisation()
    payloads = load(pathlib.Path(sys.argv[1]))
    calls: list[tuple[Any, tuple[Any, ...], dict[str, Any]]] = []
    built = []
    for builder, inputs in OPTIONS.items():
        make = getattr(payloads, builder)
        for options in inputs:
            calls.append((make, (options,), {}))
            built.append((make(options), SCENARIOS[builder]))
    calls += [(payloads.build_referer, (payload, scenario), {}) for payload, scenario in built]
    calls += [(payloads._flatten_query, (payload,), {}) for payload, _ in built]
    calls += [(getattr(payloads, name), args, kwargs) for name, args, kwargs in HELPERS]
    for _ in range(ROUNDS):
        for function, args, kwargs in calls:
            function(*args, **kwargs)


if __name__ == "__main__":
    main()

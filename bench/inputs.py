"""What both benchmarks call the builders with, and the tag of their result files.

bench_payloads.py and threads.py take the builders' filled inputs from here, so that the
thread-scaling figures are of the very calls whose single-thread times the other reports;
threads.py needs neither pyperf nor the floor module.
"""

from __future__ import annotations

import sys
import sysconfig
from typing import Any

# Results of different interpreters are kept side by side; a free-threaded build's
# (3.13t) apart from its GIL twin's.
VERSION = "%d.%d%s" % (*sys.version_info[:2],
                       "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")

SCENARIOS = ("competitor-lookup", "product-research", "keyword-miner", "keyword-reverse")
BUILDERS = {
    "competitor-lookup": "make_competitor_payload",
    "product-research": "make_product_research_payload",
    "keyword-miner": "make_keyword_miner_payload",
    "keyword-reverse": "make_keyword_reverse_payload",
}

# What a caller typically hands each builder: strings straight from a form or
# a command line, a few real numbers and flags.
FILLED_INPUTS: dict[str, dict[str, Any]] = {
    "competitor-lookup": {
        "market": "us",
        "month": "2026-03",
        "asins": "B07YRMT36L, B0BX8P6F7W, B09V3KXJPB",
        "page": "2",
        "size": "50",
        "node": "172282:541966,172282:1266092011",
        "orderField": "total_units",
        "orderDesc": "false",
        "lowPrice": "Y",
        "keyword": "flashlight",
        "brand": "Anker",
    },
    "product-research": {
        "market": "jp",
        "month": "2026-02",
        "page": 3,
        "size": 50,
        "selectType": 1,
        "filterSub": "yes",
        "weightUnit": "kg",
        "orderField": "amz_revenue",
        "orderDesc": "true",
        "productTags": "NEW_RELEASE, AMZ_CHOICE",
        "node": "2127209051:2127212051",
        "sellerTypes": ["FBA", "FBM"],
        "eligibility": "",
        "sellerNationList": "CN,US",
        "smallAndLight": "Y",
        "keyword": "led flashlight",
        "includeBrands": "Anker,Olight",
        "excludeSellers": "Amazon",
    },
    "keyword-miner": {
        "keyword": "tactical flashlight",
        "market": "us",
        "page": "2",
        "size": "50",
        "month": "2026-03",
        "orderBy": "7",
        "desc": "false",
        "rootWord": "yes",
        "matchType": 1,
        "amazonChoice": "true",
        "keywordBidMatchType": "broad",
        "includeHighFrequency": "no",
        "groupNum": "2",
    },
    "keyword-reverse": {
        "asin": "B07YRMT36L",
        "market": "uk",
        "size": 50,
        "page": 2,
        "month": "2026-03",
        "badges": "AC,BS,NR",
        "conversionKeywordTypes": "main, long_tail",
        "trafficKeywordTypes": "organic,sp",
        "order": "5",
        "desc": "false",
        "exactly": "yes",
        "amazonChoice": 1,
        "filterDeletedKeywords": "true",
        "groupNum": 2,
    },
}

"""The four scenario payload builders: defaults, edge cases, read order,
call-time lookup of the conversion functions and error propagation
(agreement with the plain-Python twin: test_differential.py)."""

import builtins
import json
import math
import sys
import warnings

import pytest
from hypothesis import given

import veltro.seller_sprite.api.payloads as payloads
from hostile import (
    Boom,
    Mutator,
    RaisesGiven,
    RaisingBool,
    RaisingLen,
    RaisingStr,
    ReadLog,
    Recorder,
    StrSub,
    Token,
    WrongStr,
)
import strategies as s
from recording import FIXED_KEYS, READS, calls_made, keys_read, probed, typed
from reference import plain_payloads as twin

COMPETITOR = "make_competitor_payload"
PRODUCT = "make_product_research_payload"
MINER = "make_keyword_miner_payload"
REVERSE = "make_keyword_reverse_payload"
BUILDERS = [COMPETITOR, PRODUCT, MINER, REVERSE]


def build(builder, data):
    return getattr(payloads, builder)(data)


# ---------------------------------------------------------------------------
# Helpers


def outcome(fn, data, ids=True):
    """Result or exception of a call, reduced to comparable data.

    Keeps no reference to the exception, so nothing the call built survives it.
    """
    try:
        result = fn(data)
    except Exception as exc:  # noqa: BLE001 - every kind is compared
        return ("raised", type(exc).__name__, exc.args)
    return ("ok", typed(result, ids))


def snapshot(data):
    return [(k, id(v)) for k, v in data.items()]


# go on consults them.


@pytest.mark.parametrize("builder", BUILDERS)
def test_empty_input_gives_the_default_payload(builder):
    """{} yields exactly the fixed entries, in order, with exact value types."""
    payload = build(builder, {})
    assert type(payload) is dict
    assert typed(payload) == typed(getattr(twin, builder)({}))
    assert build(builder, {}) is not payload


@pytest.mark.parametrize("builder", BUILDERS)
def test_texts_made_per_call_are_new_on_every_call(builder):
    """Entries the rules make anew on each call (an upper-cased market, a month name) are
    new objects each time, as in plain Python; constants are shared alike."""

    def shared(make):
        first, second = make({}), make({})
        return sorted(k for k in first if first[k] is second[k] and type(first[k]) is str)

    assert shared(getattr(payloads, builder)) == shared(getattr(twin, builder))


@pytest.mark.parametrize("builder", BUILDERS)
def test_payloads_that_fit_a_32_slot_table_get_one(builder):
    # Every payload here has at most 21 entries. A pre-size off by one sets up a table twice
    # as large, on every call. (Int keys: a pre-sized table has entries for any key type.)
    grown = {i: i for i in range(21)}
    payload = build(builder, {"keyword": "x"})
    assert len(payload) <= len(grown)
    assert sys.getsizeof(payload) <= sys.getsizeof(grown)


@pytest.mark.parametrize("builder", [COMPETITOR, PRODUCT, REVERSE])
def test_containers_are_new_objects_on_every_call(builder):
    """Lists and the "order" dict are fresh per call, and distinct within a payload."""
    first, second = build(builder, {}), build(builder, {})
    containers = [k for k, v in first.items() if type(v) in (list, dict)]
    assert containers
    for key in containers:
        assert first[key] is not second[key]
    assert len({id(first[k]) for k in containers}) == len(containers)
    # Damage to one result must not leak into the next one.
    for key in containers:
        first[key].clear()
    assert build(builder, {}) == getattr(twin, builder)({})


@pytest.mark.parametrize("builder", BUILDERS)
def test_unknown_keys_are_ignored(builder):
    data = {"foo": 1, "Market": "us", "PAGE": 3, "monthname": "x", 5: "y", None: "z"}
    before = snapshot(data)
    assert list(build(builder, data).items()) == list(getattr(twin, builder)({}).items())
    assert snapshot(data) == before


# ---------------------------------------------------------------------------
# Edge cases, one table per builder

INF = math.inf
NAN = math.nan


def assert_entries(builder, data, expected):
    before = snapshot(data)
    payload = build(builder, data)
    fixed = FIXED_KEYS[builder]
    assert list(payload)[: len(fixed)] == fixed
    assert {k: typed(payload[k]) for k in expected} == {
        k: typed(v) for k, v in expected.items()
    }
    assert snapshot(data) == before


ORDER_DEFAULT = {"field": "amz_unit", "desc": True}

COMPETITOR_CASES = {
    "market-lower": ({"market": "us"}, {"market": "US"}),
    "site-when-no-market": ({"site": "fr"}, {"market": "FR"}),
    "empty-market-falls-to-site": ({"market": "", "site": "fr"}, {"market": "FR"}),
    "market-before-site": ({"market": "de", "site": "us"}, {"market": "DE"}),
    "market-number-is-text": ({"market": 4}, {"market": "4"}),
    "market-not-stripped": ({"market": " us "}, {"market": " US "}),
    "period": ({"period": "2026-03"}, {"monthName": "bsr_sales_monthly_202603"}),
    "empty-month-to-period": (
        {"month": "", "period": "2026-03"},
        {"monthName": "bsr_sales_monthly_202603"},
    ),
    "month-before-period": (
        {"month": "2026-01", "period": "2026-03"},
        {"monthName": "bsr_sales_monthly_202601"},
    ),
    "month-int": ({"month": 202601}, {"monthName": "bsr_sales_monthly_202601"}),
    "month-nearly": ({"month": "nearly"}, {"monthName": "bsr_sales_nearly"}),
    "month-name-passes": (
        {"month": "bsr_sales_monthly_2026-03"},
        {"monthName": "bsr_sales_monthly_2026-03"},
    ),
    "monthName-wins": (
        {"monthName": "bsr_sales_nearly", "month": "2026-01"},
        {"monthName": "bsr_sales_nearly"},
    ),
    "monthName-stored-raw": ({"monthName": "2026-01"}, {"monthName": "2026-01"}),
    "monthName-int-stored": ({"monthName": 5}, {"monthName": 5}),
    "empty-monthName": (
        {"monthName": "", "month": "2026-01"},
        {"monthName": "bsr_sales_monthly_202601"},
    ),
    "asins-text": ({"asins": "B1, ,B2 ,"}, {"asins": ["B1", "B2"]}),
    "asins-list": ({"asins": [" B1", "", None, 3]}, {"asins": ["B1", "None", "3"]}),
    "asins-list-not-split": ({"asins": ["a,b"]}, {"asins": ["a,b"]}),
    "asins-tuple-is-text": ({"asins": ("a", "b")}, {"asins": ["('a'", "'b')"]}),
    "page-zero-int-falls-through": ({"page": 0}, {"page": 1}),
    "page-zero-to-startPage": ({"page": 0, "startPage": "3"}, {"page": 3}),
    "page-zero-text": ({"page": "0"}, {"page": 0}),
    "page-not-number": ({"page": "x"}, {"page": 1}),
    "page-float": ({"page": 2.7}, {"page": 2}),
    "page-spaces": ({"page": " 4 "}, {"page": 4}),
    "page-bool-is-int": ({"page": True}, {"page": 1}),
    "page-nan": ({"page": NAN}, {"page": 1}),
    "pageSize": ({"pageSize": "50"}, {"size": 50}),
    "size-before-pageSize": ({"size": 20, "pageSize": 50}, {"size": 20}),
    "size-negative": ({"size": -5}, {"size": -5}),
    "node-before-nodeIdPaths": ({"node": "a, b", "nodeIdPaths": "c"}, {"nodeIdPaths": ["a", "b"]}),
    "empty-node": ({"node": "", "nodeIdPaths": ["x ", " ", "y"]}, {"nodeIdPaths": ["x", "y"]}),
    "orderField-empty": ({"orderField": ""}, {"order": ORDER_DEFAULT}),
    "orderField-kept": ({"orderField": 7}, {"order": {"field": 7, "desc": True}}),
    "orderDesc-false-any-case": (
        {"orderDesc": "FaLsE"},
        {"order": {"field": "amz_unit", "desc": False}},
    ),
    "orderDesc-asc": ({"orderDesc": "asc"}, {"order": ORDER_DEFAULT}),
    "orderDesc-False": (
        {"orderDesc": False},
        {"order": {"field": "amz_unit", "desc": False}},
    ),
    "orderDesc-zero": ({"orderDesc": 0}, {"order": ORDER_DEFAULT}),
    "lowPrice-False": ({"lowPrice": False}, {"lowPrice": "N"}),
    "lowPrice-zero": ({"lowPrice": 0}, {"lowPrice": "N"}),
    "lowPrice-Y": ({"lowPrice": "Y"}, {"lowPrice": "Y"}),
    "lowPrice-text-stays-text": ({"lowPrice": "20"}, {"lowPrice": "20"}),
    "symbolFlag-not-input": ({"symbolFlag": True}, {"symbolFlag": False}),
}

PRODUCT_CASES = {
    "default-market-JP": ({}, {"market": "JP"}),
    "site": ({"site": "us"}, {"market": "US"}),
    "market-before-site": ({"market": "de", "site": "us"}, {"market": "DE"}),
    "selectType-int": ({"selectType": 3}, {"selectType": "3"}),
    "selectType-zero": ({"selectType": 0}, {"selectType": "2"}),
    "selectType-empty": ({"selectType": ""}, {"selectType": "2"}),
    "selectType-text": ({"selectType": "5"}, {"selectType": "5"}),
    "selectType-bool": ({"selectType": True}, {"selectType": "True"}),
    "selectType-str-subclass-made-exact": ({"selectType": StrSub("7")}, {"selectType": "7"}),
    "selectType-list": ({"selectType": [1]}, {"selectType": "[1]"}),
    "filterSub-None": ({"filterSub": None}, {"filterSub": False}),
    "filterSub-True": ({"filterSub": True}, {"filterSub": True}),
    "filterSub-False": ({"filterSub": False}, {"filterSub": False}),
    "filterSub-yes": ({"filterSub": "yes"}, {"filterSub": True}),
    "filterSub-Y": ({"filterSub": "Y"}, {"filterSub": True}),
    "filterSub-TRUE": ({"filterSub": "TRUE"}, {"filterSub": True}),
    "filterSub-1-text": ({"filterSub": "1"}, {"filterSub": True}),
    "filterSub-1": ({"filterSub": 1}, {"filterSub": True}),
    "filterSub-empty": ({"filterSub": ""}, {"filterSub": False}),
    "filterSub-no": ({"filterSub": "no"}, {"filterSub": False}),
    "filterSub-on": ({"filterSub": "on"}, {"filterSub": False}),
    "filterSub-zero": ({"filterSub": 0}, {"filterSub": False}),
    "filterSub-spaced": ({"filterSub": " yes"}, {"filterSub": False}),
    "smallAndLight-True": ({"smallAndLight": True}, {"smallAndLight": True}),
    "smallAndLight-False": ({"smallAndLight": False}, {"smallAndLight": "N"}),
    "smallAndLight-empty": ({"smallAndLight": ""}, {"smallAndLight": "N"}),
    "weightUnit-empty": ({"weightUnit": ""}, {"weightUnit": "g"}),
    "weightUnit-kept": ({"weightUnit": "kg"}, {"weightUnit": "kg"}),
    "period": ({"period": "202604"}, {"monthName": "bsr_sales_monthly_202604"}),
    "month-last30": ({"month": "last30"}, {"monthName": "bsr_sales_nearly"}),
    "month-case-sensitive": ({"month": "NEARLY"}, {"monthName": "bsr_sales_monthly_NEARLY"}),
    "monthName-wins": (
        {"monthName": "bsr_sales_nearly", "month": "2026-01"},
        {"monthName": "bsr_sales_nearly"},
    ),
    "productTags-text": ({"productTags": " a, b,,c "}, {"productTags": ["a", "b", "c"]}),
    "productTags-list": ({"productTags": ["x", "", " y "]}, {"productTags": ["x", "y"]}),
    "node-before-nodeIdPaths": ({"node": "n", "nodeIdPaths": "p"}, {"nodeIdPaths": ["n"]}),
    "nodeIdPaths": ({"nodeIdPaths": "p,q"}, {"nodeIdPaths": ["p", "q"]}),
    "other-lists": (
        {
            "sellerTypes": "FBA,FBM",
            "eligibility": ["e"],
            "pkgDimensionTypeList": 5,
            "sellerNationList": "CN, US",
        },
        {
            "sellerTypes": ["FBA", "FBM"],
            "eligibility": ["e"],
            "pkgDimensionTypeList": ["5"],
            "sellerNationList": ["CN", "US"],
        },
    ),
    "page-zero-text": ({"page": "0"}, {"page": 0}),
    "page-zero-falls-through": ({"page": 0}, {"page": 1}),
    "page-zero-to-startPage": ({"page": 0, "startPage": "5"}, {"page": 5}),
    "pageSize": ({"pageSize": "30"}, {"size": 30}),
    "orderField-and-desc": (
        {"orderField": "price", "orderDesc": "false"},
        {"order": {"field": "price", "desc": False}},
    ),
    "lowPrice-kept": ({"lowPrice": "Y"}, {"lowPrice": "Y"}),
}

MINER_CASES = {
    "q-when-keyword-empty": ({"keyword": "", "q": "lamp"}, {"keyword": "lamp"}),
    "keyword-before-q": ({"keyword": "a", "q": "b"}, {"keyword": "a"}),
    "keyword-int-kept": ({"keyword": 42}, {"keyword": 42}),
    "keyword-all-falsy": ({"keyword": 0, "q": ""}, {"keyword": "flashlight"}),
    "market-US": ({"market": "US"}, {"market": 1}),
    "market-lower": ({"market": "us"}, {"market": 1}),
    "site": ({"site": "DE"}, {"market": 4}),
    "marketId-text": ({"marketId": "3"}, {"market": 3}),
    "marketId-zero-falls-to-market": ({"marketId": 0, "market": "UK"}, {"market": 3}),
    "marketId-before-market": ({"marketId": 5, "market": "UK"}, {"market": 5}),
    "market-unlisted": ({"market": "N"}, {"market": 6}),
    "market-numeral": ({"market": "5"}, {"market": 5}),
    "market-spaced": ({"market": " us"}, {"market": 6}),
    "marketId-not-number": ({"marketId": "N"}, {"market": 6}),
    "marketId-True": ({"marketId": True}, {"market": 1}),
    "marketId-unlisted-kept": ({"marketId": 99}, {"market": 99}),
    "pageNum-zero-to-page": ({"pageNum": 0, "page": 3}, {"pageNum": 3}),
    "startPage-not-number": ({"startPage": "N"}, {"pageNum": 1}),
    "page-text": ({"page": "2"}, {"pageNum": 2}),
    "pageNum-negative": ({"pageNum": -4}, {"pageNum": -4}),
    "size": ({"size": "2"}, {"pageSize": 2}),
    "pageSize-before-size": ({"pageSize": 7, "size": 9}, {"pageSize": 7}),
    "pageSize-uncapped": ({"pageSize": 500}, {"pageSize": 500}),
    "pageSize-not-number": ({"pageSize": "N"}, {"pageSize": 100}),
    "pageSize-nan": ({"pageSize": NAN}, {"pageSize": 100}),
    "monthName": ({"monthName": "2026-03"}, {"historyDate": "202603"}),
    "month-name-form": ({"month": "bsr_sales_monthly_202601"}, {"historyDate": "202601"}),
    "month-name-keeps-dash": ({"month": "bsr_sales_monthly_2026-01"}, {"historyDate": "2026-01"}),
    "historyDate-last30": ({"historyDate": "last30"}, {"historyDate": ""}),
    "historyDate-nearly-name": ({"historyDate": "bsr_sales_nearly"}, {"historyDate": ""}),
    "historyDate-case-sensitive": ({"historyDate": "NEARLY"}, {"historyDate": "NEARLY"}),
    "historyDate-int": ({"historyDate": 202601}, {"historyDate": "202601"}),
    "empty-historyDate-to-month": ({"historyDate": "", "month": "2026-03"}, {"historyDate": "202603"}),
    "historyDate-before-month": (
        {"historyDate": "202602", "month": "2026-03", "monthName": "x"},
        {"historyDate": "202602"},
    ),
    "orderBy": ({"orderBy": "3"}, {"orderBy": 3}),
    "desc-false": ({"desc": "false"}, {"desc": False}),
    "desc-FALSE": ({"desc": "FALSE"}, {"desc": False}),
    "desc-N": ({"desc": "N"}, {"desc": True}),
    "desc-zero": ({"desc": 0}, {"desc": True}),
    "desc-False": ({"desc": False}, {"desc": False}),
    "filterRootWord-zero-wins": ({"filterRootWord": 0, "rootWord": "yes"}, {"filterRootWord": 0}),
    "filterRootWord-None-to-rootWord": (
        {"filterRootWord": None, "rootWord": "yes"},
        {"filterRootWord": 1},
    ),
    "filterRootWordEnabled": ({"filterRootWordEnabled": True}, {"filterRootWord": 1}),
    "rootWord-N-then-enabled": (
        {"rootWord": "N", "filterRootWordEnabled": "y"},
        {"filterRootWord": 1},
    ),
    "rootWord-N-enabled-N": ({"rootWord": "N", "filterRootWordEnabled": "N"}, {"filterRootWord": 0}),
    "filterRootWord-2": ({"filterRootWord": "2"}, {"filterRootWord": 2}),
    "filterRootWord-N": ({"filterRootWord": "N"}, {"filterRootWord": 0}),
    "filterRootWord-False-is-int": ({"filterRootWord": False, "rootWord": "y"}, {"filterRootWord": 0}),
    "filterRootWord-True-is-int": ({"filterRootWord": True}, {"filterRootWord": 1}),
    "filterRootWord-empty-wins": ({"filterRootWord": "", "rootWord": "yes"}, {"filterRootWord": 0}),
    "matchType": ({"matchType": "2"}, {"matchType": 2}),
    "amazonChoice-yes": ({"amazonChoice": "yes"}, {"amazonChoice": True}),
    "amazonChoice-Y": ({"amazonChoice": "Y"}, {"amazonChoice": True}),
    "amazonChoice-N": ({"amazonChoice": "N"}, {"amazonChoice": False}),
    "amazonChoice-2": ({"amazonChoice": 2}, {"amazonChoice": False}),
    "ac-is-not-read": ({"ac": "yes"}, {"amazonChoice": False}),
    "keywordBidMatchType-empty": ({"keywordBidMatchType": ""}, {"keywordBidMatchType": "exact"}),
    "keywordBidMatchType-int": ({"keywordBidMatchType": 5}, {"keywordBidMatchType": 5}),
    "keywordBidMatchType-text": ({"keywordBidMatchType": "phrase"}, {"keywordBidMatchType": "phrase"}),
    "includeHighFrequency-None": ({"includeHighFrequency": None}, {"includeHighFrequency": True}),
    "includeHighFrequency-empty": ({"includeHighFrequency": ""}, {"includeHighFrequency": False}),
    "includeHighFrequency-false": ({"includeHighFrequency": "false"}, {"includeHighFrequency": False}),
    "includeHighFrequency-zero": ({"includeHighFrequency": 0}, {"includeHighFrequency": False}),
    "includeHighFrequency-YES": ({"includeHighFrequency": "YES"}, {"includeHighFrequency": True}),
    "groupNum-text": ({"groupNum": "3"}, {"groupNum": 3}),
    "groupNum-float": ({"groupNum": 2.9}, {"groupNum": 2}),
}

REVERSE_CASES = {
    "page-3": ({"page": 3}, {"limit": 100, "skip": 200, "page": 3}),
    "page-3-limit-50": ({"page": 3, "limit": 50}, {"limit": 50, "skip": 100, "page": 3}),
    "page-3-size-20": ({"page": 3, "size": 20}, {"limit": 20, "skip": 40}),
    "pageSize-10-page-2": ({"pageSize": 10, "page": 2}, {"limit": 10, "skip": 10}),
    "limit-before-pageSize": ({"limit": 50, "pageSize": 10}, {"limit": 50}),
    "skip-given": ({"skip": 7, "page": 3}, {"skip": 7}),
    "skip-zero-honoured": ({"skip": 0, "page": 3}, {"skip": 0}),
    "skip-zero-text": ({"skip": "0", "page": 3}, {"skip": 0}),
    "skip-not-number": ({"skip": "N", "page": 3}, {"skip": 200}),
    "skip-None": ({"skip": None, "page": 3}, {"skip": 200}),
    "skip-negative": ({"skip": -4}, {"skip": -4}),
    "page-zero-text": ({"page": "0"}, {"page": 0, "skip": -100}),
    "page-zero-int-falls-through": ({"page": 0}, {"page": 1, "skip": 0}),
    "page-zero-to-startPage": ({"page": 0, "pageNum": 0, "startPage": "4"}, {"page": 4, "skip": 300}),
    "page-negative": ({"page": -2, "limit": 10}, {"skip": -30}),
    "limit-zero-text": ({"limit": "0", "page": 5}, {"limit": 0, "skip": 0}),
    "limit-zero-to-size": ({"limit": 0, "size": 20}, {"limit": 20}),
    "page-float": ({"page": 2.5}, {"page": 2, "skip": 100}),
    "pageNum": ({"pageNum": 4}, {"page": 4, "skip": 300}),
    "limit-nan": ({"limit": NAN}, {"limit": 100}),
    "limit-overlong-digits": ({"limit": "9" * 5000}, {"limit": 100}),
    "market-lower": ({"market": "us"}, {"market": "US"}),
    "site": ({"site": "DE"}, {"market": "DE"}),
    "marketId-3": ({"marketId": 3}, {"market": "UK"}),
    "marketId-11-text": ({"marketId": "11"}, {"market": "MX"}),
    "marketId-unlisted": ({"marketId": 2}, {"market": "2"}),
    "marketId-unlisted-text": ({"marketId": "02"}, {"market": "02"}),
    "marketId-unlisted-float": ({"marketId": 2.5}, {"market": "2.5"}),
    "marketId-not-number": ({"marketId": "N"}, {"market": "JP"}),
    "marketId-zero": ({"marketId": 0}, {"market": "JP"}),
    "marketId-True": ({"marketId": True}, {"market": "US"}),
    "market-before-marketId": ({"market": "FR", "marketId": 3}, {"market": "FR"}),
    "site-before-marketId": ({"site": "it", "marketId": 3}, {"market": "IT"}),
    "market-number": ({"market": 5}, {"market": "5"}),
    "q-when-asin-empty": ({"asin": "", "q": "B0X"}, {"asin": "B0X"}),
    "asin-before-q": ({"asin": "B01", "q": "B02"}, {"asin": "B01"}),
    "month-dash": ({"month": "2026-03"}, {"month": "202603"}),
    "historyDate-nearly": ({"historyDate": "nearly"}, {"month": ""}),
    "monthName-name-form": ({"monthName": "bsr_sales_monthly_202511"}, {"month": "202511"}),
    "badges-text": ({"badges": " a, b,,c"}, {"badges": ["a", "b", "c"]}),
    "badges-list": ({"badges": [" x", 1, None, ""]}, {"badges": ["x", "1", "None"]}),
    "badges-tuple-is-text": ({"badges": ("a", "b")}, {"badges": ["('a'", "'b')"]}),
    "badges-empty": ({"badges": ""}, {"badges": []}),
    "keyword-types": (
        {"conversionKeywordTypes": "a,b", "trafficKeywordTypes": ["c"]},
        {"conversionKeywordTypes": ["a", "b"], "trafficKeywordTypes": ["c"]},
    ),
    "order-text": ({"order": "3"}, {"order": 3}),
    "order-not-number": ({"order": "N"}, {"order": 12}),
    "desc-false": ({"desc": "False"}, {"desc": False}),
    "exactly-true": ({"exactly": "true"}, {"exactly": True}),
    "exactly-1-text": ({"exactly": "1"}, {"exactly": True}),
    "exactly-1": ({"exactly": 1}, {"exactly": True}),
    "exactly-false": ({"exactly": "false"}, {"exactly": False}),
    "exactly-2": ({"exactly": 2}, {"exactly": False}),
    "ac-yes": ({"ac": "yes"}, {"ac": True}),
    "ac-False-to-amazonChoice": ({"ac": False, "amazonChoice": "y"}, {"ac": True}),
    "ac-N-wins": ({"ac": "N", "amazonChoice": "yes"}, {"ac": False}),
    "ac-empty": ({"ac": ""}, {"ac": False}),
    "amazonChoice-alone": ({"amazonChoice": "Y"}, {"ac": True}),
    "keywordBidMatchType-empty": ({"keywordBidMatchType": ""}, {"keywordBidMatchType": "exact"}),
    "keywordBidMatchType-kept": ({"keywordBidMatchType": ["x"]}, {"keywordBidMatchType": ["x"]}),
    "filterDeletedKeywords": ({"filterDeletedKeywords": "Y"}, {"filterDeletedKeywords": True}),
    "includeHighFrequency-None": ({"includeHighFrequency": None}, {"includeHighFrequency": True}),
    "includeHighFrequency-empty": ({"includeHighFrequency": ""}, {"includeHighFrequency": False}),
    "groupNum": ({"groupNum": "4"}, {"groupNum": 4}),
}


def _table(builder, cases):
    return [pytest.param(builder, d, e, id=f"{builder[5:-8]}-{name}") for name, (d, e) in cases.items()]


@pytest.mark.parametrize(
    "builder, data, expected",
    _table(COMPETITOR, COMPETITOR_CASES)
    + _table(PRODUCT, PRODUCT_CASES)
    + _table(MINER, MINER_CASES)
    + _table(REVERSE, REVERSE_CASES),
)
def test_edge_cases(builder, data, expected):
    assert_entries(builder, data, expected)


@pytest.mark.parametrize(
    "builder, data, tail",
    [
        (COMPETITOR, {"keyword": "", "sellerName": "x"}, [("sellerName", "x")]),
        (
            COMPETITOR,
            {"sellerName": "s", "brand": "b", "keyword": "k"},
            [("keyword", "k"), ("brand", "b"), ("sellerName", "s")],
        ),
        (COMPETITOR, {"keyword": 0, "brand": [], "sellerName": None}, []),
        (COMPETITOR, {"brand": ["a"]}, [("brand", ["a"])]),
        (
            PRODUCT,
            {"excludeSellers": "e", "keyword": "k"},
            [("keyword", "k"), ("excludeSellers", "e")],
        ),
        (PRODUCT, {"includeBrands": []}, []),
        (
            PRODUCT,
            {
                "excludeSellers": 5,
                "includeSellers": "is",
                "excludeBrands": ["eb"],
                "includeBrands": "ib",
                "keyword": "k",
            },
            [
                ("keyword", "k"),
                ("includeBrands", "ib"),
                ("excludeBrands", ["eb"]),
                ("includeSellers", "is"),
                ("excludeSellers", 5),
            ],
        ),
        (PRODUCT, {"brand": "b", "sellerName": "s"}, []),
        (COMPETITOR, {"includeBrands": "b", "excludeSellers": "s"}, []),
    ],
)
def test_optional_entries_follow_in_fixed_order(builder, data, tail):
    """Truthy optional keys are appended after "lowPrice" in the builder's own order."""
    payload = build(builder, data)
    n = len(FIXED_KEYS[builder])
    assert list(payload)[:n] == FIXED_KEYS[builder]
    assert typed(dict(list(payload.items())[n:])) == typed(dict(tail))


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"page": 10**30, "limit": 10**20}, {"limit": 10**20, "skip": (10**30 - 1) * 10**20, "page": 10**30}),
        ({"page": -(10**30), "limit": 10**20}, {"skip": (-(10**30) - 1) * 10**20}),
        ({"page": str(10**30), "size": "1" + "0" * 20}, {"skip": (10**30 - 1) * 10**20}),
        ({"page": 10**30, "limit": 10**20, "skip": 10**40 + 1}, {"skip": 10**40 + 1}),
    ],
)
def test_skip_is_exact_for_huge_numbers(data, expected):
    assert_entries(REVERSE, data, expected)


# ---------------------------------------------------------------------------
# Values stored unchanged are the caller's own objects


def _identity_cases():
    cases = [
        (COMPETITOR, "keyword", ("keyword",)),
        (COMPETITOR, "brand", ("brand",)),
        (COMPETITOR, "sellerName", ("sellerName",)),
        (COMPETITOR, "lowPrice", ("lowPrice",)),
        (COMPETITOR, "monthName", ("monthName",)),
        (COMPETITOR, "orderField", ("order", "field")),
        (PRODUCT, "keyword", ("keyword",)),
        (PRODUCT, "includeBrands", ("includeBrands",)),
        (PRODUCT, "excludeBrands", ("excludeBrands",)),
        (PRODUCT, "includeSellers", ("includeSellers",)),
        (PRODUCT, "excludeSellers", ("excludeSellers",)),
        (PRODUCT, "weightUnit", ("weightUnit",)),
        (PRODUCT, "smallAndLight", ("smallAndLight",)),
        (PRODUCT, "lowPrice", ("lowPrice",)),
        (PRODUCT, "monthName", ("monthName",)),
        (PRODUCT, "orderField", ("order", "field")),
        (MINER, "keyword", ("keyword",)),
        (MINER, "q", ("keyword",)),
        (MINER, "keywordBidMatchType", ("keywordBidMatchType",)),
        (REVERSE, "asin", ("asin",)),
        (REVERSE, "q", ("asin",)),
        (REVERSE, "keywordBidMatchType", ("keywordBidMatchType",)),
    ]
    params = []
    for builder, key, path in cases:
        for value in (["a", "b"], Token(key)):
            kind = type(value).__name__
            params.append(pytest.param(builder, {key: value}, path, value, id=f"{builder[5:-8]}-{key}-{kind}"))
    # Texts and exact ints pass through without a copy as well.
    text = "".join(["s", "el"])
    params += [
        pytest.param(PRODUCT, {"selectType": text}, ("selectType",), text, id="product-selectType-text"),
        pytest.param(COMPETITOR, {"lowPrice": text}, ("lowPrice",), text, id="competitor-lowPrice-text"),
    ]
    for builder, key, path in [
        (COMPETITOR, "page", ("page",)),
        (PRODUCT, "size", ("size",)),
        (MINER, "marketId", ("market",)),
        (MINER, "groupNum", ("groupNum",)),
        (REVERSE, "limit", ("limit",)),
        (REVERSE, "skip", ("skip",)),
    ]:
        big = 10**30 + len(key)
        params.append(pytest.param(builder, {key: big}, path, big, id=f"{builder[5:-8]}-{key}-bigint"))
    return params


@pytest.mark.parametrize("builder, data, path, value", _identity_cases())
def test_stored_values_are_the_callers_objects(builder, data, path, value):
    found = build(builder, data)
    for step in path:
        found = found[step]
    assert found is value


@pytest.mark.parametrize(
    "builder, key, out",
    [
        (COMPETITOR, "asins", "asins"),
        (COMPETITOR, "node", "nodeIdPaths"),
        (PRODUCT, "productTags", "productTags"),
        (PRODUCT, "sellerNationList", "sellerNationList"),
        (REVERSE, "badges", "badges"),
    ],
)
def test_list_options_are_copied_not_shared(builder, key, out):
    given = ["a", "b"]
    payload = build(builder, {key: given})
    assert payload[out] == given and payload[out] is not given


# ---------------------------------------------------------------------------
# Read order: which keys are read and truth-tested, in which order


@pytest.mark.parametrize("builder", BUILDERS)
def test_keys_read_in_order_when_nothing_is_given(builder):
    """With no values, every chain falls through: each key is read exactly once, in order."""
    log = []
    data = probed({}, READS[builder], log)
    assert list(build(builder, data).items()) == list(getattr(twin, builder)({}).items())
    assert log == READS[builder]
    assert len(set(log)) == len(log)


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("given", ["nothing", "everything"])
def test_input_keys_are_what_the_twin_reads(monkeypatch, builder, given):
    """The keys the builder recorded at load (the command-line tool warns about any other
    key) are the keys the plain-Python twin reads: all of them with nothing given, and
    none beyond them when every one of them is given."""
    keys = getattr(payloads, builder).input_keys
    monkeypatch.setattr(twin, "_require", lambda *args: None)  # let the logging dict through
    log = []
    getattr(twin, builder)(ReadLog({} if given == "nothing" else dict.fromkeys(keys, "1"), log))
    if given == "nothing":
        assert tuple(dict.fromkeys(log)) == keys
    else:
        assert set(log) <= set(keys)


@pytest.mark.parametrize(
    "builder, values",
    [
        pytest.param(
            COMPETITOR,
            {
                "market": "fr", "month": "2026-01", "monthName": "x", "page": 2,
                "node": "n", "size": 5, "orderField": "f", "lowPrice": "Y",
                "keyword": "k", "sellerName": "s",
            },
            id="competitor-chains-stop-optional-keys-read-twice",
        ),
        pytest.param(
            PRODUCT,
            {
                "period": "2026-01", "site": "us", "startPage": 4, "pageSize": 3,
                "selectType": 1, "filterSub": "yes", "weightUnit": "kg",
                "nodeIdPaths": "a", "smallAndLight": "Y", "excludeSellers": ["e"],
            },
            id="product-filterSub-read-twice",
        ),
        pytest.param(
            MINER,
            {
                "month": "2026-01", "q": "lamp", "marketId": 3, "page": 2,
                "pageSize": 10, "filterRootWord": 0, "rootWord": "yes",
            },
            id="miner-marketId-and-filterRootWord-win",
        ),
        pytest.param(
            MINER,
            {"rootWord": "y", "market": "us", "monthName": "x"},
            id="miner-rootWord-stops-switches",
        ),
        pytest.param(
            REVERSE,
            {
                "size": 20, "pageNum": 2, "skip": 0, "historyDate": "x",
                "marketId": 3, "market": "FR", "asin": "A", "ac": "y",
            },
            id="reverse-chains-stop",
        ),
    ],
)  # fmt: skip
def test_keys_read_in_order_with_values(builder, values):
    """Chains stop at their first truthy value; optional entries are read again to store."""
    names = READS[builder]
    got = keys_read(payloads, builder, values, names)
    assert got == keys_read(twin, builder, values, names)
    assert got[1] == ("ok", typed(build(builder, dict(values))))


def _recorded(make):
    log = []

    def rec(name, truth=True, text=None):
        return Recorder(name, log, truth, text)

    return make(rec), log


@pytest.mark.parametrize(
    "builder, make, expected",
    [
        pytest.param(
            COMPETITOR,
            lambda r: {
                "page": r("page"), "startPage": r("startPage"),
                "size": r("size", False), "pageSize": r("pageSize", False),
            },
            {"page": 1, "size": 100},
            id="competitor-chain-stops-last-key-untested",
        ),
        pytest.param(
            COMPETITOR,
            lambda r: {"node": r("node", False), "nodeIdPaths": r("nip")},
            {"nodeIdPaths": ["nip"]},
            id="competitor-node-falls-to-nodeIdPaths",
        ),
        pytest.param(
            COMPETITOR,
            lambda r: {
                "market": r("mk", text="us"), "month": r("m", False),
                "period": r("p", text="2026-05"), "monthName": r("mn", False),
            },
            {"market": "US", "monthName": "bsr_sales_monthly_202605"},
            id="competitor-market-then-month-then-monthName",
        ),
        pytest.param(
            COMPETITOR,
            lambda r: {"month": r("m"), "monthName": r("mn")},
            {},
            id="competitor-monthName-skips-month_name",
        ),
        pytest.param(
            COMPETITOR,
            lambda r: {
                "orderField": r("of", False), "orderDesc": r("od", text="FALSE"),
                "lowPrice": r("lp", False),
            },
            {"order": {"field": "amz_unit", "desc": False}, "lowPrice": "N"},
            id="competitor-order-and-lowPrice",
        ),
        pytest.param(
            COMPETITOR,
            lambda r: {"sellerName": r("s"), "brand": r("b", False), "keyword": r("k")},
            {},
            id="competitor-optional-keys",
        ),
        pytest.param(
            PRODUCT,
            lambda r: {"month": r("m", text="2026-07"), "market": r("mk", text="fr")},
            {"market": "FR", "monthName": "bsr_sales_monthly_202607"},
            id="product-month-before-market",
        ),
        pytest.param(
            PRODUCT,
            lambda r: {"filterSub": r("f", False, text="Yes")},
            {"filterSub": True},
            id="product-filterSub-not-truth-tested",
        ),
        pytest.param(
            PRODUCT,
            lambda r: {"selectType": r("st", text="9")},
            {"selectType": "9"},
            id="product-selectType",
        ),
        pytest.param(
            PRODUCT,
            lambda r: {
                "lowPrice": r("lp"), "smallAndLight": r("sl", False),
                "weightUnit": r("w", False),
            },
            {"weightUnit": "g", "smallAndLight": "N"},
            id="product-literal-chains",
        ),
        pytest.param(
            PRODUCT,
            lambda r: {"excludeSellers": r("es"), "keyword": r("k", False), "includeBrands": r("ib")},
            {},
            id="product-optional-keys",
        ),
        pytest.param(
            MINER,
            lambda r: {
                "historyDate": r("h", False), "month": r("m", text="2026-08"),
                "monthName": r("mn"), "keyword": r("k"), "q": r("q"),
                "marketId": r("id", False), "market": r("mk", text="us"),
            },
            {"market": 1, "historyDate": "202608"},
            id="miner-month-keyword-market",
        ),
        pytest.param(
            MINER,
            lambda r: {"filterRootWord": r("f", False), "rootWord": r("rw")},
            {"filterRootWord": 0},
            id="miner-filterRootWord-present-wins",
        ),
        pytest.param(
            MINER,
            lambda r: {"rootWord": r("rw", text="Y"), "filterRootWordEnabled": r("fe")},
            {"filterRootWord": 1},
            id="miner-rootWord-true-stops",
        ),
        pytest.param(
            MINER,
            lambda r: {"rootWord": r("rw", text="n"), "filterRootWordEnabled": r("fe", text="yes")},
            {"filterRootWord": 1},
            id="miner-rootWord-then-enabled",
        ),
        pytest.param(
            MINER,
            lambda r: {
                "keywordBidMatchType": r("kb", False), "amazonChoice": r("ac", text="y"),
                "includeHighFrequency": r("ih", False, text="no"),
            },
            {"amazonChoice": True, "keywordBidMatchType": "exact", "includeHighFrequency": False},
            id="miner-switches",
        ),
        pytest.param(
            REVERSE,
            lambda r: {
                "limit": r("l"), "page": r("p"), "skip": r("s"),
                "historyDate": r("h", text="2026-09"), "marketId": r("id"),
                "market": r("mk", text="de"), "asin": r("a"),
            },
            {"limit": 100, "page": 1, "skip": 0, "market": "DE", "month": "202609"},
            id="reverse-working-values-first",
        ),
        pytest.param(
            REVERSE,
            lambda r: {"ac": r("ac", False), "amazonChoice": r("amc", text="y")},
            {"ac": True},
            id="reverse-ac-falsy-then-amazonChoice",
        ),
        pytest.param(
            REVERSE,
            lambda r: {"ac": r("ac", text="N"), "amazonChoice": r("amc")},
            {"ac": False},
            id="reverse-ac-truthy-wins",
        ),
        pytest.param(
            REVERSE,
            lambda r: {"marketId": r("id", text="3"), "market": r("mk", text="fr")},
            {"market": "FR"},
            id="reverse-station-code-made-even-with-market",
        ),
        pytest.param(
            REVERSE,
            lambda r: {
                "filterDeletedKeywords": r("fd", text="0"), "exactly": r("e", False, text="TRUE"),
                "desc": r("d", False, text="x"),
            },
            {"desc": True, "exactly": True, "filterDeletedKeywords": False},
            id="reverse-single-key-switches",
        ),
    ],
)  # fmt: skip
def test_truth_tests_and_text_conversions_in_order(builder, make, expected):
    """Which values are truth-tested and converted to text, in which order: the twin's."""
    data, log = _recorded(make)
    assert_entries(builder, data, expected)
    twin_data, twin_log = _recorded(make)
    getattr(twin, builder)(twin_data)
    assert log == twin_log


# ---------------------------------------------------------------------------
# Conversion functions: looked up on the module at call time


def _wrap(original, tag, calls):
    def wrapper(*args, **kwargs):
        calls.append(tag)
        return original(*args, **kwargs)

    return wrapper


# Values that stop a chain at the key read, beside nothing given and every key given.
LOOKUP_VALUES = {
    COMPETITOR: [{"page": 2}, {"size": 2}, {"asins": "a"}, {"node": "a"}],
    PRODUCT: [{"filterSub": "y"}],
    MINER: [{"marketId": 3}, {"filterRootWord": 2}, {"market": "us"}],
    REVERSE: [{"limit": 50}, {"skip": 7}, {"marketId": 3}],
}


@pytest.mark.parametrize("builder", BUILDERS)
def test_function_is_looked_up_before_its_argument_is_read(builder):
    """A rebinding made while a key is read reaches only the calls looked up after that
    read, as in the twin (which looks each global up before evaluating the arguments): for
    every helper the builder calls and every key it reads."""
    for values in [{}, dict.fromkeys(READS[builder], "1"), *LOOKUP_VALUES[builder]]:
        for fname in _names_called(builder, values):
            for key in READS[builder]:
                got = _rebound_while_reading(payloads, builder, fname, key, values)
                assert got == _rebound_while_reading(twin, builder, fname, key, values), (
                    fname, key, values
                )


def _rebound_while_reading(module, builder, fname, key, values):
    original = getattr(module, fname)
    calls = []
    setattr(module, fname, _wrap(original, "old", calls))

    def rebind():
        setattr(module, fname, _wrap(original, "new", calls))

    try:
        data = probed(values, [key], [], {key: rebind})
        result = outcome(getattr(module, builder), data, ids=False)
    finally:
        setattr(module, fname, original)
    return calls, result


# Inputs that take each builder down its main paths: nothing, and values that stop chains.
CALL_INPUTS = [
    (COMPETITOR, {}),
    (COMPETITOR, {"monthName": "m", "page": "3", "pageSize": 0, "node": "a", "orderDesc": "false"}),
    (PRODUCT, {}),
    (PRODUCT, {"filterSub": 0, "period": "2026-01", "node": "", "nodeIdPaths": "x"}),
    (MINER, {}),
    (MINER, {"marketId": "3", "rootWord": "yes", "includeHighFrequency": "n", "matchType": 2}),
    (REVERSE, {}),
    (REVERSE, {"page": 3, "limit": 50, "skip": "N", "marketId": "4", "ac": 0, "amazonChoice": "y"}),
]
TABLE_INPUTS = CALL_INPUTS + [
    (builder, data)
    for builder, cases in [
        (COMPETITOR, COMPETITOR_CASES), (PRODUCT, PRODUCT_CASES),
        (MINER, MINER_CASES), (REVERSE, REVERSE_CASES),
    ]
    for data, _ in cases.values()
]  # fmt: skip


@pytest.mark.parametrize(
    "builder, data",
    [pytest.param(b, d, id=f"{b[5:-8]}-{i}") for i, (b, d) in enumerate(TABLE_INPUTS)],
)
def test_conversion_calls_and_reads_match_the_twin(builder, data):
    """Each conversion is called through the module, in the twin's order, with the twin's
    arguments; and the keys read, each read of one included, are the twin's."""
    assert calls_made(payloads, builder, data) == calls_made(twin, builder, data)
    names = READS[builder]
    assert keys_read(payloads, builder, data, names) == keys_read(twin, builder, data, names)


@given(named=s.named_input_data)
@s.profile()
def test_conversion_calls_and_reads_match_the_twin_on_drawn_inputs(named):
    builder, data = named
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # int() via __trunc__, both sides
        assert calls_made(payloads, builder, data) == calls_made(twin, builder, data)
        names = READS[builder]
        assert keys_read(payloads, builder, data, names) == keys_read(twin, builder, data, names)


def _names_called(builder, data):
    """The helpers the twin calls for `data`."""
    return sorted({name for name, _, _ in calls_made(twin, builder, data)[0]})


@pytest.mark.parametrize(
    "builder, fname, replacement, data, expected",
    [
        (COMPETITOR, "_market", lambda d: "XX", {}, {"market": "XX"}),
        (COMPETITOR, "month_name", lambda v: f"<{v}>", {}, {"monthName": "<202604>"}),
        (COMPETITOR, "csv", lambda v: ["c", repr(v)], {"node": 1}, {"asins": ["c", "None"], "nodeIdPaths": ["c", "1"]}),
        (COMPETITOR, "_int", lambda v, d: d * 2, {}, {"page": 2, "size": 200}),
        (COMPETITOR, "order_desc", lambda v: "od", {}, {"order": {"field": "amz_unit", "desc": "od"}}),
        (PRODUCT, "_market", lambda d, *, default: default.lower(), {"market": "us"}, {"market": "jp"}),
        (PRODUCT, "truthy", lambda v: ("t", v), {"filterSub": "x"}, {"filterSub": ("t", "x")}),
        (PRODUCT, "truthy", lambda v: ("t", v), {"filterSub": None}, {"filterSub": False}),
        (PRODUCT, "csv", lambda v: "csv", {}, {"productTags": "csv", "sellerNationList": "csv"}),
        (MINER, "_market", lambda d, *, default: "us", {}, {"market": 1}),
        (MINER, "market_id", lambda code: 77, {}, {"market": 77}),
        (MINER, "history_date", lambda v: f"<{v}>", {}, {"historyDate": "<nearly>"}),
        (
            MINER,
            "truthy",
            lambda v, *, default=False: "T" if default else "F",
            {},
            {"filterRootWord": 1, "amazonChoice": "F", "includeHighFrequency": "T"},
        ),
        (
            MINER,
            "_int",
            lambda v, d: -d,
            {},
            {"market": -6, "pageNum": -1, "pageSize": -100, "orderBy": -5, "groupNum": -1},
        ),
        (
            REVERSE,
            "_int",
            lambda v, d: 7,
            {},
            {"limit": 7, "skip": 7, "page": 7, "market": "CA", "order": 7, "groupNum": 7},
        ),
        (REVERSE, "station_from_market_id", lambda v: "zz", {}, {"market": "ZZ"}),
        (REVERSE, "station_from_market_id", lambda v: "zz", {"site": "fr"}, {"market": "FR"}),
        (REVERSE, "order_desc", lambda v: None, {}, {"desc": None}),
        (REVERSE, "history_date", lambda v: v, {"month": "2026-03"}, {"month": "2026-03"}),
    ],
)
def test_rebound_conversion_decides_the_value(monkeypatch, builder, fname, replacement, data, expected):
    monkeypatch.setattr(payloads, fname, replacement)
    payload = build(builder, data)
    assert {k: typed(payload[k]) for k in expected} == {k: typed(v) for k, v in expected.items()}


@pytest.mark.parametrize(
    "builder, data, expected",
    [
        (COMPETITOR, {}, {"page": 1001, "size": 1100}),
        (PRODUCT, {}, {"page": 1001, "size": 1100}),
        (
            MINER,
            {},
            {"market": 1006, "pageNum": 1001, "pageSize": 1100, "orderBy": 1005, "filterRootWord": 1000, "groupNum": 1001},
        ),
        # station_from_market_id falls back to builtins too: 1006 is no market id.
        (REVERSE, {}, {"limit": 1100, "page": 1001, "skip": 1101000, "market": "6", "order": 1012}),
    ],
)
def test_conversion_falls_back_to_builtins(monkeypatch, builder, data, expected):
    monkeypatch.delattr(payloads, "_int")
    monkeypatch.setattr(builtins, "_int", lambda v, d: d + 1000, raising=False)
    assert_entries(builder, data, expected)


@pytest.mark.parametrize(
    "builder, data, name",
    [
        pytest.param(builder, data, name, id=f"{builder[5:-8]}-{name}")
        for builder, data in [
            (COMPETITOR, {}),
            (PRODUCT, {"filterSub": "y"}),
            (MINER, {}),
            (REVERSE, {}),
        ]
        for name in _names_called(builder, data)
    ],
)
def test_missing_conversion_raises_name_error(monkeypatch, builder, data, name):
    monkeypatch.delattr(payloads, name)
    assert not hasattr(builtins, name)
    before = snapshot(data)
    with pytest.raises(NameError) as info:
        build(builder, data)
    assert str(info.value) == f"name '{name}' is not defined"
    assert snapshot(data) == before


# ---------------------------------------------------------------------------
# Errors


def _overflow_args():
    try:
        int(INF)
    except OverflowError as exc:
        return exc.args


@pytest.mark.parametrize(
    "builder, data, exc_type",
    [
        (COMPETITOR, {"page": INF}, OverflowError),
        (COMPETITOR, {"pageSize": -INF}, OverflowError),
        (COMPETITOR, {"month": RaisingBool()}, Boom),
        (COMPETITOR, {"market": RaisingStr()}, Boom),
        (COMPETITOR, {"monthName": "", "period": RaisingStr()}, Boom),
        (COMPETITOR, {"keyword": "k", "brand": RaisingBool()}, Boom),
        (COMPETITOR, {"asins": RaisingLen()}, Boom),
        (COMPETITOR, {"orderField": RaisingBool()}, Boom),
        (PRODUCT, {"page": INF}, OverflowError),
        (PRODUCT, {"selectType": RaisingStr()}, Boom),
        (PRODUCT, {"filterSub": RaisingStr()}, Boom),
        (PRODUCT, {"orderDesc": RaisingStr()}, Boom),
        (PRODUCT, {"keyword": "k", "excludeSellers": RaisingBool()}, Boom),
        (PRODUCT, {"weightUnit": RaisingBool()}, Boom),
        (MINER, {"pageSize": INF}, OverflowError),
        (MINER, {"marketId": INF}, OverflowError),
        (MINER, {"groupNum": -INF}, OverflowError),
        (MINER, {"historyDate": RaisingBool()}, Boom),
        (MINER, {"keyword": RaisingBool()}, Boom),
        (MINER, {"rootWord": RaisingStr()}, Boom),
        (MINER, {"market": RaisingStr()}, Boom),
        (MINER, {"month": WrongStr()}, TypeError),
        (REVERSE, {"limit": INF}, OverflowError),
        (REVERSE, {"skip": INF}, OverflowError),
        (REVERSE, {"marketId": INF, "market": "FR"}, OverflowError),
        (REVERSE, {"marketId": RaisingStr(), "market": "FR"}, Boom),
        (REVERSE, {"ac": RaisingBool()}, Boom),
        (REVERSE, {"asin": "A", "badges": RaisingLen()}, Boom),
        (REVERSE, {"month": WrongStr()}, TypeError),
    ],
)
def test_errors_propagate_unchanged(builder, data, exc_type):
    before = snapshot(data)
    with pytest.raises(exc_type) as info:
        build(builder, data)
    assert type(info.value) is exc_type
    if exc_type is OverflowError:
        assert info.value.args == _overflow_args()
    # Same exception, same text as plain Python gives for the same input.
    assert outcome(getattr(payloads, builder), data) == outcome(getattr(twin, builder), data)
    assert snapshot(data) == before


@pytest.mark.parametrize(
    "builder, data, frames",
    [
        (COMPETITOR, {"page": INF}, [COMPETITOR, "_int"]),
        (COMPETITOR, {"asins": RaisingLen()}, [COMPETITOR, "csv"]),
        (COMPETITOR, {"month": RaisingStr()}, [COMPETITOR, "month_name"]),
        (PRODUCT, {"filterSub": RaisingStr()}, [PRODUCT, "truthy"]),
        (MINER, {"market": RaisingStr()}, [MINER, "_market"]),
        (REVERSE, {"marketId": INF}, [REVERSE, "station_from_market_id", "_int"]),
    ],
)
def test_failure_in_a_conversion_names_the_builder_and_the_conversion(builder, data, frames):
    with pytest.raises((Boom, OverflowError)) as info:
        build(builder, data)
    names, tb = [], info.value.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "veltro/seller_sprite/api/payloads":
            names.append(code.co_name.rsplit(".", 1)[-1])
        tb = tb.tb_next
    assert names == frames


@pytest.mark.parametrize(
    "builder, key",
    [(COMPETITOR, "lowPrice"), (PRODUCT, "selectType"), (MINER, "q"), (REVERSE, "size")],
)
def test_raised_exception_is_the_very_object(builder, key):
    exc = Boom("mine")
    with pytest.raises(Boom) as info:
        build(builder, {key: RaisesGiven(exc)})
    assert info.value is exc
    assert exc.__context__ is None and exc.__cause__ is None


@pytest.mark.parametrize(
    "builder, data",
    [
        (COMPETITOR, {"brand": RaisingBool()}),
        (PRODUCT, {"includeSellers": RaisingBool()}),
        (MINER, {"historyDate": RaisingStr()}),
        (REVERSE, {"month": RaisingStr()}),
    ],
)
def test_failed_call_keeps_nothing(builder, data):
    """A failure after entries were stored releases the half-built payload."""
    stored = Token("stored")
    key = {COMPETITOR: "keyword", PRODUCT: "lowPrice", MINER: "keyword", REVERSE: "asin"}[builder]
    data[key] = stored
    before = sys.getrefcount(stored)
    result = outcome(getattr(payloads, builder), data)
    assert result == ("raised", "Boom", result[2])
    assert sys.getrefcount(stored) == before


@pytest.mark.parametrize(
    "builder, data, expected",
    [
        (COMPETITOR, {"startPage": RaisingBool()}, {"page": 1}),
        (COMPETITOR, {"pageSize": RaisingBool()}, {"size": 100}),
        (PRODUCT, {"filterSub": RaisingBool()}, {"filterSub": False}),
        (PRODUCT, {"monthName": "x", "month": RaisingStr()}, {"monthName": "x"}),
        (COMPETITOR, {"monthName": "x", "period": RaisingStr()}, {"monthName": "x"}),
        (MINER, {"filterRootWord": RaisingBool(), "rootWord": RaisingStr()}, {"filterRootWord": 0}),
        (MINER, {"size": RaisingBool()}, {"pageSize": 100}),
        (MINER, {"marketId": 3, "market": RaisingStr()}, {"market": 3}),
        (REVERSE, {"skip": RaisingBool()}, {"skip": 0}),
        (REVERSE, {"startPage": RaisingBool(), "pageSize": RaisingBool()}, {"page": 1, "limit": 100}),
        (REVERSE, {"market": "fr", "site": RaisingStr()}, {"market": "FR"}),
    ],
)
def test_values_never_tested_or_converted_cannot_fail(builder, data, expected):
    """Last keys of chains are not truth-tested, and unneeded values are not converted."""
    assert_entries(builder, data, expected)


# ---------------------------------------------------------------------------
# Hostile values that change input_data while it is being read


def _act_clear(data, key, keys):
    data.clear()


def _act_grow(data, key, keys):
    data.update({f"extra{i}": i for i in range(200)})


def _act_refill(data, key, keys):
    data.update(dict.fromkeys(keys, "7"))


def _act_hostile(data, key, keys):
    data.update({k: RaisingBool() for k in keys})


def _act_drop_self(data, key, keys):
    data.pop(key, None)


ACTIONS = [_act_clear, _act_grow, _act_refill, _act_hostile, _act_drop_self]


def _mutating_input(builder, key, action, truth, base):
    keys = READS[builder]
    data = {k: "1" for k in keys} if base else {}
    # Only the dict refers to the Mutator, so dropping it from the dict frees it.
    data[key] = Mutator(lambda: action(data, key, keys), truth=truth, text="us")
    return data


@pytest.mark.parametrize("action", ACTIONS, ids=lambda a: a.__name__[5:])
@pytest.mark.parametrize("builder", BUILDERS)
def test_mutation_during_the_call_is_survived(builder, action):
    """Either a payload or the hostile's exception, exactly as plain Python gives."""
    mismatches = []
    for key in READS[builder]:
        for truth in (True, False):
            for base in (False, True):
                got = outcome(getattr(payloads, builder), _mutating_input(builder, key, action, truth, base), ids=False)
                assert got[0] == "ok" or got[1] in ("Boom", "KeyError"), (key, truth, base, got)
                if got[0] == "ok":
                    assert [k for k, _ in got[1][1]][: len(FIXED_KEYS[builder])] == [
                        ("str", k) for k in FIXED_KEYS[builder]
                    ]
                want = outcome(getattr(twin, builder), _mutating_input(builder, key, action, truth, base), ids=False)
                if got != want:
                    mismatches.append((key, truth, base, got, want))
    assert not mismatches, mismatches[:3]


def _installed_rules():
    from importlib import resources

    path = resources.files("veltro.seller_sprite.api") / "payload_rules.json"
    return json.loads(path.read_text(encoding="utf-8"))


# Hooks that call _market read its two keys besides their own.
_MARKET_HOOKS = {"market", "market_id", "station"}


@pytest.mark.parametrize("builder", BUILDERS)
def test_installed_rules_name_every_key_and_field_of_the_builder(builder):
    """The tables installed for the documentation name every option key the builder reads
    (a hook reading a key of its own that its row leaves out would go undocumented) and
    every payload field, in payload order."""
    rules = _installed_rules()
    table = rules[builder]
    named = []
    for entry in table["working"] + table["entries"]:
        rows = rules["order"] if entry.get("hook") == "order" else [entry]
        for row in rows:
            named += row["chain"]
        if entry.get("hook") in _MARKET_HOOKS:
            named += ["market", "site"]
    assert set(named) == set(getattr(payloads, builder).input_keys)
    filled = {entry["key"]: "x" for entry in table["entries"]}
    assert list(build(builder, filled)) == [entry["key"] for entry in table["entries"]]

"""Query flattening (`_flatten_query`, `json_like_list`) and the Referer builder (`build_referer`)."""

import builtins
import collections
import concurrent.futures
import cProfile
import gc
import math
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import threading
import urllib.parse

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from hostile import (
    BytesSub,
    Colliding,
    plant_before,
    Boom,
    Color,
    Formatted,
    ItemsDict,
    Level,
    Mutator,
    MyList,
    OwnInt,
    OwnStr,
    RaisingBool,
    RaisingStr,
    Recorder,
    StrSub,
    WrongFormat,
    WrongStr,
)
import linear_cases
from test_lifecycle import c_compiler
from reference import plain_payloads as twin
from strategies import profile
from veltro.seller_sprite.api import payloads as mod

WEB = "https://www.sellersprite.com"
SCENARIOS = ["competitor-lookup", "product-research", "keyword-miner", "keyword-reverse"]
PREFIX = "veltro.seller_sprite.api.payloads."


def typed_items(mapping):
    # dict equality ignores order and str-subclass-ness; compare both.
    return [(type(k), k, type(v), v) for k, v in mapping.items()]


def python_error(operation):
    """The message of the exception that Python itself raises for `operation`: where the
    module reports the interpreter's own failure, its text is the running interpreter's."""
    try:
        operation()
    except Exception as exc:  # noqa: BLE001 - any failure is what we are after
        return str(exc)
    raise AssertionError("the operation did not fail")


def outcome(fn, *args):
    """Typed result or (exception type, message) of a call, to compare two implementations."""
    try:
        result = fn(*args)
    except Exception as exc:  # noqa: BLE001 - any failure must match too
        return ("raised", type(exc), str(exc))
    return ("ok", type(result), typed_items(result) if isinstance(result, dict) else result)


def snapshot(obj):
    """The structure of a payload down to the identity of its leaves, read without calling
    any overridden method, to show that nothing was added, removed or replaced."""
    if isinstance(obj, dict):
        return type(obj), [(id(k), snapshot(v)) for k, v in dict.items(obj)]
    if isinstance(obj, list):
        return type(obj), [snapshot(v) for v in list.__iter__(obj)]
    return id(obj)


def made(payload):
    # Payloads from the builders are made when the test runs, not at collection.
    return payload() if callable(payload) else payload


def module_frames(exc):
    names = []
    tb = exc.__traceback__
    while tb is not None:
        name = tb.tb_frame.f_code.co_name
        if name.startswith(PREFIX):
            names.append(name[len(PREFIX) :])
            assert tb.tb_frame.f_code.co_filename == "veltro/seller_sprite/api/payloads"
        tb = tb.tb_next
    return names


@pytest.fixture
def patch(monkeypatch):
    """monkeypatch, plus the module namespace put back in its load order afterwards:
    a deleted and restored attribute would otherwise move to the end."""
    order = list(vars(mod))
    yield monkeypatch
    monkeypatch.undo()
    namespace = vars(mod)
    for name in order:
        namespace[name] = namespace.pop(name)


# ---------------------------------------------------------------- json_like_list


@pytest.mark.parametrize(
    "values, expected",
    [
        (["a", "b"], '["a","b"]'),
        ([1, 2.5, True, None], '["1","2.5","True","None"]'),
        ([], "[]"),
        ([""], '[""]'),
        # Nothing inside an item is escaped.
        (['x"y', "a,b", "[c]", "a b"], '["x"y","a,b","[c]","a b"]'),
        ([["a"], {"k": 1}, ("t",)], "[\"['a']\",\"{'k': 1}\",\"('t',)\"]"),
        (["中文", "é"], '["中文","é"]'),
        # The format text of an item, not its str().
        ([Formatted()], '["F"]'),
        ([StrSub("sub")], '["sub"]'),
    ],
)
def test_json_like_list_values(values, expected):
    before = list(values)
    result = mod.json_like_list(values)
    assert type(result) is str
    assert result == expected
    assert values == before


def test_json_like_list_numbers_read_like_their_text():
    assert mod.json_like_list([1, 2]) == mod.json_like_list(["1", "2"])


@pytest.mark.parametrize(
    "item, exc_type, message",
    [
        (RaisingStr(), Boom, "__format__"),
        (WrongFormat(), TypeError, python_error(lambda: format(WrongFormat(), ""))),
    ],
)
def test_json_like_list_item_failure_propagates(item, exc_type, message):
    with pytest.raises(exc_type) as info:
        mod.json_like_list(["ok", item])
    assert str(info.value) == message
    assert module_frames(info.value) == ["json_like_list"]


# ---------------------------------------------------------------- _flatten_query


@pytest.mark.parametrize(
    "payload, expected",
    [
        (
            {"q": "usb", "page": 1, "tags": ["a", "b"], "skip": None, "on": False},
            {"q": "usb", "page": "1", "tags": '["a","b"]', "on": "False"},
        ),
        (
            {"range": {"min": 1, "max": None}, "empty": {}, "n": 0},
            {"range[min]": "1", "range[max]": "None", "n": "0"},
        ),
        ({}, {}),
        ({"a": None, "b": None}, {}),
        ({"e": [], "s": "", "z": 0, "f": False}, {"e": "[]", "s": "", "z": "0", "f": "False"}),
        ({"t": True, "x": 1.5, "big": 10**30}, {"t": "True", "x": "1.5", "big": str(10**30)}),
        # Child values are not examined further: lists and dicts keep their Python text.
        (
            {"n": {"l": ["a", "b"], "d": {"k": 1}, "e": "", "none": None}},
            {"n[l]": "['a', 'b']", "n[d]": "{'k': 1}", "n[e]": "", "n[none]": "None"},
        ),
        # Other types are treated like strings and numbers.
        ({"tuple": ("a", 1), "set": frozenset()}, {"tuple": "('a', 1)", "set": "frozenset()"}),
        # Keys: an integer top-level key stays an integer; keys inside names use format text.
        ({1: "x"}, {1: "x"}),
        ({"o": {2: "y", None: "z", True: "w"}}, {"o[2]": "y", "o[None]": "z", "o[True]": "w"}),
        ({3: {"b": 1}}, {"3[b]": "1"}),
        ({Formatted(): {Formatted(): Formatted()}}, {"F[F]": "S"}),
        # A repeated name keeps its first position and takes the last value.
        ({"a[b]": 1, "a": {"b": 2}}, {"a[b]": "2"}),
        ({"x": 0, "a": {"b": 2}, "y": 1, "a[b]": 3}, {"x": "0", "a[b]": "3", "y": "1"}),
        # Nested dict subclasses are walked through their items().
        (
            {"od": collections.OrderedDict([("z", 1), ("a", 2)])},
            {"od[z]": "1", "od[a]": "2"},
        ),
        (
            {"it": ItemsDict([("k", "v"), ["l", 2], "ab"])},
            {"it[k]": "v", "it[l]": "2", "it[a]": "b"},
        ),
    ],
)
def test_flatten_query_values(payload, expected):
    before = snapshot(payload)
    result = mod._flatten_query(payload)
    assert typed_items(result) == typed_items(expected)
    assert snapshot(payload) == before


def test_flatten_query_keeps_payload_order_with_nested_names_together():
    payload = {"a": 1, "n": {"x": 1, "y": 2}, "l": ["q"], "b": None, "c": "3"}
    assert list(mod._flatten_query(payload)) == ["a", "n[x]", "n[y]", "l", "c"]


def test_flatten_query_result_is_new_and_reuses_text_values():
    text, child, key = "value text", "child text", StrSub("key")
    payload = {key: text, "n": {"c": child}}
    first = mod._flatten_query(payload)
    second = mod._flatten_query(payload)
    assert first is not payload and first is not second
    # Exact str values are their own text form; top-level keys are stored unchanged.
    assert first["key"] is text and first["n[c]"] is child
    assert type(next(iter(first))) is StrSub
    first.clear()
    assert mod._flatten_query(payload) == second


def test_flatten_query_str_of_a_str_subclass_value_is_a_plain_str():
    result = mod._flatten_query({"k": StrSub("v"), "n": {"c": StrSub("w")}})
    assert typed_items(result) == [(str, "k", str, "v"), (str, "n[c]", str, "w")]


def test_flatten_query_rejects_list_subclass_values_through_json_like_list():
    with pytest.raises(TypeError) as info:
        mod._flatten_query({"ok": "1", "bad": MyList(["a"])})
    assert str(info.value) == "Argument 'values' has incorrect type (expected list, got MyList)"
    notes = getattr(info.value, "__notes__", [])
    assert len(notes) == 1 and "ubclass" in notes[0]
    assert module_frames(info.value) == ["_flatten_query", "json_like_list"]


class TestJsonLikeListLookup:
    def test_deleted_name_fails_only_for_list_values(self, patch):
        patch.delattr(mod, "json_like_list")
        assert mod._flatten_query({"a": "1", "n": {"l": ["x"]}}) == {"a": "1", "n[l]": "['x']"}
        with pytest.raises(NameError, match=r"^name 'json_like_list' is not defined$") as info:
            mod._flatten_query({"a": "1", "l": ["x"]})
        assert module_frames(info.value) == ["_flatten_query"]
        with pytest.raises(NameError, match="json_like_list"):
            mod.build_referer({"l": []}, "competitor-lookup")

    def test_rebound_name_makes_the_referer_text_of_lists(self, patch):
        patch.setattr(mod, "json_like_list", lambda values: f"<{len(values)}>")
        assert mod.build_referer({"l": ["a", "b"], "n": 1}, "competitor-lookup") == (
            WEB + "/v3/competitor-lookup?l=%3C2%3E&n=1"
        )

    def test_builtin_of_that_name_is_the_fallback(self, patch):
        patch.delattr(mod, "json_like_list")
        patch.setattr(builtins, "json_like_list", lambda values: "from builtins", raising=False)
        assert mod._flatten_query({"l": [1]}) == {"l": "from builtins"}

    def test_rebound_name_is_called_with_each_list_and_its_result_stored(self, patch):
        calls, marker = [], object()

        def fake(values):
            calls.append(values)
            return marker

        patch.setattr(mod, "json_like_list", fake)
        first, second = ["a"], MyList()
        result = mod._flatten_query({"x": first, "y": "t", "z": second})
        assert calls == [first, second] and calls[0] is first and calls[1] is second
        assert result["x"] is marker and result["z"] is marker


@pytest.mark.parametrize(
    "element, exc_type, message",
    [
        (("a", "b", "c"), ValueError, "too many values to unpack (expected 2)"),
        (["a", "b", "c", "d"], ValueError, "too many values to unpack (expected 2)"),
        ("abc", ValueError, "too many values to unpack (expected 2)"),
        (("a",), ValueError, "need more than 1 value to unpack"),
        ((), ValueError, "need more than 0 values to unpack"),
        ("", ValueError, "need more than 0 values to unpack"),
        (None, TypeError, python_error(lambda: iter(None))),
        (5, TypeError, python_error(lambda: iter(5))),
    ],
)
def test_nested_dict_subclass_items_must_unpack_into_pairs(element, exc_type, message):
    payload = {"top": "1", "n": ItemsDict([("fine", 1), element])}
    with pytest.raises(exc_type) as info:
        mod._flatten_query(payload)
    assert str(info.value) == message
    assert module_frames(info.value) == ["_flatten_query"]


_STR_FAILS = python_error(lambda: str(WrongStr()))
_FORMAT_FAILS = python_error(lambda: format(WrongFormat(), ""))


@pytest.mark.parametrize(
    "payload, exc_type, message, frames",
    [
        ({"top": RaisingStr()}, Boom, "__str__", ["_flatten_query"]),
        ({"n": {"c": RaisingStr()}}, Boom, "__str__", ["_flatten_query"]),
        ({"l": ["a", RaisingStr()]}, Boom, "__format__", ["_flatten_query", "json_like_list"]),
        ({RaisingStr(): {"c": 1}}, Boom, "__format__", ["_flatten_query"]),
        ({"n": {RaisingStr(): 1}}, Boom, "__format__", ["_flatten_query"]),
        ({"top": WrongStr()}, TypeError, _STR_FAILS, ["_flatten_query"]),
        ({"n": {"c": WrongStr()}}, TypeError, _STR_FAILS, ["_flatten_query"]),
        ({"l": [WrongFormat()]}, TypeError, _FORMAT_FAILS, ["_flatten_query", "json_like_list"]),
        ({WrongFormat(): {"c": 1}}, TypeError, _FORMAT_FAILS, ["_flatten_query"]),
    ],
)
def test_text_conversion_failures_propagate(payload, exc_type, message, frames):
    with pytest.raises(exc_type) as info:
        mod._flatten_query(payload)
    assert str(info.value) == message
    assert module_frames(info.value) == frames


@pytest.mark.parametrize("level", ["top", "nested"])
def test_size_change_while_walking_raises(level):
    payload, inner = {}, {}
    target = payload if level == "top" else inner
    grow = Mutator(lambda: target.__setitem__("grown", 1))
    if level == "top":
        payload.update(a=grow, b="2")
    else:
        inner.update(x=grow, y="2")
        payload.update(n=inner, b="2")
    with pytest.raises(RuntimeError) as info:
        mod._flatten_query(payload)
    # The text of Python's own iteration over a dict that grows.
    grown = {"a": 1}
    assert str(info.value) == python_error(lambda: [grown.setdefault(k * 2, 1) for k in grown])


def test_flatten_query_converts_in_payload_order():
    def run(impl):
        log = []
        payload = {
            "a": Recorder("a", log),
            "n": {"c": Recorder("c", log), "d": Recorder("d", log, truth=False)},
            "skip": None,
            "b": Recorder("b", log, truth=False),
        }
        return typed_items(impl._flatten_query(payload)), log

    assert run(mod) == run(twin)
    assert [name for _, name in run(mod)[1]] == ["a", "c", "d", "b"]


# ---------------------------------------------------------------- build_referer


@pytest.mark.parametrize(
    "scenario, payload, tail",
    [
        ("keyword-miner", {}, "/v3/keyword-miner/"),
        ("keyword-miner", {"asin": "x", "market": "US"}, "/v3/keyword-miner/"),
        (
            "keyword-reverse",
            {
                "asin": "B07YRMT36L",
                "market": "US",
                "month": "202604",
                "badges": ["ac", "amazonChoice"],
            },
            "/v3/keyword-reverse/?q=B07YRMT36L&marketId=1&date=202604&badges=ac%2CamazonChoice",
        ),
        ("keyword-reverse", {}, "/v3/keyword-reverse/?q=&marketId=6&date=&badges="),
        ("keyword-reverse", {"market": "zz"}, "/v3/keyword-reverse/?q=&marketId=zz&date=&badges="),
        ("keyword-reverse", {"market": "us"}, "/v3/keyword-reverse/?q=&marketId=1&date=&badges="),
        (
            "keyword-reverse",
            {"asin": "a b&c"},
            "/v3/keyword-reverse/?q=a+b%26c&marketId=6&date=&badges=",
        ),
        (
            "keyword-reverse",
            {"month": 202604},
            "/v3/keyword-reverse/?q=&marketId=6&date=202604&badges=",
        ),
        # Falsy values fall back; other keys are ignored.
        (
            "keyword-reverse",
            {"asin": 0, "market": "", "month": None, "badges": [], "page": 9},
            "/v3/keyword-reverse/?q=&marketId=6&date=&badges=",
        ),
        (
            "keyword-reverse",
            {"badges": "ab"},
            "/v3/keyword-reverse/?q=&marketId=6&date=&badges=a%2Cb",
        ),
        (
            "keyword-reverse",
            {"badges": (StrSub("x"), "y"), "market": 3},
            "/v3/keyword-reverse/?q=&marketId=3&date=&badges=x%2Cy",
        ),
        (
            "competitor-lookup",
            # A whole payload of the builder's shape, written out so that a new default of the
            # builder does not change this address.
            {
                "market": "DE",
                "monthName": "bsr_sales_monthly_202604",
                "asins": [],
                "page": 1,
                "nodeIdPaths": [],
                "symbolFlag": False,
                "size": 100,
                "order": {"field": "amz_unit", "desc": True},
                "lowPrice": "N",
            },
            "/v3/competitor-lookup?market=DE&monthName=bsr_sales_monthly_202604&asins=%5B%5D&page=1"
            "&nodeIdPaths=%5B%5D&symbolFlag=False&size=100&order%5Bfield%5D=amz_unit"
            "&order%5Bdesc%5D=True&lowPrice=N",
        ),
        (
            "competitor-lookup",
            {"asins": ["B07YRMT36L"], "lowPrice": None},
            "/v3/competitor-lookup?asins=%5B%22B07YRMT36L%22%5D",
        ),
        (
            "product-research",
            {"market": "JP", "page": 2, "keyword": "flashlight"},
            "/v3/product-research?market=JP&page=2&keyword=flashlight",
        ),
        ("product-research", {"k": "中 文~_.-"}, "/v3/product-research?k=%E4%B8%AD+%E6%96%87~_.-"),
        ("Product-Research", {}, "/v3/competitor-lookup?"),
        ("product-research ", {}, "/v3/competitor-lookup?"),
        ("", {}, "/v3/competitor-lookup?"),
        ("anything", {"a": 1}, "/v3/competitor-lookup?a=1"),
        ("keyword_miner", {}, "/v3/competitor-lookup?"),
    ],
)
def test_build_referer_addresses(scenario, payload, tail):
    before = snapshot(payload)
    result = mod.build_referer(payload, scenario)
    assert type(result) is str
    assert result == WEB + tail
    assert snapshot(payload) == before


def test_keyword_reverse_referer_of_the_builder_default():
    payload = mod.make_keyword_reverse_payload({})
    expected = WEB + "/v3/keyword-reverse/?q=B07YRMT36L&marketId=6&date=&badges="
    assert mod.build_referer(payload, "keyword-reverse") == expected


def test_keyword_miner_reads_nothing():
    payload = {"asin": RaisingBool(), "market": RaisingBool(), "x": RaisingStr()}
    assert mod.build_referer(payload, "keyword-miner") == WEB + "/v3/keyword-miner/"


def test_keyword_reverse_reads_only_its_four_keys():
    payload = {"asin": "A", "other": RaisingBool(), "nested": {"x": RaisingStr()}}
    assert mod.build_referer(payload, "keyword-reverse").endswith("?q=A&marketId=6&date=&badges=")


def test_keyword_reverse_reads_in_query_order():
    def run(impl):
        log = []
        payload = {
            "badges": Recorder("badges", log, truth=False),
            "month": Recorder("month", log),
            "market": Recorder("market", log, text="uk"),
            "asin": Recorder("asin", log),
        }
        return impl.build_referer(payload, "keyword-reverse"), log

    result, log = run(mod)
    assert (result, log) == run(twin)
    assert result == WEB + "/v3/keyword-reverse/?q=asin&marketId=3&date=month&badges="


@pytest.mark.parametrize(
    "badges, exc_type, message",
    [
        ([1], TypeError, python_error(lambda: ",".join([1]))),
        (["a", None], TypeError, python_error(lambda: ",".join(["a", None]))),
        (5, TypeError, python_error(lambda: ",".join(5))),
        (RaisingBool(), Boom, "__bool__"),
    ],
)
def test_keyword_reverse_badges_that_cannot_be_joined(badges, exc_type, message):
    payload = {"asin": "A", "badges": badges}
    with pytest.raises(exc_type) as info:
        mod.build_referer(payload, "keyword-reverse")
    assert str(info.value) == message
    assert module_frames(info.value) == ["build_referer"]
    assert payload == {"asin": "A", "badges": badges}


def test_failure_deep_in_the_referer_names_every_function_on_the_way():
    with pytest.raises(TypeError) as info:
        mod.build_referer({"l": MyList()}, "product-research")
    assert module_frames(info.value) == ["build_referer", "_flatten_query", "json_like_list"]


class TestRefererLookups:
    @pytest.mark.parametrize("name", ["_flatten_query", "urlencode"])
    def test_page_branch_names(self, patch, name):
        patch.delattr(mod, name)
        with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
            mod.build_referer({}, "competitor-lookup")
        assert mod.build_referer({}, "keyword-miner") == WEB + "/v3/keyword-miner/"

    def test_market_id_is_looked_up_before_the_market_chain_is_read(self, patch):
        patch.delattr(mod, "market_id")
        with pytest.raises(NameError, match="^name 'market_id' is not defined$"):
            mod.build_referer({"market": RaisingBool()}, "keyword-reverse")
        # ... but after "asin" is read.
        with pytest.raises(Boom):
            mod.build_referer({"asin": RaisingBool()}, "keyword-reverse")
        assert mod.build_referer({}, "product-research") == WEB + "/v3/product-research?"

    def test_rebound_names_are_used(self, patch):
        seen = []
        patch.setattr(mod, "market_id", lambda value: seen.append(value) or "MID")
        patch.setattr(mod, "_flatten_query", lambda payload: {"flat": len(payload)})
        assert mod.build_referer({"market": "de"}, "keyword-reverse").endswith(
            "marketId=MID&date=&badges="
        )
        assert seen == ["de"]
        assert (
            mod.build_referer({"a": 1, "b": 2}, "product-research")
            == WEB + "/v3/product-research?flat=2"
        )

    @pytest.mark.parametrize(
        "encoded, tail",
        [("x=1", "x=1"), (42, "42"), (Formatted(), "F"), ("", "")],
    )
    def test_encoder_result_enters_as_text(self, patch, encoded, tail):
        patch.setattr(mod, "urlencode", lambda query: encoded)
        assert mod.build_referer({}, "competitor-lookup") == WEB + "/v3/competitor-lookup?" + tail
        assert mod.build_referer({}, "keyword-reverse") == WEB + "/v3/keyword-reverse/?" + tail

    def test_encoder_gets_the_keyword_reverse_query_in_order(self, patch):
        got = []
        patch.setattr(mod, "urlencode", lambda query: got.append(query) or "")
        badges = ["a", "b"]
        mod.build_referer(
            {"asin": 7, "market": "fr", "month": "x", "badges": badges}, "keyword-reverse"
        )
        assert len(got) == 1 and type(got[0]) is dict
        assert list(got[0].items()) == [("q", 7), ("marketId", 5), ("date", "x"), ("badges", "a,b")]

    def test_standard_encoder_follows_its_own_helpers(self, patch):
        """urlencode quotes through urllib.parse.quote, looked up each time it runs."""
        patch.setattr(urllib.parse, "quote", lambda string, *args: string.upper())
        payload = {"a b": "c&d", "asin": "x y"}
        assert mod.build_referer(payload, "product-research") == (
            WEB + "/v3/product-research?A+B=C&D&ASIN=X+Y"
        )
        assert mod.build_referer(payload, "keyword-reverse") == (
            WEB + "/v3/keyword-reverse/?Q=X+Y&MARKETID=6&DATE=&BADGES="
        )


    def test_standard_encoder_follows_math_isqrt(self, patch):
        """quote_from_bytes splits a text of 200,000 bytes or more with math.isqrt."""
        payload = {"k": "a/" * 100_000}
        patch.setattr(math, "isqrt", lambda n: 0)
        with pytest.raises(ValueError, match="must not be zero"):
            mod.build_referer(payload, "product-research")
        patch.undo()
        assert mod.build_referer(payload, "product-research") == twin.build_referer(
            payload, "product-research")


# ---------------------------------------------------------------- the encoder seen from outside
#
# While urllib.parse.urlencode is bound and nobody watches, the module encodes natively. A
# caller must not be able to tell: what it cannot encode fails exactly as urlencode fails,
# and a profiler or tracer sees urlencode run.


def failure_details(exc):
    """All a caller reads of a failure: type, message, the UnicodeError attributes, notes,
    chaining, and the functions of the traceback from the referer's entry on."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name.removeprefix(PREFIX))
        tb = tb.tb_next
    attributes = {a: getattr(exc, a, None) for a in ("encoding", "object", "start", "end",
                                                      "reason")}
    return (type(exc), str(exc), attributes, getattr(exc, "__notes__", None), exc.__cause__,
            type(exc.__context__), exc.__suppress_context__, names[names.index("build_referer"):])


def failure(fn, payload, scenario, handling):
    try:
        if handling:
            try:
                raise KeyError("being handled")
            except KeyError:
                fn(payload, scenario)
        else:
            fn(payload, scenario)
    except Exception as exc:  # noqa: BLE001 - the failure is what is compared
        return failure_details(exc)
    raise AssertionError("no failure")


S, T = "\ud800", "\udc80"  # lone surrogates: UTF-8 cannot encode them
UNENCODABLE = [
    ("keyword-reverse", {"asin": S}),
    ("keyword-reverse", {"asin": "a", "market": "x" + T}),
    ("keyword-reverse", {"month": "2026" + S}),
    ("keyword-reverse", {"asin": 10**5000}),  # too long for str()
    ("keyword-reverse", {"badges": [S, "b", "c"]}),
    ("keyword-reverse", {"badges": ["\u00e9", T]}),  # the joined text fails at position 2
    ("keyword-reverse", {"badges": ["a", "b" + S + "b", "c"]}),
    ("keyword-reverse", {"badges": ["\u4e2d", StrSub("x"), T]}),
    ("keyword-reverse", {"badges": "\U0001f600" + S}),
    ("keyword-reverse", {"asin": T, "badges": [S]}),  # the first field fails first
    ("competitor-lookup", {"keyword": S}),
    ("competitor-lookup", {"k" + T: 1}),
    ("competitor-lookup", {"asins": [S, "b", "c"]}),
    ("competitor-lookup", {"asins": ["a", S, "c"]}),
    ("competitor-lookup", {"asins": ["a", "b", "\u00e9" + T]}),
    ("product-research", {"order": {"field": T}, "market": "JP"}),
    ("product-research", {"order": {T: 1}}),
    ("product-research", {"a": "\u00ff", "b": b"\xff", "c": 1.5, "d": S}),
]


@pytest.mark.parametrize("scenario, payload", UNENCODABLE)
@pytest.mark.parametrize("handling", [False, True], ids=["plain", "in-except"])
def test_what_the_encoder_cannot_encode_fails_as_urlencode_fails(scenario, payload, handling):
    got = failure(mod.build_referer, payload, scenario, handling)
    assert got == failure(twin.build_referer, payload, scenario, handling)
    assert got[-1][1] == "urlencode"


def quoter_uses():
    # urllib.parse's quoting consults this cache for every text it escapes; reading the
    # count changes nothing the module checks, unlike patching urlencode or its helpers.
    info = urllib.parse._byte_quoter_factory.cache_info()
    return info.hits + info.misses


def runs_urlencode(call):
    """Whether urllib.parse's own code ran during call() (payloads with escaped text)."""
    before = quoter_uses()
    result = call()
    return quoter_uses() != before, result


OBSERVED = [
    ("competitor-lookup", {"keyword": "a&b c", "asins": ["x", "\u00e9"]}),
    ("product-research", {"keyword": "a&b", "order": {"field": "f?"}}),
    ("keyword-reverse", {"asin": "a&b", "market": "us", "badges": ["a", "b"]}),
]


def monitoring_left_on():
    """The sys.monitoring tools 0-5 that are in use or have events set."""
    monitoring = sys.monitoring
    return [(tool, monitoring.get_tool(tool), monitoring.get_events(tool)) for tool in range(6)
            if monitoring.get_tool(tool) is not None or monitoring.get_events(tool)]


@pytest.fixture
def unobserved():
    if sys.gettrace() is not None or sys.getprofile() is not None:
        pytest.skip("the test run itself is traced or profiled")
    # A tool left on (Hypothesis leaves its own after a failed example) rightly keeps the
    # native encoder unused for the rest of the process: these tests would only fail along.
    if left := monitoring_left_on():
        pytest.skip(f"sys.monitoring tools left on by an earlier test: {left}")
    yield
    sys.settrace(None)
    sys.setprofile(None)


@pytest.mark.parametrize("scenario, payload", OBSERVED, ids=[s for s, _ in OBSERVED])
@pytest.mark.parametrize("setter", [sys.setprofile, sys.settrace], ids=["profile", "trace"])
def test_profilers_and_tracers_see_urlencode(unobserved, setter, scenario, payload):
    expected = twin.build_referer(payload, scenario)
    assert runs_urlencode(lambda: mod.build_referer(payload, scenario)) == (False, expected)
    calls = []

    def observer(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code)

    setter(observer)
    try:
        assert runs_urlencode(lambda: mod.build_referer(payload, scenario)) == (True, expected)
    finally:
        setter(None)
    assert urllib.parse.urlencode.__code__ in calls
    # Removed again: the native encoder is back.
    assert runs_urlencode(lambda: mod.build_referer(payload, scenario)) == (False, expected)


def test_cprofile_sees_urlencode(unobserved):
    payload, scenario = OBSERVED[2][1], "keyword-reverse"
    profile = cProfile.Profile()
    profile.enable()
    try:
        used, result = runs_urlencode(lambda: mod.build_referer(payload, scenario))
    finally:
        profile.disable()
    assert used and result == twin.build_referer(payload, scenario)
    names = {(code if isinstance(code, str) else code.co_name) for code, *_ in
             profile.getstats()}
    assert "urlencode" in names
    assert runs_urlencode(lambda: mod.build_referer(payload, scenario))[0] is False


# An event that would show urlencode's own code running: (event, the code it is set on locally,
# or None for everywhere).
MONITORED_EVENTS = {
    "line-on-quote": ("LINE", lambda: urllib.parse.quote.__code__),
    "line-everywhere": ("LINE", None),
    # __missing__ runs only for a byte the quoter has not cached: a fresh quoter's first escape.
    "start-on-quoter-missing": ("PY_START", lambda: urllib.parse._Quoter.__missing__.__code__),
}


@pytest.mark.parametrize("event, local_code", MONITORED_EVENTS.values(), ids=MONITORED_EVENTS)
def test_monitoring_tools_that_would_see_urlencode(unobserved, event, local_code):
    monitoring, tool = sys.monitoring, 4
    event = getattr(monitoring.events, event)
    payload, scenario = OBSERVED[0][1], "competitor-lookup"
    urllib.parse.clear_cache()
    mod.build_referer(payload, scenario)  # takes in the fresh quoters, without quoting through them
    code = local_code() if local_code else None
    seen = []
    monitoring.use_tool_id(tool, "test")
    try:
        monitoring.register_callback(tool, event, lambda code, at: seen.append(code))
        # A tool in use that watches nothing here leaves the native encoder in place.
        assert runs_urlencode(lambda: mod.build_referer(payload, scenario))[0] is False
        if code is not None:
            monitoring.set_local_events(tool, code, event)
        else:
            monitoring.set_events(tool, event)
        assert runs_urlencode(lambda: mod.build_referer(payload, scenario)) == (
            True, twin.build_referer(payload, scenario))
        assert (code or urllib.parse.quote.__code__) in seen
    finally:
        monitoring.set_events(tool, 0)
        if code is not None:
            monitoring.set_local_events(tool, code, 0)
        monitoring.register_callback(tool, event, None)
        monitoring.free_tool_id(tool)
    assert runs_urlencode(lambda: mod.build_referer(payload, scenario))[0] is False


def test_a_thread_that_traces_itself_sees_urlencode(unobserved):
    payload, scenario = OBSERVED[2][1], "keyword-reverse"
    assert runs_urlencode(lambda: mod.build_referer(payload, scenario))[0] is False
    calls, outcome_in_thread = [], []
    traced, release = threading.Event(), threading.Event()

    def work():
        sys.settrace(lambda frame, event, arg: calls.append(frame.f_code))
        outcome_in_thread.append(mod.build_referer(payload, scenario))
        sys.settrace(None)
        sys.settrace(lambda frame, event, arg: None)  # traced again while the main thread works
        traced.set()
        release.wait()

    thread = threading.Thread(target=work)
    thread.start()
    try:
        traced.wait()
        assert urllib.parse.urlencode.__code__ in calls
        assert outcome_in_thread == [twin.build_referer(payload, scenario)]
        # Only that thread is traced: this one still encodes natively.
        assert runs_urlencode(lambda: mod.build_referer(payload, scenario))[0] is False
    finally:
        release.set()
        thread.join()


@pytest.mark.parametrize("scenario, payload", OBSERVED[::2], ids=[s for s, _ in OBSERVED[::2]])
def test_a_traced_thread_keeps_seeing_urlencode_after_an_untraced_one_calls(
        unobserved, scenario, payload):
    # The untraced thread finds no tracer of its own, but another thread has one: the flag
    # that says a tracer may be set must stay up for the traced thread's next call.
    expected = twin.build_referer(payload, scenario)
    seen, results = [], []
    step, done = threading.Semaphore(0), threading.Semaphore(0)

    def traced():
        sys.settrace(lambda frame, event, arg: seen.append(frame.f_code))
        try:
            for _ in range(2):
                step.acquire()
                seen.clear()
                results.append((mod.build_referer(payload, scenario),
                                urllib.parse.urlencode.__code__ in seen))
                done.release()
        finally:
            sys.settrace(None)

    thread = threading.Thread(target=traced)
    thread.start()
    try:
        step.release()
        done.acquire()
        # This thread is not traced: it encodes natively, and asks about tracers as it does.
        for _ in range(2):
            assert runs_urlencode(lambda: mod.build_referer(payload, scenario)) == (
                False, expected)
        step.release()
        done.acquire()
    finally:
        step.release()
        thread.join()
    assert results == [(expected, True), (expected, True)]


@pytest.mark.parametrize("set_all", [threading.settrace_all_threads,
                                     threading.setprofile_all_threads],
                         ids=["trace", "profile"])  # fmt: skip
def test_a_tracer_set_on_a_running_thread_by_another_sees_its_next_calls(unobserved, set_all):
    # The thread has already called (and found no tracer) when another thread sets one on it:
    # nothing it learnt then may keep its later calls from being seen.
    payload, scenario = OBSERVED[2][1], "keyword-reverse"
    expected = twin.build_referer(payload, scenario)
    seen, results = [], []
    step, done = threading.Semaphore(0), threading.Semaphore(0)

    def tracer(frame, event, arg):
        seen.append((threading.get_ident(), frame.f_code))
        return tracer

    def work():
        for _ in range(2):
            step.acquire()
            seen.clear()
            results.append((mod.build_referer(payload, scenario),
                            (threading.get_ident(), urllib.parse.urlencode.__code__) in seen))
            done.release()
        # Alive until every tracer is cleared: CPython 3.13's free-threaded walk of the
        # threads does not survive one that ends meanwhile.
        step.acquire()

    thread = threading.Thread(target=work)
    thread.start()
    try:
        step.release()
        done.acquire()
        set_all(tracer)
        step.release()
        done.acquire()
    finally:
        set_all(None)
        step.release()
        step.release()
        thread.join()
    assert results == [(expected, False), (expected, True)]
    # With every tracer gone, calls encode natively again.
    assert runs_urlencode(lambda: mod.build_referer(payload, scenario)) == (False, expected)


def test_a_freed_monitoring_tool_sees_urlencode_while_it_keeps_its_events(unobserved):
    # Up to 3.13 freeing a tool id drops its name only: its events and callback stay on.
    # From 3.14 they go with it, and calls encode natively again.
    keeps_events = sys.version_info < (3, 14)
    monitoring, tool = sys.monitoring, 5
    payload, scenario = OBSERVED[0][1], "competitor-lookup"
    seen = []
    monitoring.use_tool_id(tool, "test")
    monitoring.register_callback(tool, monitoring.events.PY_START, lambda code, at: seen.append(code))
    monitoring.set_events(tool, monitoring.events.PY_START)
    monitoring.free_tool_id(tool)
    try:
        assert (monitoring.get_events(tool) == monitoring.events.PY_START) == keeps_events
        used, result = runs_urlencode(lambda: mod.build_referer(payload, scenario))
        assert (used, result) == (keeps_events, twin.build_referer(payload, scenario))
        assert (urllib.parse.urlencode.__code__ in seen) == keeps_events
    finally:
        monitoring.use_tool_id(tool, "test")
        monitoring.set_events(tool, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)
    assert runs_urlencode(lambda: mod.build_referer(payload, scenario))[0] is False


def _quoter(safe):
    return urllib.parse._byte_quoter_factory(safe).__self__


def _set_escape(safe, byte, text):
    _quoter(safe)[byte] = text


def _set_safe(safe, kept):
    _quoter(safe).safe = kept


QUOTING_CHANGES = [
    ("an escape in the quoter for text without a space", lambda: _set_escape(b"", ord("/"), "%2f")),
    ("an escape in the quoter for text with a space", lambda: _set_escape(b" ", ord("/"), "%2f")),
    ("a byte kept that is escaped", lambda: _set_escape(b"", ord("["), "[")),
    ("the bytes a quoter keeps", lambda: _set_safe(b"", frozenset(range(256)))),
    ("a new quoter changed", lambda: (urllib.parse.clear_cache(), _set_escape(b"", ord("/"), "%2f"))),
    # Once the module has taken in the fresh quoter: its bytes to keep, for bytes not cached.
    ("the bytes a new quoter keeps", lambda: (
        urllib.parse.clear_cache(), mod.build_referer({"k": "a b"}, "product-research"),
        _set_safe(b"", frozenset(range(256))))),
]


@pytest.mark.parametrize("change", [c for _, c in QUOTING_CHANGES], ids=[n for n, _ in QUOTING_CHANGES])
def test_changes_of_urllib_quoting_cache_are_followed(change):
    payloads = [({"k": "a/b[c]", "s": "x/y z", "d": "\u00e9/"}, "product-research"),
                ({"asin": "a/b", "badges": ["x/y", "z"]}, "keyword-reverse")]
    try:
        change()
        for payload, scenario in payloads:
            for _ in range(2):  # with the dependencies checked and then cached
                assert mod.build_referer(payload, scenario) == twin.build_referer(payload, scenario)
    finally:
        urllib.parse.clear_cache()
    # Fresh quoters: once the module has asked the factory for them (which the count
    # sees), the native encoder stands in again.
    payload, scenario = payloads[1]
    mod.build_referer(payload, scenario)
    assert runs_urlencode(lambda: mod.build_referer(payload, scenario)) == (
        False, twin.build_referer(payload, scenario))


class LowerHex(urllib.parse._Quoter):
    """Escapes in lower case, and caches none of them."""

    def __missing__(self, b):
        return chr(b) if b in self.safe else f"%{b:02x}"


@pytest.mark.parametrize("safe", [b"", b" "], ids=["text-without-space", "text-with-space"])
def test_a_quoter_given_another_class_is_followed(safe):
    # A class assignment changes no dict and no type: no watcher sees it. Fresh quoters,
    # so that no escape of "/" is cached already, which the module fetches and checks
    # before one is given its new class.
    urllib.parse.clear_cache()
    mod.build_referer({"k": "a b", "s": "c"}, "product-research")
    quoter = _quoter(safe)
    cases = [({"k": "a/b", "s": "x/y z"}, "product-research"),
             ({"asin": "a/b c", "badges": ["x/y"]}, "keyword-reverse")]
    try:
        quoter.__class__ = LowerHex
        for payload, scenario in cases:
            expected = twin.build_referer(payload, scenario)
            assert "%2f" in expected
            for _ in range(2):  # with the dependencies checked and then cached
                assert mod.build_referer(payload, scenario) == expected
    finally:
        quoter.__class__ = urllib.parse._Quoter
    # Its own class again, holding only standard entries: once the module has asked the
    # factory for it again (which the count sees), the native encoder stands in.
    for payload, scenario in cases:
        mod.build_referer(payload, scenario)
        assert runs_urlencode(lambda: mod.build_referer(payload, scenario)) == (
            False, twin.build_referer(payload, scenario))


# A collection the interpreter has scheduled runs at the next check for signals, and str() of
# an int past 64 bits checks for them while it converts: a finalizer there empties the payload
# that a one-pass writing would be walking. Each case runs in one child, with the C allocator
# where the build allows it, so that a freed value is read as the garbage it is.
SCHEDULED_COLLECTION = r"""
import gc
from veltro.seller_sprite.api import payloads as mod
for scenario, key in [("competitor-lookup", "page"), ("product-research", "page"),
                      ("keyword-reverse", "asin"), ("keyword-reverse", "market")]:
    for shape in ("value", "list item"):
        big = 10**5000
        payload = {"a": "x", key: big if shape == "value" else [1, big], "b": 2.5}
        del big

        class Empties:
            def __init__(self):
                self.cycle = self

            def __del__(self):
                payload.clear()

        gc.collect()
        gc.disable()
        Empties()
        gc.set_threshold(1)
        gc.enable()
        args = [payload, scenario]  # allocated last: the collection is due from here on
        try:
            outcome = mod.build_referer(*args)
        except ValueError as exc:
            outcome = type(exc).__name__
        gc.set_threshold(700)
        print(outcome)
"""


def run_with_freed_memory_poisoned(script):
    """Runs `script` in a child that allocates with the C allocator where the build allows it
    (free-threaded builds need mimalloc), the compiler's AddressSanitizer runtime preloaded as
    that allocator: freed memory is filled and kept from reuse, so a freed object read is
    garbage, not the object it was."""
    env = dict(os.environ)
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        env["PYTHONMALLOC"] = "malloc"
        runtime = asan_runtime()
        if runtime and "LD_PRELOAD" not in env:  # the sanitizer run preloads its own
            env["LD_PRELOAD"] = runtime
            env["ASAN_OPTIONS"] = "detect_leaks=0:max_free_fill_size=4096"
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                          env=env, capture_output=True, text=True, timeout=120)  # fmt: skip


def asan_runtime():
    """The compiler's shared AddressSanitizer runtime, or None."""
    compiler = c_compiler()
    if compiler is None:
        return None
    found = subprocess.run([*compiler, "-print-file-name=libasan.so"], capture_output=True,
                           text=True).stdout.strip()  # fmt: skip
    return found if os.path.isabs(found) and os.path.exists(found) else None


def test_a_scheduled_collection_that_empties_the_payload_mid_call():
    proc = run_with_freed_memory_poisoned(SCHEDULED_COLLECTION)
    assert proc.returncode == 0, proc.stderr[-3000:]
    outcomes = proc.stdout.split()
    assert len(outcomes) == 8, proc.stdout
    # The payload as it was (its int too long for str()), or as the finalizer left it.
    assert all(o == "ValueError" or o.startswith("https://www.sellersprite.com/v3/")
               for o in outcomes), outcomes  # fmt: skip


@pytest.mark.parametrize("name", ["quote", "quote_from_bytes", "_byte_quoter_factory"])
def test_urllib_key_that_swaps_the_query_while_compared(monkeypatch, name):
    # Deciding whether the native encoder may stand in looks names up in urllib.parse's
    # namespace, where a key's __eq__ can swap the query for another: the module then
    # encodes one of the two, never memory the swap freed.
    # The new query's bytes subclass is one the module may not write itself: written from
    # the old query's checks, it would come out in its stored order instead of its own.
    before, after = {"a": "x" * 40, "b": 1}, {"c": "y" * 50 + "/", "d": BytesSub(b"ab/c")}
    query = dict(before)

    def swap():
        query.clear()
        query.update(after)

    monkeypatch.setattr(mod, "_flatten_query", lambda payload: query)
    namespace = vars(urllib.parse)
    key = Colliding(name, swap)
    plant_before(namespace, name, key)
    try:
        key.arm()
        result = mod.build_referer({}, "product-research")
    finally:
        del namespace[key]
    prefix = twin.build_referer({}, "product-research")
    allowed = {prefix + urllib.parse.urlencode(q) for q in (before, after)}
    assert result in allowed


# Whether the native encoder may stand in is asked of urllib.parse's namespace, where a key
# that a lookup compares rebinds one of the page referer's callees: that same call uses it.
REBOUND_IN_QUESTION = [
    ("_flatten_query", lambda payload: {"z": "rebound"}, "?z=rebound"),
    ("json_like_list", lambda values: "rebound", "&t=rebound"),
    ("urlencode", lambda query: "rebound", "?rebound"),
]


@pytest.mark.parametrize("name", ["quote", "_byte_quoter_factory"])
@pytest.mark.parametrize("callee, replacement, expected", REBOUND_IN_QUESTION,
                         ids=[c for c, *_ in REBOUND_IN_QUESTION])  # fmt: skip
def test_urllib_key_that_rebinds_a_callee_while_compared(monkeypatch, name, callee, replacement,
                                                         expected):
    monkeypatch.setattr(mod, callee, mod.__dict__[callee])  # put back afterwards
    namespace = vars(urllib.parse)
    key = Colliding(name, lambda: setattr(mod, callee, replacement))
    plant_before(namespace, name, key)
    try:
        key.arm()
        result = mod.build_referer({"k": "v", "t": ["a"]}, "product-research")
        assert not key.armed, "the key was never compared"
    finally:
        del namespace[key]
    assert result.endswith(expected), result


# Comparing the `safe` a quoter keeps with the standard set meets an item whose __eq__ binds
# a new set in its place, which frees the one being compared unless the module holds it.
SAFE_REBOUND_WHILE_COMPARED = r"""
import urllib.parse
from veltro.seller_sprite.api import payloads as mod

payload = {"k": "a/b c", "t": ["x y"]}
for safe in (b"", b" "):
    quoter = urllib.parse._byte_quoter_factory(safe).__self__
    standard = quoter.safe
    expected = mod.build_referer(payload, "product-research")

    class Rebinds:
        # Stands for "a", a byte the quoter keeps.
        def __hash__(self):
            return hash(ord("a"))

        def __eq__(self, other):
            quoter.safe = frozenset(standard)
            return True

    quoter.safe = frozenset(standard - {ord("a")} | {Rebinds()})
    print(mod.build_referer(payload, "product-research") == expected, quoter.safe == standard)
"""


def test_a_quoters_safe_rebound_while_compared():
    proc = run_with_freed_memory_poisoned(SAFE_REBOUND_WHILE_COMPARED)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["True"] * 4


REFUSED_HOOK = """
import sys, urllib.parse

def refuse(event, args):
    if event == "sys.addaudithook":
        raise RuntimeError("no more hooks")

sys.addaudithook(refuse)
from veltro.seller_sprite.api import payloads as mod

calls = []
payload = {"asin": "a&b"}
plain = mod.build_referer(payload, "keyword-reverse")
for setter in (sys.setprofile, sys.settrace):
    setter(lambda frame, event, arg: calls.append(frame.f_code))
    result = mod.build_referer(payload, "keyword-reverse")
    setter(None)
    assert result == plain and urllib.parse.urlencode.__code__ in calls, setter
    calls.clear()
print("seen")
"""


def test_observers_are_seen_when_the_audit_hook_is_refused():
    # An audit hook that refuses new ones leaves the module without its own: it must then
    # ask on every call instead of trusting events it never receives.
    done = subprocess.run([sys.executable, "-c", REFUSED_HOOK], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "seen\n"), done.stderr


# ---------------------------------------------------------------- the encoder against urlencode

# Keys and values that urlencode converts without running Python code: the ones the
# module may encode by itself while `urlencode` is the standard library's function.
_plain_texts = st.one_of(
    st.text(max_size=12),
    # Every category, lone surrogates included, and characters that quoting treats apart.
    st.text(st.characters(exclude_categories=()), max_size=6),
    st.text(st.sampled_from(" _.-~+%&=/?#[],\"'\x00\x7f\x80\xff\u20ac\U0001f600\ud800\udfff"),
            max_size=8),
)
_plain = st.one_of(
    _plain_texts,
    st.integers(),
    # Past 64 bits, and past the limit of str() of an int.
    st.sampled_from([2**63, -(2**63) - 1, 2**64, -(2**64), 10**4300, -(10**4300)]),
    st.floats(),
    st.booleans(),
    st.none(),
    st.binary(max_size=8),
)
_plain_keys = st.one_of(_plain_texts, st.integers(), st.floats(allow_nan=False),
                        st.binary(max_size=4), st.booleans(), st.none())


def _result_or_error(call):
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - failures must match too
        return ("raised", type(exc), exc.args)


def _natively_and_through_python(payload, scenario):
    """build_referer with the standard encoder bound, which the module may run by itself, and
    with a wrapper bound instead, which makes it call urllib.parse.urlencode."""
    native = _result_or_error(lambda: mod.build_referer(payload, scenario))
    mod.urlencode = lambda query: urllib.parse.urlencode(query)
    try:
        python = _result_or_error(lambda: mod.build_referer(payload, scenario))
    finally:
        mod.urlencode = urllib.parse.urlencode
    return native, python


class TestStandardEncoder:
    """While `urlencode` is urllib.parse.urlencode, the module encodes by itself; the address
    must be the running interpreter's urlencode byte for byte, failures included."""

    @settings(profile())
    @given(st.dictionaries(_plain_keys, _plain, max_size=6),
           st.sampled_from(["competitor-lookup", "product-research"]))
    def test_page_query(self, payload, scenario):
        native, python = _natively_and_through_python(payload, scenario)
        assert native == python

    @settings(profile())
    @given(_plain, _plain, _plain, st.lists(_plain_texts, max_size=4))
    def test_keyword_reverse_query(self, asin, market, month, badges):
        payload = {"asin": asin, "market": market, "month": month, "badges": badges}
        native, python = _natively_and_through_python(payload, "keyword-reverse")
        assert native == python


# ---------------------------------------------------------------- size


class Counted:
    """An item that counts the calls the module makes into it (its text, its format)."""

    calls = 0

    def __init__(self, i):
        self.i = i

    def __str__(self):
        Counted.calls += 1
        return f"item{self.i}"

    def __format__(self, spec):
        Counted.calls += 1
        return format(str.__str__(f"item{self.i}"), spec)


def _python_calls(call, value):
    Counted.calls = 0
    call(value)
    return Counted.calls


@pytest.mark.parametrize(
    "name", ["json_like_list", "flat", "nested", "list value", "referer asins"]
)
def test_calls_into_python_grow_linearly(name):
    """Each item's text is asked for a fixed number of times, the twin's, at any size: no
    item is converted again as the output grows."""
    make, call = linear_cases.CASES[name]
    twin_call = {
        "json_like_list": twin.json_like_list,
        "referer asins": lambda payload: twin.build_referer(payload, "competitor-lookup"),
    }.get(name, twin._flatten_query)
    per_item = set()
    for n in (1, 10, 1_000):
        value = make(n, Counted)
        calls = _python_calls(call, value)
        assert calls == _python_calls(twin_call, value), n
        per_item.add(calls / n)
    assert len(per_item) == 1, per_item


def _valgrind_instructions(name, n, calls):
    """Instructions valgrind counts in a child that builds `name`'s input of n items and
    makes `calls` calls."""
    out = subprocess.run(
        ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
         sys.executable, linear_cases.__file__, name, str(n), str(calls)],
        capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"}, check=True,
    )  # fmt: skip
    found = re.search(r"I\s+refs:\s+([\d,]+)", out.stderr)
    assert found, out.stderr[-2000:]
    return int(found.group(1).replace(",", ""))


GROWTH_SIZES = (1_000, 8_000)
# Calls counted per case; the quadratic stand-in's one call already dwarfs the noise.
GROWTH_CALLS = {"quadratic stand-in": 1}


GROWTH_CASES = ["json_like_list", "flat", "nested", "list value", "referer asins",
                "referer badges"]


def instruction_growths(names):
    """How many times the instructions of one call grow from the smaller size to the larger,
    for each case: about their ratio (8) for linear work, and several times more for
    quadratic work. The calls' instructions are the difference between a run of one call
    (which warms the interpreter's own caches) and one of 1 + GROWTH_CALLS calls, so that
    start-up and set-up cancel out. On the free-threaded build a run's own count varies
    from run to run by up to some thirty thousand instructions, as much as one call on the
    smaller input costs; twenty calls make that noise small beside them.
    All runs go at once: each is a few seconds of one processor."""
    counted = {name: 1 + GROWTH_CALLS.get(name, 20) for name in names}
    runs = [(name, n, c) for name in names for n in GROWTH_SIZES for c in (1, counted[name])]
    with concurrent.futures.ThreadPoolExecutor(min(len(runs), os.cpu_count() or 1)) as pool:
        counts = dict(zip(runs, pool.map(lambda r: _valgrind_instructions(*r), runs)))
    small, large = GROWTH_SIZES
    return {
        name: (counts[name, large, counted[name]] - counts[name, large, 1])
        / (counts[name, small, counted[name]] - counts[name, small, 1])
        for name in names
    }


# Linear work grows by the ratio of the sizes; the bound leaves room for what does not scale
# exactly (the allocator's paths for large blocks, a dict's last resize).
GROWTH_BOUND = 1.5 * GROWTH_SIZES[1] / GROWTH_SIZES[0]

# valgrind cannot run a process that carries a sanitizer's runtime (the scripts' sanitizer
# runs set VELTRO_SANITIZE and TSAN_OPTIONS); the plain builds' runs count.
needs_valgrind = pytest.mark.skipif(
    shutil.which("valgrind") is None
    or bool(os.environ.get("VELTRO_SANITIZE") or os.environ.get("TSAN_OPTIONS")),
    reason="valgrind is not installed, or cannot run this sanitizer build",
)


@pytest.fixture(scope="module")
def growths():
    return instruction_growths([*GROWTH_CASES, "quadratic stand-in"])


@needs_valgrind
@pytest.mark.parametrize("name", GROWTH_CASES)
def test_instructions_grow_linearly(growths, name):
    """The native work of one call (instructions, which the machine's load barely moves)
    grows as the input does."""
    assert growths[name] < GROWTH_BOUND, growths[name]


@needs_valgrind
def test_quadratic_writing_fails_the_growth_check(growths):
    """The check above catches writing that copies the output so far at each item."""
    assert growths["quadratic stand-in"] > GROWTH_BOUND


# ---------------------------------------------------------------- against the twin

_INPUTS = [
    {},
    {"market": "us", "asins": "B07YRMT36L, B0BX8P6F7W", "page": "2", "keyword": "usb light"},
    {"site": "jp", "month": "2026-01", "orderDesc": "false", "brand": "A&B", "node": ["1:2", " "]},
    {"marketId": 3, "badges": "ac, amazonChoice", "historyDate": "bsr_sales_monthly_202601"},
    {
        "market": "mx",
        "includeBrands": "x,y",
        "productTags": ["新品"],
        "filterSub": "yes",
        "lowPrice": 5,
    },
    {"asin": "B0 1", "month": "nearly", "limit": "20", "page": 3, "ac": True, "q": "ignored"},
]
_BUILDERS = [
    "make_competitor_payload",
    "make_product_research_payload",
    "make_keyword_miner_payload",
    "make_keyword_reverse_payload",
]

PAYLOADS = [
    {},
    {"q": "usb", "page": 1, "tags": ["a", "b"], "skip": None, "on": False},
    {"range": {"min": 1, "max": None}, "empty": {}, "n": 0},
    {"s": "a&b=c?d#e+f%g/h~i j", "u": "中文", "e": "", "f": -0.0, "g": 1e20, "h": float("nan")},
    {"l": [["x"], {"k": None}, ("t",), None, 'q"uote'], "t": ("a",), "b": b"x"},
    {1: "one", None: {"x": 1}, True: {2: [3]}, "z": {"a[b]": 1}, "z[a[b]]": 2},
    {"a[b]": 1, "a": {"b": 2}, "c": 3},
    {StrSub("k"): StrSub("v"), "n": {StrSub("c"): StrSub("w")}},
    {"od": collections.OrderedDict(b=1, a=2), "it": ItemsDict([("x", 1), "yz"])},
    {"bad": MyList(["a"])},
    {"it": ItemsDict([("x", 1), ("a", "b", "c")])},
    {"it": ItemsDict([None])},
    {"asin": "B07YRMT36L", "market": "uk", "month": 202601, "badges": ["a", "b c"]},
    {"asin": ["x"], "market": 4, "month": "m", "badges": "xyz"},
    {"asin": "a", "market": "de", "badges": [1]},
    {"badges": 3},
    # What the encoder sees: keys are stored unchanged, keyword-reverse values too.
    {b"k y": "v", OwnStr("a"): 1, OwnInt(3): 2, True: 0, 1e16: 1, Color.RED: 2, Level.ONE: 3},
    {"asin": b"a b", "market": OwnStr("zz"), "month": OwnInt(7), "badges": [OwnStr("x")]},
    {"asin": bytearray(b"a"), "market": OwnInt(1), "month": 1.5},
    {"asin": Color.RED, "market": Level.ONE, "month": Level.ONE},
    {"s": "a\x00\n\t😀é\u00a0", "k é+&": "~-_.*'()!", "%": "%25"},
    {"s": "ok", "lone": "\ud800"},
    {"asin": "\udcff"},
    # Where a payload stops being written in one walk: nothing before a parameter, names
    # that repeat, items and values whose text or quoting fails.
    {"e": {}, "none": None, "n": {"x": 1, "y": None, "z": 1.5}, "l": [1, "b", -2], "t": True},
    {"a": {1: "x", "1": "y"}, "b": {"c": b"x"}, "c": [1.5]},
    {"l": ["é", "\udc80"]},
    {"n": {"\udc80": 1}},
    {"v": 10**5000},
    {"l": ["a", 10**5000]},
    {"n": {"c": 10**5000}},
] + [
    lambda name=name, data=data: getattr(mod, name)(dict(data))
    for name in _BUILDERS
    for data in _INPUTS
]

REFERER_SCENARIOS = SCENARIOS + ["", "Product-Research", "other"]


@pytest.mark.parametrize("payload", PAYLOADS, ids=range(len(PAYLOADS)))
def test_matches_twin(payload):
    payload = made(payload)
    before = snapshot(payload)
    calls = [("_flatten_query", payload)]
    calls += [("json_like_list", value) for value in payload.values() if isinstance(value, list)]
    calls += [("build_referer", payload, scenario) for scenario in REFERER_SCENARIOS]
    for name, *args in calls:
        assert outcome(getattr(mod, name), *args) == outcome(getattr(twin, name), *args), (
            name,
            args,
        )
    assert snapshot(payload) == before


_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(allow_nan=False),
    st.text(max_size=8),
    # Any code point, lone surrogates included (which the encoder rejects).
    st.text(st.characters(exclude_categories=()), max_size=3),
)
_keys = st.one_of(st.text(max_size=6), st.integers(-5, 5), st.binary(max_size=3))
_values = st.one_of(
    _scalars,
    st.lists(_scalars, max_size=4),
    st.dictionaries(_keys, st.one_of(_scalars, st.lists(_scalars, max_size=2)), max_size=4),
)


@settings(max_examples=200, deadline=None)
@given(
    payload=st.dictionaries(
        st.one_of(st.sampled_from(["asin", "market", "month", "badges"]), _keys),
        _values,
        max_size=6,
    ),
    scenario=st.sampled_from(REFERER_SCENARIOS),
)
def test_matches_twin_on_generated_payloads(payload, scenario):
    flat = outcome(mod._flatten_query, payload)
    assert flat[0] == "ok"
    assert flat == outcome(twin._flatten_query, payload)
    assert outcome(mod.build_referer, payload, scenario) == outcome(
        twin.build_referer, payload, scenario
    )

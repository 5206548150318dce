"""The module's surface: its namespace, the function objects and their introspection
attributes, argument binding and its messages, traceback entries, the call-time lookup
of one function by another, and loading (re-import, subinterpreters, failed loads).

What the functions compute is tested elsewhere; here a result is checked only as far as
it shows that a call got through binding.
"""

import builtins
import collections
import copy
import decimal
import fractions
import functools
import importlib
import inspect
import json
import math
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import types
import typing
import urllib.parse

import pytest

from hostile import (
    AddOnly,
    Boom,
    DictSub,
    Falsy,
    FloatOnly,
    IntLike,
    IntOnly,
    IntSub,
    IntWithOwnInt,
    ListSub,
    RaisingBool,
    RaisingIndex,
    RaisingInt,
    RaisingLen,
    RaisingStr,
    StrSub,
    StrSubText,
)
from subinterpreters import PRELUDE

import veltro
import veltro.seller_sprite.api.payloads as payloads

MODULE = "veltro.seller_sprite.api.payloads"
PARENT = "veltro.seller_sprite.api"
CODE_FILE = "veltro/seller_sprite/api/payloads"
MODULE_DOC = "卖家精灵场景 payload 构造。"
WEB = "https://www.sellersprite.com"
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

P = inspect.Parameter.POSITIONAL_OR_KEYWORD
K = inspect.Parameter.KEYWORD_ONLY
REQUIRED = inspect.Parameter.empty
DICT_ANY = "dict[str, Any]"

Function = collections.namedtuple("Function", "name params returns doc")

# Every function in namespace order; params are (name, kind, default, annotation).
FUNCTIONS = [
    Function("make_competitor_payload", [("input_data", P, REQUIRED, DICT_ANY)], DICT_ANY,
             "构造竞品查询 payload。"),
    Function("make_product_research_payload", [("input_data", P, REQUIRED, DICT_ANY)], DICT_ANY,
             "构造选竞品 payload。"),
    Function("make_keyword_miner_payload", [("input_data", P, REQUIRED, DICT_ANY)], DICT_ANY,
             "构造关键词挖掘 payload。"),
    Function("make_keyword_reverse_payload", [("input_data", P, REQUIRED, DICT_ANY)], DICT_ANY,
             "构造关键词反查 payload。"),
    Function("build_referer",
             [("payload", P, REQUIRED, DICT_ANY), ("scenario", P, REQUIRED, "str")], "str",
             "按场景构造 Web referer。"),
    Function("month_name", [("value", P, REQUIRED, "Any")], "str", "转换竞品类接口月份字段。"),
    Function("history_date", [("value", P, REQUIRED, "Any")], "str", "转换关键词类接口月份字段。"),
    Function("market_id", [("value", P, REQUIRED, "Any")], "int | Any",
             "站点代码转卖家精灵 market id。"),
    Function("station_from_market_id", [("value", P, REQUIRED, "Any")], "str",
             "卖家精灵 market id 转站点代码。"),
    Function("csv", [("value", P, REQUIRED, "Any")], "list[str]", "逗号分隔参数转列表。"),
    Function("order_desc", [("value", P, REQUIRED, "Any")], "bool", "解析排序方向。"),
    Function("truthy", [("value", P, REQUIRED, "Any"), ("default", K, False, "bool")], "bool",
             "解析布尔参数。"),
    Function("_market", [("input_data", P, REQUIRED, DICT_ANY), ("default", K, "DE", "str")],
             "str", None),
    Function("_int", [("value", P, REQUIRED, "Any"), ("default", P, REQUIRED, "int")], "int",
             None),
    Function("_flatten_query", [("payload", P, REQUIRED, DICT_ANY)], "dict[str, str]", None),
    Function("json_like_list", [("values", P, REQUIRED, "list[Any]")], "str",
             "生成与 Web query 接近的数组字符串。"),
]
NAMES = [entry.name for entry in FUNCTIONS]
BY_NAME = {entry.name: entry for entry in FUNCTIONS}


def positional_count(name):
    return sum(kind is P for _, kind, _, _ in BY_NAME[name].params)


def fn(name):
    # Looked up at test time, so a test always sees what the namespace holds now.
    return getattr(payloads, name)


def public_names(module):
    return [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))]


def by_name(entries):
    return pytest.mark.parametrize("entry", entries, ids=[e.name for e in entries])


class Rebound(Exception):
    """Raised by stand-ins put into the namespace, carrying the name they replace."""


def stand_in(name):
    def replacement(*args, **kwargs):
        raise Rebound(name)

    return replacement


@pytest.fixture
def namespace():
    """The module's namespace, put back exactly (contents and order) after the test.

    Deleting and re-adding a name moves it to the end of the dict; restoring the order
    keeps later tests, here and in other files, meeting the namespace as loaded.
    """
    ns = vars(payloads)
    saved = list(ns.items())
    try:
        yield ns
    finally:
        current = list(ns.items())
        if len(current) != len(saved) or any(
            k1 != k2 or v1 is not v2 for (k1, v1), (k2, v2) in zip(current, saved)
        ):
            ns.clear()
            ns.update(saved)


# ---------------------------------------------------------------------------
# Module namespace


def test_namespace_binds_any_urlencode_then_functions_in_order():
    # Checked in a fresh interpreter: tests that delete and restore an attribute in this
    # process move it to the end of the namespace.
    report = run_python(
        "import json, veltro.seller_sprite.api.payloads as m\n"
        "print(json.dumps([k for k in vars(m) if not (k.startswith('__') and k.endswith('__'))]))"
    )
    assert report == ["Any", "urlencode", *NAMES]


def test_imported_names_are_the_standard_library_objects():
    assert payloads.Any is typing.Any
    assert payloads.urlencode is urllib.parse.urlencode


def test_module_identity_attributes():
    assert payloads.__doc__ == MODULE_DOC
    assert payloads.__name__ == MODULE
    assert payloads.__package__ == PARENT
    assert payloads.__spec__.name == MODULE
    assert payloads.__loader__ is payloads.__spec__.loader
    assert not hasattr(payloads, "__path__")


# ---------------------------------------------------------------------------
# Function objects


@by_name(FUNCTIONS)
def test_function_names_module_and_doc(entry):
    f = fn(entry.name)
    assert f.__name__ == entry.name
    assert f.__qualname__ == entry.name
    assert f.__module__ == MODULE
    assert f.__doc__ == entry.doc


@by_name(FUNCTIONS)
def test_annotations_are_literal_strings_in_parameter_order(entry):
    f = fn(entry.name)
    expected = {name: annotation for name, _, _, annotation in entry.params}
    expected["return"] = entry.returns
    annotations = f.__annotations__
    assert annotations == expected
    assert list(annotations) == list(expected)
    assert all(type(value) is str for value in annotations.values())
    assert f.__annotations__ is annotations


@by_name(FUNCTIONS)
def test_defaults_and_keyword_defaults(entry):
    f = fn(entry.name)
    expected = {name: default for name, kind, default, _ in entry.params if kind is K} or None
    assert f.__defaults__ is None
    kwdefaults = f.__kwdefaults__
    assert kwdefaults == expected
    if expected is not None:
        assert [type(v) for v in kwdefaults.values()] == [type(v) for v in expected.values()]
        # Each read is a new dict: changing one must not reach the function.
        try:
            kwdefaults["default"] = object()
            assert f.__kwdefaults__ == expected
            assert f.__kwdefaults__ is not f.__kwdefaults__
        finally:
            kwdefaults.update(expected)  # undoes the change should the dict be shared after all


def test_changing_a_read_kwdefaults_dict_leaves_calls_alone():
    truthy_defaults = payloads.truthy.__kwdefaults__
    market_defaults = payloads._market.__kwdefaults__
    try:
        truthy_defaults["default"] = True
        market_defaults["default"] = "US"
        assert payloads.truthy(None) is False
        assert payloads._market({}) == "DE"
    finally:
        truthy_defaults["default"] = False
        market_defaults["default"] = "DE"


@by_name(FUNCTIONS)
def test_signature(entry):
    signature = inspect.signature(fn(entry.name))
    actual = [
        (p.name, p.kind, type(p.default), p.default, p.annotation)
        for p in signature.parameters.values()
    ]
    expected = [
        (name, kind, type(default), default, annotation)
        for name, kind, default, annotation in entry.params
    ]
    assert actual == expected
    assert signature.return_annotation == entry.returns


@by_name(FUNCTIONS)
def test_code_object_describes_parameters(entry):
    code = fn(entry.name).__code__
    assert isinstance(code, types.CodeType)
    names = [name for name, _, _, _ in entry.params]
    assert code.co_argcount == positional_count(entry.name)
    assert code.co_kwonlyargcount == len(names) - code.co_argcount
    assert code.co_posonlyargcount == 0
    assert list(code.co_varnames[: len(names)]) == names
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)


@pytest.mark.parametrize("name", NAMES)
def test_pickle_and_copy_return_the_same_function(name):
    f = fn(name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f


def test_functions_do_not_bind_as_methods():
    class Holder:
        truthy = payloads.truthy
        csv = payloads.csv

    holder = Holder()
    assert holder.truthy is payloads.truthy
    assert Holder.csv is payloads.csv
    # As a method, the instance would be passed as `value` and this would be an arity error.
    assert holder.csv("a") == ["a"]
    assert type(payloads.csv).__get__(payloads.csv, holder, Holder) is payloads.csv


# ---------------------------------------------------------------------------
# Introspection: inspect, typing and pydoc see routines, as for Python's own functions

BUILDER_NAMES = NAMES[:4]


@pytest.mark.parametrize("name", NAMES)
def test_seen_as_a_routine_with_resolvable_annotations(name):
    f = fn(name)
    assert inspect.isroutine(f)
    assert f.__globals__ is vars(payloads)
    expected = {key: eval(text, vars(payloads)) for key, text in f.__annotations__.items()}
    assert typing.get_type_hints(f) == expected


def test_pydoc_lists_the_functions_with_signatures_and_docstrings():
    import pydoc

    text = pydoc.render_doc(payloads, renderer=pydoc.plaintext)
    functions = text.split("\nFUNCTIONS\n")[1].split("\nFILE\n")[0]
    for entry in FUNCTIONS:
        f = fn(entry.name)
        heading = f"{entry.name}{inspect.signature(f)}"
        if sys.version_info >= (3, 14):
            # From 3.14 pydoc writes string annotations as they read, unquoted.
            for annotation in f.__annotations__.values():
                heading = heading.replace(repr(annotation), annotation)
        if entry.name.startswith("_"):
            assert heading not in text  # private, as pydoc treats Python's own
            continue
        assert f"    {heading}\n        {entry.doc}\n" in functions
        assert f"{heading}\n    {entry.doc}\n" in pydoc.render_doc(f, renderer=pydoc.plaintext)
    assert "\nDATA\n" not in text or "make_" not in text.split("\nDATA\n")[1]


@pytest.mark.parametrize("name", NAMES)
def test_input_keys_only_on_builders_and_read_only(name):
    f = fn(name)
    keys = f.input_keys
    if name in BUILDER_NAMES:
        assert type(keys) is tuple and keys and all(type(k) is str for k in keys)
        assert len(set(keys)) == len(keys)
    else:
        assert keys is None
    with pytest.raises(AttributeError):
        f.input_keys = ()


# ---------------------------------------------------------------------------
# Argument binding


def call_syntax(f, args, kwargs):
    # A call written in source passes keyword names next to the arguments (fast call).
    scope = {"f": f}
    parts = []
    for i, value in enumerate(args):
        scope[f"a{i}"] = value
        parts.append(f"a{i}")
    for i, (key, value) in enumerate(kwargs.items()):
        scope[f"k{i}"] = value
        parts.append(f"{key}=k{i}")
    return eval(f"f({', '.join(parts)})", scope)


CALL_STYLES = {
    "syntax": call_syntax,
    "star": lambda f, args, kwargs: f(*args, **kwargs),
    "partial": lambda f, args, kwargs: functools.partial(f, *args, **kwargs)(),
    "dunder-call": lambda f, args, kwargs: f.__call__(*args, **kwargs),
}
# Styles that hand the function a keyword dictionary, so any key can get through.
DICT_STYLES = ["star", "partial", "dunder-call"]


def arity(name, given):
    n = positional_count(name)
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


def multiple(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def wrong_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def int_failure(obj):
    """The exception type and message that int(obj) itself raises."""
    try:
        int(obj)
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError(f"int({obj!r}) succeeded")


def failure(case_id, name, args, kwargs, message, exc_type=TypeError, note=False):
    return pytest.param(name, args, kwargs, exc_type, message, note, id=case_id)


BUILDERS = NAMES[:4]
DICT_TAKERS = BUILDERS + ["_flatten_query"]

BINDING_FAILURES = [
    # Arity: none given, one too many, and the "given" count when keywords fill some.
    *[failure(f"{n}-no-arguments", n, (), {}, arity(n, 0)) for n in NAMES],
    *[
        failure(f"{n}-one-too-many", n, (None,) * (positional_count(n) + 1), {},
                arity(n, positional_count(n) + 1))
        for n in NAMES
    ],
    failure("int-second-missing", "_int", (1,), {}, arity("_int", 1)),
    failure("int-value-by-keyword-only", "_int", (), {"value": 1}, arity("_int", 1)),
    failure("int-default-by-keyword-only", "_int", (), {"default": 1}, arity("_int", 0)),
    failure("referer-scenario-only", "build_referer", (), {"scenario": "x"},
            arity("build_referer", 0)),
    failure("referer-payload-only", "build_referer", (), {"payload": {}},
            arity("build_referer", 1)),
    failure("truthy-default-positionally", "truthy", ("yes", True), {}, arity("truthy", 2)),
    failure("truthy-default-only", "truthy", (), {"default": True}, arity("truthy", 0)),
    failure("market-default-positionally", "_market", ({}, "JP"), {}, arity("_market", 2)),
    failure("too-many-checked-before-keywords", "_int", (1, 2, 3), {"value": 1},
            arity("_int", 3)),
    # A keyword naming a parameter already given positionally.
    failure("csv-value-twice", "csv", ("a",), {"value": "b"}, multiple("csv", "value")),
    failure("int-value-twice", "_int", (1,), {"value": 2}, multiple("_int", "value")),
    failure("referer-payload-twice", "build_referer", ({}, "x"), {"payload": {}},
            multiple("build_referer", "payload")),
    # A keyword naming no parameter (including another function's keyword-only name).
    failure("miner-unknown-keyword", "make_keyword_miner_payload", (), {"data": {}},
            unexpected("make_keyword_miner_payload", "data")),
    failure("csv-default-keyword", "csv", ("a",), {"default": 1}, unexpected("csv", "default")),
    failure("truthy-keyword-case-matters", "truthy", (None,), {"Default": True},
            unexpected("truthy", "Default")),
    failure("unknown-keyword-before-type-test", "make_competitor_payload", (None,), {"bogus": 1},
            unexpected("make_competitor_payload", "bogus")),
    # Exact-type tests; subclasses get one note, other types none.
    failure("competitor-none", "make_competitor_payload", (None,), {},
            wrong_type("input_data", "dict", "NoneType")),
    failure("competitor-ordered-dict", "make_competitor_payload", (collections.OrderedDict(),), {},
            wrong_type("input_data", "dict", "collections.OrderedDict"), note=True),
    failure("research-none-by-keyword", "make_product_research_payload", (), {"input_data": None},
            wrong_type("input_data", "dict", "NoneType")),
    *[
        failure(f"{n}-dict-subclass", n, (DictSub(),), {},
                wrong_type("payload" if n == "_flatten_query" else "input_data", "dict", "DictSub"),
                note=True)
        for n in DICT_TAKERS
    ],
    *[
        failure(f"{n}-list", n, ([],), {},
                wrong_type("payload" if n == "_flatten_query" else "input_data", "dict", "list"))
        for n in DICT_TAKERS
    ],
    failure("referer-payload-reported-first", "build_referer", (None, None), {},
            wrong_type("payload", "dict", "NoneType")),
    failure("referer-scenario-none", "build_referer", ({}, None), {},
            wrong_type("scenario", "str", "NoneType")),
    failure("referer-scenario-bytes", "build_referer", ({}, b"keyword-miner"), {},
            wrong_type("scenario", "str", "bytes")),
    failure("referer-scenario-subclass", "build_referer", ({}, StrSub("keyword-miner")), {},
            wrong_type("scenario", "str", "StrSub"), note=True),
    failure("referer-payload-defaultdict", "build_referer", (collections.defaultdict(), "x"), {},
            wrong_type("payload", "dict", "collections.defaultdict"), note=True),
    failure("market-default-none", "_market", ({},), {"default": None},
            wrong_type("default", "str", "NoneType")),
    failure("market-input-reported-first", "_market", (None,), {"default": None},
            wrong_type("input_data", "dict", "NoneType")),
    failure("market-default-subclass", "_market", ({},), {"default": StrSub("JP")},
            wrong_type("default", "str", "StrSub"), note=True),
    failure("json-tuple", "json_like_list", (("a",),), {},
            wrong_type("values", "list", "tuple")),
    failure("json-deque", "json_like_list", (collections.deque(),), {},
            wrong_type("values", "list", "collections.deque")),
    failure("json-subclass", "json_like_list", (ListSub(),), {},
            wrong_type("values", "list", "ListSub"), note=True),
    # _int's default: a non-number is a type error without a note ...
    failure("int-default-str", "_int", ("7", "3"), {}, wrong_type("default", "int", "str")),
    failure("int-default-str-subclass", "_int", ("7", StrSub("3")), {},
            wrong_type("default", "int", "StrSub")),
    failure("int-default-none", "_int", ("x", None), {}, wrong_type("default", "int", "NoneType")),
    failure("int-default-bytes", "_int", ("7", b"3"), {}, wrong_type("default", "int", "bytes")),
    failure("int-default-object", "_int", (1, object()), {},
            wrong_type("default", "int", "object")),
    failure("int-default-without-conversion", "_int", (1, AddOnly()), {},
            wrong_type("default", "int", "AddOnly")),
    failure("int-default-by-keyword", "_int", (), {"value": "7", "default": "3"},
            wrong_type("default", "int", "str")),
    # ... and a number goes through int(), whose errors come out unchanged, even when the
    # default would not be needed.
    *[
        failure(f"int-default-{label}", "_int", (value, default), {},
                int_failure(default)[1], exc_type=int_failure(default)[0])
        for label, value, default in [
            ("complex", "x", 1j),
            ("nan", "x", math.nan),
            ("inf", "x", math.inf),
            ("minus-inf", "x", -math.inf),
            ("float-only", "x", FloatOnly()),
            ("raising-index", "x", RaisingIndex()),
            ("raising-int", "x", RaisingInt()),
            ("nan-unused", 5, math.nan),
            ("complex-unused", 5, 2j),
        ]
    ],
    # truthy's default is reduced to its truth value during binding.
    failure("truthy-default-bool-raises", "truthy", (None,), {"default": RaisingBool()},
            "__bool__", exc_type=Boom),
    failure("truthy-default-len-raises", "truthy", (None,), {"default": RaisingLen()},
            "__len__", exc_type=Boom),
    failure("truthy-default-reduced-when-unused", "truthy", (True,), {"default": RaisingBool()},
            "__bool__", exc_type=Boom),
]


@pytest.mark.parametrize("style", CALL_STYLES)
@pytest.mark.parametrize("name, args, kwargs, exc_type, message, note", BINDING_FAILURES)
def test_binding_failure(name, args, kwargs, exc_type, message, note, style):
    with pytest.raises(Exception) as info:
        CALL_STYLES[style](fn(name), args, kwargs)
    exc = info.value
    assert type(exc) is exc_type
    assert str(exc) == message
    notes = getattr(exc, "__notes__", [])
    if note:
        assert len(notes) == 1
        assert "subclass" in notes[0].lower()
    else:
        assert notes == []


@pytest.mark.parametrize("style", DICT_STYLES)
@pytest.mark.parametrize("name", NAMES)
def test_non_string_keyword_is_rejected(name, style):
    args = (None,) * positional_count(name)
    with pytest.raises(TypeError) as info:
        CALL_STYLES[style](fn(name), args, {1: 2})
    assert str(info.value) == "keywords must be strings"


class OfType:
    """Expected result of a builder: only its type matters here."""

    def __init__(self, cls):
        self.cls = cls


def accepted(case_id, name, args, kwargs, expected):
    return pytest.param(name, args, kwargs, expected, id=case_id)


BINDING_SUCCESSES = [
    *[accepted(f"{n}-by-keyword", n, (), {"input_data": {}}, OfType(dict)) for n in BUILDERS],
    accepted("referer-keywords-reversed", "build_referer", (),
             {"scenario": "keyword-miner", "payload": {}}, f"{WEB}/v3/keyword-miner/"),
    accepted("referer-positional-then-keyword", "build_referer", ({},),
             {"scenario": "keyword-miner"}, f"{WEB}/v3/keyword-miner/"),
    accepted("month-name-keyword", "month_name", (), {"value": "nearly"}, "bsr_sales_nearly"),
    accepted("history-date-keyword", "history_date", (), {"value": ""}, ""),
    accepted("market-id-keyword", "market_id", (), {"value": "us"}, 1),
    accepted("station-keyword", "station_from_market_id", (), {"value": 4}, "DE"),
    accepted("csv-keyword", "csv", (), {"value": "a,b"}, ["a", "b"]),
    accepted("order-desc-keyword", "order_desc", (), {"value": None}, True),
    accepted("flatten-keyword", "_flatten_query", (), {"payload": {}}, {}),
    accepted("json-keyword", "json_like_list", (), {"values": []}, "[]"),
    # truthy: default absent, given by keyword, and reduced to its truth value.
    accepted("truthy-absent-default", "truthy", (None,), {}, False),
    accepted("truthy-default-keyword", "truthy", (None,), {"default": True}, True),
    accepted("truthy-all-keywords", "truthy", (), {"default": 1, "value": None}, True),
    accepted("truthy-default-text", "truthy", (None,), {"default": "x"}, True),
    accepted("truthy-default-empty-list", "truthy", (None,), {"default": []}, False),
    accepted("truthy-default-zero-float", "truthy", (None,), {"default": 0.0}, False),
    accepted("truthy-default-falsy-object", "truthy", (None,), {"default": Falsy()}, False),
    # _market: default absent or given by keyword.
    accepted("market-absent-default", "_market", ({},), {}, "DE"),
    accepted("market-all-keywords", "_market", (), {"default": "FR", "input_data": {}}, "FR"),
    # _int: keywords in either order; numbers other than int are converted with int().
    accepted("int-keywords-reversed", "_int", (), {"default": 3, "value": "x"}, 3),
    accepted("int-default-keyword", "_int", ("x",), {"default": 4}, 4),
    accepted("int-default-float", "_int", ("x", 2.9), {}, 2),
    accepted("int-default-negative-float", "_int", ("x", -2.9), {}, -2),
    accepted("int-default-true", "_int", ("x", True), {}, 1),
    accepted("int-default-false", "_int", ("x", False), {}, 0),
    accepted("int-default-subclass", "_int", ("x", IntSub(5)), {}, 5),
    accepted("int-default-subclass-own-int", "_int", ("x", IntWithOwnInt(3)), {}, 9),
    accepted("int-default-index-only", "_int", ("x", IntLike(7)), {}, 7),
    accepted("int-default-int-only", "_int", ("x", IntOnly(8)), {}, 8),
    accepted("int-default-decimal", "_int", ("x", decimal.Decimal("3.7")), {}, 3),
    accepted("int-default-fraction", "_int", ("x", fractions.Fraction(7, 2)), {}, 3),
]


@pytest.mark.parametrize("style", CALL_STYLES)
@pytest.mark.parametrize("name, args, kwargs, expected", BINDING_SUCCESSES)
def test_binding_success(name, args, kwargs, expected, style):
    result = CALL_STYLES[style](fn(name), args, kwargs)
    if isinstance(expected, OfType):
        assert type(result) is expected.cls
    else:
        assert type(result) is type(expected)
        assert result == expected


@pytest.mark.parametrize("style", DICT_STYLES)
def test_keyword_names_are_matched_by_value(style):
    call = CALL_STYLES[style]
    # Built at run time, so not the interned name objects the module holds.
    value, default = "".join(["val", "ue"]), "".join(["def", "ault"])
    assert call(payloads.csv, (), {value: "a"}) == ["a"]
    assert call(payloads.truthy, (None,), {default: 1}) is True
    assert call(payloads._int, (), {default: 3, value: "x"}) == 3
    assert call(payloads.csv, (), {StrSub("value"): "a"}) == ["a"]


def test_station_result_must_be_exact_str():
    with pytest.raises(TypeError) as info:
        payloads.station_from_market_id(StrSubText())
    assert str(info.value) == "Expected str, got StrSub"


# ---------------------------------------------------------------------------
# Traceback entries


def module_entries(exc):
    """The traceback entries between the caller (this file) and a hostile object."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_name, code.co_filename))
        tb = tb.tb_next
    while entries and entries[0][1] == __file__:
        entries.pop(0)
    while entries and pathlib.Path(entries[-1][1]).name == "hostile.py":
        entries.pop()
    return entries


def entries_for(*names):
    return [(f"{MODULE}.{name}", CODE_FILE) for name in names]


@pytest.mark.parametrize(
    "call, exc_type, names",
    [
        pytest.param(lambda: payloads.truthy(), TypeError, ["truthy"], id="arity"),
        pytest.param(lambda: payloads.csv("a", x=1), TypeError, ["csv"], id="unexpected-keyword"),
        pytest.param(lambda: payloads.make_competitor_payload(None), TypeError,
                     ["make_competitor_payload"], id="exact-type"),
        pytest.param(lambda: functools.partial(payloads.make_competitor_payload, input_data=None)(),
                     TypeError, ["make_competitor_payload"], id="exact-type-keyword-dict"),
        pytest.param(lambda: payloads._int(1, math.nan), ValueError, ["_int"],
                     id="int-default-conversion"),
        pytest.param(lambda: payloads.truthy(None, default=RaisingBool()), Boom, ["truthy"],
                     id="truthy-default-reduction"),
        pytest.param(lambda: payloads.month_name(RaisingStr()), Boom, ["month_name"],
                     id="body-hostile-str"),
        pytest.param(lambda: payloads.station_from_market_id(StrSubText()), TypeError,
                     ["station_from_market_id"], id="body-result-check"),
        pytest.param(lambda: payloads.make_competitor_payload({"asins": RaisingStr()}), Boom,
                     ["make_competitor_payload", "csv"], id="builder-then-helper"),
        pytest.param(lambda: payloads.make_keyword_reverse_payload({"marketId": StrSubText()}),
                     TypeError, ["make_keyword_reverse_payload", "station_from_market_id"],
                     id="builder-then-helper-result-check"),
        pytest.param(lambda: payloads.build_referer({"a": [RaisingStr()]}, "competitor-lookup"),
                     Boom, ["build_referer", "_flatten_query", "json_like_list"],
                     id="three-deep"),
    ],
)
def test_traceback_names_each_module_function_left(call, exc_type, names):
    with pytest.raises(exc_type) as info:
        call()
    assert module_entries(info.value) == entries_for(*names)


# ---------------------------------------------------------------------------
# Call-time lookup of one module function by another

LOOKUPS = {
    "make_competitor_payload": ["_market", "month_name", "csv", "_int", "order_desc"],
    "make_product_research_payload": [
        "_market", "_int", "month_name", "truthy", "order_desc", "csv",
    ],
    "make_keyword_miner_payload": [
        "_int", "market_id", "_market", "history_date", "order_desc", "truthy",
    ],
    "make_keyword_reverse_payload": [
        "_int", "_market", "station_from_market_id", "history_date", "csv", "order_desc", "truthy",
    ],
    "build_referer": ["market_id", "_flatten_query", "urlencode"],
    "station_from_market_id": ["_int"],
    "_flatten_query": ["json_like_list"],
}

# Arguments with which the function reaches its call of the name.
REACHING_ARGS = {
    "make_product_research_payload": ({"filterSub": "1"},),  # truthy only runs for a filterSub
    "station_from_market_id": (4,),
    "_flatten_query": ({"a": ["x"]},),
}
REFERER_ARGS = {
    "market_id": ({}, "keyword-reverse"),
    "_flatten_query": ({}, "competitor-lookup"),
    "urlencode": ({}, "competitor-lookup"),
}

LOOKUP_CASES = [
    pytest.param(
        function,
        name,
        REFERER_ARGS[name] if function == "build_referer" else REACHING_ARGS.get(function, ({},)),
        id=f"{function}-{name}",
    )
    for function, names in LOOKUPS.items()
    for name in names
]


@pytest.mark.parametrize("function, name, args", LOOKUP_CASES)
def test_rebinding_a_name_changes_the_next_call(function, name, args, namespace):
    original = namespace[name]
    setattr(payloads, name, stand_in(name))
    with pytest.raises(Rebound) as info:
        fn(function)(*args)
    assert info.value.args == (name,)
    setattr(payloads, name, original)
    fn(function)(*args)


@pytest.mark.parametrize("function, name, args", LOOKUP_CASES)
def test_deleting_a_name_gives_name_error_until_restored(function, name, args, namespace):
    original = namespace[name]
    delattr(payloads, name)
    with pytest.raises(NameError) as info:
        fn(function)(*args)
    assert str(info.value) == f"name '{name}' is not defined"
    assert module_entries(info.value)[-1] == entries_for(function)[0]
    setattr(payloads, name, original)
    fn(function)(*args)


@pytest.mark.parametrize("function, name, args", LOOKUP_CASES)
def test_builtins_are_searched_after_the_module(function, name, args, namespace, monkeypatch):
    monkeypatch.setattr(builtins, name, stand_in(name), raising=False)
    fn(function)(*args)  # the module's own binding wins
    delattr(payloads, name)
    with pytest.raises(Rebound) as info:
        fn(function)(*args)
    assert info.value.args == (name,)


def test_del_int_breaks_station_lookup_until_restored(namespace):
    original = payloads._int
    del payloads._int
    try:
        with pytest.raises(NameError, match=r"^name '_int' is not defined$"):
            payloads.station_from_market_id(4)
    finally:
        payloads._int = original
    assert payloads.station_from_market_id(4) == "DE"


def test_a_name_is_looked_up_again_within_the_same_call(namespace):
    # month_name runs before csv in this builder; it swaps csv halfway through the call.
    def month_name(value):
        payloads.csv = lambda value: ["swapped"]
        return "bsr_sales_monthly_202401"

    payloads.month_name = month_name
    assert payloads.make_competitor_payload({"asins": "A1"})["asins"] == ["swapped"]


@pytest.mark.parametrize(
    "function, args, name",
    [
        pytest.param("make_keyword_reverse_payload", ({"limit": RaisingBool()},), "_int",
                     id="reverse-int"),
        pytest.param("make_keyword_miner_payload", ({"marketId": RaisingBool()},), "_int",
                     id="miner-int"),
        pytest.param("build_referer", ({"market": RaisingBool()}, "keyword-reverse"),
                     "market_id", id="referer-market-id"),
    ],
)
def test_name_is_looked_up_before_its_arguments_are_evaluated(function, args, name, namespace):
    del namespace[name]
    with pytest.raises(NameError, match=rf"^name '{name}' is not defined$"):
        fn(function)(*args)


def closure(function):
    seen, todo = set(), list(LOOKUPS.get(function, []))
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(LOOKUPS.get(name, []))
    return seen


SAMPLE_CALLS = {
    "make_competitor_payload": [({"asins": "a,b"},)],
    "make_product_research_payload": [({"filterSub": "1", "productTags": "t"},)],
    "make_keyword_miner_payload": [({},)],
    "make_keyword_reverse_payload": [({"badges": "b"},)],
    "build_referer": [({"market": "US"}, "keyword-reverse"),
                      ({"a": ["x"], "o": {"k": 1}}, "competitor-lookup")],
    "month_name": [("2024-01",)],
    "history_date": [("2024-01",)],
    "market_id": [("us",)],
    "station_from_market_id": [(4,), ("zz",)],
    "csv": [("a,b",), (["a"],)],
    "order_desc": [("false",)],
    "truthy": [("yes",)],
    "_market": [({"site": "fr"},)],
    "_int": [("7", 0)],
    "_flatten_query": [({"a": ["x"]},)],
    "json_like_list": [(["a"],)],
}


@pytest.mark.parametrize("function", NAMES)
def test_no_other_name_is_looked_up(function, namespace):
    f = fn(function)
    calls = SAMPLE_CALLS[function]
    before = [f(*args) for args in calls]
    keep = closure(function)
    for name in public_names(payloads):
        if name not in keep:
            del namespace[name]
    assert [f(*args) for args in calls] == before


# ---------------------------------------------------------------------------
# Loading


def test_reimport_returns_the_same_module(monkeypatch, namespace):
    before = list(namespace.items())
    parent = sys.modules[PARENT]
    monkeypatch.delitem(sys.modules, MODULE)
    monkeypatch.delattr(parent, "payloads")
    again = importlib.import_module(MODULE)
    assert again is payloads
    assert sys.modules[MODULE] is payloads
    assert parent.payloads is payloads
    from veltro.seller_sprite.api import payloads as imported

    assert imported is payloads
    # The module's own names are untouched (the import system may refresh __spec__ and
    # the like).
    after = list(namespace.items())
    assert [k for k, _ in after] == [k for k, _ in before]
    public = set(public_names(payloads))
    assert all(v1 is v2 for (k, v1), (_, v2) in zip(after, before) if k in public)
    assert payloads.__doc__ == MODULE_DOC
    assert payloads.truthy("yes") is True


def run_python(code, *argv):
    """Runs code in a fresh interpreter that finds the same package; returns its JSON report."""
    root = str(pathlib.Path(veltro.__file__).resolve().parents[1])
    path = [root, *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    proc = subprocess.run(
        [sys.executable, "-c", code, *argv], capture_output=True, text=True, env=env, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


INPUT_KEYS_SCRIPT = r"""
import json, sys

# Objects made first move where the module's own objects land, and with them everything
# that depends on their addresses.
padding = [object() for _ in range(int(sys.argv[1]))]
import veltro.seller_sprite.api.payloads as payloads
print(json.dumps({name: getattr(payloads, name).input_keys for name in json.loads(sys.argv[2])}))
"""


def test_input_keys_are_the_same_in_every_process():
    # What a function reports must not depend on where the process put its objects.
    root = str(pathlib.Path(veltro.__file__).resolve().parents[1])
    path = [root, *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    expected = {name: fn(name).input_keys for name in NAMES}
    children = [
        subprocess.Popen([sys.executable, "-c", INPUT_KEYS_SCRIPT, str(padding), json.dumps(NAMES)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        for padding in (0, 1, 7, 40, 333, 1000, 4097, 20000)
    ]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        got = {name: keys if keys is None else tuple(keys) for name, keys in json.loads(out).items()}
        assert got == expected


SUBINTERPRETER_SCRIPT = PRELUDE + r"""
import json, sys

def load_here():
    try:
        import veltro.seller_sprite.api.payloads
    except ImportError as exc:
        return f"{type(exc).__name__}: {exc}"
    return "loaded"

def load_in(interp):
    return run_in(interp, "import veltro.seller_sprite.api.payloads") or "loaded"

report = {}
if sys.argv[1] == "main-first":
    report["main"] = load_here()
interp = create_interpreter()
try:
    report["sub"] = load_in(interp)
    if sys.argv[1] == "sub-first":
        report["main"] = load_here()
        report["main_kept"] = "veltro.seller_sprite.api.payloads" in sys.modules
finally:
    destroy_interpreter(interp)
print(json.dumps(report))
"""


def test_second_interpreter_cannot_load_the_module():
    report = run_python(SUBINTERPRETER_SCRIPT, "main-first")
    assert report["main"] == "loaded"
    assert report["sub"] == f"ImportError: {INTERPRETER_CHANGE}"


def test_first_interpreter_to_load_owns_the_module():
    report = run_python(SUBINTERPRETER_SCRIPT, "sub-first")
    assert report["sub"] == "loaded"
    assert report["main"] == f"ImportError: {INTERPRETER_CHANGE}"
    assert report["main_kept"] is False


LOAD_FAILURE_SCRIPT = r"""
import importlib, json, sys

removed = json.loads(sys.argv[1])
saved = []
for owner, attr in removed:
    module = importlib.import_module(owner)
    saved.append((module, attr, getattr(module, attr)))
    delattr(module, attr)

report = {}
try:
    import veltro.seller_sprite.api.payloads
except BaseException as exc:
    report["error"] = [type(exc).__name__, str(exc)]
report["kept"] = "veltro.seller_sprite.api.payloads" in sys.modules
report["parent_attribute"] = hasattr(sys.modules["veltro.seller_sprite.api"], "payloads")

for module, attr, value in saved:
    setattr(module, attr, value)
import typing, urllib.parse
import veltro.seller_sprite.api.payloads as payloads
report["names"] = [k for k in vars(payloads) if not (k.startswith("__") and k.endswith("__"))]
report["bound"] = payloads.Any is typing.Any and payloads.urlencode is urllib.parse.urlencode
report["works"] = payloads.truthy("yes")
print(json.dumps(report))
"""


@pytest.mark.parametrize(
    "removed, missing",
    [
        pytest.param([["typing", "Any"]], "Any", id="Any"),
        pytest.param([["urllib.parse", "urlencode"]], "urlencode", id="urlencode"),
        pytest.param([["typing", "Any"], ["urllib.parse", "urlencode"]], "Any", id="both"),
    ],
)
def test_failed_load_keeps_nothing_and_can_be_retried(removed, missing):
    report = run_python(LOAD_FAILURE_SCRIPT, json.dumps(removed))
    assert report["error"] == ["ImportError", f"cannot import name {missing}"]
    assert report["kept"] is False
    assert report["parent_attribute"] is False
    assert report["names"] == ["Any", "urlencode", *NAMES]
    assert report["bound"] is True
    assert report["works"] is True


KEPT_FROM_FAILED_LOAD_SCRIPT = r"""
import json, sys

class Stop(BaseException):
    "Not an Exception: the load does not swallow it."

kept = {}

def hook(event, args):
    # Takes functions from the module being loaded, then makes its loading fail.
    module = sys.modules.get("veltro.seller_sprite.api.payloads")
    if kept.get("armed") and event == "sys.addaudithook" and hasattr(module, "csv"):
        kept["csv"] = module.csv
        kept["builder"] = module.make_competitor_payload
        raise Stop

sys.addaudithook(hook)
kept["armed"] = True
report = {}
try:
    import veltro.seller_sprite.api.payloads
except Stop:
    report["failed"] = True
kept["armed"] = False
try:
    kept["builder"]({"asins": "a,b"})
except ImportError as exc:
    report["before"] = [type(exc).__name__, str(exc)]
import veltro.seller_sprite.api.payloads as payloads
report["after"] = kept["csv"]("a,b")
report["builder"] = kept["builder"]({}) == payloads.make_competitor_payload({})
print(json.dumps(report))
"""


def test_function_kept_from_a_failed_load_fails_cleanly_then_works_once_loaded():
    """A function taken from a load that fails raises ImportError until a load succeeds."""
    report = run_python(KEPT_FROM_FAILED_LOAD_SCRIPT)
    assert report == {
        "failed": True,
        "before": [
            "ImportError",
            "veltro.seller_sprite.api.payloads is not loaded: its loading failed",
        ],
        "after": ["a", "b"],
        "builder": True,
    }


def test_shared_object_exports_only_its_init_function():
    # The dynamic symbol table read here is ELF's (GNU nm, llvm-nm and elftoolchain's nm all
    # take these options); other formats export differently.
    with open(payloads.__file__, "rb") as shared_object:
        if shared_object.read(4) != b"\x7fELF":
            pytest.skip("not an ELF shared object")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    proc = subprocess.run(
        [nm, "-D", "--defined-only", payloads.__file__], capture_output=True, text=True
    )
    assert proc.returncode == 0, proc.stderr
    symbols = {line.split()[-1].split("@")[0] for line in proc.stdout.splitlines() if line.split()}
    assert symbols == {"PyInit_payloads"}

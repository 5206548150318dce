"""Value normalisation: flags, sort direction, lists, integers, market codes and months.

Most tables pin exact results, including the result type (a bool must be the
True/False singleton, an integer exactly `int`, text exactly `str`).  The last
section runs every function on a wide table of ordinary, Unicode and hostile
values and requires the native module to agree with the plain-Python twin
result for result (type and value) and error for error (type and message).
"""

import copy
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

from hostile import (
    Boom,
    Chameleon,
    DictSub,
    EqLogger,
    EqReturnsRaisingBool,
    Falsy,
    FloatOnly,
    IndexAndText,
    IntLike,
    IntOnly,
    IntSub,
    ListIterOverride,
    ListLooksEmpty,
    ListSub,
    LowerGives,
    LowerGivesInt,
    LowerSaysYes,
    Mutator,
    NamedMutator,
    OtherStrSub,
    RaisingBool,
    RaisingIndex,
    RaisingInt,
    RaisingLen,
    RaisingStr,
    Recorder,
    ReplaceGivesInt,
    ReturnsStrSub,
    ReturnsText,
    SplitOverride,
    StartsWithEverything,
    StrSub,
    TypeErrorSub,
    Unhashable,
    UpperGivesInt,
    UpperSaysUS,
    WrongFormat,
    WrongStr,
)
from reference import plain_payloads as twin
from veltro.seller_sprite.api import payloads as P

MODULE = "veltro.seller_sprite.api.payloads"
NAN = float("nan")
INF = float("inf")


# --- hostile objects made to order ---------------------------------------------


def raiser(exc, *methods):
    """An object whose named special methods all raise the very object `exc`."""

    def hook(self, *args):
        raise exc

    return type("Raiser", (), dict.fromkeys(methods, hook))()


def text_raising(exc, method, text="x"):
    """An object whose str() is a str subclass instance whose `method` raises `exc`."""

    def hook(self, *args):
        raise exc

    return ReturnsText(type("RaisingText", (str,), {method: hook})(text))


def pieces_raising_on_strip(exc):
    """str() of it splits into pieces whose strip() raises `exc`."""

    def strip(self, *args):
        raise exc

    piece = type("RaisingPiece", (str,), {"strip": strip})

    class Splits(str):
        def split(self, *args):
            return [piece("a")]

    return ReturnsText(Splits("a"))


def runtime_str(*parts):
    # Built at run time so that identity checks cannot pass through interning.
    return "".join(parts)


def assert_exact(result, expected):
    assert type(result) is type(expected), (result, expected)
    if isinstance(expected, list):
        assert len(result) == len(expected), (result, expected)
        for got, want in zip(result, expected):
            assert_exact(got, want)
    else:
        assert result == expected


# --- truthy -------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        ("Yes", {}, True),
        ("Y", {}, True),
        ("y", {}, True),
        ("TRUE", {}, True),
        ("tRuE", {}, True),
        ("1", {}, True),
        (1, {}, True),
        (True, {}, True),
        (Decimal("1"), {}, True),
        (Fraction(1), {}, True),
        (StrSub("YES"), {}, True),
        (ReturnsStrSub("Y"), {}, True),
        (" yes", {}, False),
        ("yes ", {}, False),
        ("on", {}, False),
        ("t", {}, False),
        ("no", {}, False),
        ("0", {}, False),
        ("", {}, False),
        (0, {}, False),
        (2, {}, False),
        (1.0, {}, False),
        (b"1", {}, False),
        ([1], {}, False),
        (["yes"], {}, False),
        (NAN, {}, False),
        (False, {}, False),
        # str.lower, not casefold and not an ASCII-only fold.
        ("YE\u017f", {}, False),
        ("\uff34\uff32\uff35\uff25", {}, False),
        ("TRU\u0130", {}, False),
        # str() of a subclass instance is a plain str, so overrides on the value itself are unused.
        (LowerSaysYes("no"), {}, False),
        (None, {}, False),
        (None, {"default": True}, True),
        (None, {"default": 1}, True),
        (None, {"default": "x"}, True),
        (None, {"default": 0}, False),
        (None, {"default": []}, False),
        (None, {"default": Falsy()}, False),
        (False, {"default": True}, False),
        (0, {"default": True}, False),
        ("no", {"default": True}, False),
        ("yes", {"default": False}, True),
    ],
)
def test_truthy(value, kwargs, expected):
    assert P.truthy(value, **kwargs) is expected


# --- order_desc ---------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, True),
        (True, True),
        (False, False),
        ("false", False),
        ("False", False),
        ("FALSE", False),
        ("fAlSe", False),
        (StrSub("False"), False),
        (ReturnsStrSub("FALSE"), False),
        ("", True),
        ("0", True),
        (0, True),
        (0.0, True),
        ("no", True),
        ("asc", True),
        ("desc", True),
        (" false", True),
        ("false ", True),
        (b"false", True),
        (["false"], True),
        (Falsy(), True),
        ("FAL\u017fE", True),
        ("\uff26\uff21\uff2c\uff33\uff25", True),
    ],
)
def test_order_desc(value, expected):
    assert P.order_desc(value) is expected


# --- csv ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, []),
        ("", []),
        (0, []),
        (0.0, []),
        (False, []),
        ([], []),
        ((), []),
        ({}, []),
        (set(), []),
        (Falsy(), []),
        (ListLooksEmpty(["a"]), []),
        (" , ,", []),
        (",,a,,", ["a"]),
        ("x", ["x"]),
        ("a, b,,c ", ["a", "b", "c"]),
        (" a\t,\nb ", ["a", "b"]),
        ("a;b", ["a;b"]),
        ("a\uff0cb", ["a\uff0cb"]),
        # strip() removes everything str.isspace accepts, and nothing else.
        ("\u3000a\u3000,\x1cb\x1c,\x85,\xa0c\u2029", ["a", "b", "c"]),
        ("\u200ba", ["\u200ba"]),
        ("a\x00b, \x00", ["a\x00b", "\x00"]),
        ("a\ud800, \udfff", ["a\ud800", "\udfff"]),
        ("\U0001f600 , \u00e9", ["\U0001f600", "\u00e9"]),
        (["a", " ", None, 3, "x,y"], ["a", "None", "3", "x,y"]),
        (["\u3000", "\x1c\x1d", " x "], ["x"]),
        ([""], []),
        ([["a"]], ["['a']"]),
        (ListSub(["a ", " b"]), ["a", "b"]),
        ([StrSub(" x ")], ["x"]),
        (("a", "b"), ["('a'", "'b')"]),
        ({"a": 1}, ["{'a': 1}"]),
        (b"a,b", ["b'a", "b'"]),
        (True, ["True"]),
        (2.5, ["2.5"]),
        (5, ["5"]),
        (StrSub(" a , b "), ["a", "b"]),
        (SplitOverride("a,b"), ["a", "b"]),
        (ReturnsStrSub("p, q"), ["p", "q"]),
    ],
)
def test_csv(value, expected):
    assert_exact(P.csv(value), expected)


@pytest.mark.parametrize("value", [None, "", [], " , ", "a,b", ["a"], ("a",)])
def test_csv_returns_a_new_list_each_call(value):
    first, second = P.csv(value), P.csv(value)
    assert first == second
    assert first is not second
    assert first is not value


# --- _int ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, default, expected",
    [
        ("7", 0, 7),
        (None, 20, 20),
        ("7.5", 3, 3),
        (True, 0, 1),
        (False, 9, 0),
        (NAN, 4, 4),
        ("  12 ", 0, 12),
        ("1_000", 0, 1000),
        ("+5", 0, 5),
        (" -5 ", 0, -5),
        (3.99, 0, 3),
        (-3.99, 0, -3),
        # A zero result is a result, not a reason to fall back.
        ("0", 5, 0),
        ("-0", 5, 0),
        (0, 5, 0),
        ("", 5, 5),
        ("abc", 5, 5),
        ("3.5", 5, 5),
        ("0x10", 5, 5),
        ("- 5", 1, 1),
        ("1__000", 1, 1),
        ("_1", 1, 1),
        ("1_", 1, 1),
        ([1], 5, 5),
        (complex(1), 2, 2),
        # Unicode decimal digits and Unicode whitespace are what int() accepts.
        ("\u0661\u0662", 0, 12),
        ("\uff11\uff12", 0, 12),
        ("\u0967\u0968", 0, 12),
        ("\u0660", 3, 0),
        ("\u300012\u3000", 0, 12),
        ("\xa012\x85", 0, 12),
        ("\u00b2", 1, 1),
        ("\u00bd", 1, 1),
        # \x1c is whitespace to str.isspace but not to int().
        ("\x1c12\x1c", 1, 1),
        ("\u200b12", 1, 1),
        ("1\x00", 1, 1),
        ("\ud800", 1, 1),
        ("1\udc00", 1, 1),
        (b" 12 ", 0, 12),
        (bytearray(b"7"), 0, 7),
        (memoryview(b"5"), 0, 5),
        (b"\xff", 2, 2),
        (Decimal("7.9"), 0, 7),
        (Decimal("NaN"), 4, 4),
        (Fraction(-7, 2), 0, -3),
        (IntSub(5), 0, 5),
        (IntLike(9), 0, 9),
        (IntOnly(8), 0, 8),
        (IntOnly("x"), 2, 2),
        (FloatOnly(), 2, 2),
        (RaisingStr(), 2, 2),
        (object(), 2, 2),
        # The default is converted to an exact int when the call is bound.
        ("x", 2.9, 2),
        ("x", -2.9, -2),
        ("x", True, 1),
        ("x", Decimal("3.7"), 3),
        ("x", Fraction(9, 2), 4),
        ("x", IntLike(4), 4),
        ("x", IntSub(6), 6),
    ],
)
def test_int(value, default, expected):
    assert_exact(P._int(value, default), expected)


def test_int_returns_the_given_int_objects():
    value = int(runtime_str("1", "0" * 40))
    default = int(runtime_str("2", "0" * 40))
    assert P._int(value, 0) is value
    assert P._int(value, default) is value
    assert P._int(None, default) is default
    assert P._int("x", default) is default


@pytest.mark.parametrize(
    "value, default, error, match",
    [
        (INF, 4, OverflowError, "infinity"),
        (-INF, 4, OverflowError, "infinity"),
        (Decimal("Infinity"), 4, OverflowError, "Infinity"),
        # The default is converted even when the value converts fine.
        (5, NAN, ValueError, "NaN"),
        (5, INF, OverflowError, "infinity"),
        (5, complex(1), TypeError, "complex"),
        (5, FloatOnly(), TypeError, "FloatOnly"),
        (5, "3", TypeError, r"^Argument 'default' has incorrect type \(expected int, got str\)$"),
        (5, None, TypeError, r"^Argument 'default' has incorrect type \(expected int, got NoneType\)$"),
        (5, StrSub("3"), TypeError, r"^Argument 'default' has incorrect type \(expected int, got StrSub\)$"),
    ],
)
def test_int_errors(value, default, error, match):
    with pytest.raises(error, match=match) as info:
        P._int(value, default)
    assert not getattr(info.value, "__notes__", None)


def test_int_dunder_returning_a_bool_gives_an_exact_int():
    with pytest.warns(DeprecationWarning):
        result = P._int(IntOnly(True), 0)
    assert_exact(result, 1)


@pytest.fixture
def int_digit_limit():
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    yield 640
    sys.set_int_max_str_digits(old)


def test_int_honours_the_current_string_digit_limit(int_digit_limit):
    at_limit = "9" * int_digit_limit
    assert P._int(at_limit, 0) == int(at_limit)
    assert P._int(" " + at_limit + " ", 0) == int(at_limit)
    assert P._int("9" * (int_digit_limit + 1), 7) == 7
    assert P._int(b"9" * (int_digit_limit + 1), 7) == 7
    huge = 10 ** (int_digit_limit + 60)
    assert P._int(huge, 0) is huge
    # station_from_market_id converts through _int, so an over-long id falls back to 6.
    assert P.station_from_market_id("1" * (int_digit_limit + 1)) == "JP"


@pytest.mark.parametrize(
    "call",
    [
        P.truthy,
        P.order_desc,
        P.csv,
        P.market_id,
        P.station_from_market_id,
        P.month_name,
        P.history_date,
        lambda value: P._market({"market": value}),
    ],
    ids=["truthy", "order_desc", "csv", "market_id", "station_from_market_id",
         "month_name", "history_date", "_market"],
)
def test_text_form_of_an_int_over_the_digit_limit_raises(int_digit_limit, call):
    # Only _int swallows ValueError; the text form taken elsewhere lets it through.
    with pytest.raises(ValueError, match="Exceeds the limit"):
        call(10 ** (int_digit_limit + 60))


# --- market_id ----------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("us", 1),
        ("Us", 1),
        ("uk", 3),
        ("de", 4),
        ("De", 4),
        ("DE", 4),
        ("fr", 5),
        ("jp", 6),
        ("ca", 7),
        ("it", 8),
        ("es", 9),
        ("in", 10),
        ("MX", 11),
        # Full Unicode upper-casing: long s and dotless i map onto ASCII letters.
        ("u\u017f", 1),
        ("e\u017f", 9),
        ("\u0131n", 10),
        (StrSub("jp"), 6),
        (ReturnsStrSub("fr"), 5),
        (UpperSaysUS("zz"), UpperSaysUS("zz")),
        ("GB", "GB"),
        (" us", " us"),
        ("us\x00", "us\x00"),
        ("\uff35\uff33", "\uff35\uff33"),
        ("\u212a", "\u212a"),
        ("\u00df", "\u00df"),
        ("\ud800", "\ud800"),
        ("6", "6"),
        ("", ""),
        (6, 6),
        (0, 0),
        (None, None),
        (True, True),
        (False, False),
    ],
)
def test_market_id(value, expected):
    assert_exact(P.market_id(value), expected)


@pytest.mark.parametrize(
    "make",
    [
        lambda: runtime_str("g", "b"),
        lambda: runtime_str(" u", "s"),
        lambda: int(runtime_str("1", "0" * 40)),
        lambda: float("nan"),
        lambda: [],
        lambda: ["us"],
        lambda: {"market": "us"},
        lambda: Falsy(),
        lambda: StrSub("zz"),
        lambda: ReturnsStrSub("zz"),
        lambda: Unhashable(),
    ],
    ids=["gb", "space-us", "bigint", "nan", "empty-list", "list", "dict", "Falsy",
         "StrSub", "ReturnsStrSub", "Unhashable"],
)
def test_market_id_returns_the_very_object_when_unknown(make):
    value = make()
    assert P.market_id(value) is value


# --- station_from_market_id ---------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, "US"),
        (3, "UK"),
        (4, "DE"),
        (5, "FR"),
        (6, "JP"),
        (7, "CA"),
        (8, "IT"),
        (9, "ES"),
        (10, "IN"),
        (11, "MX"),
        ("4", "DE"),
        (" 4 ", "DE"),
        ("\u30004\u3000", "DE"),
        ("\u0661\u0660", "IN"),
        ("1_0", "IN"),
        (4.9, "DE"),
        (Decimal("4.5"), "DE"),
        (b"4", "DE"),
        (IntLike(4), "DE"),
        (True, "US"),
        ("10", "IN"),
        (2, "2"),
        (0, "0"),
        (-1, "-1"),
        (False, "False"),
        ("02", "02"),
        (2.5, "2.5"),
        (Decimal("2.5"), "2.5"),
        (b"2", "b'2'"),
        (StrSub("2"), "2"),
        # Ids outside the table must not be truncated to a machine word.
        (2**64 + 4, str(2**64 + 4)),
        (2**32 + 4, str(2**32 + 4)),
        (-(2**64) + 4, str(-(2**64) + 4)),
        (10**40, str(10**40)),
        # Values that do not convert fall back to id 6.
        (None, "JP"),
        ("", "JP"),
        ("abc", "JP"),
        ("DE", "JP"),
        ("\x1c4", "JP"),
        (NAN, "JP"),
        (ReturnsStrSub("2"), "JP"),
    ],
)
def test_station_from_market_id(value, expected):
    assert_exact(P.station_from_market_id(value), expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (IndexAndText(2, StrSub("2")), "StrSub"),
        (IndexAndText(2, OtherStrSub("x")), "OtherStrSub"),
        (IndexAndText(-(2**70), StrSub("x")), "StrSub"),
    ],
)
def test_station_from_market_id_rejects_a_str_subclass_result(value, expected):
    with pytest.raises(TypeError) as info:
        P.station_from_market_id(value)
    assert str(info.value) == f"Expected str, got {expected}"


@pytest.mark.parametrize(
    "value, expected",
    [(IndexAndText(4, StrSub("x")), "DE"), (ReturnsStrSub("2"), "JP")],
)
def test_station_from_market_id_table_hit_ignores_the_str_subclass(value, expected):
    assert_exact(P.station_from_market_id(value), expected)


def test_station_from_market_id_takes_the_text_form_even_on_a_table_hit():
    class FourWithRaisingStr(RaisingStr):
        def __index__(self):
            return 4

    with pytest.raises(Boom, match="__str__"):
        P.station_from_market_id(FourWithRaisingStr())


def test_station_from_market_id_converts_before_taking_the_text():
    class Both(RaisingIndex, RaisingStr):
        pass

    with pytest.raises(Boom, match="__index__"):
        P.station_from_market_id(Both())


def test_station_from_market_id_looks_up_int_helper_at_each_call(monkeypatch):
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return 11

    value = object()
    monkeypatch.setattr(P, "_int", spy)
    assert P.station_from_market_id(value) == "MX"
    assert calls == [((value, 6), {})]

    monkeypatch.delattr(P, "_int")
    with pytest.raises(NameError) as info:
        P.station_from_market_id(4)
    assert str(info.value) == "name '_int' is not defined"

    monkeypatch.undo()
    assert P.station_from_market_id(4) == "DE"


# --- _market ------------------------------------------------------------------


@pytest.mark.parametrize(
    "input_data, kwargs, expected",
    [
        ({}, {}, "DE"),
        ({"market": "us"}, {}, "US"),
        ({"market": "", "site": "fr"}, {}, "FR"),
        ({"market": None, "site": 0}, {}, "DE"),
        ({"market": 4}, {}, "4"),
        ({"market": 4.0}, {}, "4.0"),
        ({"market": True}, {}, "TRUE"),
        ({"market": ["us"]}, {}, "['US']"),
        ({"site": "xx"}, {}, "XX"),
        ({"site": None}, {}, "DE"),
        ({"market": "de", "site": "us"}, {}, "DE"),
        ({"market": 0, "site": "us"}, {}, "US"),
        ({"market": False, "site": []}, {}, "DE"),
        ({"market": " us "}, {}, " US "),
        ({"Market": "us", "SITE": "fr"}, {}, "DE"),
        ({"market": "\u00df"}, {}, "SS"),
        ({"market": "u\u017f"}, {}, "US"),
        ({"market": "\u212a"}, {}, "\u212a"),
        ({"market": "\ud800x"}, {}, "\ud800X"),
        ({"market": StrSub("gb")}, {}, "GB"),
        ({"market": ReturnsStrSub("jp")}, {}, "JP"),
        ({"market": Falsy(), "site": 0.0}, {"default": "it"}, "IT"),
        ({}, {"default": "jp"}, "JP"),
        ({}, {"default": "ca"}, "CA"),
        ({}, {"default": ""}, ""),
        ({"market": "", "site": ""}, {"default": " x"}, " X"),
        ({"market": "fr"}, {"default": "jp"}, "FR"),
    ],
)
def test_market(input_data, kwargs, expected):
    assert_exact(P._market(input_data, **kwargs), expected)


@pytest.mark.parametrize(
    "input_data, kwargs",
    [
        ({"market": "DE"}, {}),
        ({"site": "JP"}, {}),
        ({"market": "US"}, {}),
        ({}, {"default": "JP"}),
    ],
)
def test_market_upper_cases_into_a_new_text(input_data, kwargs):
    # str.upper() makes a new str even when nothing changes; an upper-case code
    # the caller holds (literals like these are interned) must not come back.
    given = [*input_data.values(), *kwargs.values()][0]
    result = P._market(input_data, **kwargs)
    assert result == given
    assert result is not given


@pytest.mark.parametrize(
    "market_truth, expected_log, expected",
    [
        (True, [("bool", "m"), ("str", "m")], "M"),
        (False, [("bool", "m"), ("bool", "s"), ("str", "s")], "S"),
    ],
)
def test_market_reads_site_only_after_a_falsy_market(market_truth, expected_log, expected):
    log = []
    data = {"market": Recorder("m", log, truth=market_truth), "site": Recorder("s", log)}
    assert P._market(data) == expected
    assert log == expected_log


def test_market_reads_site_after_the_market_truth_test():
    data = {"site": "fr"}
    data["market"] = Mutator(lambda: data.__setitem__("site", "mx"), truth=False)
    assert P._market(data) == "MX"


# --- month_name / history_date -----------------------------------------------


MONTHS = [
    # value, month_name(value), history_date(value)
    ("2026-03", "bsr_sales_monthly_202603", "202603"),
    ("202604", "bsr_sales_monthly_202604", "202604"),
    (202604, "bsr_sales_monthly_202604", "202604"),
    ("nearly", "bsr_sales_nearly", ""),
    ("latest30", "bsr_sales_nearly", ""),
    ("last30", "bsr_sales_nearly", ""),
    ("bsr_sales_nearly", "bsr_sales_nearly", ""),
    ("bsr_sales_monthly_202603", "bsr_sales_monthly_202603", "202603"),
    ("bsr_sales_monthly_2026-03", "bsr_sales_monthly_2026-03", "2026-03"),
    ("", "bsr_sales_monthly_", ""),
    (None, "bsr_sales_monthly_None", ""),
    (0, "bsr_sales_monthly_0", ""),
    (False, "bsr_sales_monthly_False", ""),
    (True, "bsr_sales_monthly_True", "True"),
    ([], "bsr_sales_monthly_[]", ""),
    (["2026-03"], "bsr_sales_monthly_['202603']", "['202603']"),
    (2026.03, "bsr_sales_monthly_2026.03", "2026.03"),
    ("NEARLY", "bsr_sales_monthly_NEARLY", "NEARLY"),
    ("Nearly", "bsr_sales_monthly_Nearly", "Nearly"),
    (" nearly", "bsr_sales_monthly_ nearly", " nearly"),
    ("latest30 ", "bsr_sales_monthly_latest30 ", "latest30 "),
    ("BSR_SALES_NEARLY", "bsr_sales_monthly_BSR_SALES_NEARLY", "BSR_SALES_NEARLY"),
    ("2026-03-15", "bsr_sales_monthly_20260315", "20260315"),
    ("--", "bsr_sales_monthly_", ""),
    ("bsr_sales_x", "bsr_sales_x", "bsr_sales_x"),
    ("bsr_sales_", "bsr_sales_", "bsr_sales_"),
    ("bsr_sales_monthly_", "bsr_sales_monthly_", ""),
    ("bsr_sales_monthly_1bsr_sales_monthly_2", "bsr_sales_monthly_1bsr_sales_monthly_2", "12"),
    ("x bsr_sales_monthly_1", "bsr_sales_monthly_x bsr_sales_monthly_1", "x bsr_sales_monthly_1"),
    # Only U+002D counts as a dash.
    ("2026\uff0d03", "bsr_sales_monthly_2026\uff0d03", "2026\uff0d03"),
    ("2026\u201003", "bsr_sales_monthly_2026\u201003", "2026\u201003"),
    ("2026\x00-03", "bsr_sales_monthly_2026\x0003", "2026\x0003"),
    ("\ud800-1", "bsr_sales_monthly_\ud8001", "\ud8001"),
    (StrSub("nearly"), "bsr_sales_nearly", ""),
    (StrSub("bsr_sales_x"), "bsr_sales_x", "bsr_sales_x"),
    (ReturnsStrSub("2026-03"), "bsr_sales_monthly_202603", "202603"),
    (StartsWithEverything("2026-03"), "bsr_sales_monthly_202603", "202603"),
]


@pytest.mark.parametrize("value, expected, _", MONTHS)
def test_month_name(value, expected, _):
    assert_exact(P.month_name(value), expected)


@pytest.mark.parametrize("value", ["202604", "2026-03"])
def test_month_name_of_a_month_is_a_new_text(value):
    # The literal below is interned; a converted month must not be that very object.
    expected = {"202604": "bsr_sales_monthly_202604", "2026-03": "bsr_sales_monthly_202603"}[value]
    result = P.month_name(value)
    assert result == expected
    assert result is not expected


@pytest.mark.parametrize("value, _, expected", MONTHS)
def test_history_date(value, _, expected):
    assert_exact(P.history_date(value), expected)


@pytest.mark.parametrize("parts", [("bsr_sales_", "x"), ("bsr_sales_", "nearly"), ("bsr_sales_", "monthly_2026-03")])
def test_month_name_passes_an_exact_month_name_through_unchanged(parts):
    text = runtime_str(*parts)
    assert P.month_name(text) is text


@pytest.mark.parametrize(
    "value",
    ["2026-03", "202604", "2026-03-15", "nearly", "latest30", "last30", "",
     "bsr_sales_nearly", "bsr_sales_monthly_202603"],
)
def test_month_name_round_trips_through_history_date(value):
    name = P.month_name(value)
    assert P.month_name(name) == name
    assert P.history_date(name) == P.history_date(value)


# --- errors from the caller's objects ----------------------------------------


PROPAGATION = [
    ("truthy: str()", lambda e: P.truthy(raiser(e, "__str__"))),
    ("truthy: lower", lambda e: P.truthy(text_raising(e, "lower"))),
    ("truthy: default __bool__", lambda e: P.truthy("yes", default=raiser(e, "__bool__"))),
    ("truthy: default __len__", lambda e: P.truthy(None, default=raiser(e, "__len__"))),
    ("order_desc: str()", lambda e: P.order_desc(raiser(e, "__str__"))),
    ("order_desc: lower", lambda e: P.order_desc(text_raising(e, "lower"))),
    ("csv: __bool__", lambda e: P.csv(raiser(e, "__bool__"))),
    ("csv: __len__", lambda e: P.csv(raiser(e, "__len__"))),
    ("csv: str() of value", lambda e: P.csv(raiser(e, "__str__"))),
    ("csv: split", lambda e: P.csv(text_raising(e, "split"))),
    ("csv: strip of a piece", lambda e: P.csv(pieces_raising_on_strip(e))),
    ("csv: str() of an item", lambda e: P.csv(["a", raiser(e, "__str__")])),
    ("csv: strip of an item", lambda e: P.csv(["a", text_raising(e, "strip")])),
    ("_int: __int__", lambda e: P._int(raiser(e, "__int__"), 0)),
    ("_int: __index__", lambda e: P._int(raiser(e, "__index__"), 0)),
    ("_int: default __index__", lambda e: P._int("1", raiser(e, "__index__"))),
    ("_int: default __int__", lambda e: P._int("1", raiser(e, "__int__"))),
    ("market_id: __bool__", lambda e: P.market_id(raiser(e, "__bool__"))),
    ("market_id: str()", lambda e: P.market_id(raiser(e, "__str__"))),
    ("market_id: upper", lambda e: P.market_id(text_raising(e, "upper"))),
    ("station: __index__", lambda e: P.station_from_market_id(raiser(e, "__index__"))),
    ("station: __int__", lambda e: P.station_from_market_id(raiser(e, "__int__"))),
    ("station: str()", lambda e: P.station_from_market_id(raiser(e, "__str__"))),
    ("_market: market __bool__", lambda e: P._market({"market": raiser(e, "__bool__")})),
    ("_market: site __bool__", lambda e: P._market({"market": 0, "site": raiser(e, "__bool__")})),
    ("_market: str()", lambda e: P._market({"site": raiser(e, "__str__")})),
    ("_market: upper", lambda e: P._market({"market": text_raising(e, "upper")})),
    ("month_name: str()", lambda e: P.month_name(raiser(e, "__str__"))),
    ("month_name: startswith", lambda e: P.month_name(text_raising(e, "startswith"))),
    ("month_name: replace", lambda e: P.month_name(text_raising(e, "replace"))),
    ("history_date: __bool__", lambda e: P.history_date(raiser(e, "__bool__"))),
    ("history_date: str()", lambda e: P.history_date(raiser(e, "__str__"))),
    ("history_date: startswith", lambda e: P.history_date(text_raising(e, "startswith"))),
    ("history_date: replace", lambda e: P.history_date(text_raising(e, "replace"))),
]


@pytest.mark.parametrize("exc_type", [Boom, OverflowError], ids=lambda t: t.__name__)
@pytest.mark.parametrize("call", [c for _, c in PROPAGATION], ids=[i for i, _ in PROPAGATION])
def test_errors_of_callers_objects_propagate_unchanged(call, exc_type):
    exc = exc_type("prepared")
    with pytest.raises(exc_type) as info:
        call(exc)
    assert info.value is exc
    assert exc.__context__ is None
    assert exc.__cause__ is None


def _module_frames(exc):
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "veltro/seller_sprite/api/payloads":
            yield code.co_name
        tb = tb.tb_next


@pytest.mark.parametrize(
    "name, call",
    [
        pytest.param(name, call, id=name)
        for name, call in [
            ("truthy", lambda: P.truthy(RaisingStr())),
            ("order_desc", lambda: P.order_desc(RaisingStr())),
            ("csv", lambda: P.csv(RaisingBool())),
            ("_int", lambda: P._int(RaisingInt(), 0)),
            ("market_id", lambda: P.market_id(RaisingStr())),
            ("station_from_market_id", lambda: P.station_from_market_id(RaisingStr())),
            ("_market", lambda: P._market({"market": RaisingStr()})),
            ("month_name", lambda: P.month_name(RaisingStr())),
            ("history_date", lambda: P.history_date(RaisingStr())),
        ]
    ],
)
def test_propagated_error_has_an_entry_for_the_function(name, call):
    with pytest.raises(Boom) as info:
        call()
    assert f"{MODULE}.{name}" in list(_module_frames(info.value))


@pytest.mark.parametrize(
    "exc",
    [
        TypeError("t"),
        ValueError("v"),
        TypeErrorSub("t"),
        UnicodeEncodeError("ascii", "\xe9", 0, 1, "no"),
    ],
    ids=lambda e: type(e).__name__,
)
def test_int_swallows_type_and_value_errors_without_trace(exc):
    assert P._int(raiser(exc, "__index__"), 5) == 5
    assert sys.exception() is None

    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert P._int(raiser(exc, "__int__"), 5) == 5
        assert sys.exception() is outer


def test_station_fallback_leaves_no_context_on_a_later_error():
    class IndexFailsStrRaises:
        def __index__(self):
            raise ValueError("swallowed")

        def __str__(self):
            raise Boom("later")

    with pytest.raises(Boom, match="later") as info:
        P.station_from_market_id(IndexFailsStrRaises())
    assert info.value.__context__ is None


# --- inputs are left alone ----------------------------------------------------


def _list_input():
    return [" a ", None, StrSub(" b "), "c,d", ["e"]]


def _member_ids(value):
    if isinstance(value, dict):
        return [(id(key), id(item)) for key, item in value.items()]
    return [id(item) for item in value]


def _dict_input():
    return {"site": " fr ", "market": "", "other": [1, 2]}


@pytest.mark.parametrize(
    "call, make",
    [
        pytest.param(P.csv, _list_input, id="csv-list"),
        pytest.param(P.truthy, _list_input, id="truthy-list"),
        pytest.param(P.order_desc, _list_input, id="order_desc-list"),
        pytest.param(P.market_id, _list_input, id="market_id-list"),
        pytest.param(P.station_from_market_id, _list_input, id="station-list"),
        pytest.param(P.month_name, _list_input, id="month_name-list"),
        pytest.param(P.history_date, _list_input, id="history_date-list"),
        pytest.param(lambda v: P._int(v, 0), _list_input, id="_int-list"),
        pytest.param(P._market, _dict_input, id="_market-dict"),
        pytest.param(P.csv, _dict_input, id="csv-dict"),
        pytest.param(P.market_id, _dict_input, id="market_id-dict"),
    ],
)
def test_inputs_are_not_modified(call, make):
    value = make()
    before = copy.deepcopy(value)
    members = _member_ids(value)
    call(value)
    assert value == before
    assert list(value) == list(before)
    assert _member_ids(value) == members


# --- native and twin agree ----------------------------------------------------


def _label(value):
    if type(value).__repr__ is object.__repr__:
        return type(value).__name__
    text = ascii(value)
    return text if len(text) <= 40 else text[:37] + "..."


def shared(*args, id=None):
    """The same argument objects for both modules (they must not be changed by a call)."""
    return pytest.param(lambda: (args, []), id=id or ",".join(map(_label, args)))


def fresh(factory, id):
    """factory() builds new arguments and a log on each call, for stateful objects."""
    return pytest.param(factory, id=id)


def _describe(result, args):
    for index, arg in enumerate(args):
        if result is arg and type(arg) not in (str, int, bool, float, type(None), bytes):
            return ("argument", index)
    kind = type(result)
    if isinstance(result, list):
        return (kind, tuple(_describe(item, ()) for item in result))
    if isinstance(result, str):
        return (kind, str.__repr__(result))
    if isinstance(result, int):
        return (kind, int.__repr__(result))
    if isinstance(result, float):
        return (kind, float.__repr__(result))
    return (kind, id(result))


def _outcome(func, args, kwargs):
    try:
        result = func(*args, **kwargs)
    except Exception as exc:
        return ("raised", type(exc), str(exc), len(getattr(exc, "__notes__", ())))
    return ("returned", _describe(result, args))


def _compare(call, make):
    seen = []
    for module in (P, twin):
        args, log = make()
        seen.append((_outcome(lambda *a: call(module, *a), args, {}), list(log)))
    assert seen[0] == seen[1]


def _csv_list_mutated(action_name):
    def factory():
        items = ["a", None, "b"]
        actions = {
            "clear": items.clear,
            "append": lambda: items.append(" z "),
            "replace": lambda: items.__setitem__(2, " q "),
            "pop": items.pop,
        }
        items[1] = NamedMutator(actions[action_name], text=" m ")
        return (items,), []

    return factory


def _recorded(truth):
    def factory():
        log = []
        return (Recorder("r", log, truth=truth, text="Yes"),), log

    return factory


def _lower_gives(obj_factory, id):
    def factory():
        log = []
        cls = type("LowerGivesX", (LowerGives,), {"result": obj_factory(log)})
        return (ReturnsText(cls("x")),), log

    return fresh(factory, id)


VALUES = [
    shared(None),
    shared(True),
    shared(False),
    *(shared(v) for v in (0, 1, 2, 4, 6, 11, 12, -1, 10**40, 2**64 + 4, -(2**64) + 4, 2**32 + 4)),
    *(shared(v) for v in (0.0, 1.0, 4.9, -3.99, 2.5, NAN, INF, -INF)),
    *(shared(v) for v in (Decimal("4.5"), Decimal("NaN"), Fraction(9, 2), complex(1, 0))),
    shared(b"4"),
    shared(b" 12 "),
    shared(bytearray(b"7")),
    shared(memoryview(b"5"), id="memoryview"),
    *(
        shared(v)
        for v in (
            "", " ", "1", "true", "TRUE", "True", "yes", "Yes", "Y", "y", "on", "t", "no", "0",
            "false", "FALSE", " false", "asc", "desc",
            "us", "US", "Us", " us", "uk", "GB", "mx", "de", "jp", "in",
            "u\u017f", "\u0131n", "\u212a", "\u00df", "YE\u017f", "FAL\u017fE", "\uff34\uff32\uff35\uff25",
            "4", " 4 ", "02", "10", "\u0661\u0662", "\uff11\uff12", "\u0967\u0968", "\u00b2", "\u00bd",
            "1_000", "1__000", "0x10", "3.5", "+5", " -5 ",
            "\u300012\u3000", "\x1c12\x1c", "1\x00", "\ud800", "a\ud800,b",
            "a, b,,c ", " , ,", "a;b", "a\uff0cb", "\u3000a\u3000,\x1cb\x1c", "\u200ba", "a\x00b",
            "2026-03", "202604", "2026-03-15", "nearly", "NEARLY", " nearly", "latest30", "last30",
            "bsr_sales_nearly", "bsr_sales_monthly_202603", "bsr_sales_monthly_2026-03",
            "bsr_sales_x", "bsr_sales_monthly_bsr_sales_monthly_1",
        )
    ),
    shared("1" * 5000, id="'1'*5000"),
    shared([]),
    shared([""]),
    shared(["a", " ", None, 3, "x,y"]),
    shared(["\u3000a", "\x1c", "nearly"]),
    shared(ListSub(["a", " b "]), id="ListSub"),
    shared(ListIterOverride(["a"]), id="ListIterOverride"),
    shared(ListLooksEmpty(["a"]), id="ListLooksEmpty"),
    shared(()),
    shared(("a", "b")),
    shared({}),
    shared({"a": 1}),
    shared({"x"}),
    shared(frozenset()),
    *(
        shared(v)
        for v in (
            RaisingStr(), RaisingBool(), RaisingLen(), RaisingIndex(), RaisingInt(),
            WrongStr(), WrongFormat(), Falsy(), FloatOnly(), Unhashable(),
        )
    ),
    shared(StrSub("de"), id="StrSub-de"),
    shared(StrSub(" 4 "), id="StrSub-4"),
    shared(StrSub("bsr_sales_x"), id="StrSub-bsr"),
    shared(OtherStrSub("2"), id="OtherStrSub-2"),
    shared(ReturnsStrSub("2"), id="ReturnsStrSub-2"),
    shared(ReturnsStrSub("JP"), id="ReturnsStrSub-JP"),
    shared(ReturnsStrSub("bsr_sales_x"), id="ReturnsStrSub-bsr"),
    shared(ReturnsStrSub("a, b"), id="ReturnsStrSub-csv"),
    shared(IntLike(4), id="IntLike-4"),
    shared(IntLike(2), id="IntLike-2"),
    shared(IntLike(2**64 + 4), id="IntLike-big"),
    shared(IntOnly(5), id="IntOnly-5"),
    shared(IntOnly("x"), id="IntOnly-str"),
    shared(IntSub(7), id="IntSub-7"),
    shared(IndexAndText(2, StrSub("2")), id="IndexAndText-2-StrSub"),
    shared(IndexAndText(4, StrSub("us")), id="IndexAndText-4-StrSub"),
    shared(LowerSaysYes("no"), id="LowerSaysYes"),
    shared(UpperSaysUS("zz"), id="UpperSaysUS"),
    shared(SplitOverride("a,b"), id="SplitOverride"),
    shared(ReturnsText(LowerSaysYes("no")), id="text-LowerSaysYes"),
    shared(ReturnsText(UpperSaysUS("zz")), id="text-UpperSaysUS"),
    shared(ReturnsText(SplitOverride("a,b")), id="text-SplitOverride"),
    shared(ReturnsText(StartsWithEverything("2026-03")), id="text-StartsWithEverything"),
    shared(ReturnsText(Chameleon("2026-03")), id="text-Chameleon"),
    shared(ReturnsText(ReplaceGivesInt("2026-03")), id="text-ReplaceGivesInt"),
    shared(ReturnsText(UpperGivesInt("us")), id="text-UpperGivesInt"),
    shared(ReturnsText(LowerGivesInt("1")), id="text-LowerGivesInt"),
    shared(ReturnsText(StrSub("")), id="text-empty-StrSub"),
    _lower_gives(lambda log: EqLogger(log), "lower-eq-logger"),
    _lower_gives(lambda log: EqLogger(log, match="true"), "lower-eq-true"),
    _lower_gives(lambda log: EqLogger(log, match="false"), "lower-eq-false"),
    _lower_gives(lambda log: EqReturnsRaisingBool(), "lower-eq-raising-bool"),
    fresh(_recorded(True), "Recorder-truthy"),
    fresh(_recorded(False), "Recorder-falsy"),
    *(fresh(_csv_list_mutated(a), f"list-mutated-{a}") for a in ("clear", "append", "replace", "pop")),
]


ONE_ARG_CALLS = {
    "truthy": lambda m, v: m.truthy(v),
    "truthy-default-true": lambda m, v: m.truthy(v, default=True),
    "order_desc": lambda m, v: m.order_desc(v),
    "csv": lambda m, v: m.csv(v),
    "_int": lambda m, v: m._int(v, 7),
    "market_id": lambda m, v: m.market_id(v),
    "station_from_market_id": lambda m, v: m.station_from_market_id(v),
    "_market-market": lambda m, v: m._market({"market": v}),
    "_market-site": lambda m, v: m._market({"market": "", "site": v}, default="jp"),
    "month_name": lambda m, v: m.month_name(v),
    "history_date": lambda m, v: m.history_date(v),
}


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("call", ONE_ARG_CALLS.values(), ids=ONE_ARG_CALLS.keys())
@pytest.mark.parametrize("make", VALUES)
def test_matches_twin(call, make):
    _compare(call, make)


DEFAULTS = [
    0, -1, 10**40, True, False, 2.9, -2.9, Decimal("7.9"), Fraction(9, 2), IntLike(3), IntOnly(4),
    IntSub(5), NAN, INF, complex(1), FloatOnly(), "3", None, StrSub("3"), [], RaisingIndex(),
    RaisingInt(), RaisingBool(),
]


@pytest.mark.parametrize("default", DEFAULTS, ids=_label)
@pytest.mark.parametrize("value", [None, "x", "12", 5, 2.5, RaisingInt()], ids=_label)
def test_int_defaults_match_twin(value, default):
    _compare(lambda m, v, d: m._int(v, d), lambda: ((value, default), []))


@pytest.mark.parametrize(
    "default", [False, True, 0, 1, "", "x", [], [0], Falsy(), RaisingBool(), RaisingLen()], ids=_label
)
@pytest.mark.parametrize("value", [None, True, False, "yes", "no", 0], ids=_label)
def test_truthy_defaults_match_twin(value, default):
    _compare(lambda m, v, d: m.truthy(v, default=d), lambda: ((value, default), []))


def _market_logged(market_truth, site_truth):
    def factory():
        log = []
        data = {
            "market": Recorder("m", log, truth=market_truth),
            "site": Recorder("s", log, truth=site_truth),
        }
        return (data,), log

    return factory


def _market_mutating():
    data = {"site": "fr"}
    data["market"] = Mutator(lambda: data.clear(), truth=False)
    return (data,), []


MARKET_INPUTS = [
    shared({}),
    shared({"market": "us"}),
    shared({"market": "", "site": "fr"}),
    shared({"market": None, "site": 0}),
    shared({"market": 4}),
    shared({"market": " us "}),
    shared({"market": "\u00df", "site": "x"}),
    shared({"site": "\u0131n"}),
    shared({"market": ReturnsText(UpperGivesInt("us"))}, id="upper-gives-int"),
    shared({"market": Falsy(), "site": RaisingStr()}, id="site-raising-str"),
    shared({"market": RaisingBool()}, id="market-raising-bool"),
    shared(DictSub(market="us"), id="DictSub"),
    shared(None),
    shared([("market", "us")]),
    fresh(_market_logged(True, True), "logged-market"),
    fresh(_market_logged(False, True), "logged-site"),
    fresh(_market_logged(False, False), "logged-default"),
    fresh(_market_mutating, "market-clears-dict"),
]


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"default": "jp"}, {"default": ""}, {"default": StrSub("jp")}, {"default": None}, {"default": 6}],
    ids=["no-default", "jp", "empty", "StrSub", "None", "int"],
)
@pytest.mark.parametrize("make", MARKET_INPUTS)
def test_market_matches_twin(make, kwargs):
    _compare(lambda m, data: m._market(data, **kwargs), make)

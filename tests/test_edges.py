"""Values at the edges of the module's quick paths, compared with the plain-Python twin.

The native functions take shortcuts for common shapes of input: one-byte text scanned in
blocks, pieces of ASCII text cut straight into new strs, decimal text and ints read through
64-bit machine integers. Each shortcut has an edge where it stops applying; these fixed
cases sit on both sides of every such edge, so a shortcut that goes wrong there fails here
on every run, not only when the property tests happen to draw the case.

Texts are compared by their UTF-8 bytes (surrogates passed through) and `isascii()` as well
as by `==`: a str built with the wrong width can still compare equal.
"""

import pytest

from hostile import AngleStr, BytesSub, IterList, ListIterOverride, MyList, StrSub
from reference import plain_payloads as twin
from veltro.seller_sprite.api import payloads as mod


def exact(obj):
    """The value with every text spelled out as (bytes, isascii) and every type kept."""
    if isinstance(obj, str):
        return (type(obj), obj.encode("utf-8", "surrogatepass"), obj.isascii())
    if isinstance(obj, dict):
        return (type(obj), [(exact(k), exact(v)) for k, v in obj.items()])
    if isinstance(obj, list):
        return (type(obj), [exact(v) for v in obj])
    return (type(obj), obj)


def outcome(fn, *args):
    try:
        return "ok", exact(fn(*args))
    except Exception as exc:  # noqa: BLE001 - failures are compared too
        return "raised", type(exc), str(exc)


def same_as_twin(name, *args):
    got = outcome(getattr(mod, name), *args)
    assert got == outcome(getattr(twin, name), *args)
    return got


# ---------------------------------------------------------------- long texts

# One character of each storage width: ASCII, Latin-1, two-byte, astral.
WIDTHS = {"ascii": "a", "latin1": "\u00e9", "ucs2": "\u4e2d", "astral": "\U0001f600"}
# Around the 16-byte blocks of the comma scan and the 255 blocks its byte counters hold.
LENGTHS = [15, 16, 17, 4079, 4080, 4081, 4096, 4097, 8161, 65536 + 3]


def dense(char, length, pattern):
    """About `length` characters of `pattern` repeated, `char` standing for the items."""
    piece = pattern.replace("x", char)
    return (piece * (length // len(piece) + 1))[:length]


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("pattern", ["x,", "xx,", ",,,x", " x , ", "x" * 15 + ",", "x,,"])
def test_csv_of_long_text_dense_with_commas(pattern, width, length):
    text = dense(WIDTHS[width], length, pattern)
    status, result = same_as_twin("csv", text)
    assert status == "ok"


@pytest.mark.parametrize("width", WIDTHS)
def test_csv_of_one_long_piece(width):
    # No comma at all past every block: the caller's text itself comes back.
    text = WIDTHS[width] * 5000
    assert mod.csv(text)[0] is text
    same_as_twin("csv", "  " + text + "\u3000")


# ---------------------------------------------------------------- widths

WIDE_TEXTS = [
    "caf\u00e9,na\u00efve",
    "a,\u00e9",
    "\u00ff\u00ff , x",
    "\u00e9",
    "\u00e9\u00e9",
    " \u00e9 ,",
    "ab,\u00a0cd\u00a0,ef",  # no-break spaces strip; the pieces are ASCII
    "\u00e9,ab,\u00e9\u00e9",
    "\u4e2d\u6587,a,\u00e9",
    "\U0001f600,\u00e9,a,\u4e2d",
    "\u3000x\u3000,\u2028",
    "\x85\u00e9\x85,\x85",
    "\ud800,\u00e9x",
]


@pytest.mark.parametrize("text", WIDE_TEXTS, ids=ascii)
def test_text_results_have_the_width_of_their_characters(text):
    same_as_twin("csv", text)
    same_as_twin("csv", text.split(","))
    for name in ["month_name", "history_date", "market_id", "truthy", "order_desc"]:
        same_as_twin(name, text)
    same_as_twin("_market", {"market": text})
    same_as_twin("json_like_list", text.split(","))
    same_as_twin("_flatten_query", {text: text, "l": text.split(","), "d": {text: text}})


# ---------------------------------------------------------------- integers around 64 bits

EDGE_INTS = [2**63 - 1, 2**63, 2**64 - 1, 2**64, 10**18 - 1, 10**18, 10**19 - 1, 10**19]
EDGE_INTS += [-n for n in EDGE_INTS] + [-(2**63) - 1]


def spellings(n):
    """Ways int() reads the same number from text."""
    digits = str(abs(n))
    sign = "-" if n < 0 else ""
    grouped = "_".join(digits[max(i - 3, 0) : i] for i in range(len(digits), 0, -3)[::-1])
    return [
        str(n),
        f" {n}\t",
        sign + "+"[: not sign] + digits,
        sign + grouped,
        sign + "000" + digits,
        (sign + digits).encode(),
    ]


INT_VALUES = EDGE_INTS + [s for n in EDGE_INTS for s in spellings(n)]


@pytest.mark.parametrize("value", INT_VALUES, ids=repr)
def test_int_conversions_around_64_bits(value):
    status, result = same_as_twin("_int", value, 7)
    assert result == (int, int(value))
    same_as_twin("station_from_market_id", value)
    for name in ["market_id", "month_name", "history_date", "csv", "truthy", "order_desc"]:
        same_as_twin(name, value)


@pytest.mark.parametrize(
    "value", [2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 10**5000, -(10**5000)],
    ids=["int64 max", "int64 min", "2**63", "below int64 min", "too long for str()",
         "negative, too long for str()"],
)
def test_station_from_a_rebound_int_still_takes_the_text_first(monkeypatch, value):
    # _int rebound to find a station: the value's text is made before the lookup all the
    # same, so an int too long for str() fails as it does in the rules.
    for module in (mod, twin):
        monkeypatch.setattr(module, "_int", lambda value, default: 1)
    same_as_twin("station_from_market_id", value)


@pytest.mark.parametrize("value", INT_VALUES, ids=repr)
def test_builders_int_fields_around_64_bits(value):
    for data in [
        {"page": value, "size": value},
        {"pageNum": value, "pageSize": value, "orderBy": value, "marketId": value,
         "filterRootWord": value, "matchType": value, "groupNum": value},
        {"limit": value, "page": value, "skip": value, "order": value, "marketId": value},
    ]:  # fmt: skip
        for name in ["make_competitor_payload", "make_product_research_payload",
                     "make_keyword_miner_payload", "make_keyword_reverse_payload"]:  # fmt: skip
            same_as_twin(name, data)


@pytest.mark.parametrize("value", EDGE_INTS, ids=repr)
def test_referer_ints_around_64_bits(value):
    status, address = same_as_twin(
        "build_referer", {"asin": value, "market": value, "month": value}, "keyword-reverse"
    )
    assert f"q={value}&marketId={value}&date={value}&" in address[1].decode()
    same_as_twin("build_referer", {value: value, "n": {value: value}}, "product-research")
    same_as_twin("_flatten_query", {"n": value, "l": [value]})


# Objects whose __class__ claims a built-in container: isinstance takes their word, and
# so does the module wherever the rules test a value's class with isinstance.
class _ClaimsList(list):
    pass


class _ClaimsDict(dict):
    pass


class _MockLike:
    """Claims the class it is given, as a mock made with a spec does."""

    def __init__(self, cls, text="claimed"):
        self._cls, self._text = cls, text

    @property
    def __class__(self):
        return self._cls

    def __str__(self):
        return self._text

    def __iter__(self):
        return iter(["x ", " y"])

    def items(self):
        return [("k", "v")]


class _ClassRaises:
    @property
    def __class__(self):
        raise ValueError("no class")


_LIST_SUB = _ClaimsList(["a", " b "])
_DICT_SUB = _ClaimsDict(k="v")


def _proxy(obj):
    import weakref

    return weakref.proxy(obj)


CLAIMS = [
    ("csv", lambda: _proxy(_LIST_SUB)),
    ("csv", lambda: _MockLike(list)),
    ("csv", lambda: _MockLike(dict, "a,b")),
    ("csv", lambda: _ClassRaises()),
    ("_flatten_query", lambda: {"t": _proxy(_LIST_SUB), "n": 1}),
    ("_flatten_query", lambda: {"d": _proxy(_DICT_SUB), "n": 1}),
    ("_flatten_query", lambda: {"m": _MockLike(dict), "l": _MockLike(list)}),
    ("_flatten_query", lambda: {"c": _ClassRaises()}),
    ("json_like_list", lambda: _proxy(_LIST_SUB)),
    ("make_competitor_payload", lambda: _proxy(_DICT_SUB)),
    ("make_competitor_payload", lambda: _MockLike(dict)),
    ("make_competitor_payload", lambda: _ClassRaises()),
]


@pytest.mark.parametrize("name, make", CLAIMS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(CLAIMS)])
def test_values_claiming_a_builtin_class_follow_isinstance(name, make):
    def notes(fn):
        try:
            fn(make())
        except Exception as exc:  # noqa: BLE001 - the notes are compared
            return getattr(exc, "__notes__", None)
        return None

    same_as_twin(name, make())
    assert notes(getattr(mod, name)) == notes(getattr(twin, name))


# The default of _int is converted when isinstance says it is complex: an object claiming
# to be, one whose __class__ raises (that error, not a TypeError), and a proxy.
@pytest.mark.parametrize("make", [lambda: _MockLike(complex), lambda: _ClassRaises(),
                                  lambda: _proxy(_DICT_SUB)],
                         ids=["claims-complex", "class-raises", "proxy"])  # fmt: skip
def test_int_default_claiming_a_class_follows_isinstance(make):
    same_as_twin("_int", "x", make())


# ---------------------------------------------------------------- the referers' one-pass writing

# The page referer writes the query of a payload straight from it while every name, key and
# value is plain; these payloads sit just past what it may write by itself. Flattened names
# that collide keep the first place and the last value; bytes in a list or nested dict are
# written as their format text; subclasses are asked for their own text and iteration.
PAGE_PAYLOADS = [
    {"a[b": {"c": 1}, "a": {"b[c": 2}},
    {"a": {"b[c": 2}, "a[b": {"c": 1}},
    {"a": {"b": 1}, "a[b]": 2},
    {"a[b]": 1, "a": {"b": 2}},
    {"a]": {"b": 1}, "a": {"]b": 2}, "x": 3},
    {"l": [b"x", "y", 1]},
    {"l": ["y", 2, BytesSub(b"ab")]},
    {"l": [AngleStr("s"), "t"]},
    {"d": {"k": b"x y", "j": 1}},
    {"d": {"k": AngleStr("v")}, "e": 2},
    {"b": b"x y", "s": StrSub("t u")},
    {"a": AngleStr("v"), "n": BytesSub(b"n/m")},
]


@pytest.mark.parametrize("payload", PAGE_PAYLOADS, ids=repr)
@pytest.mark.parametrize("scenario", ["competitor-lookup", "product-research"])
def test_page_referer_past_its_one_pass_writing(payload, scenario):
    status, _ = same_as_twin("build_referer", payload, scenario)
    assert status == "ok"


# The keyword-reverse referer writes its four fields itself while they are exact texts,
# ints or bytes and the badges an exact list of texts; one step past that each.
REVERSE_PAYLOADS = [
    {"month": b"2026-03 x"},
    {"month": BytesSub(b"2026-03/x")},
    {"month": BytesSub(b"202603")},  # nothing to escape: its own decode() gives the text
    {"month": AngleStr("2026-03")},
    {"month": StrSub("2026 03")},
    {"asin": AngleStr("a b"), "market": AngleStr("us")},
    {"asin": BytesSub(b"ab/c")},
    {"badges": IterList(["a", "b c"])},
    {"badges": ListIterOverride(["a", "b"])},
    {"badges": MyList(["a", "b"])},
    {"badges": [AngleStr("x"), "y"]},
]


@pytest.mark.parametrize("payload", REVERSE_PAYLOADS, ids=repr)
def test_keyword_reverse_referer_past_its_one_pass_writing(payload):
    status, _ = same_as_twin("build_referer", {"asin": "a", **payload}, "keyword-reverse")
    assert status == "ok"


# ---------------------------------------------------------------- rebound helpers, odd results

# A helper rebound to hand back an odd type: where the module's own function then gets the
# result as an argument, its type check runs as in a call from outside.
ODD_HELPERS = [
    ("station_from_market_id", lambda value: 5, "make_keyword_reverse_payload", {}),
    ("station_from_market_id", lambda value: StrSub("US"), "make_keyword_reverse_payload", {}),
    ("station_from_market_id", lambda value: 5, "make_keyword_reverse_payload", {"market": "de"}),
    ("_int", lambda value, default: 2.5, "make_keyword_reverse_payload", {}),
    ("_int", lambda value, default: True, "make_keyword_reverse_payload", {"skip": "x"}),
    ("_int", lambda value, default: "3", "make_keyword_reverse_payload", {}),
    ("_market", lambda data, default="DE": 5, "make_keyword_miner_payload", {}),
    ("csv", lambda value: MyList(["a"]), "make_competitor_payload", {}),
    ("json_like_list", lambda values: b"x", "build_referer", {"l": [1]}),
    ("_flatten_query", lambda payload: {"a": MyList([1])}, "build_referer", {}),
]


@pytest.mark.parametrize("helper, replacement, name, data", ODD_HELPERS,
                         ids=[f"{h}-{i}" for i, (h, *_) in enumerate(ODD_HELPERS)])
def test_helpers_rebound_to_odd_results(monkeypatch, helper, replacement, name, data):
    def notes(module):
        try:
            getattr(module, name)(*args)
        except Exception as exc:  # noqa: BLE001 - the notes are compared
            return getattr(exc, "__notes__", None)
        return None

    for module in (mod, twin):
        monkeypatch.setattr(module, helper, replacement)
    args = (data, "product-research") if name == "build_referer" else (data,)
    same_as_twin(name, *args)
    assert notes(mod) == notes(twin)

"""Hypothesis strategies for every kind of value a caller can hand the payload functions,
and the settings profiles of the property-based tests.

Every object drawn here behaves the same on every call (no state, no side effects), so one
input can be given to the native module and to the plain-Python twin in turn and both must
answer alike. The classes of those objects live in hostile.py with the others; objects that
change the caller's data are used by the re-entrancy tests instead.

Profiles (chosen with the environment variable HYPOTHESIS_PROFILE, default "quick"). The
differential tests draw a batch of 25 argument sets per example, so per function:
  quick     200 examples, 5,000 argument sets: the default, for every run of the suite;
  deep      800 examples, 20,000 argument sets: the extra depth CI adds ("ci" is the same);
  thorough  20,000 examples, 500,000 argument sets: for a manual run (hours);
  sanitize  60 examples, 1,500 argument sets: for the sanitizer build, many times slower.
They are applied per test with ``@settings(profile())``, so that loading this module does
not change the settings of other tests.
"""

import collections
import os
import random
import warnings

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

from hostile import (
    AddStr,
    AngleStr,
    BoolGivesInt,
    BytesSub,
    CaseStr,
    Falsy,
    FloatOnly,
    IndexNotInt,
    IntGivesFloat,
    IntGivesIntSub,
    IntLike,
    IntOnly,
    ItemsDict,
    IterList,
    LenGivesStr,
    LenNegative,
    LenZero,
    LoudInt,
    MyDict,
    MyFloat,
    MyInt,
    MyList,
    Plain,
    RaisingBool,
    RaisingFloat,
    RaisingHashKey,
    RaisingIndex,
    RaisingInt,
    RaisingLen,
    RaisingOverflow,
    RaisingStr,
    RaisingValueError,
    ReturnsStrSub,
    StrGivesAddStr,
    StrGivesCaseStr,
    StrSub,
    Texted,
    TruncOnly,
    WrongFormat,
    WrongStr,
)
from recording import BUILDERS as RECORDED_BUILDERS
from recording import READS
from reference import plain_payloads as twin

# ---------------------------------------------------------------------------
# Settings profiles

_COMMON = dict(
    deadline=None,
    derandomize=False,
    print_blob=True,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.filter_too_much,
        HealthCheck.large_base_example,
    ],
)
PROFILES = {
    "quick": dict(max_examples=200, database=None),
    "deep": dict(max_examples=800, database=None),
    "ci": dict(max_examples=800, database=None),
    "thorough": dict(max_examples=20_000),
    "sanitize": dict(max_examples=60),
}
for _name, _sizes in PROFILES.items():
    settings.register_profile(_name, **_sizes, **_COMMON)


def profile():
    """The settings chosen by HYPOTHESIS_PROFILE (default "quick")."""
    name = os.environ.get("HYPOTHESIS_PROFILE") or "quick"
    if name not in PROFILES:
        # A misspelt name would otherwise run a depth nobody asked for.
        raise ValueError(f"HYPOTHESIS_PROFILE={name!r} is not one of {', '.join(PROFILES)}")
    return settings.get_profile(name)


# ---------------------------------------------------------------------------
# Texts

WORDS = [
    "", "1", "0", "2", "true", "True", "TRUE", "yes", "YES", "Yes", "y", "Y", "false", "FALSE",
    "False", "no", "on", "t", "asc", "desc", "nearly", "NEARLY", "latest30", "last30",
    " nearly", "bsr_sales_nearly", "bsr_sales_monthly_", "bsr_sales_monthly_202603",
    "bsr_sales_monthly_2026-03", "bsr_sales_x", "bsr_sales_monthly_bsr_sales_monthly_1",
    "2026-03", "202604", "2026-03-15", "--", "GB", "gb", " us", "us ",
    "\uff35\uff33", "u\u017f", "\u0131n", "\u0130N", "m\u0445", " 12 ", "1_000", "0x10", "3.5",
    "-7", "+4", "\u0663", "\u0969", "\uff15", "\U0001d7d9", "\u00b2", "10", "11", "6", "4",
    "02", "4.9", "99", "a, b,,c ", " , ,", "a;b", "x,y", "a\uff0cb", "N", "n", "amz_unit",
    "exact", "B07YRMT36L", "B0 7", "flashlight", "keyword-miner", "keyword-reverse",
    "product-research", "competitor-lookup", "Product-Research", "competitor-lookup ",
    "a[b]", 'q"uote', "&=%+#?", "\ud800", "x\udfffy", "\U0001f600", "\U00010400",
    "stra\u00dfe", "\ufb01", "\u212a", "\u01c5", "\u03a3\u03c2", "\u0149", "\u01f0",
    "\u00a0yes\u3000", "\u2028", "\x1c1\x1f", "\x85", "\u200b", "\t\n\x0b\x0c\r ",
    # Every station code as the twin knows them, in the cases callers write them.
    *(form for code in twin._MARKETS for form in (code, code.lower(), code.title())),
]  # fmt: skip

SPECIAL_CHARS = (
    "\u0663\u0969\uff15\U0001d7d9\u00b2\u2460"  # digits that int() reads, and ones it does not
    "\u00a0\u3000\u2028\u2029\x1c\x1d\x1e\x1f\x85\u200b\t\n\x0b\x0c\r "  # whitespace and not
    "\u00df\u1e9e\ufb01\ufb00\u0130\u0131\u017f\u212a\u212b\u01c5\u03a3\u03c2\u0149\u01f0"  # case
    "\ud800\udbff\udc00\udfff"  # lone surrogates
    "\U0001f600\U00010400\U0001d400"  # astral
    ",\uff0c-_[]\"'&=%+#?/:;.~0123456789aeflnrstuyADEFJMNPSUYX"
)


def _fresh(text):
    # A new str object equal to `text`, so that results cannot be the very literal by chance.
    return "".join([text[:1], text[1:]])


# Characters of one storage width each, with the separators the functions cut at: texts
# drawn from one of these are all ASCII, all Latin-1, all two-byte or astral throughout.
WIDTH_ALPHABETS = [
    "aZ09 ,-_\t\x1c",
    "\u00e9\u00ff\u00a0\u00df\u00b2\x85\u00c0 ,-a0",
    "\u4e2d\u0130\u3000\u2028\u0663\uff0c ,-a\u00e9",
    "\U0001f600\U0001d7d9\U00010400 ,-a\u00e9\u4e2d",
]
SURROGATES = ["\ud800", "\udbff", "\udc80", "\udfff"]


def _long_text(args):
    # A unit repeated to `length` characters: longer than any block the scanners use.
    unit, length = args
    return (unit * (length // len(unit) + 1))[:length]


def _with_surrogate(args):
    # A lone surrogate (UTF-8 cannot encode it) at the start, middle or end of a text.
    text, surrogate, where = args
    at = {"first": 0, "middle": len(text) // 2, "last": len(text)}[where]
    return text[:at] + surrogate + text[at:]


_units = st.one_of(
    st.sampled_from(["a,", "ab,", ",,,a", " a , ", "a" * 15 + ",", "\u00e9,", "\u4e2d,",
                     "\U0001f600,", "\u00e9a ,", "a,\u00e9"]),
    st.sampled_from(WIDTH_ALPHABETS).flatmap(
        lambda alphabet: st.text(alphabet=alphabet, min_size=1, max_size=6)),
)  # fmt: skip
# Lengths on both sides of the 16-byte blocks and of 255 such blocks, and well past them.
long_texts = st.tuples(
    _units, st.one_of(st.integers(4070, 4110), st.integers(8150, 8200), st.integers(5000, 20000))
).map(_long_text)
width_texts = st.sampled_from(WIDTH_ALPHABETS).flatmap(
    lambda alphabet: st.text(alphabet=alphabet, max_size=10)
)

# Integers where machine words end, and a little either side.
INT_EDGES = [2**63, 2**64, 10**18, 10**19]
edge_integers = st.tuples(
    st.sampled_from(INT_EDGES), st.integers(-2, 2), st.booleans()
).map(lambda t: -(t[0] + t[1]) if t[2] else t[0] + t[1])


def _spelled(args):
    # The decimal text of n in one of the forms int() accepts.
    n, form = args
    digits, sign = str(abs(n)), "-" if n < 0 else ""
    if form == 1:
        return f" {n}\n"
    if form == 2:
        return (sign or "+") + digits
    if form == 3:
        return sign + "_".join(digits[i : i + 3] for i in range(0, len(digits), 3))
    if form == 4:
        return sign + "00" + digits
    return str(n)


numeric_texts = st.tuples(edge_integers, st.integers(0, 4)).map(_spelled)
# Texts at the edges of the native fast paths.
edge_texts = st.one_of(long_texts, width_texts, width_texts, numeric_texts)

texts = st.one_of(
    st.sampled_from(WORDS).map(_fresh),
    st.text(alphabet=st.sampled_from(SPECIAL_CHARS), max_size=8),
    st.text(max_size=6),
    st.tuples(st.sampled_from(WORDS), st.sampled_from(["", " ", ",", "-", "\u3000", "\u0130"]),
              st.sampled_from(WORDS)).map(lambda t: t[0] + t[1] + t[2]),
    edge_texts,
)
# Texts with a lone surrogate at the first, a middle or the last position.
unencodable_texts = st.tuples(
    st.one_of(texts, width_texts), st.sampled_from(SURROGATES),
    st.sampled_from(["first", "middle", "last"]),
).map(_with_surrogate)


def _with_unencodable(args):
    # A list of texts with one item replaced by an unencodable one, first, middle or last.
    items, bad, where = args
    at = {"first": 0, "middle": len(items) // 2, "last": len(items) - 1}[where]
    return items[:at] + [bad] + items[at + 1 :]


unencodable_lists = st.tuples(
    st.lists(texts, min_size=1, max_size=5), unencodable_texts,
    st.sampled_from(["first", "middle", "last"]),
).map(_with_unencodable)

str_subclass_values = st.one_of(
    texts.map(StrSub),
    texts.map(CaseStr),
    texts.map(AddStr),
    texts.map(AngleStr),
)
# bytes and its subclass, whose quoting and text differ from a str's.
bytes_values = st.one_of(st.binary(max_size=6), st.binary(max_size=6).map(BytesSub))

# ---------------------------------------------------------------------------
# Numbers

HUGE = 10**4300  # 4301 digits: str() of it raises ValueError
BIG = [2**31, 2**63, -(2**63) - 1, 2**64, 10**30, HUGE - 1, HUGE, -HUGE]


def _big(i):
    return BIG[i]


integers = st.one_of(
    st.integers(-300, 300),
    st.integers(),
    # Drawn by index: the repr of a strategy holding HUGE would fail.
    st.integers(0, len(BIG) - 1).map(_big),
    edge_integers,
)
floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, float("nan"), float("inf"), float("-inf"), 1.0, 2.5, 3.99,
                     -3.99, 4.9, 6.0, 1e16, 1e300, 5e-324]),
)
numbers = st.one_of(
    integers,
    floats,
    integers.map(MyInt),
    integers.filter(lambda n: abs(n) < 10**100).map(LoudInt),
    floats.map(MyFloat),
    st.builds(complex, floats, floats),
    integers.map(IntLike),
    integers.map(IntOnly),
    integers.map(TruncOnly),
    st.just(FloatOnly()),
    st.sampled_from([RaisingIndex(), RaisingInt(), IndexNotInt(), IntGivesFloat(),
                     IntGivesIntSub(), RaisingFloat(), RaisingValueError(), RaisingOverflow()]),
)

# ---------------------------------------------------------------------------
# Other objects

hostile_objects = st.one_of(
    st.sampled_from([RaisingStr(), RaisingBool(), RaisingLen(), WrongStr(), WrongFormat(),
                     Falsy(), BoolGivesInt(), LenNegative(), LenGivesStr(), LenZero(), Plain()]),
    texts.map(ReturnsStrSub),
    texts.map(StrGivesCaseStr),
    texts.map(StrGivesAddStr),
    texts.map(Texted),
)

scalars = st.one_of(
    st.none(),
    st.booleans(),
    texts,
    texts,
    str_subclass_values,
    numbers,
    bytes_values,
    st.binary(max_size=6).map(bytearray),
    hostile_objects,
)

hashables = st.one_of(
    st.none(),
    st.booleans(),
    integers,
    floats,
    texts,
    texts.map(StrSub),
    st.binary(max_size=4),
    st.tuples(texts, integers),
    st.lists(texts, max_size=3).map(frozenset),
    st.sampled_from([Plain(), RaisingHashKey()]),
    texts.map(Texted),
)


def dicts(keys, vals, max_size, kind=dict):
    """Dictionaries of `kind`; a repeated key keeps its last value. Cheaper to draw than
    st.dictionaries, which must keep drawing until every key is new."""
    return st.lists(st.tuples(keys, vals), max_size=max_size).map(kind)


def _containers(children):
    return st.one_of(
        st.lists(children, max_size=5),
        st.lists(children, max_size=5).map(MyList),
        st.lists(children, max_size=4).map(IterList),
        st.lists(children, max_size=4).map(tuple),
        st.lists(hashables, max_size=4).map(set),
        st.lists(hashables, max_size=3).map(frozenset),
        dicts(hashables, children, 4),
        dicts(texts, children, 4, MyDict),
        dicts(texts, children, 3, collections.OrderedDict),
        st.lists(
            st.one_of(
                st.tuples(hashables, children),
                st.tuples(),
                st.tuples(texts),
                st.tuples(texts, children, children),
                st.none(),
                st.text(max_size=3),
                st.lists(hashables, max_size=3),
            ),
            max_size=3,
        ).map(ItemsDict),
    )


values = st.recursive(scalars, _containers, max_leaves=8)

# Lists of texts, the shape the list options of the builders expect, as lists and as list
# subclasses, one of them with its own iteration.
text_items = st.one_of(texts, texts, st.none(), integers, hostile_objects, str_subclass_values,
                       bytes_values)
text_lists = st.one_of(
    st.lists(text_items, max_size=5),
    st.lists(text_items, max_size=4).map(MyList),
    st.lists(text_items, max_size=4).map(IterList),
)

# ---------------------------------------------------------------------------
# A pool of ready-made values
#
# Drawing a rich value from the strategies above costs milliseconds; picking one of these
# costs one choice. The builders read many values per call, so their inputs mix the two.


def _make_pool():
    rng = random.Random(20260401)
    words = [_fresh(w) for w in WORDS]
    numbers = [0, 1, -1, 2, 3, 5, 6, 11, 12, 99, 100, 256, 257, -5, -6, 2**31, 2**63, 10**30,
               HUGE, -HUGE, 0.0, -0.0, 2.5, 3.99, -3.99, 4.9, 1e16, 1e300, 5e-324,
               float("nan"), float("inf"), float("-inf"), True, False, None]
    pool = list(words) + list(numbers)
    for w in rng.sample(words, 40):
        pool += [StrSub(w), CaseStr(w), AddStr(w), AngleStr(w), ReturnsStrSub(w),
                 StrGivesCaseStr(w), StrGivesAddStr(w), Texted(w),
                 w.encode("utf-8", "surrogatepass"), BytesSub(w.encode("utf-8", "surrogatepass")),
                 bytearray(w.encode("utf-8", "surrogatepass"))]
    for n in numbers[:20]:
        if type(n) is int:
            pool += [MyInt(n), IntLike(n), IntOnly(n), TruncOnly(n)]
            if abs(n) < 10**100:
                pool += [LoudInt(n), complex(n, 0)]
        elif isinstance(n, float):
            pool += [MyFloat(n), complex(0, n)]
    pool += [RaisingStr(), RaisingBool(), RaisingLen(), WrongStr(), WrongFormat(), Falsy(),
             BoolGivesInt(), LenNegative(), LenGivesStr(), LenZero(), Plain(), FloatOnly(),
             RaisingIndex(), RaisingInt(), IndexNotInt(), IntGivesFloat(), IntGivesIntSub(),
             RaisingFloat(), RaisingValueError(), RaisingOverflow()]
    flat = list(pool)
    keys = [w for w in words if w] + [1, 0, None, 2.5, (1, "a"), Plain(), RaisingHashKey()]
    for _ in range(300):
        items = rng.sample(flat, rng.randrange(0, 5))
        kind = rng.randrange(9)
        if kind == 0:
            pool.append(items)
        elif kind == 1:
            pool.append(MyList(items))
        elif kind == 2:
            pool.append(IterList(items))
        elif kind == 3:
            pool.append(tuple(items))
        elif kind == 4:
            pool.append({rng.choice(keys): v for v in items})
        elif kind == 5:
            pool.append(MyDict({rng.choice(words): v for v in items}))
        elif kind == 6:
            pool.append(collections.OrderedDict((rng.choice(words), v) for v in items))
        elif kind == 7:
            pool.append(set(rng.sample(keys, rng.randrange(0, 4))))
        else:
            pairs = [(rng.choice(keys), v) for v in items]
            pairs += rng.sample([(), ("k",), ("a", 1, 2), None, "xy", ["k", "v"]], 2)
            rng.shuffle(pairs)
            pool.append(ItemsDict(pairs))
    # Lists of texts as callers give them, and nested containers.
    for _ in range(100):
        pool.append([rng.choice(words) for _ in range(rng.randrange(1, 5))])
    for _ in range(50):
        pool.append({rng.choice(words): rng.choice(pool) for _ in range(rng.randrange(1, 4))})
        pool.append([rng.choice(pool) for _ in range(rng.randrange(1, 4))])
    return pool


POOL = _make_pool()


def _pooled(i):
    return POOL[i]


pooled = st.integers(0, len(POOL) - 1).map(_pooled)

# ---------------------------------------------------------------------------
# Builder inputs

# Each builder's keys, as the twin reads them with nothing given.
SCENARIO_KEYS = {builder: list(READS[builder]) for builder in RECORDED_BUILDERS}
BUILDERS = list(SCENARIO_KEYS)

# Keys no builder reads, and near misses of ones they do.
EXTRA_KEYS = ["Market", "market ", "pagesize", "extra", "symbolFlag", ""]

# What callers typically put under an option: station codes, months, numbers, flags, lists.
option_values = st.one_of(
    st.none(),
    st.booleans(),
    st.sampled_from(WORDS).map(_fresh),
    st.integers(-3, 12),
    pooled,
    pooled,
    pooled,
    scalars,
)
# The same, sometimes reaching for the full recursive strategy.
rich_option_values = st.one_of(option_values, option_values, values)


def input_data(builder):
    """An input dictionary of `builder`'s own keys (and a few others) with rich values."""
    keys = SCENARIO_KEYS[builder]
    return dicts(
        st.one_of(st.sampled_from(keys), st.sampled_from(keys), st.sampled_from(EXTRA_KEYS)),
        option_values,
        10,
    )


# Made once: a strategy built inside a draw would be validated again on every draw.
INPUT_DATA = {b: input_data(b) for b in BUILDERS}
named_input_data = st.one_of([st.tuples(st.just(b), INPUT_DATA[b]) for b in BUILDERS])

# ---------------------------------------------------------------------------
# Payloads for _flatten_query and build_referer

REFERER_KEYS = ["asin", "market", "month", "badges", "q", "order", "page"]
payload_keys = st.one_of(
    st.sampled_from(REFERER_KEYS),
    texts,
    integers,
    st.none(),
    floats,
    st.tuples(texts, integers),
    texts.map(StrSub),
    st.sampled_from([Plain(), RaisingHashKey()]),
)
badges_values = st.one_of(
    pooled,
    st.lists(texts, max_size=4),
    st.lists(texts, max_size=4).map(IterList),
    text_lists,
    unencodable_lists,
    unencodable_lists.map(lambda items: ",".join(items)),
    st.lists(st.one_of(texts, integers, st.none()), max_size=3),
    texts,
    st.tuples(texts, texts),
    dicts(texts, integers, 2),
    st.binary(max_size=3),
    st.lists(texts, max_size=3).map(MyList),
    values,
)
referer_entries = dicts(
    st.sampled_from(REFERER_KEYS),
    st.one_of(option_values, badges_values, unencodable_texts, edge_integers, bytes_values,
              str_subclass_values),
    5,
)

# Keys of a few characters around "[" and "]", in payloads nested one level, so that the
# flattened names "key[child]" of two entries often come out the same: the first place and
# the last value count. Values are plain (the one-walk writing) or lists with bytes items.
BRACKETED = st.text(alphabet="ab[]", min_size=1, max_size=4)
bracket_values = st.one_of(
    st.integers(-3, 3), st.sampled_from(["x", "y z", "\u00e9"]), bytes_values, st.none(),
    st.lists(st.one_of(texts, integers, bytes_values), max_size=3),
)
bracket_payloads = dicts(
    BRACKETED,
    st.one_of(bracket_values, dicts(BRACKETED, bracket_values, 3),
              dicts(BRACKETED, bracket_values, 2, MyDict)),
    4,
)
# Payloads the referers may write in one pass (exact str keys; plain values, and lists and
# nested dictionaries of them) with now and then a value one step past that: bytes and its
# subclass in a list or nested dictionary, str and bytes subclasses, a list subclass with its
# own iteration.
# Texts UTF-8 can encode (a lone surrogate makes the one-pass writing give way).
encodable_texts = st.one_of(
    st.sampled_from([w for w in WORDS if not any("\ud800" <= c <= "\udfff" for c in w)]).map(
        _fresh),
    width_texts,
    st.text(alphabet="ab []&=%+,\"\u00e9\u4e2d\U0001f600", max_size=5),
)
plain_scalars = st.one_of(encodable_texts, integers, floats, st.booleans(), st.none(),
                          st.binary(max_size=4))
one_step_past = st.one_of(
    st.binary(max_size=4),
    st.binary(min_size=1, max_size=4).map(BytesSub),
    encodable_texts.map(AngleStr),
    encodable_texts.map(StrSub),
    st.lists(encodable_texts, max_size=3).map(IterList),
)
plain_items = st.one_of(plain_scalars, plain_scalars, one_step_past)
one_pass_values = st.one_of(plain_items, plain_items, st.lists(plain_items, max_size=3),
                            st.lists(st.one_of(encodable_texts, integers, bytes_values),
                                     max_size=3),
                            dicts(encodable_texts, plain_items, 3))
one_pass_payloads = dicts(
    st.one_of(st.sampled_from(REFERER_KEYS), st.text(alphabet="abq", min_size=1, max_size=3)),
    one_pass_values,
    4,
)


def _insert(args):
    items, item, at = args
    return items[:at] + [item] + items[at:]


# One value just past what the one-pass writers take: bytes among the items of a list or the
# values of a nested dictionary, a str or bytes subclass, a list subclass with its own
# iteration.
past_values = st.one_of(
    st.tuples(st.lists(st.one_of(encodable_texts, integers), max_size=2), bytes_values,
              st.integers(0, 2)).map(_insert),
    st.tuples(dicts(encodable_texts, st.one_of(encodable_texts, integers), 2),
              encodable_texts, bytes_values).map(lambda t: {**t[0], t[1]: t[2]}),
    bytes_values.filter(bool),
    encodable_texts.map(AngleStr),
    # Items that its reversed iteration tells apart.
    st.lists(encodable_texts, min_size=2, max_size=3, unique=True).map(IterList),
)


@st.composite
def one_step_past_payloads(draw):
    """A payload of plain entries with one entry, at any place, a step past them."""
    entries = list(draw(dicts(st.sampled_from(REFERER_KEYS + ["l", "d"]),
                              st.one_of(encodable_texts, integers), 3)).items())
    at = draw(st.integers(0, len(entries)))
    # Half the time one of the fields the keyword-reverse referer writes.
    key = draw(st.one_of(st.sampled_from(["asin", "market", "month", "badges"]),
                         st.sampled_from(REFERER_KEYS + ["l", "d"])))
    entry = (key, draw(past_values))
    return dict(entries[:at] + [entry] + entries[at:])


@st.composite
def colliding_payloads(draw):
    """Entries whose flattened names are one and the same, x[y[z], in a drawn order, among
    others: the name keeps the first place and the last value."""
    x, y, z = (draw(st.text(alphabet="ab]", min_size=1, max_size=2)) for _ in range(3))
    values = [draw(one_pass_values) for _ in range(3)]
    entries = [(f"{x}[{y}", {z: values[0]}), (x, {f"{y}[{z}": values[1]}),
               (f"{x}[{y}[{z}]", values[2])]
    entries = draw(st.permutations(entries))[: draw(st.integers(2, 3))]
    others = list(draw(one_pass_payloads).items())
    at = draw(st.integers(0, len(others)))
    return dict(others[:at] + entries + others[at:])


# The pool holds nested containers too; the recursive strategy is left to the scalar tests.
payload_values = st.one_of(pooled, pooled, pooled, scalars, unencodable_texts, unencodable_lists,
                           text_lists)
arbitrary_payloads = st.one_of(
    dicts(payload_keys, payload_values, 6),
    referer_entries,
    bracket_payloads,
    one_pass_payloads,
    colliding_payloads(),
    st.tuples(referer_entries, dicts(payload_keys, payload_values, 3)).map(
        lambda t: {**t[0], **t[1]}
    ),
)


def _built_payload(make):
    """The twin's payload for a drawn input (the same rules as the native one), plus extras."""

    def build(args):
        name, data, extra = args
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # int() via __trunc__
                payload = getattr(make, name)(data)
        except Exception:  # noqa: BLE001 - a hostile input: use its raw entries instead
            payload = dict(data)
        payload.update(extra)
        return payload

    return st.tuples(
        named_input_data,
        dicts(payload_keys, payload_values, 2),
    ).map(lambda t: build((t[0][0], t[0][1], t[1])))


def payloads(make):
    """Payloads as the builders of `make` return them, and arbitrary dictionaries."""
    return st.one_of(_built_payload(make), arbitrary_payloads)


SCENARIOS = ["competitor-lookup", "product-research", "keyword-miner", "keyword-reverse"]
scenarios = st.one_of(
    st.sampled_from(SCENARIOS).map(_fresh),
    st.sampled_from(SCENARIOS),
    st.sampled_from(["Product-Research", "keyword-miner ", "", "KEYWORD-REVERSE", "x"]),
    texts,
)

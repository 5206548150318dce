"""The chaos workload: the module's functions called on generated arguments while caller code
runs wherever it can, with every result checked against what the rules allow.

tests/test_chaos.py runs one seed per child process, so that a crash fails a test that names
its seed and whatever a run does to urllib.parse or the module stays in that process:

    python tests/chaos_workload.py --seed 3 --calls 2000 [--trace FILE] [--subject twin]

It prints one JSON line: the run's figures and the failures found. --trace writes each call to
FILE (a line at a time) before it is made, so that the last line after a crash names the call.
--subject twin puts a separate copy of the twin where the native module goes: the rules must
accept the twin itself, or what they reject of the native module may be the checks' own fault.

Caller code runs from five sources:
  hook       str(), format(), repr(), bool(), int() and == of the caller's values and keys;
  finalizer  __del__ of the caller's objects, when the module drops their last reference;
  garbage    __del__ of cyclic garbage made before the call, collected with threshold 1
             (on free-threaded builds, by the caller's code that runs in the call);
  rebound    __del__ of functions rebound in the module or in urllib.parse: rebound back, they
             may live on only in the module's lookup cache and die in a later lookup;
  collision  __eq__ of keys planted in the module's and urllib.parse's namespaces whose hashes
             equal those of the names looked up there.
Each may mutate the call's arguments (and what rebound functions returned), rebind, delete or
shadow names in the module and in urllib.parse, plant more colliding keys, or raise.

Each outcome is held to the strictest of three rules that applies:
  exact     no caller code acted during the call: the twin's outcome on a fresh copy of the
            arguments, exactly (types, values, key order; or the same exception and message);
  replayed  only the caller's own hooks acted: the twin runs on a fresh copy with those hooks
            armed. Where the same hooks ran in the same order and did the same, both must end
            alike; where one side ran a strict prefix of the other's hooks and then raised,
            the other must have raised there too (it saw the same world up to that point);
  lenient   otherwise: an exception, or a result of the function's type whose texts are all
            made of the generator's and the module's own characters.
Results are spoiled after each call (their lists and dicts changed), so that a later result
sharing any part of them no longer matches the twin.
"""

import argparse
import builtins
import gc
import importlib.util
import json
import os
import random
import string
import sys
import sysconfig
import urllib.parse
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
for _path in (HERE.parent, HERE):  # the twin lives at the root, the shared objects here
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

from hostile import MyDict, MyFloat, MyInt, MyList, StrSub  # noqa: E402
from reference import plain_payloads as twin  # noqa: E402
from veltro.seller_sprite.api import payloads as native  # noqa: E402

NATIVE_NAME = native.__name__
parse = urllib.parse
URLENCODE = parse.urlencode

# ---------------------------------------------------------------------------
# What texts may contain

# Every generated text is made of these, so that a character from anywhere else stands out.
ALPHABET = string.ascii_letters + string.digits + " -_,.:/&=%+[]" + "é中😀"
# The module's own texts (the twin's literals: addresses, month words, defaults).
MODULE_TEXTS = [
    twin._KEYWORD_MINER_PAGE, twin._KEYWORD_REVERSE, twin._PAGE + "product-research?",
    twin._PAGE + "competitor-lookup?", "bsr_sales_monthly_", "bsr_sales_nearly", "amz_unit",
    "B07YRMT36L", "flashlight", "exact", "202604", "2026-03", '[""],',
]  # fmt: skip
# str() and repr() of lists, dicts, tuples, bytes (b'\xe4'), floats (1e+16, -inf, nan), and
# True, False, None: all letters, digits and these.
REPR_CHARS = "'\"()[]{}:, .+-\\"
# The module upper-cases station codes, so the alphabet's capitals ("É") are the caller's too.
ALLOWED = frozenset(ALPHABET + ALPHABET.upper() + REPR_CHARS + "".join(MODULE_TEXTS))
# What urlencode (quote_plus) writes.
URL_CHARS = frozenset(string.ascii_letters + string.digits + "%+-._~&=")
ADDRESSES = [twin._KEYWORD_REVERSE, twin._PAGE + "product-research?",
             twin._PAGE + "competitor-lookup?"]  # fmt: skip

WORDS = [
    "", "1", "0", "2", "10", "-3", " 4 ", "1_000", "3.5", "99", "11", "6", "true", "True",
    "yes", "Y", "false", "FALSE", "no", "nearly", "latest30", "bsr_sales_nearly",
    "bsr_sales_monthly_202603", "2026-03", "202604", "us", "US", "jp", "de", "uk", "FR", "mx",
    "xx", "a, b,,c", " , ", "x,y", "B07YRMT36L", "flashlight", "exact", "a[b]", "中é", "é",
    "😀", "k&v=1%2+", "keyword-reverse",
]  # fmt: skip

# ---------------------------------------------------------------------------
# Functions, their arguments and their results

BUILDERS = ["make_competitor_payload", "make_product_research_payload",
            "make_keyword_miner_payload", "make_keyword_reverse_payload"]  # fmt: skip
# The option keys each builder reads, as the module recorded them from the builder itself.
SCENARIO_KEYS = {name: list(getattr(native, name).input_keys) for name in BUILDERS}
# Every key a builder's payload can have: the twin's payload when every option is given.
PAYLOAD_KEYS = {
    b: frozenset(getattr(twin, b)({k: "x" for k in keys})) for b, keys in SCENARIO_KEYS.items()
}
SCENARIOS = ["keyword-reverse", "product-research", "competitor-lookup", "keyword-miner"]
SCENARIO_BUILDER = {
    "keyword-reverse": "make_keyword_reverse_payload",
    "product-research": "make_product_research_payload",
    "competitor-lookup": "make_competitor_payload",
    "keyword-miner": "make_keyword_miner_payload",
}
REFERER_KEYS = ["asin", "market", "month", "badges", "q", "order", "page", "keyword", "size"]
KEY_POOL = sorted({k for keys in SCENARIO_KEYS.values() for k in keys} | set(REFERER_KEYS))

# How often each function is called, outside the rounds that call build_referer alone.
WEIGHTS = {
    "make_competitor_payload": 8, "make_product_research_payload": 8,
    "make_keyword_miner_payload": 8, "make_keyword_reverse_payload": 8, "build_referer": 28,
    "_flatten_query": 10, "json_like_list": 4, "csv": 5, "_int": 3, "truthy": 3,
    "order_desc": 2, "market_id": 2, "station_from_market_id": 3, "month_name": 2,
    "history_date": 2, "_market": 4,
}  # fmt: skip
FUNCTIONS = list(WEIGHTS)

RESULT_TYPES = {
    **{b: dict for b in BUILDERS}, "_flatten_query": dict, "build_referer": str,
    "month_name": str, "history_date": str, "station_from_market_id": str, "_market": str,
    "json_like_list": str, "csv": list, "order_desc": bool, "truthy": bool, "_int": int,
}  # fmt: skip  (market_id gives an int or its own argument back)

# The names the module's functions look up in its namespace, and those urlencode and the
# native encoder resolve in urllib.parse's.
CALLEES = ["month_name", "history_date", "market_id", "station_from_market_id", "csv",
           "order_desc", "truthy", "_market", "_int", "_flatten_query", "json_like_list",
           "urlencode"]  # fmt: skip
PARSE_NAMES = ["quote", "quote_plus", "quote_from_bytes", "_ALWAYS_SAFE", "_ALWAYS_SAFE_BYTES",
               "_byte_quoter_factory", "_Quoter", "str", "bytes", "isinstance", "len", "tuple",
               "hasattr", "map", "TypeError", "chr", "frozenset", "urlencode"]  # fmt: skip
PARSE_FUNCTIONS = ["quote", "quote_plus", "quote_from_bytes", "_byte_quoter_factory"]
SHADOWED_BUILTINS = ["len", "isinstance", "hasattr"]

# Stand-ins with other results, for rebinding a callee to something else.
OTHER = {
    "csv": lambda value: ["other", "x"],
    "_int": lambda value, default: 7,
    "truthy": lambda value, default=False: True,
    "order_desc": lambda value: False,
    "month_name": lambda value: "bsr_sales_monthly_other",
    "history_date": lambda value: "other",
    "market_id": lambda value: "4",
    "station_from_market_id": lambda value: "FR",
    "_market": lambda input_data, default="DE": "UK",
    "_flatten_query": lambda payload: {"other": "x", "tags": ["a", "b"]},
    "json_like_list": lambda values: '["other"]',
    "urlencode": lambda query, *args, **kwargs: "other=1",
}

# ---------------------------------------------------------------------------
# The chaos: who may act now, on what


class ChaosError(Exception):
    """What caller code raises when its action is to raise."""


HOOK, FINALIZER, GARBAGE, REBOUND, COLLISION = (
    "hook", "finalizer", "garbage", "rebound", "collision")  # fmt: skip
SOURCES = (HOOK, FINALIZER, GARBAGE, REBOUND, COLLISION)
NOTHING = frozenset()
EVERYTHING = frozenset(SOURCES)
# How likely each source is to act when it runs; the budget of a call bounds them all.
CHANCE = {HOOK: 0.35, FINALIZER: 1.0, GARBAGE: 1.0, REBOUND: 1.0, COLLISION: 0.7}
RAISE = "raise"


class Chaos:
    armed = NOTHING  # the sources that may act now
    busy = False  # an action is running: code it sets off stays quiet
    budget = 0  # actions left in this call (a colliding key's __eq__ restarts its lookup)
    module = native  # the module whose names actions rebind: the one being called
    targets: list = []  # the call's containers, then what rebound functions returned
    given = 0  # how many of the targets are the call's own containers
    log: list = []  # (source, who, action) of each action taken
    trace: list = []  # each call of a caller's hook, and each result kept as a target
    made = 0  # objects actions made in this call, for their names


CHAOS = Chaos()


# The free-threaded collector counts allocations in batches of hundreds and scales its
# threshold to the live objects, so threshold 1 seldom collects inside a call there: the
# caller's code in a call collects instead, wherever it runs.
COLLECT_IN_CALLER_CODE = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def collect_pending_garbage():
    if COLLECT_IN_CALLER_CODE and GARBAGE in CHAOS.armed and not CHAOS.busy:
        gc.collect()


def act(source, who, rng):
    """Runs one action of `source` if it may act now. Returns the action's name, or None."""
    c = CHAOS
    if c.busy or source not in c.armed or c.budget <= 0:
        return None
    c.busy = True
    try:
        if rng.random() >= CHANCE[source]:
            return None
        c.budget -= 1
        try:
            name = perform(source, rng)
        except Exception as exc:  # noqa: BLE001 - an action that fails has still acted
            name = "failed " + type(exc).__name__
        c.log.append((source, who, name))
        return name
    finally:
        c.busy = False


def keep(obj):
    """What a rebound function returned may be read by the module next: a target too."""
    if CHAOS.armed and isinstance(obj, (dict, list)):
        CHAOS.targets.append(obj)
        CHAOS.trace.append(("kept", type(obj).__name__))


# ---------------------------------------------------------------------------
# Caller objects


class Hook:
    """A caller's value whose every conversion, truth test and comparison is caller code."""

    def __init__(self, ident, text, truth, rng):
        self.ident, self.text, self.truth, self.rng = ident, text, truth, rng
        self.hash = hash(ident)

    def _run(self, kind):
        collect_pending_garbage()
        who = f"{self.ident}.{kind}"
        action = act(HOOK, who, self.rng)
        c = CHAOS
        if HOOK in c.armed and not c.busy:
            c.trace.append((who, action))
        if action == RAISE:
            raise ChaosError(f"{kind} of {self.ident}")

    def __str__(self):
        self._run("str")
        return self.text

    def __format__(self, spec):
        self._run("format")
        return self.text

    def __repr__(self):
        self._run("repr")
        return self.text

    def __bool__(self):
        self._run("bool")
        return self.truth

    def __eq__(self, other):
        self._run("eq")
        return self is other

    def __hash__(self):
        return self.hash

    def __del__(self):
        act(FINALIZER, f"{self.ident}.del", self.rng)


class NumberHook(Hook):
    """A Hook that int() converts, through __index__."""

    def __init__(self, ident, text, truth, rng, number):
        super().__init__(ident, text, truth, rng)
        self.number = number

    def __index__(self):
        self._run("index")
        return self.number


class KeyCollider(Hook):
    """An options key that hashes like a key the builders read and is never equal to it."""

    def __init__(self, ident, name, rng):
        super().__init__(ident, name, True, rng)
        self.hash = hash(name)


class Collider:
    """A namespace key that hashes like a name looked up there and is never equal to it."""

    def __init__(self, name, rng):
        self.name, self.rng, self.hash = name, rng, hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        collect_pending_garbage()
        if act(COLLISION, f"={self.name}", self.rng) == RAISE:
            raise ChaosError(f"== {self.name}")
        return False

    def __repr__(self):
        return f"collider of {self.name}"


class Garbage:
    """A cycle, unreachable once made: only the collector frees it, running __del__ then."""

    def __init__(self, rng):
        self.rng, self.cycle = rng, self

    def __del__(self):
        # Collected in the frame that made the call: the call had returned, and nothing
        # done now can change its result.
        caller = sys._getframe().f_back
        if caller is not None and caller.f_code is not CALL_CODE:
            act(GARBAGE, "garbage", self.rng)


class Rebound:
    """A callable bound in place of a function of the module or of urllib.parse."""

    def __init__(self, label, func, rng):
        self.label, self.func, self.rng = label, func, rng

    def __call__(self, *args, **kwargs):
        result = self.func(*args, **kwargs)
        keep(result)
        return result

    def __repr__(self):
        return self.label

    def __del__(self):
        act(REBOUND, f"{self.label}.del", self.rng)


class Tripwire:
    """Held by a rebound closure only: it dies with the closure."""

    def __init__(self, label, rng):
        self.label, self.rng = label, rng

    def __del__(self):
        act(REBOUND, f"{self.label}.del", self.rng)


def rebound(label, func, rng):
    """`func` behind a Rebound object or a closure, either one with a finalizer."""
    sub = random.Random(rng.getrandbits(32))
    if rng.random() < 0.5:
        return Rebound(label, func, sub)
    wire = Tripwire(label, sub)

    def closure(*args, **kwargs):
        wire  # noqa: B018 - referenced so that the closure holds it
        result = func(*args, **kwargs)
        keep(result)
        return result

    return closure


# ---------------------------------------------------------------------------
# Actions


def new_text(rng):
    if rng.random() < 0.6:
        word = rng.choice(WORDS)
        return "".join([word[:1], word[1:]])  # a new object, never the literal itself
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 8)))


def new_value(rng):
    """A value an action puts in place of another: plain, a list, or a new caller object."""
    r = rng.random()
    if r < 0.3:
        return new_text(rng)
    if r < 0.45:
        return rng.choice([0, 1, -2, 2**64, 2.5, float("inf"), True, False, None, b"b\xc3\xa9"])
    if r < 0.65:
        return [new_text(rng) for _ in range(rng.randint(0, 3))]
    if r < 0.75:
        return {new_text(rng): new_text(rng)}
    CHAOS.made += 1
    sub = random.Random(rng.getrandbits(32))
    if rng.random() < 0.5:
        return NumberHook(f"m{CHAOS.made}", new_text(rng), True, sub, rng.randint(-2, 20))
    return Hook(f"m{CHAOS.made}", new_text(rng), rng.random() < 0.7, sub)


def new_key(rng):
    """A key an action adds: half of them caller objects, whose text is taken by code that
    holds their entry's value."""
    r = rng.random()
    if r < 0.5:
        return "".join(rng.choice(KEY_POOL))
    CHAOS.made += 1
    sub = random.Random(rng.getrandbits(32))
    if r < 0.75:
        return KeyCollider(f"m{CHAOS.made}", rng.choice(KEY_POOL), sub)
    return Hook(f"m{CHAOS.made}", new_text(rng), True, sub)


def change_dict(rng, d):
    keys = list(dict.keys(d))
    op = rng.choice(["drop", "replace", "add", "swap-key", "clear", "grow", "reinsert"])
    if op in ("drop", "replace", "swap-key", "reinsert") and not keys:
        op = "add"
    if op == "drop":
        dict.__delitem__(d, rng.choice(keys))
    elif op == "replace":
        dict.__setitem__(d, rng.choice(keys), new_value(rng))
    elif op == "add":
        dict.__setitem__(d, new_key(rng), new_value(rng))
    elif op == "swap-key":
        # Same size, other keys: iterating it must notice.
        value = dict.pop(d, rng.choice(keys))
        dict.__setitem__(d, new_key(rng), value)
    elif op == "clear":
        dict.clear(d)
    elif op == "grow":
        # Enough new keys to move the entries to a new table.
        for i in range(rng.randint(8, 40)):
            dict.__setitem__(d, f"g{i}", new_text(rng))
    else:
        key = rng.choice(keys)
        dict.__setitem__(d, key, dict.pop(d, key))
    return "dict." + op


def change_list(rng, items, source):
    n = list.__len__(items)
    ops = ["append", "clear", "pop", "nest", "retype", "grow", "shrink", "insert"]
    # Code run by a lookup (a cached function's finalizer, a colliding key) may run between
    # the module's check of the items' types and its use of them.
    op = rng.choice(ops + ["nest", "retype"] * 2 if source in (REBOUND, COLLISION) else ops)
    if op in ("pop", "nest", "retype", "shrink") and n == 0:
        op = "append"
    if op == "append":
        list.append(items, new_value(rng))
    elif op == "clear":
        list.clear(items)
    elif op == "pop":
        list.pop(items, rng.randrange(n))
    elif op == "nest":
        list.__setitem__(items, rng.randrange(n), [new_text(rng), new_text(rng)])
    elif op == "retype":
        list.__setitem__(items, rng.randrange(n), new_value(rng))
    elif op == "grow":
        list.extend(items, [new_text(rng) for _ in range(rng.randint(16, 64))])
    elif op == "shrink":
        list.__delitem__(items, slice(n // 2, None))
    else:
        list.insert(items, 0, new_value(rng))
    return "list." + op


def plant(namespace, name, rng):
    """Puts a colliding key where a lookup of `name` meets it before the name itself."""
    key = Collider(name, random.Random(rng.getrandbits(32)))
    if name in namespace:
        # The key takes the slot the name leaves; the name goes further along the probe.
        value = namespace.pop(name)
        namespace[key] = name
        namespace[name] = value
    else:
        namespace[key] = name


def change_module(rng, module):
    d = vars(module)
    name = rng.choice(CALLEES)
    op = rng.choice(["wrap", "other", "restore", "delete", "collide"])
    if op == "wrap":
        d[name] = rebound(name, ORIGINALS[module][name], rng)
    elif op == "other":
        d[name] = rebound(name + ".other", OTHER[name], rng)
    elif op == "restore":
        d[name] = ORIGINALS[module][name]
    elif op == "delete":
        d.pop(name, None)
    else:
        plant(d, name, rng)
    return f"module.{op} {name}"


def change_parse(rng):
    d = vars(parse)
    op = rng.choice(["wrap", "restore", "collide", "collide", "safe", "defaults", "code",
                     "shadow"])  # fmt: skip
    if op == "wrap":
        name = rng.choice(PARSE_FUNCTIONS)
        d[name] = rebound("parse." + name, PARSE_ORIGINALS[name], rng)
    elif op == "restore":
        name = rng.choice(PARSE_FUNCTIONS + SHADOWED_BUILTINS)
        if name in SHADOWED_BUILTINS:
            d.pop(name, None)
        else:
            d[name] = PARSE_ORIGINALS[name]
    elif op == "collide":
        name = rng.choice(PARSE_NAMES)
        plant(d, name, rng)
    elif op == "safe":
        # Equal sets, other objects.
        name = rng.choice(["_ALWAYS_SAFE", "_ALWAYS_SAFE_BYTES"])
        original = PARSE_ORIGINALS[name]
        d[name] = frozenset(original) if name == "_ALWAYS_SAFE" else bytes(bytearray(original))
    elif op == "defaults":
        URLENCODE.__defaults__ = tuple(list(URLENCODE.__defaults__))
    elif op == "code":
        URLENCODE.__code__ = URLENCODE.__code__.replace()
    else:
        name = rng.choice(SHADOWED_BUILTINS)
        d[name] = rebound(name, getattr(builtins, name), rng)
    return "parse." + op


def perform(source, rng):
    c = CHAOS
    roll = rng.random()
    if roll < 0.06 and source in (HOOK, COLLISION):
        return RAISE
    if roll < 0.7 and c.targets:
        # Lists of exact texts are where the module trusts what it checked once, and what a
        # rebound function returned is what the module reads next.
        weights = [3 if i >= c.given or type(t) is list and all(type(x) is str for x in t) else 1
                   for i, t in enumerate(c.targets)]  # fmt: skip
        target = rng.choices(c.targets, weights)[0]
        if isinstance(target, dict):
            return change_dict(rng, target)
        return change_list(rng, target, source)
    if roll < 0.85:
        return change_module(rng, c.module)
    return change_parse(rng)


# ---------------------------------------------------------------------------
# Namespaces: taken at start, put back after every call


ORIGINALS = {native: dict(vars(native)), twin: dict(vars(twin))}
PARSE_ORIGINALS = dict(vars(parse))
MISSING = object()


def snapshot():
    spaces = [(vars(m), dict(vars(m))) for m in (native, twin, parse)]
    return spaces, URLENCODE.__defaults__, URLENCODE.__code__


def restore(snap):
    """Puts back every entry as it was, by identity; the chaos must be disarmed."""
    spaces, defaults, code = snap
    for d, saved in spaces:
        ids = {id(k) for k in saved}
        for key in [k for k in d if id(k) not in ids]:
            del d[key]
        for key, value in saved.items():
            if d.get(key, MISSING) is not value:
                d[key] = value
    if URLENCODE.__defaults__ is not defaults:
        URLENCODE.__defaults__ = defaults
    if URLENCODE.__code__ is not code:
        URLENCODE.__code__ = code


# ---------------------------------------------------------------------------
# Arguments: made from a seed, so that the twin gets an identical fresh copy


class Maker:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.count = 0

    def hook(self, text=None):
        rng = self.rng
        self.count += 1
        ident = f"h{self.count}"
        text = new_text(rng) if text is None else text
        sub = random.Random(rng.getrandbits(32))
        if rng.random() < 0.4:
            number = rng.choice([0, 1, 2, 7, -1, 12, 2**63])
            return NumberHook(ident, text, rng.random() < 0.7, sub, number)
        return Hook(ident, text, rng.random() < 0.7, sub)

    def scalar(self):
        rng = self.rng
        r = rng.random()
        if r < 0.45:
            return new_text(rng)
        if r < 0.58:
            return rng.randint(-3, 12)
        if r < 0.62:
            return rng.choice([2**63, -(2**63) - 1, 10**30, 10**5000])
        if r < 0.69:
            return rng.choice([0.0, 1.5, -2.5, 1e16, float("inf"), float("nan")])
        if r < 0.77:
            return rng.random() < 0.5
        if r < 0.84:
            return None
        if r < 0.89:
            return new_text(rng).encode()
        kind = rng.choice([StrSub, MyInt, MyFloat])
        return StrSub(new_text(rng)) if kind is StrSub else kind(rng.randint(-2, 9))

    def texts(self, low=0, high=4):
        return [new_text(self.rng) for _ in range(self.rng.randint(low, high))]

    def value(self, depth=0):
        rng = self.rng
        r = rng.random()
        if r < 0.5 or depth > 1:
            return self.scalar() if r < 0.8 or depth > 1 else self.hook()
        if r < 0.7:
            return self.hook()
        if r < 0.9:
            # Lists of exact texts take the module's fast paths.
            if rng.random() < 0.6:
                items = self.texts()
            else:
                items = [self.value(depth + 1) for _ in range(rng.randint(0, 4))]
            return MyList(items) if rng.random() < 0.1 else items
        nested = {self.key(): self.value(depth + 1) for _ in range(rng.randint(0, 3))}
        return MyDict(nested) if rng.random() < 0.15 else nested

    def key(self):
        rng = self.rng
        r = rng.random()
        if r < 0.75:
            return new_text(rng)
        if r < 0.85:
            return rng.choice([1, 2.5, None, ("t", 1)])
        if r < 0.92:
            return StrSub(new_text(rng))
        return self.hook()

    def options(self, builder):
        """A builder's options: its own keys (some as equal or colliding objects), and others."""
        rng = self.rng
        if rng.random() < 0.15:
            return {}  # the builders' shortcut for empty options
        keys = rng.sample(SCENARIO_KEYS[builder], rng.randint(1, 10))
        data = {}
        for key in keys:
            r = rng.random()
            if r < 0.05:
                data[StrSub(key)] = self.value()
                continue
            if r < 0.1:
                # Met first by every lookup of the key it collides with.
                self.count += 1
                sub = random.Random(rng.getrandbits(32))
                data[KeyCollider(f"h{self.count}", key, sub)] = self.value()
            elif r < 0.14:
                data[self.hook()] = self.value()
            data["".join([key[:1], key[1:]]) if r < 0.25 else key] = self.value()
        if rng.random() < 0.1:
            data[rng.choice(["extra", "Market", "", "symbolFlag"])] = self.value()
        if rng.random() < 0.04:
            return MyDict(data)
        return data

    def payload(self, scenario):
        """A payload for build_referer: a builder's (the twin's), or raw entries."""
        rng = self.rng
        if rng.random() < 0.55:
            options = self.options(SCENARIO_BUILDER.get(scenario, BUILDERS[0]))
            try:
                payload = getattr(twin, SCENARIO_BUILDER.get(scenario, BUILDERS[0]))(options)
            except Exception:  # noqa: BLE001 - hostile options: use them as they are
                payload = dict(options) if isinstance(options, dict) else {}
        else:
            payload = {}
            for key in rng.sample(REFERER_KEYS, rng.randint(0, 6)):
                payload[key] = self.value()
            for _ in range(rng.randint(0, 2)):
                payload[self.key()] = self.value()
        if rng.random() < 0.5:
            # Exact texts: the native encoder's fast path for the badges.
            payload["badges"] = self.texts(1, 5)
        return payload

    def flatten_payload(self):
        rng = self.rng
        payload = {}
        for _ in range(rng.randint(0, 7)):
            key = rng.choice(REFERER_KEYS) if rng.random() < 0.5 else self.key()
            payload[key] = self.value()
        return payload

    def arguments(self, name):
        rng = self.rng
        kwargs = {}
        if name in BUILDERS:
            args = (self.options(name),)
        elif name == "build_referer":
            scenario = rng.choice(SCENARIOS + ["keyword-reverse"] * 2)
            args = (self.payload(scenario), scenario)
            if rng.random() < 0.05:
                args = (args[0], rng.choice([StrSub(scenario), "other", "KEYWORD-REVERSE"]))
        elif name == "_flatten_query":
            args = (self.flatten_payload(),)
        elif name == "json_like_list":
            items = self.texts() if rng.random() < 0.4 else [self.value(1) for _ in range(4)]
            args = (MyList(items) if rng.random() < 0.1 else items,)
        elif name == "_int":
            default = rng.choice([1, 6, 100, MyInt(3), True, 2.5, "x"])
            args = (self.value(), default)
        elif name == "_market":
            args = (self.options(rng.choice(BUILDERS)),)
            if rng.random() < 0.3:
                kwargs["default"] = rng.choice(["JP", "us", StrSub("FR"), 4])
        else:
            args = (self.value(),)
            if name == "truthy" and rng.random() < 0.3:
                kwargs["default"] = self.scalar()
        return args, kwargs


def containers(args):
    """The dicts and lists reachable from the arguments, in a fixed order."""
    found, seen = [], set()

    def walk(obj, depth):
        if id(obj) in seen or depth > 3:
            return
        if isinstance(obj, dict):
            seen.add(id(obj))
            found.append(obj)
            for value in dict.values(obj):
                walk(value, depth + 1)
        elif isinstance(obj, list):
            seen.add(id(obj))
            found.append(obj)
            for item in list.copy(obj):
                walk(item, depth + 1)

    for arg in args:
        walk(arg, 0)
    return found


def make_call(name, seed):
    args, kwargs = Maker(seed).arguments(name)
    return args, kwargs, containers(args) + containers(kwargs.values())


# ---------------------------------------------------------------------------
# Running one side


THRESHOLDS = gc.get_threshold()


def call(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - any exception is an allowed outcome
        return ("raised", exc)


CALL_CODE = call.__code__


def run(module, name, seed, armed, budget, garbage=0, note=None):
    """Calls `name` of `module` on a fresh copy of the arguments with the given sources armed.
    Returns the outcome, the actions taken, the trace, and the arguments."""
    args, kwargs, targets = make_call(name, seed)
    fn = getattr(module, name)
    if note is not None:
        note(f"{name}{describe(args)} {describe(kwargs)} budget={budget} garbage={garbage}")
    c = CHAOS
    c.module, c.targets, c.budget, c.log, c.trace, c.made = module, targets, budget, [], [], 0
    c.given = len(targets)
    gc.disable()
    rng = random.Random(seed ^ 0x5EED)
    for _ in range(garbage):
        Garbage(random.Random(rng.getrandbits(32)))
    c.armed = armed
    if GARBAGE in armed:
        # Collected at the first Python code the call runs, and again at every allocation.
        gc.set_threshold(1)
    gc.enable()
    outcome = call(fn, args, kwargs)
    gc.disable()
    c.armed = NOTHING
    gc.set_threshold(*THRESHOLDS)
    gc.enable()
    log, trace, c.log, c.trace, c.targets = c.log, c.trace, [], [], []
    return outcome, log, trace, (args, kwargs)


# ---------------------------------------------------------------------------
# Checking a result


def typed(obj, depth=0):
    """A comparable description of a result: types and values at every level, in order."""
    t = type(obj)
    if isinstance(obj, Hook):
        return (t.__name__, obj.ident)
    if depth > 8:
        return (t.__name__, "deep")
    if isinstance(obj, dict):
        items = dict.items(obj)
        return (t.__name__, [(typed(k, depth + 1), typed(v, depth + 1)) for k, v in items])
    if isinstance(obj, (list, tuple)):
        return (t.__name__, [typed(v, depth + 1) for v in tuple(obj)])
    if isinstance(obj, float):
        return (t.__name__, float.__repr__(obj))
    if isinstance(obj, (int, bytes)) or obj is None:
        return (t.__name__, obj)
    if isinstance(obj, str):
        return (t.__name__, str.__str__(obj))
    return (t.__name__, getattr(obj, "label", None))


def plain_outcome(outcome):
    if outcome[0] == "ok":
        return ("ok", typed(outcome[1]))
    exc = outcome[1]
    try:
        message = str(exc)
    except Exception as error:  # noqa: BLE001
        message = f"<str() raised {type(error).__name__}>"
    return ("raised", type(exc).__name__, message, getattr(exc, "__notes__", None))


def first_difference(a, b):
    """Where two descriptions from typed() first differ, and what each has there."""
    path = []
    while isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)) and a != b:
        at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), None)
        if at is None:
            return f"at {path}: {len(a)} against {len(b)} entries"
        path.append(at)
        a, b = a[at], b[at]
    return f"at {path}: {a!r} against {b!r}"


def stopped_early(shorter, longer):
    return len(shorter) < len(longer) and longer[: len(shorter)] == shorter


def foreign(text):
    """The characters of `text` that no generated text nor module text has."""
    return sorted({ch for ch in str.__str__(text) if ch not in ALLOWED})


def text_problems(obj, where="result", depth=0, seen=None):
    seen = set() if seen is None else seen
    if isinstance(obj, Hook) or id(obj) in seen or depth > 8:
        return []
    if isinstance(obj, str):
        bad = foreign(obj)
        return [f"{where} has foreign characters {bad!r}: {str.__repr__(obj)[:200]}"] if bad else []
    if isinstance(obj, (bytes, bytearray)):
        return text_problems(bytes(obj).decode("utf-8", "replace"), where, depth, seen)
    problems = []
    if isinstance(obj, dict):
        seen.add(id(obj))
        for k, v in list(dict.items(obj)):
            problems += text_problems(k, f"{where} key", depth + 1, seen)
            problems += text_problems(v, f"{where}[{describe(k)}]", depth + 1, seen)
    elif isinstance(obj, (list, tuple)):
        seen.add(id(obj))
        for i, v in enumerate(tuple(obj)):
            problems += text_problems(v, f"{where}[{i}]", depth + 1, seen)
    return problems


def address_problems(url):
    if url == twin._KEYWORD_MINER_PAGE:
        return []
    prefix = next((p for p in ADDRESSES if url.startswith(p)), None)
    if prefix is None:
        return [f"address of no page: {url[:200]!r}"]
    query = url[len(prefix) :]
    bad = sorted({ch for ch in query if ch not in URL_CHARS})
    if bad:
        return [f"query has characters urlencode never writes {bad!r}: {query[:200]!r}"]
    pairs = parse.parse_qsl(query, keep_blank_values=True)
    return text_problems(pairs, "query")


def spoil(result, depth=0):
    """Changes the lists and dicts of a result: a later result that shares any of them (with
    the payloads recorded for empty options, say) then differs from the twin's."""
    if depth > 2:
        return
    if isinstance(result, dict):
        for value in list(dict.values(result)):
            spoil(value, depth + 1)
        dict.__setitem__(result, "spoiled", "x")
    elif isinstance(result, list):
        for item in list.copy(result):
            spoil(item, depth + 1)
        list.append(result, "spoiled")


def lenient_problems(name, outcome):
    """What the result breaks of the rules for a call that caller code changed midway."""
    if outcome[0] == "raised":
        return []
    result = outcome[1]
    expected = RESULT_TYPES.get(name)
    if expected is not None and type(result) is not expected:
        return [f"result of type {type(result).__name__}, not {expected.__name__}"]
    if name in BUILDERS:
        extra = [k for k in result if k not in PAYLOAD_KEYS[name]]
        if extra:
            return [f"payload keys no rule makes: {extra!r}"]
    if name == "csv" and any(type(item) is not str for item in result):
        return ["csv gave an item that is not a str"]
    if name == "build_referer":
        return address_problems(result)
    return text_problems(result)


def describe(obj, depth=0):
    """A short text of an argument or result that runs none of the caller's code."""
    t = type(obj)
    if isinstance(obj, KeyCollider):
        return f"KeyCollider({obj.ident}~{obj.text!r})"
    if isinstance(obj, Hook):
        return f"{t.__name__}({obj.ident}:{obj.text!r})"
    if depth > 3:
        return "…"
    if isinstance(obj, dict):
        items = list(dict.items(obj))
        body = ", ".join(f"{describe(k, depth + 1)}: {describe(v, depth + 1)}"
                         for k, v in items[:12])  # fmt: skip
        text = "{" + body + (", …" if len(items) > 12 else "") + "}"
        return text if t is dict else f"{t.__name__}({text})"
    if isinstance(obj, (list, tuple)):
        items = tuple(obj)
        body = ", ".join(describe(v, depth + 1) for v in items[:12])
        body += ", …" if len(items) > 12 else ""
        if t is tuple:
            return f"({body})"
        return f"[{body}]" if t is list else f"{t.__name__}([{body}])"
    if isinstance(obj, int) and not isinstance(obj, bool) and obj.bit_length() > 200:
        return f"{t.__name__}(<{obj.bit_length()}-bit>)"
    if isinstance(obj, str):
        text = str.__repr__(obj)
        return text if t is str else f"{t.__name__}({text})"
    if isinstance(obj, (int, float, bytes)) or obj is None:
        return repr(obj) if t in (int, float, bytes, bool, type(None)) else f"{t.__name__}(…)"
    return t.__name__


# ---------------------------------------------------------------------------
# The run


class Run:
    """One seed's run: rounds of calls, each round under its own set-up of ambient chaos."""

    def __init__(self, seed, calls, trace):
        self.rng = random.Random(seed)
        self.seed, self.limit, self.trace = seed, calls, trace
        self.calls = 0
        self.actions = Counter()  # by source
        self.kinds = Counter()  # by what was done
        self.rules = Counter()  # exact / replayed / lenient
        self.diverged = 0  # replays where the twin's hooks ran otherwise (held leniently)
        self.diverged_samples = []
        self.per_function = {name: Counter() for name in FUNCTIONS}
        self.failures = []

    def fail(self, index, name, rule, problem, args, got, expected=None):
        if len(self.failures) < 25:
            self.failures.append({
                "call": index, "function": name, "rule": rule, "problem": problem,
                "arguments": " ".join(describe(a) for a in args)[:800], "outcome": repr(got)[:600],
                "twin": None if expected is None else repr(expected)[:600],
                "difference": None if expected is None else first_difference(got, expected)[:600],
            })  # fmt: skip

    def ambient(self, referer_only):
        """Chaos set up for a round of calls, none of which changes any result by itself."""
        rng = self.rng
        d = vars(native)
        if referer_only and rng.random() < 0.3:
            plant(d, "urlencode", rng)
        if referer_only and rng.random() < 0.4:
            # The page referers encode what the flattening returns: then the caller's to change.
            flatten = ORIGINALS[native]["_flatten_query"]
            d["_flatten_query"] = rebound("_flatten_query", flatten, rng)
        if rng.random() < 0.55:
            names = rng.sample(CALLEES, rng.randint(1, 3))
            if rng.random() < 0.5 and "urlencode" not in names:
                names.append("urlencode")
            for name in names:
                d[name] = rebound(name, ORIGINALS[native][name], rng)
        if rng.random() < 0.35:
            for name in rng.sample(CALLEES, rng.randint(1, 3)):
                plant(d, name, rng)
        if rng.random() < 0.4:
            for name in rng.sample(PARSE_NAMES, rng.randint(1, 3)) + ["quote"]:
                plant(vars(parse), name, rng)
        if rng.random() < 0.25:
            name = rng.choice(PARSE_FUNCTIONS)
            vars(parse)[name] = rebound("parse." + name, PARSE_ORIGINALS[name], rng)
        if rng.random() < 0.15:
            URLENCODE.__defaults__ = tuple(list(URLENCODE.__defaults__))

    def unbind(self):
        """Binds one rebound name back: the lookup cache may be all that holds its stand-in."""
        d = vars(native)
        changed = [n for n in CALLEES if d.get(n, MISSING) is not ORIGINALS[native][n]]
        if changed:
            name = self.rng.choice(changed)
            d[name] = ORIGINALS[native][name]

    def round(self):
        """A few calls, with rebound names bound back between them; then all as at start."""
        rng = self.rng
        referer_only = rng.random() < 0.35
        self.ambient(referer_only)
        for _ in range(rng.randint(1, 5)):
            if self.calls >= self.limit:
                break
            if rng.random() < 0.5:
                self.unbind()
            if referer_only:
                name = "build_referer"
            else:
                name = rng.choices(FUNCTIONS, weights=[WEIGHTS[f] for f in FUNCTIONS])[0]
            self.one(name)
        restore(BASE)

    def one(self, name):
        """Calls `name` of the subject with every source armed, and holds the outcome to the
        strictest rule that applies."""
        rng = self.rng
        index = self.calls
        self.calls += 1
        seed = rng.getrandbits(48)
        budget = rng.choice([0, 1, 2, 3, 4, 6, 8, 12])
        garbage = rng.randint(1, 8) if rng.random() < 0.4 else 0
        note = None
        if self.trace is not None:
            note = lambda text: self.trace.write(f"call {index}: {text}\n")  # noqa: E731
        before = snapshot()
        outcome, log, trace, args = run(native, name, seed, EVERYTHING, budget, garbage, note)
        restore(before)
        got = plain_outcome(outcome)
        stats = self.per_function[name]
        stats["calls"] += 1
        for source, _who, action in log:
            self.actions[source] += 1
            self.kinds[action.split(" ")[0]] += 1
        if log:
            stats["changed"] += 1

        rule = "lenient"
        if not log or {source for source, _, _ in log} == {HOOK}:
            armed = frozenset({HOOK}) if log else NOTHING
            twin_outcome, _, twin_trace, _ = run(twin, name, seed, armed, budget)
            restore(before)
            expected = plain_outcome(twin_outcome)
            if not log or trace == twin_trace:
                # The same hooks ran in the same order and did the same: the same world.
                rule = "replayed" if log else "exact"
                if got != expected:
                    self.fail(index, name, rule, "differs from the twin", args, got, expected)
            elif got != expected and stopped_early(twin_trace, trace) and expected[0] == "raised":
                # Up to the twin's exception both saw the same world: the subject had to raise.
                rule = "replayed"
                self.fail(index, name, rule, "went on where the twin raised", args, got, expected)
            elif got != expected and stopped_early(trace, twin_trace) and got[0] == "raised":
                rule = "replayed"
                self.fail(index, name, rule, "raised where the twin went on", args, got, expected)
            else:
                self.diverged += 1
                if len(self.diverged_samples) < 3:
                    self.diverged_samples.append({"call": index, "function": name,
                                                  "subject": trace[:8], "twin": twin_trace[:8]})
        self.rules[rule] += 1
        if rule == "lenient":
            for problem in lenient_problems(name, outcome)[:3]:
                self.fail(index, name, rule, problem, args, got)
        if outcome[0] == "ok":
            spoil(outcome[1])

    def summary(self):
        mutations = sum(n for k, n in self.kinds.items() if k not in (RAISE, "failed"))
        return {
            "seed": self.seed,
            "python": "%d.%d" % sys.version_info[:2],
            "subject": "native" if native.__name__ == NATIVE_NAME else "twin",
            "calls": self.calls,
            "mutations": mutations,
            "raised": self.kinds[RAISE],
            "changed_calls": sum(s["changed"] for s in self.per_function.values()),
            "sources": {s: self.actions[s] for s in SOURCES},
            "rules": {r: self.rules[r] for r in ("exact", "replayed", "lenient")},
            "diverged": self.diverged,
            "diverged_samples": self.diverged_samples,
            "actions": dict(sorted(self.kinds.items())),
            "functions": {n: dict(s) for n, s in self.per_function.items()},
            "failures": self.failures,
        }


BASE = None


def twin_copy():
    """The twin loaded again as a module of its own, with a namespace of its own."""
    spec = importlib.util.spec_from_file_location("chaos_subject", twin.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv=None):
    global BASE, native
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--trace", metavar="FILE")
    parser.add_argument("--subject", choices=["native", "twin"], default="native")
    options = parser.parse_args(argv)
    if os.environ.get("PYTHONHASHSEED") != "0":
        # Collisions and dict layouts depend on the hash seed: one seed, one run.
        os.environ["PYTHONHASHSEED"] = "0"
        os.execv(sys.executable, sys.orig_argv)
    if options.subject == "twin":
        native = twin_copy()
        ORIGINALS[native] = dict(vars(native))
    BASE = snapshot()
    # A line at a time: what was written before a crash is in the file.
    trace = open(options.trace, "w", buffering=1) if options.trace else None  # noqa: SIM115
    run_ = Run(options.seed, options.calls, trace)
    # What was made at start is never garbage: later collections need not walk it.
    gc.collect()
    gc.freeze()
    while run_.calls < run_.limit:
        run_.round()
    print(json.dumps(run_.summary()), flush=True)


if __name__ == "__main__":
    main()

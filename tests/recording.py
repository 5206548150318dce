"""Spies that record what a builder does, so that the native module's behaviour can be
compared with the plain-Python twin's instead of with lists written out by hand.

Three things are recorded for one call: the keys read from input_data, in order (keys of the
input are ReadProbe objects, which log each lookup that meets them); the calls made to the
module-level helpers, with their arguments (each helper rebound to a wrapper, in the namespace
where both implementations look it up at call time); and the result or exception.
"""

import contextlib
import types

from hostile import ReadLog, ReadProbe
import veltro.seller_sprite.api.payloads as native
from reference import plain_payloads as twin

BUILDERS = [
    "make_competitor_payload",
    "make_product_research_payload",
    "make_keyword_miner_payload",
    "make_keyword_reverse_payload",
]

# The helpers a call may go through: the twin's functions that the native module exposes
# under the same name (the twin's private conversions, such as _text, have no native twin).
SPIED = sorted(
    name
    for name, value in vars(twin).items()
    if isinstance(value, types.FunctionType)
    and value.__module__ == twin.__name__
    and callable(getattr(native, name, None))
)


INPUT = "<input_data>"  # stands for the caller's input_data in recorded arguments


def typed(obj, ids=True):
    """A comparable picture of a value that also fixes types and key order.

    Plain data compares by value; any other object compares by identity
    (or, with ids=False, by type name only), so "stored unchanged" shows.
    """
    t = type(obj)
    if t is dict:
        return ("dict", [(typed(k, ids), typed(v, ids)) for k, v in obj.items()])
    if t is list or t is tuple:
        return (t.__name__, [typed(v, ids) for v in obj])
    if t is float:
        return ("float", repr(obj))
    if t in (str, int, bool, bytes, type(None)):
        return (t.__name__, obj)
    if isinstance(obj, str):
        # Text of a str subclass is made by the call (e.g. a value's __str__), so each
        # implementation has its own object: compare the text, not the identity.
        return ("str-subclass", t.__name__, str.__str__(obj))
    return ("obj", t.__name__, id(obj) if ids else None)


def outcome(call):
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - every kind is compared
        return ("raised", type(exc).__name__, str(exc))
    return ("ok", typed(result))


@contextlib.contextmanager
def spying(module, calls, data=None, names=None):
    """Rebinds each helper of `module` to a wrapper that appends (name, args, kwargs) to
    `calls`; `data` (the input dict) is recorded as INPUT."""
    saved = {}
    for name in SPIED if names is None else names:
        original = getattr(module, name)
        saved[name] = original

        def wrapper(*args, __name=name, __original=original, **kwargs):
            calls.append(
                (
                    __name,
                    tuple(INPUT if a is data and data is not None else typed(a) for a in args),
                    {k: typed(v) for k, v in kwargs.items()},
                )
            )
            return __original(*args, **kwargs)

        setattr(module, name, wrapper)
    try:
        yield calls
    finally:
        for name, original in saved.items():
            setattr(module, name, original)


def calls_made(module, builder, data):
    """The helper calls of one call of `builder` on `data`, and its outcome."""
    function = getattr(module, builder)
    calls = []
    with spying(module, calls, data):
        result = outcome(lambda: function(data))
    return calls, result


def probed(values, names, log, actions=None):
    """input_data holding `values`, with every name in `names` (given or not) probed."""
    actions = actions or {}
    names = list(names) + [k for k in values if k not in names]
    return {ReadProbe(n, log, actions.get(n)): values.get(n) for n in names}


def twin_reads(builder, values=None):
    """The keys the twin reads from `values` (every read, in order), found without knowing
    them beforehand: a logging dict subclass, let through the twin's exact-type check."""
    log = []
    saved = twin._require
    twin._require = lambda *args: None
    try:
        getattr(twin, builder)(ReadLog(values or {}, log))
    finally:
        twin._require = saved
    return log


def keys_read(module, builder, values, names):
    """The keys `builder` of `module` reads from `values` (names in `names` probed), and the
    outcome of the call."""
    log = []
    data = probed(values, names, log)
    result = outcome(lambda: getattr(module, builder)(data))
    return log, result


# Every key each builder can read, in the order a builder with nothing to go on reads them.
READS = {b: twin_reads(b) for b in BUILDERS}
# The entries every payload has, in order: the twin's payload for no options.
FIXED_KEYS = {b: list(getattr(twin, b)({})) for b in BUILDERS}

"""What the module keeps between calls, and what Python code can do to it.

Nothing the collector shows of the module, nor anything a call leaves behind on a thread,
can be changed so that a later call gives another result than the twin's; calls from a
finalizer that runs while a thread is torn down leave nothing behind; urllib.parse's cached
quoters, which the module keeps references to, may change class under running calls. The
first two cases run in a child process, so that a crash fails the test instead of ending
the run.
"""

import threading
import urllib.parse

from reference import plain_payloads as twin
from test_lifecycle import PRELUDE, check_exit
from test_reentrancy import NAME, run_child
from veltro.seller_sprite.api import payloads as native

# One call of every function, on the empty options the module answers from what it
# recorded at load and on filled ones, and each referer scenario; run by both modules, each
# outcome is the result's type and repr, or the exception's type and message.
CALLS = f"""
import gc, sys, threading
import builtins, math, urllib.parse
import {NAME} as m
from reference import plain_payloads as twin

BUILDERS = ["make_competitor_payload", "make_product_research_payload",
            "make_keyword_miner_payload", "make_keyword_reverse_payload"]
FILLED = {{"market": "us", "month": "2026-03", "asins": "B0A, B0B", "keyword": "lamp",
           "page": "2", "badges": "ac", "marketId": 3}}

def calls(mod):
    out = []
    for name in BUILDERS:
        out += [(name, ({{}},)), (name, (dict(FILLED),))]
    payload = twin.make_competitor_payload(dict(FILLED))
    for scenario in ["competitor-lookup", "product-research", "keyword-miner", "keyword-reverse"]:
        out.append(("build_referer", (payload, scenario)))
    out += [("month_name", ("2026-03",)), ("history_date", ("nearly",)), ("market_id", ("us",)),
            ("market_id", ("u\\u017f",)), ("station_from_market_id", (4,)),
            ("station_from_market_id", (4.0,)), ("csv", ("a, b",)), ("order_desc", ("asc",)),
            ("truthy", ("yes",)), ("_market", ({{"site": "fr"}},)), ("_int", ("7", 3)),
            ("_flatten_query", (payload,)), ("json_like_list", (["a", 1],))]
    return out

def outcome(mod, name, args):
    try:
        result = getattr(mod, name)(*args)
    except Exception as exc:
        return f"{{type(exc).__name__}}: {{exc}}"
    return f"{{type(result).__name__}}: {{result!r}}"

def outcomes(mod):
    return [outcome(mod, name, args) for name, args in calls(mod)]

def check(where):
    got, want = outcomes(m), outcomes(twin)
    wrong = [(g, w) for g, w in zip(got, want) if g != w]
    assert not wrong, (where, wrong[:3])
"""

KEPT = CALLS + """
# Objects the module refers to that belong to the interpreter or to urllib.parse: their
# changes are the standard library's own, which the module follows (other tests cover it).
quoters = [urllib.parse._byte_quoter_factory(s).__self__ for s in (b"", b" ")]
foreign = {id(o) for o in [vars(m), vars(builtins), vars(urllib.parse), vars(math), *quoters,
                           *map(vars, quoters),
                           *gc.get_referents(urllib.parse._byte_quoter_factory)]}
MUTABLE = (dict, list, set, bytearray)
own = [o for o in gc.get_referents(m) if isinstance(o, MUTABLE) and id(o) not in foreign]
assert not own, [type(o).__name__ + ": " + repr(o)[:80] for o in own]

# What the module could have kept where the collector lists it, on this thread or another:
# a dict with the keys of what a builder returns for {} in its order (a copy of that
# payload, or a template of it), a list of such dicts, or the station-code table either way.
empty = [twin.__dict__[name]({}) for name in BUILDERS]
codes = {"US": 1, "UK": 3, "DE": 4, "FR": 5, "JP": 6, "CA": 7, "IT": 8, "ES": 9, "IN": 10,
         "MX": 11}
tables = [codes, {v: k for k, v in codes.items()}]
# The twin's own tables are left alone too: from 3.14 the collector lists every dict.
mine = {id(empty), id(tables), id(codes), *map(id, empty), *map(id, tables),
        *map(id, vars(twin).values())}

def payload_like(o):
    return type(o) is dict and any(list(o) == list(e) for e in empty)

def left_behind():
    found = []
    for o in gc.get_objects():
        if id(o) in mine:
            continue
        if payload_like(o) or (type(o) is dict and o in tables):
            found.append(o)
        elif type(o) is list and o and all(payload_like(i) for i in o):
            found.append(o)
    return found

def change(o):
    # An int where a made text was, and every other entry too.
    if isinstance(o, dict):
        for key in list(o):
            o[key] = 12345
    else:
        o[:] = [12345] * len(o)

calls_made, changed, finished = threading.Event(), threading.Event(), []
def worker():
    check("thread, before")
    calls_made.set()
    changed.wait()
    check("thread, after")
    finished.append(True)

# A daemon, waited for a while only: a call that reads what was changed may never end.
thread = threading.Thread(target=worker, daemon=True)
thread.start()
assert calls_made.wait(60)
check("main, before")
found = left_behind()
for o in found:
    change(o)
changed.set()
thread.join(60)
check("main, after")
assert finished
print(len(found))
"""

def test_nothing_the_module_keeps_can_change_a_result():
    """The module's own objects that the collector shows hold nothing Python code can
    change. Whatever else it lists that looks like data the module keeps (a copy of a
    payload recorded for {} that a thread kept, a template of one, the station-code tables)
    is changed all the same, and is expected to be none; afterwards every function on every
    thread still gives the twin's result."""
    proc = run_child(KEPT, prelude=PRELUDE)
    check_exit(proc)
    assert proc.stdout.split() == ["0"], proc.stdout

TEARDOWN = CALLS + """
import contextvars

var = contextvars.ContextVar("var")
ran = []

def same(a, b):
    # Without repr(), which would make the thread a new state dict of its own.
    return list(a.items()) == list(b.items()) and list(map(type, a.values())) == list(
        map(type, b.values()))

class CallsOnTeardown:
    # Released with the thread's context, after its thread-state dict is cleared.
    def __del__(self):
        ran.append(all(same(getattr(m, name)({}), getattr(twin, name)({})) for name in BUILDERS))

def worker():
    var.set(CallsOnTeardown())

def threads(n):
    pool = [threading.Thread(target=worker) for _ in range(n)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()

def objects():
    gc.collect()
    return len(gc.get_objects())

threads(20)  # caches and the threading module's own bookkeeping settle
threads(1)
before = objects()
threads(100)
after = objects()
assert ran and all(ran) and len(ran) == 121, (len(ran), ran.count(False))
print(after - before)
"""

def test_calls_while_a_thread_is_torn_down_leave_nothing_behind():
    """Builders called on {} by finalizers that run as each of 100 threads is torn down
    (values of the threads' context variables) give the twin's payloads and keep no object
    alive: each thread left something behind would add several."""
    proc = run_child(TEARDOWN, prelude=PRELUDE)
    check_exit(proc)
    grown = int(proc.stdout.split()[-1])
    assert grown < 50, proc.stdout


class LowerHex(urllib.parse._Quoter):
    """Escapes in lower case, and caches none of them."""

    def __missing__(self, b):
        return chr(b) if b in self.safe else f"%{b:02x}"


def test_quoters_given_another_class_while_threads_encode():
    """While one thread keeps giving urllib.parse's cached quoters another class and their
    own back, threads building referers get each escape in one of the two cases, never
    anything else (test_referer shows which case a call gets; this is for the sanitizers)."""
    quoters = [urllib.parse._byte_quoter_factory(safe).__self__ for safe in (b"", b" ")]
    cases = [({"k": "a/b", "s": "x/y z"}, "product-research"),
             ({"asin": "a/b c", "badges": ["x/y"]}, "keyword-reverse")]
    expected = [twin.build_referer(*case).lower() for case in cases]
    stop, failures = threading.Event(), []

    def flip():
        while not stop.is_set():
            for cls in (LowerHex, urllib.parse._Quoter):
                for quoter in quoters:
                    quoter.__class__ = cls

    def encode():
        for _ in range(300):
            for case, want in zip(cases, expected):
                got = native.build_referer(*case)
                if got.lower() != want:
                    failures.append(got)
                    return

    flipper = threading.Thread(target=flip)
    workers = [threading.Thread(target=encode) for _ in range(4)]
    flipper.start()
    try:
        for t in workers:
            t.start()
        for t in workers:
            t.join(timeout=120)
    finally:
        stop.set()
        flipper.join()
        for quoter in quoters:
            quoter.__class__ = urllib.parse._Quoter
        urllib.parse.clear_cache()
    assert not any(t.is_alive() for t in workers), "a thread hung"
    assert failures == []

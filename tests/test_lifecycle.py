"""The module over the life of a process: calls and rebindings while it loads, a daemon
thread inside a call when the interpreter finalizes, the runtime finalized and initialized
again in one process, and deep recursion through the module in a thread with a small stack.

Every case runs in a child process, so that a crash fails its test instead of ending the
test run; the child's stderr (with faulthandler's traceback) is in the failure message.
"""

import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from test_reentrancy import NAME, run_child
from veltro.seller_sprite.api import payloads as native

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Children import the plain-Python twin from the repository root.
PRELUDE = f"import sys\nsys.path.insert(0, {str(ROOT)!r})\n"


def call_ids(cases):
    """Test ids for (label, call source) cases: the label and the function called."""
    return [f"{label}-{re.match(r'm\.(\w+)', call)[1]}-{i}"
            for i, (label, call) in enumerate(cases)]


def check_exit(proc):
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr[-4000:]}"


# ---------------------------------------------------------------------------
# While the module loads
#
# Loading raises the audit event "code.__new__" for each function it makes, after binding
# the ones before it, so an audit hook runs with the module half loaded and can reach it
# through sys.modules.

LOAD_HOOK = PRELUDE + r'''
NAME = "veltro.seller_sprite.api.payloads"
loading = True

def once_bound(name, action):
    """Runs action(module) at the first audit event of the import at which `name` is bound
    in the half-loaded module."""
    done = []

    def hook(event, args):
        if not loading or done:
            return
        module = sys.modules.get(NAME)
        if module is not None and name in vars(module):
            done.append(True)
            action(module)

    sys.addaudithook(hook)
'''

MID_LOAD_CALLS = [
    ("make_competitor_payload", ({"asins": "a,b", "market": "us"},)),
    ("make_product_research_payload", ({"productTags": "t"},)),
    ("make_keyword_miner_payload", ({"keyword": "lamp"},)),
    ("make_keyword_reverse_payload", ({"marketId": "3"},)),
    ("build_referer", ({"a": [1, 2], "o": {"f": 1}}, "competitor-lookup")),
    ("build_referer", ({"asin": "x", "market": "us"}, "keyword-reverse")),
    ("month_name", ("2026-03",)),
    ("history_date", ("2026-03",)),
    ("market_id", ("us",)),
    ("station_from_market_id", ("4",)),
    ("csv", ("a,b",)),
    ("order_desc", ("false",)),
    ("truthy", ("y",)),
    ("_market", ({"site": "fr"},)),
    ("_int", ("3", 1)),
    ("_flatten_query", ({"a": [1], "n": None},)),
    # Bound last: the hook reaches it at the module's own audit events later in the load.
    ("json_like_list", (["a", 1],)),
]


@pytest.mark.parametrize(("name", "args"), MID_LOAD_CALLS,
                         ids=[f"{n}-{i}" for i, (n, _) in enumerate(MID_LOAD_CALLS)])
def test_call_while_loading_raises_import_error(name, args):
    """A function of the module called before its loading has finished raises ImportError
    naming the module; the import then completes, and the same call works afterwards."""
    proc = run_child(
        f"""
        import json
        outcome = []

        def call(module):
            try:
                result = getattr(module, {name!r})(*{args!r})
            except Exception as exc:
                outcome.append([type(exc).__name__, str(exc)])
            else:
                outcome.append(["returned", repr(result)])

        once_bound({name!r}, call)
        import veltro.seller_sprite.api.payloads as native
        loading = False
        from reference import plain_payloads as twin
        print(json.dumps({{
            "mid_load": outcome,
            "after": [repr(getattr(m, {name!r})(*{args!r})) for m in (native, twin)],
            "works": [native.csv("a,b"), native.make_competitor_payload({{}})["market"]],
        }}))
        """,
        prelude=LOAD_HOOK,
    )
    check_exit(proc)
    seen = json.loads(proc.stdout)
    assert len(seen["mid_load"]) == 1, "no audit event of the load found the function bound"
    kind, message = seen["mid_load"][0]
    assert kind == "ImportError", seen["mid_load"]
    assert NAME in message, message
    assert seen["after"][0] == seen["after"][1]
    assert seen["works"] == [["a", "b"], "DE"]


# What a function is rebound to while the module loads, as source text.
REBINDINGS = {
    "csv": "lambda value: ['rebound']",
    "month_name": "lambda value: 'rebound'",
    "history_date": "lambda value: 'rebound'",
    "market_id": "lambda value: 9",
    "station_from_market_id": "lambda value: 'ZZ'",
    "order_desc": "lambda value: False",
    "truthy": "lambda value, *, default=False: True",
    "_market": "lambda input_data, *, default='DE': 'ZZ'",
    "_int": "lambda value, default: -1",
    "_flatten_query": "lambda payload: {'rebound': 1}",
    "json_like_list": "lambda values: 'rebound'",
    "urlencode": "lambda query, *args, **kwargs: 'rebound'",
}

# Calls that reach every rebindable name above.
CALLS_AFTER_REBINDING = [
    ("make_competitor_payload", ({"asins": "a,b", "month": "2026-03", "orderDesc": "x"},)),
    ("make_competitor_payload", ({},)),
    ("make_product_research_payload", ({"filterSub": "y", "productTags": "t"},)),
    ("make_keyword_miner_payload", ({"rootWord": "y", "market": "us", "month": "2026-01"},)),
    ("make_keyword_reverse_payload", ({"badges": "ac", "historyDate": "2026-03"},)),
    ("build_referer", ({"a": [1, 2], "o": {"f": 1}, "s": "x"}, "competitor-lookup")),
    ("build_referer", ({"asin": "x", "market": "us"}, "keyword-reverse")),
]


@pytest.mark.parametrize("name", list(REBINDINGS))
def test_rebinding_while_loading_is_honoured(name):
    """A function rebound in the half-loaded module (here, at the first audit event after
    it is bound) is the one the module's functions call once loaded, as the twin does when
    rebound the same way."""
    proc = run_child(
        f"""
        import json
        replacement = {REBINDINGS[name]}
        once_bound({name!r}, lambda module: setattr(module, {name!r}, replacement))
        import veltro.seller_sprite.api.payloads as native
        loading = False
        assert vars(native)[{name!r}] is replacement
        from reference import plain_payloads as twin
        setattr(twin, {name!r}, replacement)

        def run(m, function, args):
            try:
                return repr(getattr(m, function)(*args))
            except Exception as exc:
                return f"{{type(exc).__name__}}: {{exc}}"

        calls = {CALLS_AFTER_REBINDING!r}
        print(json.dumps({{side: [run(m, f, a) for f, a in calls]
                          for side, m in (("native", native), ("twin", twin))}}))
        """,
        prelude=LOAD_HOOK,
    )
    check_exit(proc)
    seen = json.loads(proc.stdout)
    assert seen["native"] == seen["twin"]
    if name == "csv":
        assert "'asins': ['rebound']" in seen["native"][0]


# While the load runs each builder once on empty options (and records what it gives), keys
# planted in the half-loaded namespace rebind a helper at its first lookup, one that only
# the builder named looks up that early, and put it back at a later lookup in the same
# run: what that run gave must not serve later calls on empty options.
REBOUND_WHILE_RECORDING = [
    ("make_competitor_payload", "_market", "month_name", "lambda data, *, default='DE': 'ZZ'"),
    ("make_keyword_miner_payload", "market_id", "history_date", "lambda value: 9"),
    ("make_keyword_reverse_payload", "station_from_market_id", "csv", "lambda value: 'ZZ'"),
]


@pytest.mark.parametrize(("builder", "rebound", "restorer", "replacement"),
                         REBOUND_WHILE_RECORDING, ids=[b for b, *_ in REBOUND_WHILE_RECORDING])
def test_helper_rebound_and_restored_while_the_load_records(builder, rebound, restorer,
                                                            replacement):
    proc = run_child(
        f"""
        import json
        sys.path.insert(0, {str(ROOT / "tests")!r})
        from hostile import Colliding, plant_before
        keys = []

        def plant(module):
            namespace = vars(module)
            own = namespace[{rebound!r}]
            restore = Colliding({restorer!r}, lambda: setattr(module, {rebound!r}, own))

            def rebind():
                setattr(module, {rebound!r}, {replacement})
                restore.arm()  # from here on: the restoring lookup comes later in the same run

            keys[:] = [Colliding({rebound!r}, rebind), restore]
            for name, key in zip(({rebound!r}, {restorer!r}), keys):
                plant_before(namespace, name, key)
            keys[0].arm()

        once_bound("json_like_list", plant)
        import veltro.seller_sprite.api.payloads as native
        loading = False
        assert not any(key.armed for key in keys), "a planted key was never compared"
        assert vars(native)[{rebound!r}] is native.{rebound}
        for key in keys:
            del vars(native)[key]
        from reference import plain_payloads as twin
        print(json.dumps([repr(m.{builder}({{}})) for m in (native, twin)]))
        """,
        prelude=LOAD_HOOK,
    )
    check_exit(proc)
    seen = json.loads(proc.stdout)
    assert seen[0] == seen[1]


# ---------------------------------------------------------------------------
# A daemon thread inside a call while the interpreter finalizes
#
# Once finalization has begun, a daemon thread that wakes up and asks for the GIL is ended
# with pthread_exit, whose unwinding runs through the module's frames below it.

EXIT_CALLS = [
    ("native", "m.csv(value)"),
    ("native", "m.csv([value])"),
    ("native", "m.make_competitor_payload({'market': value})"),
    ("native", "m.make_keyword_reverse_payload({'marketId': value})"),
    ("native", "m.build_referer({'a': value}, 'competitor-lookup')"),
    ("native", "m.build_referer({'asin': value}, 'keyword-reverse')"),
    ("native", "m._flatten_query({'o': {'k': value}})"),
    ("native", "m.truthy(value)"),
    ("twin", "m.csv(value)"),
]


@pytest.mark.parametrize(("side", "call"), EXIT_CALLS, ids=call_ids(EXIT_CALLS))
def test_daemon_thread_inside_a_call_at_exit(side, call):
    """A daemon thread still inside a call of the module when the interpreter finalizes is
    ended quietly: the process exits 0 without a call to std::terminate."""
    module = ("from reference import plain_payloads as m" if side == "twin"
              else f"import {NAME} as m")  # fmt: skip
    proc = run_child(
        f"""
        import os
        import threading
        import time
        import types
        {module}

        inside = threading.Event()

        class Sleeper:
            # Stays in the call, waking often, until finalization ends the thread.
            def __str__(self, sleep=time.sleep):
                inside.set()
                while True:
                    sleep(0.01)

        class SlowFinalizer:
            # Keeps finalization busy long enough for the thread to wake up during it and
            # end, then calls a builder, which must not find anything of the ended call.
            def __del__(self, sleep=time.sleep, write=os.write, m=m):
                sleep(0.5)
                payload = m.make_keyword_miner_payload({{"marketId": 3, "q": "a"}})
                write(1, b"finalized %d\\n" % payload["market"])

        # Held by a module of its own: a global of __main__ would never be finalized, as
        # the sleeping thread's frame keeps __main__'s namespace alive.
        holder = types.ModuleType("holder")
        holder.keeper = SlowFinalizer()
        sys.modules["holder"] = holder
        del holder

        def idle(sleep=time.sleep):
            while True:
                sleep(0.05)

        value = Sleeper()
        # A stack larger than glibc keeps of ended threads' is unmapped once the thread has
        # ended and another one ends after it (the idle one): anything left pointing into
        # it then faults when the finalizer's builder call uses it.
        threading.stack_size(64 << 20)
        threading.Thread(target=lambda: {call}, daemon=True).start()
        threading.stack_size(0)
        threading.Thread(target=idle, daemon=True).start()
        inside.wait()
        print("exiting", flush=True)
        """,
        prelude=PRELUDE,
    )
    check_exit(proc)
    assert "terminate" not in proc.stderr, proc.stderr[-4000:]
    # The slow finalizer ran to its end: finalization was not cut short.
    assert proc.stdout == "exiting\nfinalized 3\n"


# ---------------------------------------------------------------------------
# The runtime finalized and initialized again in one process

EMBEDDING_PROGRAM = r"""
#include <Python.h>

static const char kRound[] =
    "import veltro.seller_sprite.api.payloads as m\n"
    "print(repr(m.csv('a,b')), repr(m.make_competitor_payload({})['market']), flush=True)\n";

/* One lifetime of the runtime: 0 when the round's code ran and finalization succeeded. */
static int run_round(void) {
  Py_Initialize();
  int failed = PyRun_SimpleString(kRound) != 0;
  if (Py_FinalizeEx() < 0) failed = 1;
  return failed;
}

int main(void) {
  int failed = 0;
  for (int round = 0; round < 3; ++round) failed |= run_round() << round;
  return failed;
}
"""


def c_compiler():
    configured = shlex.split(sysconfig.get_config_var("CC") or "")
    for candidate in (configured, ["cc"], ["gcc"], ["clang"]):
        if candidate and shutil.which(candidate[0]):
            return [shutil.which(candidate[0]), *candidate[1:]]
    return None


def libpython_link_args():
    """Linker arguments for the libpython the running interpreter uses (as
    `python3.x-config --ldflags --embed` would give), or None when there is none to link."""
    cfg = sysconfig.get_config_var
    libdir, libpl = cfg("LIBDIR") or "", cfg("LIBPL") or ""
    extra = [*shlex.split(cfg("LIBS") or ""), *shlex.split(cfg("SYSLIBS") or "")]
    # A static libpython leaves the C API in the executable: the extension module finds it
    # there only if the executable exports its symbols.
    extra += shlex.split(cfg("LINKFORSHARED") or "")
    shared = os.path.join(libdir, cfg("LDLIBRARY") or "")
    if cfg("Py_ENABLE_SHARED") and os.path.isfile(shared):
        ldversion = cfg("LDVERSION") or cfg("VERSION")
        return [f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-lpython{ldversion}", *extra]
    for directory in (libpl, libdir):
        static = os.path.join(directory, cfg("LIBRARY") or "")
        if os.path.isfile(static):
            return [static, *extra]
    return None


def test_runtime_initialized_again_in_one_process(tmp_path):
    """A program embedding Python that finalizes the runtime and initializes it again, twice,
    imports the module afresh each time: all three rounds work alike."""
    compiler = c_compiler()
    if compiler is None:
        pytest.skip("no C compiler")
    link = libpython_link_args()
    if link is None:
        pytest.skip("no libpython to link against")
    source = tmp_path / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = tmp_path / "embed"
    includes = {sysconfig.get_config_var("INCLUDEPY"), sysconfig.get_paths()["include"],
                sysconfig.get_paths()["platinclude"]}  # fmt: skip
    # The compiler runs without a preloaded sanitizer runtime the tests may have inherited.
    build_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    built = subprocess.run(
        [*compiler, *(f"-I{d}" for d in sorted(includes) if d), str(source), "-o", str(program),
         *link],
        capture_output=True, text=True, timeout=120, env=build_env,
    )  # fmt: skip
    assert built.returncode == 0, built.stderr[-4000:]

    # The directory holding the installed package, as this interpreter imported it.
    packages = pathlib.Path(native.__file__).resolve().parents[3]
    home = sys.base_prefix
    if sys.base_exec_prefix != sys.base_prefix:
        home += os.pathsep + sys.base_exec_prefix
    env = dict(os.environ, PYTHONHOME=home, PYTHONPATH=str(packages), PYTHONFAULTHANDLER="1")
    env.pop("PYTHONSTARTUP", None)
    proc = subprocess.run([str(program)], capture_output=True, text=True, timeout=60, env=env,
                          cwd=tmp_path)  # fmt: skip
    check_exit(proc)
    assert proc.stdout.splitlines() == ["['a', 'b'] 'DE'"] * 3


# ---------------------------------------------------------------------------
# Deep recursion through the module in a thread with a small stack
#
# A caller's object whose conversion calls back into the module with itself recurses
# through the module's frames; the recursion must end in RecursionError before the
# thread's stack runs out, as it does through the twin.

# The scripts' sanitizer runs set VELTRO_SANITIZE or TSAN_OPTIONS; such a build keeps 32 KiB of
# stack in hand, not 8, for its larger frames and its malloc's stack traces. The
# ThreadSanitizer interpreter's own frames are so large that the twin overflows these threads.
SANITIZER_BUILD = bool(os.environ.get("VELTRO_SANITIZE") or os.environ.get("TSAN_OPTIONS"))
THREAD_SANITIZER = bool(os.environ.get("TSAN_OPTIONS"))

RECURSION_CASES = [
    ("__str__", "m.make_competitor_payload({'market': value})"),
    ("__str__", "m.make_keyword_miner_payload({'market': value})"),
    ("__str__", "m.make_keyword_reverse_payload({'marketId': value})"),
    ("__str__", "m.build_referer({'a': value}, 'competitor-lookup')"),
    ("__str__", "m.build_referer({'asin': value, 'market': value}, 'keyword-reverse')"),
    ("__str__", "m._flatten_query({'a': value})"),
    ("__str__", "m._flatten_query({'o': {'k': value}})"),
    ("__str__", "m.csv(value)"),
    ("__str__", "m.csv([value])"),
    ("__str__", "m.month_name(value)"),
    ("__str__", "m.station_from_market_id(value)"),
    ("__str__", "m.truthy(value)"),
    ("__bool__", "m.csv(value)"),
]


@pytest.mark.parametrize(("method", "call"), RECURSION_CASES, ids=call_ids(RECURSION_CASES))
def test_recursion_through_the_module_in_a_small_stack(method, call):
    """In a thread with a 256 KiB stack, a value whose conversion calls the module again
    with itself ends in RecursionError, through the twin and through the module alike."""
    sides = ("native",) if THREAD_SANITIZER else ("twin", "native")
    proc = run_child(
        f"""
        import threading
        from reference import plain_payloads as twin
        import {NAME} as native

        def reenter(m, value):
            return {call}

        class Deep:
            def __init__(self, m):
                self.m = m

            def {method}(self):
                return {method.strip("_")}(reenter(self.m, self))

        def attempt(m, outcome):
            try:
                reenter(m, Deep(m))
            except Exception as exc:
                outcome.append(type(exc).__name__)
            else:
                outcome.append("returned")

        threading.stack_size(256 * 1024)
        for side in {sides!r}:
            m, outcome = {{"twin": twin, "native": native}}[side], []
            thread = threading.Thread(target=attempt, args=(m, outcome))
            thread.start()
            thread.join()
            print(side, *outcome, flush=True)
        """,
        prelude=PRELUDE,
    )
    check_exit(proc)
    # From 3.14 the interpreter checks the stack itself, also while it matches a raised
    # RecursionError against _int's `except (TypeError, ValueError)`; when that check fails
    # there it reports the failure as ignored and the TypeError goes on, so a twin whose
    # recursion passes through _int may end in TypeError. The module still ends in
    # RecursionError.
    twin = {"RecursionError"}
    if sys.version_info >= (3, 14) and re.match(r"m\.(make_keyword_reverse_payload|station_from)", call):
        twin.add("TypeError")
    outcome = dict(line.split() for line in proc.stdout.splitlines())
    assert list(outcome) == list(sides) and outcome["native"] == "RecursionError"
    assert outcome.get("twin", "RecursionError") in twin


def test_module_needs_no_newer_glibc_than_2_17():
    """The stack check finds the stack's bounds through the pthread calls' first versions, so
    the module (and a wheel of it) loads on glibc 2.17: no symbol names a later version."""
    objdump = shutil.which("objdump")
    if objdump is None or not sys.platform.startswith("linux"):
        pytest.skip("needs objdump on Linux")
    if SANITIZER_BUILD:
        pytest.skip("a sanitizer build is no release build")
    symbols = subprocess.run([objdump, "-T", native.__file__], capture_output=True, text=True,
                             check=True).stdout  # fmt: skip
    versions = {tuple(map(int, v.split("."))): line.split()[-1]
                for line in symbols.splitlines()
                for v in re.findall(r"\bGLIBC_([0-9.]+)", line)}  # fmt: skip
    assert versions, symbols
    newest = max(versions)
    assert newest <= (2, 17), f"{versions[newest]} needs GLIBC_{'.'.join(map(str, newest))}"


# The same in threads of several sizes, the smallest made as a bare POSIX thread (through
# ctypes, whose callback takes the GIL) because threading refuses stacks under 32 KiB. From
# 3.14 threading refuses stacks under 52 KiB and the interpreter itself cannot run in 16 KiB
# (it keeps 32 KiB for its own stack checks), so the smaller sizes are skipped there.
STACK_KIB = [16, 32, 64, 256]

SMALL_STACK = PRELUDE + f"sys.path[1:1] = [{str(ROOT / 'tests')!r}, {str(ROOT / 'bench')!r}]\n" + r'''
import ctypes, threading

def in_thread(kib, target):
    """Runs target() in a new thread with a stack of `kib` KiB."""
    try:
        threading.stack_size(kib * 1024)
    except ValueError:
        libc = ctypes.CDLL(None)
        start = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda arg: target())
        attr = ctypes.create_string_buffer(256)  # room for any pthread_attr_t
        assert libc.pthread_attr_init(attr) == 0
        assert libc.pthread_attr_setstacksize(attr, ctypes.c_size_t(kib * 1024)) == 0
        thread = ctypes.c_ulong()
        assert libc.pthread_create(ctypes.byref(thread), attr, start, None) == 0
        libc.pthread_join(thread, None)
        libc.pthread_attr_destroy(attr)
    else:
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()
        threading.stack_size(0)
'''


def skip_unless_thread_can_run(kib):
    if sys.version_info >= (3, 14) and kib < 64:
        pytest.skip("from 3.14 no thread of this size runs Python code")


@pytest.mark.parametrize("kib", STACK_KIB)
def test_filled_builders_in_a_small_stack(kib):
    """Each builder on the typical filled options runs in a thread of `kib` KiB wherever the
    twin does: the stack check refuses only where the next step could overflow."""
    skip_unless_thread_can_run(kib)
    if SANITIZER_BUILD and kib < 64:
        pytest.skip("a sanitizer build refuses calls with less than 32 KiB of stack left")
    proc = run_child(
        f"""
        from inputs import BUILDERS, FILLED_INPUTS
        from reference import plain_payloads as twin
        import {NAME} as native

        def attempt(m, outcome):
            for scenario, builder in BUILDERS.items():
                try:
                    getattr(m, builder)(dict(FILLED_INPUTS[scenario]))
                except Exception as exc:
                    outcome.append(type(exc).__name__)
                else:
                    outcome.append("ok")

        for side, m in (("twin", twin), ("native", native)):
            outcome = []
            in_thread({kib}, lambda: attempt(m, outcome))
            print(side, *outcome, flush=True)
        """,
        prelude=SMALL_STACK,
    )
    check_exit(proc)
    twin, native = (line.split()[1:] for line in proc.stdout.splitlines())
    assert "ok" in twin and len(native) == len(twin) == 4
    assert [n for t, n in zip(twin, native) if t == "ok"] == [t for t in twin if t == "ok"]


# Each builder with the option its way back in goes through: a value that str() converts,
# and a key it reads (_market reads "market" in every builder).
REENTRY_WAYS = {
    "value __str__": """
        class Deep:
            def __init__(self, builder, key):
                self.builder, self.key = builder, key

            def __str__(self):
                return str(self.builder({self.key: self}))

        def options(builder, key):
            return {key: Deep(builder, key)}
        """,
    "options key __eq__": """
        from hostile import CallsBack

        def options(builder, key):
            return CallsBack("market", builder).options
        """,
}
BUILDER_KEYS = {
    "make_competitor_payload": "market",
    "make_product_research_payload": "selectType",
    "make_keyword_miner_payload": "market",
    "make_keyword_reverse_payload": "marketId",
}


@pytest.mark.parametrize("way", REENTRY_WAYS)
@pytest.mark.parametrize("kib", STACK_KIB)
def test_recursion_through_every_builder_in_a_small_stack(kib, way):
    """Every builder called again and again from the caller's code ends in RecursionError, not
    a crash, in a thread of `kib` KiB, also when the only way back in is an options key's
    __eq__, which no conversion counts. The twin is not compared: up to 3.13 the interpreter
    does not check the stack, and the twin overflows these threads."""
    skip_unless_thread_can_run(kib)
    proc = run_child(
        f"""
        import {NAME} as m
        {textwrap.indent(textwrap.dedent(REENTRY_WAYS[way]), " " * 8).strip()}

        def attempt(outcome):
            for name, key in {BUILDER_KEYS!r}.items():
                builder = getattr(m, name)
                try:
                    builder(options(builder, key))
                except Exception as exc:
                    outcome.append(f"{{name}}:{{type(exc).__name__}}")
                else:
                    outcome.append(f"{{name}}:returned")

        outcome = []
        in_thread({kib}, lambda: attempt(outcome))
        print(*outcome, flush=True)
        """,
        prelude=SMALL_STACK,
    )
    check_exit(proc)
    assert proc.stdout.split() == [f"{name}:RecursionError" for name in BUILDER_KEYS]


# A call refused at the bottom of a deep recursion gives back the recursion level it took.
# In a 64 KiB thread the module's stack check refuses there while most of the interpreter's
# C recursion limit (1,500 on 3.12, 10,000 on 3.13) is left; a refusal that kept its level
# would use that up within 12,000 refusals, leaving about 250 levels. isinstance() against
# a tuple nested 500 deep then still works in that thread: it takes a level per tuple and
# little stack (a probe of 1,000 would overflow this thread on 3.13t).
REFUSAL_CASES = [
    ("m.csv(value)", "value __str__"),
    ("m.make_competitor_payload({'market': value})", "value __str__"),
    ("m.make_competitor_payload(value.options)", "options key __eq__"),
]


@pytest.mark.parametrize(("call", "way"), REFUSAL_CASES, ids=[c for c, _ in REFUSAL_CASES])
def test_refused_calls_give_back_their_recursion_level(call, way):
    proc = run_child(
        f"""
        import {NAME} as m
        from hostile import CallsBack

        REFUSALS = 12_000
        refused = []

        def reenter(value):
            return {call}

        def at_bottom(value):
            # The first RecursionError reaches the deepest level only: refuse there again.
            if not refused:
                refused.append(0)
                for _ in range(REFUSALS):
                    try:
                        reenter(value)
                    except RecursionError:
                        refused[0] += 1

        class Deep:
            def __str__(self):
                try:
                    return str(reenter(self))
                except RecursionError:
                    at_bottom(self)
                    raise

        class Key(CallsBack):
            __hash__ = CallsBack.__hash__

            def __eq__(self, other):
                try:
                    reenter(self)
                except RecursionError:
                    at_bottom(self)
                    raise
                return False

        nested = int
        for _ in range(500):
            nested = (nested,)

        def probe(outcome):
            try:
                isinstance(1, nested)
            except RecursionError:
                outcome.append("isinstance:RecursionError")
            else:
                outcome.append("isinstance:ok")

        def attempt(outcome):
            probe(outcome)
            value = Deep() if {way!r} == "value __str__" else Key("market", None)
            try:
                reenter(value)
            except RecursionError:
                pass
            probe(outcome)

        outcome = []
        in_thread(64, lambda: attempt(outcome))
        print(refused, *outcome, flush=True)
        """,
        prelude=SMALL_STACK,
    )
    check_exit(proc)
    # From 3.14 the interpreter counts no levels, so nothing is there to keep; the probe
    # shows that all the same.
    assert proc.stdout.split() == ["[12000]", "isinstance:ok", "isinstance:ok"]


# ---------------------------------------------------------------------------
# Failed loads
#
# A load that fails frees everything it made. Measured as memory blocks in use
# (sys.getallocatedblocks) over many failed loads in a row, after two things the
# interpreter keeps whatever the module does: the names a first load interns stay interned,
# and the type attribute cache keeps entries (with their names) for the types and objects
# each load makes until later lookups push them out, which takes thousands of loads. The
# warm-up takes care of the first; emptying the cache (sys._clear_type_cache) before each
# count, of the second. References kept to long-lived shared objects cost no block: their
# counts are compared instead. What is left is the module's own: about a hundredth of a block per
# load (what a failing import of a plain Python module keeps, measured the same way).
FAILED_LOADS = PRELUDE + r'''
import _imp, gc, importlib.util, json, sys, typing, urllib.parse
import _testcapi
import veltro.seller_sprite.api

spec = importlib.util.find_spec("veltro.seller_sprite.api.payloads")


class Stop(BaseException):
    "Not an Exception: the load lets it through."


point = [None, 0]
loading = []


def stop(*args, **kwargs):
    raise Stop


def hook(event, args):
    if event == point[0]:
        point[1] -= 1
        if point[1] == 0:
            if point[0] == "veltro.seller_sprite.api.payloads.observers":
                # Past the encoder's set-up: the builders run last, on empty options, and
                # fail there through a rebound helper.
                vars(loading[-1])["csv"] = stop
            else:
                raise Stop


sys.addaudithook(hook)


def load():
    try:
        module = _imp.create_dynamic(spec)
        loading[:] = [module]
        _imp.exec_dynamic(module)
    except (Stop, MemoryError):
        return False
    finally:
        loading.clear()
    return True


def fail_at_event(event, nth):
    point[:] = [event, nth]
    try:
        return load()
    finally:
        point[0] = None


def fail_from_allocation(n):
    # Handling the failure itself may need memory: the hooks go first.
    _testcapi.set_nomemory(n, 0)
    try:
        module = _imp.create_dynamic(spec)
        _imp.exec_dynamic(module)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        if not isinstance(exc, MemoryError):
            raise
        return False
    _testcapi.remove_mem_hooks()
    return True


def settle():
    gc.collect()
    sys._clear_type_cache()
    gc.collect()


# Long-lived objects a load takes references to: a reference kept to one of them costs no
# memory block, but shows in its count.
import builtins
QUOTERS = [urllib.parse._byte_quoter_factory(safe).__self__ for safe in (b"", b" ")]
SHARED = [vars(urllib.parse), vars(builtins), urllib.parse.urlencode, urllib.parse.quote,
          urllib.parse._Quoter, typing.Any, *QUOTERS, *map(vars, QUOTERS),
          *[o for o in gc.get_referents(urllib.parse._byte_quoter_factory) if type(o) is dict]]


def refcounts():
    return [sys.getrefcount(o) for o in SHARED]


def blocks_per_load(attempt, loads=200):
    for _ in range(10):
        assert not attempt()
    settle()
    counts = refcounts()
    before = sys.getallocatedblocks()
    for _ in range(loads):
        attempt()
    settle()
    blocks = sys.getallocatedblocks() - before
    kept = [now - then for now, then in zip(refcounts(), counts)]
    assert kept == [0] * len(SHARED), list(zip(map(type, SHARED), kept))
    return blocks / loads


# The first loads of a process allocate more than later ones (names interned, caches
# filled): counting and measuring both start after the same warm-up.
for _ in range(30):
    fail_at_event("code.__new__", 1)
report = {}
if sys.argv[1:] == ["events"]:
    # Making the first function, making the last, in the encoder's set-up, at the very end.
    for event, nth in [("code.__new__", 1), ("code.__new__", 16), ("sys.addaudithook", 1),
                       ("veltro.seller_sprite.api.payloads.observers", 1)]:
        report[f"{event}#{nth}"] = blocks_per_load(lambda: fail_at_event(event, nth))
elif sys.argv[1:] == ["count"]:
    # The first n from which on failing allocations no longer fail the load.
    n = 0
    while fail_from_allocation(n + 50) is False:
        n += 50
    while fail_from_allocation(n) is False:
        n += 1
    report["allocations"] = n
else:
    # Allocations failing from each point on, in a process where the module never loaded.
    for n in map(int, sys.argv[1:]):
        report[f"allocation {n}"] = blocks_per_load(lambda: fail_from_allocation(n))
print(json.dumps(report))
'''


def _child(script, *args):
    proc = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script, *args],
                          capture_output=True, text=True, timeout=300)
    check_exit(proc)
    return json.loads(proc.stdout.splitlines()[-1])


# Some interpreters (CPython 3.13, 3.13.5 among them) count an entry that dict.setdefault
# failed to store: when the insert must grow the table and growing it cannot allocate, the
# error is set but the entry counted. Interning strings goes through it, so a load whose first
# failing allocation is that growth of the interned strings' table leaves the interpreter's own
# table one entry short of its count, and a later load crashes copying past its end. Asked of
# the interpreter itself, so that a release with the fault mended runs the test again.
SETDEFAULT_ON_FAILED_GROWTH = """
import _testcapi
d = dict.fromkeys(range(5))  # a new dict's table is full at five: the next insert grows it
_testcapi.set_nomemory(0, 0)
try:
    d.setdefault(5)
except MemoryError:
    pass
finally:
    _testcapi.remove_mem_hooks()
print(len(d))
"""


def _interpreter_counts_a_failed_insert():
    proc = subprocess.run([sys.executable, "-c", SETDEFAULT_ON_FAILED_GROWTH],
                          capture_output=True, text=True, timeout=60)  # fmt: skip
    return proc.returncode != 0 or proc.stdout.strip() != "5"


no_block_counts = pytest.mark.skipif(
    bool(os.environ.get("VELTRO_SANITIZE")),
    reason="the sanitizer build allocates with malloc: no block counts")  # fmt: skip


@no_block_counts
def test_repeated_failed_loads_keep_memory_flat():
    report = _child(FAILED_LOADS, "events")
    # One object kept per failed load would be a whole block per load.
    assert all(per_load < 0.3 for per_load in report.values()), report


@no_block_counts
def test_loads_failing_from_an_allocation_on_keep_memory_flat():
    if _interpreter_counts_a_failed_insert():
        pytest.skip("this interpreter's dict.setdefault counts an entry it failed to store when "
                    "the table cannot grow, which corrupts its interned strings when a load "
                    "fails there")
    total = _child(FAILED_LOADS, "count")["allocations"]
    points = [total * k // 8 for k in (1, 3, 5, 7)]
    report = _child(FAILED_LOADS, *map(str, points))
    assert all(per_load < 0.3 for per_load in report.values()), report


# ---------------------------------------------------------------------------
# No room for the module's exit function

EXIT_FUNCTIONS_TAKEN = f"""
import ctypes
# Every slot the runtime has for exit functions taken, by one that does nothing.
nothing = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
ctypes.pythonapi.Py_AtExit.argtypes = [ctypes.c_void_p]
for taken in range(1000):  # a fixed number of slots: 32 in CPython
    if ctypes.pythonapi.Py_AtExit(nothing) != 0:
        break
for attempt in range(2):
    try:
        import {NAME}
    except ImportError as exc:
        print("ImportError", "exit function" in str(exc))
    else:
        print("imported")
"""


def test_imports_fail_cleanly_without_room_for_an_exit_function():
    """The module cannot load when the runtime has no room left to tell it of finalization:
    every attempt fails alike, and the process exits cleanly."""
    proc = run_child(EXIT_FUNCTIONS_TAKEN)
    check_exit(proc)
    assert proc.stdout.splitlines() == ["ImportError True"] * 2


# ---------------------------------------------------------------------------
# Free-threaded builds


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="a build with the GIL has no GIL to keep off")  # fmt: skip
def test_importing_keeps_the_gil_off():
    """The module declares that it needs no GIL: importing it neither turns the GIL on nor
    warns that it did."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c",
         f"import sys, {NAME} as m; assert m.truthy('y'); print(sys._is_gil_enabled())"],
        capture_output=True, text=True, env=env, timeout=120)  # fmt: skip
    check_exit(proc)
    assert (proc.stdout.strip(), proc.stderr) == ("False", "")


def test_nothing_of_urllib_parse_is_made_immortal():
    """The module keeps its own objects for good (immortal on free-threaded builds), but
    nothing it only refers to: urllib.parse's objects keep ordinary reference counts. In a
    child that starts no thread: there, the first thread started makes every function
    immortal, whatever the module does."""
    proc = run_child(
        f"""
        import sys, urllib.parse as parse
        import {NAME} as native
        assert native.csv("a") == ["a"]
        shared = [parse.urlencode, parse.quote, parse.quote_plus, parse.quote_from_bytes,
                  parse._Quoter, parse._byte_quoter_factory, vars(parse),
                  parse._byte_quoter_factory(b"").__self__]
        # An immortal object's count reads in the billions.
        print(*[sys.getrefcount(o) < 2**20 for o in shared])
        """
    )
    check_exit(proc)
    assert proc.stdout.split() == ["True"] * 8

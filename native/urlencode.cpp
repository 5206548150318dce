#include "urlencode.hpp"

#include <atomic>
#include <cstring>
#include <string_view>
#include <utility>

#include "lookup.hpp"
#include "state.hpp"
#include "text.hpp"
#include "threads.hpp"

namespace veltro {

namespace {

bool record(FunctionSnapshot& fs, PyObject* f) {
  if (!PyFunction_Check(f)) return false;
  fs.function = Py_NewRef(f);
  fs.code = Py_NewRef(PyFunction_GET_CODE(f));
  fs.defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(f));
  fs.kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(f));
  return true;
}

bool unchanged(const FunctionSnapshot& fs) {
  PyObject* f = fs.function;
  return PyFunction_GET_CODE(f) == fs.code && PyFunction_GET_DEFAULTS(f) == fs.defaults &&
         PyFunction_GET_KW_DEFAULTS(f) == fs.kwdefaults;
}

// Names the encoder resolves in urllib.parse's namespace or in builtins.
constexpr const char* kDependencies[] = {
    "quote",
    "quote_from_bytes",
    "_ALWAYS_SAFE_BYTES",
    "_ALWAYS_SAFE",
    "_byte_quoter_factory",
    "_Quoter",
    "str",
    "bytes",
    "bytearray",
    "isinstance",
    "hasattr",
    "len",
    "tuple",
    "map",
    "TypeError",
    "chr",
    "frozenset",
    "math",
};
static_assert(sizeof(kDependencies) / sizeof(kDependencies[0]) == kEncoderDependencyCount);
constexpr size_t kMath = kEncoderDependencyCount - 1;
static_assert(std::string_view(kDependencies[kMath]) == "math");

PyObject* resolve(const EncoderState& e, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(e.parse_dict, name);
  if (v == nullptr && !PyErr_Occurred()) v = PyDict_GetItemWithError(builtins_namespace(), name);
  return v;
}

int on_quoter_modified(PyTypeObject*) noexcept {
  if (g_state != nullptr) g_state->encoder.quoter_modified.store(true);
  return 0;
}

// How quote_plus writes each byte: kept as it is (letters, digits and
// "_.-~"), as "+" (space), or as "%XX".
enum : unsigned char { kKeep, kPlus, kEscape };

constexpr unsigned char quoting(unsigned c) {
  bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-' || c == '~';
  return keep ? kKeep : c == ' ' ? kPlus : kEscape;
}

struct QuotingTable {
  unsigned char of[256];
  constexpr QuotingTable() : of() {
    for (unsigned c = 0; c < 256; ++c) of[c] = quoting(c);
  }
};
constexpr QuotingTable kQuoting;

constexpr char kHex[] = "0123456789ABCDEF";

// Whether quoter `i` (0: safe b"", 1: safe b" ") holds only what
// _Quoter.__missing__ stores: each byte itself when kept, else "%XX".
bool quoter_entries_standard(PyObject* quoter, int i) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(quoter, &pos, &key, &value)) {
    if (!PyLong_CheckExact(key) || !PyUnicode_CheckExact(value)) return false;
    long b = PyLong_AsLong(key);
    if (b < 0 || b > 255) {
      PyErr_Clear();
      return false;
    }
    bool kept = kQuoting.of[b] == kKeep || (i == 1 && b == ' ');
    const char* data = static_cast<const char*>(PyUnicode_DATA(value));
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    if (!PyUnicode_IS_ASCII(value)) return false;
    bool standard =
        kept ? n == 1 && data[0] == b
             : n == 3 && data[0] == '%' && data[1] == kHex[b >> 4] && data[2] == kHex[b & 15];
    if (!standard) return false;
  }
  return true;
}

// Whether _byte_quoter_factory still gives, for both `safe` values, a quoter
// of the class seen at load holding only standard entries and keeping
// exactly the standard bytes; a quoter made since (the cache was cleared) is
// checked and then watched instead of the old one. Calls the factory, which
// may run Python code.
// The quoter _byte_quoter_factory gives now for q.safe[i], recorded (and
// watched) in place of the one before when it is another. False when it is
// not a quoter as known here.
bool fetch_quoter(EncoderState& e, int i) {
  Quoters& q = e.quoters;
  Ref method = call1(e.dependency_values[4], q.safe[i]);
  if (!method) {
    PyErr_Clear();
    return false;
  }
  if (!PyCFunction_Check(method.get())) return false;
  PyObject* quoter = PyCFunction_GET_SELF(method.get());
  if (quoter == nullptr ||
      Py_TYPE(quoter) != reinterpret_cast<PyTypeObject*>(e.dependency_values[5])) {
    return false;
  }
  {
    MutexLock hold(q.lock);
    if (quoter == q.quoter[i]) return true;
  }
  Ref attributes = Ref::steal(PyObject_GetAttrString(quoter, "__dict__"));
  if (!attributes || !PyDict_CheckExact(attributes.get())) {
    PyErr_Clear();
    return false;
  }
  if (!watch_namespace(quoter) || !watch_namespace(attributes.get())) return false;
  // Swapped under the lock, and the old ones released after it (releasing
  // may run Python code).
  Ref old_quoter, old_attributes;
  {
    MutexLock hold(q.lock);
    old_quoter = Ref::steal(std::exchange(q.quoter[i], Py_NewRef(quoter)));
    old_attributes = Ref::steal(std::exchange(q.attributes[i], attributes.release()));
  }
  return true;
}

bool quoters_standard(EncoderState& e) {
  Quoters& q = e.quoters;
  // A change while asking sets it again.
  if (q.refetch.exchange(false, std::memory_order_acq_rel)) {
    for (int i = 0; i < 2; ++i) {
      if (!fetch_quoter(e, i)) {
        q.refetch.store(true, std::memory_order_release);
        return false;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    Ref quoter, attributes;
    {
      MutexLock hold(q.lock);
      quoter = Ref::borrow(q.quoter[i]);
      attributes = Ref::borrow(q.attributes[i]);
    }
    if (!locked(quoter.get(), [&] { return quoter_entries_standard(quoter.get(), i); })) {
      return false;
    }
    // `safe` is the one attribute: the set of bytes __missing__ keeps. Held:
    // comparing its items may run Python code that rebinds it.
    Ref kept = locked(attributes.get(), [&] {
      PyObject* safe = PyDict_GET_SIZE(attributes.get()) == 1
                           ? PyDict_GetItemString(attributes.get(), "safe")
                           : nullptr;
      return Ref::borrow(safe);
    });
    if (!kept || !PyFrozenSet_CheckExact(kept.get())) return false;
    int same = PyObject_RichCompareBool(kept.get(), q.kept[i], Py_EQ);
    if (same <= 0) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// Whether both cached quoters are still of the class seen at load. An
// instance's class changes (quoter.__class__ = ...) without any change the
// watchers see, so it is asked on every call. Read under the lock that a swap
// of the quoters holds: the one swapped out is released after it.
bool quoters_of_standard_class(Quoters& q, PyObject* standard) {
  MutexLock hold(q.lock);
  return Py_TYPE(q.quoter[0]) == reinterpret_cast<PyTypeObject*>(standard) &&
         Py_TYPE(q.quoter[1]) == reinterpret_cast<PyTypeObject*>(standard);
}

// Whether what urlencode depends on is as it was at load. Checked again only
// when a watched namespace changed; the answer is kept only when nothing
// changed while checking (a key's __eq__ in urllib.parse's namespace, or the
// quoter factory, may run Python code).
bool dependencies_unchanged(EncoderState& e) {
  // Twice at most: asking the factory for a quoter it no longer holds makes
  // one, which changes its cache; the second round then finds all as it is.
  for (int round = 0; round < 2; ++round) {
    uint64_t version = namespace_version();
    if (version == e.checked_version.load(std::memory_order_acquire)) return true;
    for (size_t i = 0; i < kEncoderDependencyCount; ++i) {
      PyObject* now = resolve(e, e.dependency_names[i]);
      if (now == nullptr) PyErr_Clear();
      if (now != e.dependency_values[i]) return false;
    }
    PyObject* isqrt = PyDict_GetItemWithError(e.math_dict, e.isqrt_name);
    if (isqrt == nullptr) PyErr_Clear();
    if (isqrt != e.isqrt) return false;
    if (!quoters_standard(e)) return false;
    if (namespace_version() == version) {
      e.checked_version.store(version, std::memory_order_release);
      return true;
    }
  }
  return false;
}

// Observers: profilers, tracers and debuggers see urlencode called as the
// rules say, so while one may be watching the calling thread the bound
// function runs instead of the native encoder.
//
// The interpreter offers no public way to read a thread's trace or profile
// function, and asking sys.gettrace() and sys.getprofile() on every call
// would cost a fifth of a keyword-reverse referer. Every change of either
// (sys.settrace, sys.setprofile, their all-threads forms, PyEval_SetTrace and
// PyEval_SetProfile) raises an audit event, and so does every registration of
// a sys.monitoring callback, which a tool needs before it can see anything
// (the 3.12 cProfile is such a tool). An audit hook turns these events into
// two flags; while both are clear, as in a program nobody observes, the
// native path costs one load more. Once a flag is set, each call asks:
// - tracing: sys.gettrace() or sys.getprofile() is not None for this thread.
//   They are per thread and the events do not say whose function changed
//   (the all-threads forms raise theirs on the caller), so a check that finds
//   nothing clears the flag only while this is the interpreter's only thread;
//   a thread started later can only get a function through a new event.
//   (Free-threaded builds ask the interpreter's monitoring state instead of
//   keeping a flag: see anyone_traces.)
// - monitoring: a tool 0-5 in use with any global event, or with a local
//   event on the code of urlencode or a function it calls (sys.settrace and
//   sys.setprofile use tools 6 and 7, covered above). The check is off once
//   no tool is in use, since a tool that takes an id later has to register.
// A C tracer set with a null object reads as None through sys.gettrace() and
// is not seen. Should the hook be missing (an existing hook rejects new
// ones), the flags are never cleared and every call asks.
//
// Audit hooks are process-wide and cannot be removed: the hook reaches the
// live state through the module's one pointer to it, and only from a thread of
// the interpreter that owns the module, which holds that interpreter's lock
// (a failed load frees its state under the same lock).
constexpr char kProbeEvent[] = "veltro.seller_sprite.api.payloads.observers";

// The observers of the live state, when the calling thread may use it.
Observers* audited_observers() {
  if (!is_owning_interpreter() || g_state == nullptr) return nullptr;
  return &g_state->encoder.observers;
}

int on_audit(const char* event, PyObject*, void*) noexcept {
  if (event[0] == 's' && std::strncmp(event, "sys.", 4) == 0) {
    const char* name = event + 4;
    bool tracing = std::strcmp(name, "settrace") == 0 || std::strcmp(name, "setprofile") == 0;
    bool monitoring = !tracing && std::strcmp(name, "monitoring.register_callback") == 0;
    if (!tracing && !monitoring) return 0;
    Observers* o = audited_observers();
    if (o == nullptr) return 0;
    if (tracing) {
      o->tracing.store(true, std::memory_order_relaxed);
    } else {
      o->registrations.fetch_add(1, std::memory_order_acq_rel);
    }
  } else if (std::strcmp(event, kProbeEvent) == 0) {
    Observers* o = audited_observers();
    if (o != nullptr) o->hooked.store(true, std::memory_order_relaxed);
  }
  return 0;
}

// Records the sys functions the checks call, then installs the audit hook.
// False with an exception set when something is missing or a hook objects.
bool observers_init(Observers& o) {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return false;
  Ref monitoring = Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring"));
  if (!monitoring) return false;
  o.gettrace = PyObject_GetAttrString(sys.get(), "gettrace");
  o.getprofile = PyObject_GetAttrString(sys.get(), "getprofile");
  o.get_tool = PyObject_GetAttrString(monitoring.get(), "get_tool");
  o.get_events = PyObject_GetAttrString(monitoring.get(), "get_events");
  o.get_local_events = PyObject_GetAttrString(monitoring.get(), "get_local_events");
  if (!o.gettrace || !o.getprofile || !o.get_tool || !o.get_events || !o.get_local_events) {
    return false;
  }
  for (long i = 0; i < 6; ++i) {
    o.tools[i] = PyLong_FromLong(i);
    if (o.tools[i] == nullptr) return false;
  }
  // The hook of an earlier, failed load is still there and serves this state.
  if (PySys_Audit(kProbeEvent, nullptr) < 0) PyErr_Clear();
  if (o.hooked.load(std::memory_order_relaxed)) return true;
  if (PySys_AddAuditHook(on_audit, nullptr) < 0) return false;
  // A hook that rejects new ones makes the call above succeed without adding
  // ours: only an event it sees proves it is there.
  if (PySys_Audit(kProbeEvent, nullptr) < 0) PyErr_Clear();
  return true;
}

// f(*args) for one of the sys functions: true when it answered None or 0,
// false when it answered anything else or failed (then someone may watch).
bool answers_nothing(PyObject* f, PyObject* a = nullptr, PyObject* b = nullptr) {
  PyObject* argv[3] = {nullptr, a, b};
  size_t n = b ? 2 : a ? 1 : 0;
  Ref r = Ref::steal(PyObject_Vectorcall(f, argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!r) {
    PyErr_Clear();
    return false;
  }
  if (r.get() == Py_None) return true;
  // Event sets are ints; zero is the small int every 0 result is.
  return PyLong_CheckExact(r.get()) && PyLong_AsLong(r.get()) == 0;
}

// True when some thread may have a trace or profile function, so that this
// one must ask.
bool anyone_traces(const Observers& o) {
#ifdef Py_GIL_DISABLED
  // A flag cleared by a check cannot serve here: the thread list cannot be
  // walked safely, and another thread may set this one's function between a
  // check and the next call. The interpreter itself tells: trace and profile
  // functions are sys.monitoring tools underneath, and while no thread has
  // one (and no other tool watches), no tool has Python function starts
  // switched on. The answer is read as of now; the events are switched while
  // every other thread is stopped.
  (void)o;
  static constexpr uint8_t kStart[] = {PY_MONITORING_EVENT_PY_START};
  PyMonitoringState start = {};
  uint64_t version = 0;  // never the interpreter's once any events were set
  PyMonitoring_EnterScope(&start, &version, kStart, 1);
  return start.active != 0;
#else
  return o.tracing.load(std::memory_order_relaxed);
#endif
}

// True when a trace or profile function of this thread would see a call.
bool traced(Observers& o) {
  if (!answers_nothing(o.gettrace) || !answers_nothing(o.getprofile)) return true;
#ifndef Py_GIL_DISABLED
  PyThreadState* first = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
  bool alone = first == PyThreadState_Get() && PyThreadState_Next(first) == nullptr;
  if (alone && o.hooked.load(std::memory_order_relaxed)) {
    o.tracing.store(false, std::memory_order_relaxed);
  }
#endif
  return false;
}

// True when a sys.monitoring tool would see urlencode run.
bool monitored(Observers& o, const EncoderState& e) {
  // Read before asking: a registration made meanwhile keeps the check on.
  uint64_t registrations = o.registrations.load(std::memory_order_acquire);
  bool in_use = false;
  // Up to 3.13 freeing a tool id drops only its name: its events and callbacks
  // stay on, so every id is asked for its events (from 3.14 freeing clears them).
  for (PyObject* tool : o.tools) {
    if (!answers_nothing(o.get_events, tool)) return true;
    for (const FunctionSnapshot& fs : e.functions) {
      if (!answers_nothing(o.get_local_events, tool, fs.code)) return true;
    }
    in_use = in_use || !answers_nothing(o.get_tool, tool);
  }
  if (!in_use && o.hooked.load(std::memory_order_relaxed)) {
    o.idle_at.store(registrations, std::memory_order_release);
  }
  return false;
}

bool observed(EncoderState& e) {
  Observers& o = e.observers;
  bool tracing = anyone_traces(o);
  bool monitoring =
      o.registrations.load(std::memory_order_acquire) != o.idle_at.load(std::memory_order_acquire);
  if (!tracing && !monitoring) return false;
  // Without the functions to ask, anyone may be watching.
  if (o.tools[5] == nullptr) return true;
  return (tracing && traced(o)) || (monitoring && monitored(o, e));
}

// quote_plus of UTF-8 or raw bytes: runs of kept bytes copied at once.
bool quote_plus_bytes(AsciiBuffer& out, const unsigned char* s, size_t n) {
  if (!out.reserve(3 * n)) return false;
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && kQuoting.of[s[run]] == kKeep) ++run;
    out.put_all(reinterpret_cast<const char*>(s + i), run - i);
    if (run == n) break;
    unsigned char c = s[run];
    if (kQuoting.of[c] == kPlus) {
      out.put('+');
    } else {
      out.put('%');
      out.put(kHex[c >> 4]);
      out.put(kHex[c & 15]);
    }
    i = run + 1;
  }
  return true;
}

bool quote_plus_text(AsciiBuffer& out, PyObject* text) {
  if (PyUnicode_IS_ASCII(text)) {
    return quote_plus_bytes(out, static_cast<const unsigned char*>(PyUnicode_DATA(text)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
  }
  // Strict UTF-8, as str.encode() gives it: lone surrogates raise UnicodeEncodeError.
  Ref utf8 = Ref::steal(PyUnicode_AsUTF8String(text));
  if (!utf8) return false;
  return quote_plus_bytes(out,
                          reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(utf8.get())),
                          static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
}

// One key or value: bytes quoted as they are, anything else through str().
bool quote_component(AsciiBuffer& out, PyObject* o) {
  if (PyUnicode_CheckExact(o)) return quote_plus_text(out, o);
  if (PyLong_CheckExact(o)) {
    // Digits and "-" are kept as they are: the decimal text is its own quoting.
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) return out.append_decimal(n);
  }
  if (PyBytes_CheckExact(o)) {
    return quote_plus_bytes(out, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(o)),
                            static_cast<size_t>(PyBytes_GET_SIZE(o)));
  }
  // str() of the other plain values: exact text, made without Python code
  // (text_form calls their repr directly; an int past 64 bits is no plain
  // value: its str() checks for signals, which may run a collection).
  Ref text = text_form(o);
  return text && quote_plus_text(out, text.get());
}

// The cache inside _byte_quoter_factory, found among the objects the cache
// refers to (what its tp_traverse visits, as gc.get_referents would list
// them): the one exact dict holding the keys of both `safe` values once the
// factory has been called with them. Null, with no exception, if there is
// none; with one when the interpreter fails.
Ref factory_cache(PyObject* factory, const Quoters& q) {
  struct Found {
    PyObject* dicts[8];
    int n = 0;
  } found;
  auto traverse = reinterpret_cast<traverseproc>(PyType_GetSlot(Py_TYPE(factory), Py_tp_traverse));
  if (traverse == nullptr) {
    PyErr_Clear();
    return {};
  }
  // Collects exact dicts only; runs no Python code.
  visitproc collect = [](PyObject* o, void* arg) -> int {
    Found& f = *static_cast<Found*>(arg);
    if (PyDict_CheckExact(o) && f.n < 8) f.dicts[f.n++] = o;
    return 0;
  };
  traverse(factory, collect, &found);
  // Held before anything can run Python code: a key's __eq__ below may
  // replace the factory's __dict__, one of the dicts found.
  Ref dicts[8];
  for (int d = 0; d < found.n; ++d) dicts[d] = Ref::borrow(found.dicts[d]);
  Ref keys[2];
  for (int i = 0; i < 2; ++i) {
    keys[i] = Ref::steal(PyTuple_Pack(1, q.safe[i]));
    if (!keys[i]) return {};
  }
  Ref cache;
  for (int d = 0; d < found.n; ++d) {
    Ref& dict = dicts[d];
    bool holds_both = true;
    for (const Ref& key : keys) {
      int has = PyDict_Contains(dict.get(), key.get());
      if (has < 0) return {};
      holds_both = holds_both && has;
    }
    if (!holds_both) continue;
    if (cache) return {};  // two candidates: not the layout known here
    cache = std::move(dict);
  }
  return cache;
}

// Records and watches the quoters and the factory's cache. False, with no
// exception, when they are not as known here (the native encoder then stays
// unused); with one when the interpreter fails.
bool quoters_init(EncoderState& e) {
  Quoters& q = e.quoters;
  for (int i = 0; i < 2; ++i) {
    q.safe[i] = PyBytes_FromString(i == 0 ? "" : " ");
    if (q.safe[i] == nullptr) return false;
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept) return false;
    for (unsigned c = 0; c < 128; ++c) {
      if (kQuoting.of[c] != kKeep && !(i == 1 && c == ' ')) continue;
      Ref byte = Ref::steal(PyLong_FromLong(c));
      if (!byte || PyList_Append(kept.get(), byte.get()) < 0) return false;
    }
    q.kept[i] = PyFrozenSet_New(kept.get());
    if (q.kept[i] == nullptr) return false;
  }
  if (!quoters_standard(e)) return false;
  Ref cache = factory_cache(e.dependency_values[4], q);
  if (!cache || !watch_namespace(cache.get())) return false;
  q.factory_cache = cache.release();
  // Asked again now that the cache is watched: finding it may have run Python code.
  q.refetch.store(true);
  return quoters_standard(e);
}

}  // namespace

bool encoder_init(EncoderState& e, PyObject* urlencode) noexcept {
  if (!observers_init(e.observers)) {
    // Only an error raised on purpose (by another audit hook) fails the load.
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
    if (PyErr_Occurred()) return false;
  }
  // Anything unexpected simply leaves the native encoder unused.
  Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
  if (!parse) return false;
  e.parse_dict = Py_NewRef(PyModule_GetDict(parse.get()));
  for (size_t i = 0; i < kEncoderDependencyCount; ++i) {
    e.dependency_names[i] = PyUnicode_InternFromString(kDependencies[i]);
    if (e.dependency_names[i] == nullptr) return false;
    e.dependency_values[i] = Py_XNewRef(resolve(e, e.dependency_names[i]));
    if (e.dependency_values[i] == nullptr) {
      PyErr_Clear();
      return true;
    }
  }
  PyObject* math = e.dependency_values[kMath];
  if (!PyModule_Check(math)) return true;
  e.math_dict = Py_NewRef(PyModule_GetDict(math));
  e.isqrt_name = PyUnicode_InternFromString("isqrt");
  if (e.isqrt_name == nullptr) return false;
  e.isqrt = Py_XNewRef(PyDict_GetItemWithError(e.math_dict, e.isqrt_name));
  if (e.isqrt == nullptr) {
    PyErr_Clear();
    return true;
  }
  if (!record(e.functions[0], urlencode)) return true;
  PyObject* defaults = PyFunction_GET_DEFAULTS(urlencode);
  if (defaults == nullptr || PyTuple_GET_SIZE(defaults) != 5) return true;
  Ref wrapped = Ref::steal(PyObject_GetAttrString(e.dependency_values[4], "__wrapped__"));
  if (!wrapped) {
    PyErr_Clear();
    return true;
  }
  PyObject* quoter = e.dependency_values[5];
  if (!PyType_Check(quoter)) return true;
  Ref missing = Ref::steal(PyObject_GetAttrString(quoter, "__missing__"));
  if (!missing) {
    PyErr_Clear();
    return true;
  }
  if (!record(e.functions[1], PyTuple_GET_ITEM(defaults, 4)) ||
      !record(e.functions[2], e.dependency_values[0]) ||
      !record(e.functions[3], e.dependency_values[1]) || !record(e.functions[4], wrapped.get()) ||
      !record(e.functions[5], missing.get())) {
    return true;
  }
  e.type_watcher = PyType_AddWatcher(on_quoter_modified);
  if (e.type_watcher < 0 || PyType_Watch(e.type_watcher, quoter) < 0) {
    PyErr_Clear();
    return true;
  }
  if (!watch_namespace(e.parse_dict) || !watch_namespace(e.math_dict)) return true;
  if (!quoters_init(e)) return !PyErr_Occurred() || failed_on_the_data();  // MemoryError fails
  e.checked_version.store(namespace_version());
  e.usable = true;
  // Settle the observer flags now, while the loading thread is most likely the
  // only one: a check from a later call clears the tracing flag only then.
  observed(e);
  return true;
}

bool native_encoder_stands_in(PyObject* f) noexcept {
  EncoderState& e = state().encoder;
  if (!e.usable || f != e.functions[0].function || e.quoter_modified.load()) return false;
  for (const FunctionSnapshot& fs : e.functions) {
    if (!unchanged(fs)) return false;
  }
  return dependencies_unchanged(e) &&
         quoters_of_standard_class(e.quoters, e.dependency_values[5]) && !observed(e);
}

bool failed_on_the_data() noexcept {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyErr_Clear();
  return true;
}

bool is_small_int(PyObject* o) noexcept {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(o, &overflow);  // an exact int: cannot fail
  return overflow == 0;
}

bool is_plain(PyObject* o) noexcept {
  return PyUnicode_CheckExact(o) || is_small_int(o) || PyBool_Check(o) || o == Py_None ||
         PyFloat_CheckExact(o) || PyBytes_CheckExact(o);
}

bool is_plain_query(PyObject* query) noexcept {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(query, &pos, &key, &value)) {
    if (!is_plain(key) || !is_plain(value)) return false;
  }
  return true;
}

bool encode_pair(AsciiBuffer& out, PyObject* key, PyObject* value, bool first) noexcept {
  return (first || out.append("&", 1)) && quote_component(out, key) && out.append("=", 1) &&
         quote_component(out, value);
}

bool encode_value(AsciiBuffer& out, PyObject* value) noexcept {
  return quote_component(out, value);
}

bool encode_joined(AsciiBuffer& out, PyObject* items) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    // The comma between two items, as quote_plus writes it.
    if (i > 0 && !out.append("%2C", 3)) return false;
    if (!quote_plus_text(out, PyList_GET_ITEM(items, i))) return false;
  }
  return true;
}

bool encode_query(AsciiBuffer& out, PyObject* query) noexcept {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  bool first = true;
  while (PyDict_Next(query, &pos, &key, &value)) {
    if (!encode_pair(out, key, value, first)) return false;
    first = false;
  }
  return true;
}

}  // namespace veltro

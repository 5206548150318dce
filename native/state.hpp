// Everything the module holds: one struct, made by the module's exec step in
// raw PyMem memory and freed as a whole when a load fails (or forgotten once
// the runtime that loaded it is finalized). Listing its members
// lists every mutable object of the module; caches.hpp says what each cache
// among them relies on and what invalidates it.
#pragma once

#include <atomic>
#include <cstdint>

#include "caches.hpp"
#include "constants.hpp"
#include "functions.hpp"
#include "threads.hpp"

namespace veltro {

// ---------------------------------------------------------------------------
// Call-time lookup (lookup.cpp)

// What the cache knows of one callee name: whether, at a namespace version,
// the name was bound to the module's own function of that name. Nothing else
// is cached: the answer keeps nothing alive (a rebound function is released
// at its rebinding, and its finalizer runs there, not inside a later call),
// and reading it while another thread rebinds the name is safe, since a
// version that moved on sends the lookup to the namespace.
struct CalleeSlot {
  PyObject* name = nullptr;  // interned
  // Yes at a version at which the name was bound to the module's own
  // function; anything else: look in the namespace.
  VersionedAnswer own_at{};
};

struct LookupState {
  CalleeSlot slots[kCalleeCount];
  // What the exec step itself made or imported for each name (never read back
  // from the namespace, which Python code may have changed meanwhile).
  PyObject* own[kCalleeCount] = {};
  PyObject* module_dict = nullptr;
  PyObject* builtins = nullptr;  // the builtins namespace lookups fall back to
  int watcher = -1;              // the dict watcher of both namespaces
  bool cached = false;           // false when no watcher could be had
  // Advanced by every change of a watched namespace, before the change.
  std::atomic<uint64_t> version{1};
};

// A set of callee names, and whether each was last found bound to the
// module's own function of that name.
struct OwnCallees {
  uint32_t names = 0;  // bit i: Callee i
  // Whether all were the module's own, at the version they were last looked up.
  VersionedAnswer answer{};
};
static_assert(kCalleeCount <= 32);

constexpr uint32_t callee_bit(Callee c) {
  return uint32_t{1} << static_cast<unsigned>(c);
}

// ---------------------------------------------------------------------------
// The native encoder (urlencode.cpp)

// A Python function as it was at load: its code and defaults.
struct FunctionSnapshot {
  PyObject* function = nullptr;
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;
};

// Names urlencode resolves in urllib.parse's namespace or in builtins.
inline constexpr size_t kEncoderDependencyCount = 18;

// Whether a profiler, tracer or monitoring tool may see urlencode called:
// what the module's audit hook has seen, and the sys functions that tell.
struct Observers {
  // With the GIL: a trace or profile function may have been set. (Free-threaded
  // builds ask the interpreter's monitoring state instead; see urlencode.cpp.)
  std::atomic<bool> tracing{true};
  // Registrations of sys.monitoring callbacks seen, and their count when a
  // check last found no tool in use: a tool may be watching while the two
  // differ. A count, not a flag, so that a check finding nothing cannot undo
  // a registration that another thread made while it asked.
  std::atomic<uint64_t> registrations{1};
  std::atomic<uint64_t> idle_at{0};
  std::atomic<bool> hooked{false};  // the audit hook is known to be installed
  PyObject* gettrace = nullptr;
  PyObject* getprofile = nullptr;
  PyObject* get_tool = nullptr;
  PyObject* get_events = nullptr;
  PyObject* get_local_events = nullptr;
  PyObject* tools[6] = {};  // the ids 0-5 of sys.monitoring tools
};

// The cached quoters that urllib.parse escapes bytes with, one per `safe`
// that urlencode's quoting passes (b"" and b" "): dicts from byte to its
// escape, filled by _Quoter.__missing__ from the quoter's `safe` attribute.
// They, their attribute dicts and the dict inside _byte_quoter_factory's
// cache are watched as namespaces are, so that any change of them advances
// the namespace version and they are checked again.
struct Quoters {
  PyObject* factory_cache = nullptr;  // the lru cache's dict: (safe,) -> quoter
  PyObject* safe[2] = {};             // b"" and b" "
  PyObject* kept[2] = {};             // frozensets: the bytes each quoter keeps
  PyObject* quoter[2] = {};
  PyObject* attributes[2] = {};  // each quoter's __dict__
  // The factory's cache changed (or was never read): the quoters are asked
  // for again, in case it holds new ones.
  std::atomic<bool> refetch{true};
  Mutex lock;  // guards quoter and attributes while one is swapped
};

struct EncoderState {
  Observers observers;
  // urlencode, its default quote_via (quote_plus), quote, quote_from_bytes,
  // the function behind the cached _byte_quoter_factory, and
  // _Quoter.__missing__.
  FunctionSnapshot functions[6];
  Quoters quoters;
  // The dependencies' names, and what they resolved to at load.
  PyObject* dependency_names[kEncoderDependencyCount] = {};
  PyObject* dependency_values[kEncoderDependencyCount] = {};
  PyObject* parse_dict = nullptr;  // urllib.parse's namespace
  // math's namespace and math.isqrt, with which quote_from_bytes splits texts
  // of 200,000 bytes or more: watched and checked with the dependencies.
  PyObject* math_dict = nullptr;
  PyObject* isqrt_name = nullptr;
  PyObject* isqrt = nullptr;
  // The namespace version at which the dependencies were last found unchanged.
  std::atomic<uint64_t> checked_version{0};
  int type_watcher = -1;  // watches urllib.parse._Quoter
  std::atomic<bool> quoter_modified{false};
  bool usable = false;  // the snapshot is complete: the native encoder may run
};

// ---------------------------------------------------------------------------
// The payload builders (builders.cpp)

// The four builders come first in the function list.
inline constexpr size_t kBuilderCount = 4;
static_assert(static_cast<size_t>(Callee::make_keyword_reverse_payload) == kBuilderCount - 1);

// One entry of what a builder returns for empty options, as the copy for a
// call makes it. Only immutable objects are held (exact strs, ints, floats,
// bools, None), so that nothing the collector shows of the state can be
// changed from Python; containers are described and made anew for each call.
struct RecordedEntry {
  enum Kind : unsigned char {
    kShared,   // `value` itself: every call returns that object
    kNewText,  // a new str of `value`'s text: the builder makes it anew each call
    kNewList,  // a new empty list
    kNewDict,  // a new dict of the `items` entries that follow, all kShared
  };
  PyObject* key = nullptr;  // an exact str
  PyObject* value = nullptr;
  Kind kind = kShared;
  unsigned char items = 0;
};

// Enough for every builder's payload with its nested entries.
inline constexpr size_t kRecordedEntries = 32;

// Copies of a recorded payload's template, each read by the threads given
// that slot (see recorded.cpp); with the GIL one serves all.
#ifdef Py_GIL_DISABLED
inline constexpr size_t kTemplateSlots = 32;
#else
inline constexpr size_t kTemplateSlots = 1;
#endif

// What a builder returns for empty options, recorded at load, and what it depends on.
struct EmptyOptions {
  OwnCallees callees;                       // the names looked up while recording
  PyObject* input_keys = nullptr;           // tuple of the option keys read, in first-read order
  RecordedEntry entries[kRecordedEntries];  // in payload order, nested items after their entry
  unsigned char count = 0;                  // entries used
  unsigned char size = 0;                   // the payload's own entries: its len()
  // The payload with its shared values and None where a call makes its own:
  // dicts of immutable objects only, never tracked by the collector nor shown
  // to it (see state.cpp). Slot 0 is made at load, the others when a thread
  // given that slot first needs one; set once, read with acquire loads.
  mutable PyObject* templates[kTemplateSlots] = {};
  // Set once the entries are written (the loading thread may not be the only
  // one); false: the shortcut does not apply, the builder runs.
  std::atomic<bool> recorded{false};
};

// While the builders run once at load on empty options: where the option
// keys read and the names looked up are collected. Null at any other time.
struct Recording {
  PyObject* keys_read = nullptr;  // list
  uint32_t* lookups = nullptr;
};

// ---------------------------------------------------------------------------
// Reading the options (reading.hpp)

// The option keys (the constants' keys) by address: where a view keeps each
// key's value. Filled at load; an id is the key's place in the list.
struct KeyIndex {
  static constexpr int kSlots = 128;  // a power of two, more than the keys
  PyObject* objects[kSlots] = {};
  signed char object_ids[kSlots] = {};
};

// The addresses of dicts known to be watched by the views' watcher, so that a
// dict passed again is not watched again: PyDict_Watch reads a word of the
// interpreter that shares its cache line with a counter every thread writes.
// A slot is filled after a dict's watch succeeded, under that dict's critical
// section, and emptied by the watcher when that dict is freed (the watcher is
// told of every watched dict's end), before its memory can hold another dict;
// nothing unwatches a dict before then. So a slot found holding the address
// of a live dict says that this very dict is watched: a dict made where a
// freed one was is made after its slot was emptied, and a thread that finds
// the slot filled takes its pass under the same lock, after the watch. A
// dict passed again only reads its slot; slots lie a cache line apart, so
// that the dicts of different threads write no common line.
class WatchedDicts {
 public:
  static constexpr size_t kSlots = 64;  // a power of two
  bool has(PyObject* dict) noexcept { return slot(dict).load(std::memory_order_acquire) == dict; }
  // After `dict` was watched; a dict found in its slot before is forgotten.
  void add(PyObject* dict) noexcept { slot(dict).store(dict, std::memory_order_release); }
  // When `dict` is freed.
  void forget(PyObject* dict) noexcept {
    PyObject* expected = dict;
    slot(dict).compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }

 private:
  static constexpr size_t kStride = 64 / sizeof(std::atomic<PyObject*>);
  std::atomic<PyObject*>& slot(PyObject* dict) noexcept {
    // The top bits of a multiplicative hash of the address.
    size_t at = (reinterpret_cast<uintptr_t>(dict) * 0x9E3779B97F4A7C15u) >> 58;
    static_assert(kSlots == 64);
    return words_[at * kStride];
  }
  std::atomic<PyObject*> words_[kSlots * kStride] = {};
};

struct ReadingState {
  int watcher = -1;  // the dict watcher of options read through a view
  WatchedDicts watched;
  // Advanced before every change of a dict read through a view: a view
  // answers only while it is the one seen at its pass.
  std::atomic<uint64_t> epoch{0};
  KeyIndex keys;
  // Each key -> its id, for a caller's key that is equal to one but another object.
  PyObject* key_ids = nullptr;
};

// ---------------------------------------------------------------------------

struct ModuleState {
  // The initialised module, kept for the life of the process; set last, when
  // the exec step succeeds. Not visited by m_traverse: the state's own strong
  // reference keeps the module alive for good.
  PyObject* module = nullptr;
  // Set once the exec step has made everything the function bodies use; its
  // last step (recording the builders on empty options) runs them.
  std::atomic<bool> ready{false};
  Constants constants;
  PyTypeObject* function_type = nullptr;
  LookupState lookup;
  EncoderState encoder;
  EmptyOptions empty_options[kBuilderCount];  // in function-list order
  Recording recording;
  ReadingState reading;
  // The callees of the page-path referer's query written in one walk (referer.cpp).
  OwnCallees page_query_callees{.names = callee_bit(Callee::_flatten_query) |
                                         callee_bit(Callee::json_like_list) |
                                         callee_bit(Callee::urlencode)};
};

// The two process-wide objects (state.cpp). The interpreter that owns the
// module is the one that created it first; no other may load it.
//
// The live state: the one way from the module's functions and from the
// interpreter's watcher and audit callbacks to it. Null before the exec step
// and after a failed one. The module lives once per process and is kept for
// good, so its functions read the state through this pointer too.
extern ModuleState* g_state;

// Makes the calling interpreter the owner, unless another one is. False with
// ImportError set when another one is.
bool claim_interpreter() noexcept;

// True when the calling thread belongs to the owning interpreter.
bool is_owning_interpreter() noexcept;

// True once the state has everything the functions use. Python code that runs
// earlier in the load (an audit hook) can reach functions already bound.
inline bool loaded() noexcept {
  return g_state != nullptr && g_state->ready.load(std::memory_order_acquire);
}

inline ModuleState& state() noexcept {
  return *g_state;
}
inline const Constants& constants() noexcept {
  return g_state->constants;
}

// Makes an empty state and makes it the live one. False with MemoryError set.
bool state_new() noexcept;

// Releases everything the live state holds (watchers included) and frees it.
void state_free() noexcept;

// Visits every object the state holds for the garbage collector, but for the
// module's own lookup tables (see state.cpp).
int state_traverse(const ModuleState& s, visitproc visit, void* arg) noexcept;

}  // namespace veltro

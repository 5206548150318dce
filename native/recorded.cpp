#include "recorded.hpp"

#include <utility>

#include "constants.hpp"
#include "lookup.hpp"
#include "text.hpp"

namespace veltro {

namespace {

// With empty options every read gives None and, while the module's own
// helpers are bound, every conversion gives the same result; the payload is
// then the one recorded at load, made again from its entries.
EmptyOptions& empty_options(Callee builder) {
  return state().empty_options[static_cast<size_t>(builder)];
}

// A value a copy may share with the recorded payload: nothing can change it.
bool immutable_scalar(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
         PyFloat_CheckExact(v);
}

// An exact str that only the payload holds: the builder made it for this
// call, as a call with empty options would. Any other text is one the
// builder returns itself on every call.
bool made_text(PyObject* v) {
  return PyUnicode_CheckExact(v) && Py_REFCNT(v) == 1;
}

bool add_entry(EmptyOptions& e, PyObject* key, PyObject* value, RecordedEntry::Kind kind,
               size_t items = 0) {
  if (e.count == kRecordedEntries || !PyUnicode_CheckExact(key)) return false;
  RecordedEntry& entry = e.entries[e.count++];
  entry.key = Py_NewRef(key);
  entry.value = Py_XNewRef(value);
  entry.kind = kind;
  entry.items = static_cast<unsigned char>(items);
  return true;
}

// Records `payload` into `e`'s entries when a copy made from them gives what
// the builder gives: exact str keys, lists empty (each copy gets a new empty
// one), nested dictionaries of immutable values only (copied one level
// deep), and nothing else that a caller could change. False, with the
// entries left to be cleared with the state, when it cannot be recorded.
bool record_entries(EmptyOptions& e, PyObject* payload) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(payload, &pos, &key, &value)) {
    if (PyList_CheckExact(value)) {
      if (PyList_GET_SIZE(value) != 0 || !add_entry(e, key, nullptr, RecordedEntry::kNewList)) {
        return false;
      }
    } else if (PyDict_CheckExact(value)) {
      if (!add_entry(e, key, nullptr, RecordedEntry::kNewDict, PyDict_GET_SIZE(value))) {
        return false;
      }
      Py_ssize_t inner = 0;
      PyObject *child_key, *child_value;
      while (PyDict_Next(value, &inner, &child_key, &child_value)) {
        if (!immutable_scalar(child_value) ||
            !add_entry(e, child_key, child_value, RecordedEntry::kShared)) {
          return false;
        }
      }
    } else if (!immutable_scalar(value) ||
               !add_entry(e, key, value,
                          made_text(value) ? RecordedEntry::kNewText : RecordedEntry::kShared)) {
      return false;
    }
  }
  e.size = static_cast<unsigned char>(PyDict_GET_SIZE(payload));
  return true;
}

// The value of one entry, made for a copy; `entry` is followed by its items.
Ref entry_value(const RecordedEntry* entry) {
  switch (entry->kind) {
    case RecordedEntry::kShared:
      return Ref::borrow(entry->value);
    case RecordedEntry::kNewText:
      return Ref::steal(str_copy(entry->value));
    case RecordedEntry::kNewList:
      return Ref::steal(PyList_New(0));
    case RecordedEntry::kNewDict: {
      Ref d = Ref::steal(_PyDict_NewPresized(entry->items));
      if (!d) return {};
      for (const RecordedEntry* item = entry + 1; item <= entry + entry->items; ++item) {
        if (PyDict_SetItem(d.get(), item->key, item->value) < 0) return {};
      }
      return d;
    }
  }
  return {};
}

// Runs the builder on empty options, recording its payload, the keys it reads
// and the names it looks up (those the payload depends on). The shortcut is
// kept only when the recording is what a call would give while the module's
// own functions are bound: every name looked up was bound to them, nothing
// was rebound meanwhile (Python code may run during the load), and the
// payload can be recorded as entries.
bool record_empty(ModuleState& s, Callee builder) {
  EmptyOptions& e = s.empty_options[static_cast<size_t>(builder)];
  Ref empty = Ref::steal(PyDict_New());
  if (!empty) return false;
  Ref keys = Ref::steal(PyList_New(0));
  if (!keys) return false;
  PyObject* args[1] = {empty.get()};
  s.recording.keys_read = keys.release();
  record_lookups(&e.callees.names);
  uint64_t version = namespace_version();
  Ref payload = Ref::steal(kBodies[static_cast<size_t>(builder)](args));
  bool unchanged = namespace_version() == version;
  record_lookups(nullptr);
  keys = Ref::steal(std::exchange(s.recording.keys_read, nullptr));
  if (!payload) return false;
  e.input_keys = PyList_AsTuple(keys.get());
  if (e.input_keys == nullptr) return false;
  if (!unchanged || !own_functions_bound(e.callees)) return true;
  if (record_entries(e, payload.get())) e.recorded.store(true, std::memory_order_release);
  return true;
}

}  // namespace

// What the builder recorded for empty options, or null when it does not apply.
const EmptyOptions* recorded_for_empty(Callee builder, PyObject* in) {
  if (PyDict_GET_SIZE(in) != 0) return nullptr;
  EmptyOptions& e = empty_options(builder);
  // Checking the bindings may look names up, and a key's __eq__ may then fill
  // the options: the size is read again after it.
  return e.recorded.load(std::memory_order_acquire) && own_functions_bound(e.callees) &&
                 PyDict_GET_SIZE(in) == 0
             ? &e
             : nullptr;
}

// A copy of a recorded payload, for a call on empty options: a new dict
// filled in payload order. No Python code runs but for a collection that an
// allocation may start, and nothing read here can change: the entries are
// written once, at load, and hold immutable objects only. On free-threaded
// builds no shared container is read, so no lock is taken, and the shared
// values the builders record are interned texts, small ints and flags, which
// are immortal: their counts are left alone.
PyObject* copy_recorded(const EmptyOptions& e) {
  Ref out = Ref::steal(_PyDict_NewPresized(e.size));
  if (!out) return nullptr;
  for (const RecordedEntry* entry = e.entries; entry < e.entries + e.count;
       entry += 1 + entry->items) {
    if (!put(out.get(), entry->key, entry_value(entry))) return nullptr;
  }
  return out.release();
}

PyObject* builder_input_keys(Callee function) noexcept {
  size_t i = static_cast<size_t>(function);
  return i < kBuilderCount ? state().empty_options[i].input_keys : nullptr;
}

bool builders_init(ModuleState& s) noexcept {
  for (size_t i = 0; i < kBuilderCount; ++i) {
    if (!record_empty(s, static_cast<Callee>(i))) return false;
  }
  return true;
}

}  // namespace veltro

#include "recorded.hpp"

#include <atomic>
#include <utility>

#include "compat.hpp"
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
      Ref d = Ref::steal(new_presized_dict(entry->items));
      if (!d) return {};
      for (const RecordedEntry* item = entry + 1; item <= entry + entry->items; ++item) {
        if (PyDict_SetItem(d.get(), item->key, item->value) < 0) return {};
      }
      return d;
    }
  }
  return {};
}

// The payload's template: its shared values, and None where a call makes its
// own value. It holds immutable objects only, and is kept from the collector.
Ref make_template(const EmptyOptions& e) {
  Ref t = Ref::steal(new_presized_dict(e.size));
  if (!t) return {};
  for (const RecordedEntry* entry = e.entries; entry < e.entries + e.count;
       entry += 1 + entry->items) {
    PyObject* value = entry->kind == RecordedEntry::kShared ? entry->value : Py_None;
    if (PyDict_SetItem(t.get(), entry->key, value) < 0) return {};
  }
  hide_from_collector(t.get());
  return t;
}

// The template the calling thread copies from. PyDict_Copy holds its source's
// lock on free-threaded builds: threads copying one template would take turns
// and bounce that lock between their cores. So each thread is given one of
// the slots, in turn as threads first ask, and copies that slot's template,
// made on first use; threads share a slot only past kTemplateSlots of them.
// The templates are not per thread: a thread torn down leaves nothing behind.
// Borrowed; null with an exception set.
PyObject* template_for_thread(const EmptyOptions& e) {
#ifdef Py_GIL_DISABLED
  static std::atomic<size_t> next_slot{0};
  thread_local size_t slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kTemplateSlots;
  std::atomic_ref<PyObject*> mine(e.templates[slot]);
  PyObject* t = mine.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  // Slot 0 is made at load, before the shortcut is published.
  Ref made = Ref::steal(PyDict_Copy(e.templates[0]));
  if (!made) return nullptr;
  hide_from_collector(made.get());
  // Another thread of the slot may have made one meanwhile: its copy is kept
  // and this one dropped (freeing a dict of immutable objects runs no Python code).
  if (mine.compare_exchange_strong(t, made.get(), std::memory_order_acq_rel)) {
    return made.release();
  }
  return t;
#else
  return e.templates[0];
#endif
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
  if (!record_entries(e, payload.get())) return true;
  Ref t = make_template(e);
  if (!t) return false;
  e.templates[0] = t.release();
  e.recorded.store(true, std::memory_order_release);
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

// A copy of a recorded payload, for a call on empty options: the template
// copied, with the lists, nested dicts and texts a call makes anew put in.
// No Python code runs but for a collection that an allocation may start, and
// nothing read here can change: the entries are written once, at load, the
// templates once each, and both hold immutable objects only, which no Python
// code can reach. The shared values the builders record are interned texts,
// small ints and flags, immortal on free-threaded builds: copying them counts
// no references.
PyObject* copy_recorded(const EmptyOptions& e) {
  PyObject* t = template_for_thread(e);
  if (t == nullptr) return nullptr;
  Ref out = Ref::steal(PyDict_Copy(t));
  if (!out) return nullptr;
  for (const RecordedEntry* entry = e.entries; entry < e.entries + e.count;
       entry += 1 + entry->items) {
    if (entry->kind != RecordedEntry::kShared && !put(out.get(), entry->key, entry_value(entry))) {
      return nullptr;
    }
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

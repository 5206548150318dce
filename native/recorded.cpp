#include "recorded.hpp"

#include <utility>

#include "constants.hpp"
#include "lookup.hpp"
#include "text.hpp"

namespace veltro {

namespace {

// With empty options every read gives None and, while the module's own
// helpers are bound, every conversion gives the same result; the payload is
// then the one recorded at load, with new lists and nested dictionaries.
EmptyOptions& empty_options(Callee builder) {
  return state().empty_options[static_cast<size_t>(builder)];
}

// A copy of `source`, a recorded payload or a thread's copy of one: its
// constant texts, numbers and flags shared; its lists, nested dictionaries and
// the texts a call makes anew (bits of `made_texts`), new.
PyObject* copy_with_own_parts(PyObject* source, uint32_t made_texts) {
  Ref out = Ref::steal(PyDict_Copy(source));
  if (!out) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (unsigned entry = 0; PyDict_Next(source, &pos, &key, &value); ++entry) {
    if (PyList_CheckExact(value)) {
      if (!put(out.get(), key, Ref::steal(PyList_New(0)))) return nullptr;
    } else if (PyDict_CheckExact(value)) {
      if (!put(out.get(), key, Ref::steal(PyDict_Copy(value)))) return nullptr;
    } else if ((made_texts >> entry & 1) != 0) {
      if (!put(out.get(), key, Ref::steal(str_copy(value)))) return nullptr;
    }
  }
  return out.release();
}

#ifdef Py_GIL_DISABLED
// The payload a thread copies `e`'s from: its own copy of it, made at its
// first call and kept in the thread's state dict, which is freed with the
// thread. On free-threaded builds PyDict_Copy holds its source's lock, and
// counts the references it adds atomically unless the object is immortal or
// the thread's own: copies of one payload shared by all threads would take
// turns and bounce the lock and those counts between their cores. So the
// thread's copy holds its own lists, nested dicts and made texts; the rest
// (interned texts, small ints, flags) is immortal. Borrowed; null with an
// exception set.
PyObject* copy_source(const EmptyOptions& e) {
  PyObject* thread_dict = PyThreadState_GetDict();
  if (thread_dict == nullptr) return e.payload;  // no thread state to keep it in
  size_t builder = static_cast<size_t>(&e - state().empty_options);
  PyObject* key = constants().recorded_key;
  // The thread's own dict and list: no other thread reads or changes them.
  PyObject* copies = PyDict_GetItemWithError(thread_dict, key);
  if (copies == nullptr) {
    if (PyErr_Occurred()) return nullptr;
    Ref list = Ref::steal(PyList_New(kBuilderCount));
    if (!list) return nullptr;
    for (size_t i = 0; i < kBuilderCount; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(Py_None));
    if (PyDict_SetItem(thread_dict, key, list.get()) < 0) return nullptr;
    copies = list.get();
  }
  if (!PyList_CheckExact(copies) || PyList_GET_SIZE(copies) != kBuilderCount) return e.payload;
  PyObject* mine = PyList_GET_ITEM(copies, builder);
  if (mine != Py_None) return mine;
  mine = copy_with_own_parts(e.payload, e.made_texts);
  if (mine == nullptr || PyList_SetItem(copies, builder, mine) < 0) return nullptr;
  return mine;
}
#else
PyObject* copy_source(const EmptyOptions& e) {
  return e.payload;
}
#endif

// A value a copy may share with the recorded payload: nothing can change it.
bool immutable_scalar(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
         PyFloat_CheckExact(v);
}

// Whether copy_recorded gives what the builder gives: at most 32 entries (one
// bit each in made_texts), lists empty (each copy gets a new empty one),
// nested dictionaries of immutable values only (copied one level deep), and
// nothing else that a caller could change.
bool copyable(PyObject* payload) {
  if (PyDict_GET_SIZE(payload) > 32) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(payload, &pos, &key, &value)) {
    if (PyList_CheckExact(value)) {
      if (PyList_GET_SIZE(value) != 0) return false;
    } else if (PyDict_CheckExact(value)) {
      Py_ssize_t inner = 0;
      PyObject *child_key, *child_value;
      while (PyDict_Next(value, &inner, &child_key, &child_value)) {
        if (!immutable_scalar(child_value)) return false;
      }
    } else if (!immutable_scalar(value)) {
      return false;
    }
  }
  return true;
}

// Bit i set when entry i of `payload` is an exact str that only the payload
// holds: the builder made it for this call, as a call with empty options
// would. Any other text is one the builder returns itself on every call.
uint32_t made_texts(PyObject* payload) {
  uint32_t bits = 0;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (unsigned entry = 0; PyDict_Next(payload, &pos, &key, &value); ++entry) {
    if (PyUnicode_CheckExact(value) && Py_REFCNT(value) == 1) bits |= uint32_t{1} << entry;
  }
  return bits;
}

// Runs the builder on empty options, recording its payload, the keys it reads
// and the names it looks up (those the payload depends on). The shortcut is
// kept only when the recording is what a call would give while the module's
// own functions are bound: every name looked up was bound to them, nothing
// was rebound meanwhile (Python code may run during the load), and the
// payload is copyable.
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
  if (!unchanged || !own_functions_bound(e.callees) || !copyable(payload.get())) return true;
  e.made_texts = made_texts(payload.get());
  e.payload = payload.release();
  return true;
}

}  // namespace

// What the builder recorded for empty options, or null when it does not apply.
const EmptyOptions* recorded_for_empty(Callee builder, PyObject* in) {
  if (PyDict_GET_SIZE(in) != 0) return nullptr;
  EmptyOptions& e = empty_options(builder);
  // Checking the bindings may look names up, and a key's __eq__ may then fill
  // the options: the size is read again after it.
  return e.payload != nullptr && own_functions_bound(e.callees) && PyDict_GET_SIZE(in) == 0
             ? &e
             : nullptr;
}

// A copy of a recorded payload, for a call on empty options. Only the module
// holds the recorded payload; it was checked to be copyable.
PyObject* copy_recorded(const EmptyOptions& e) {
  PyObject* source = copy_source(e);
  return source != nullptr ? copy_with_own_parts(source, e.made_texts) : nullptr;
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

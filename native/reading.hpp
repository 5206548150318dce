// Shapes shared by the payload builders and the referer: reading input keys
// and chains of alternatives.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "recursion.hpp"
#include "state.hpp"

namespace veltro {

// The ordinary truth test, with the commonest exact types answered here.
inline int truth(PyObject* v) noexcept {
  if (v == Py_None || v == Py_False) return 0;
  if (v == Py_True) return 1;
  if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0;
  if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0;
  // An exact int: its own truth slot, as the generic test would reach it.
  if (PyLong_CheckExact(v)) return PyLong_Type.tp_as_number->nb_bool(v);
  // Anything else may run the caller's __bool__ or __len__.
  return counted(-1, [&] { return PyObject_IsTrue(v); });
}

// isinstance(v, type) for a built-in type. Exact types are answered here, and
// so are the built-in types that are no subclass of another and report
// themselves as their __class__; anything else asks the interpreter, which
// honours a __class__ that claims the type (a proxy, a mock) and may run
// Python code or fail (-1).
inline int is_instance(PyObject* v, PyTypeObject* type) noexcept {
  PyTypeObject* t = Py_TYPE(v);
  if (t == type) return 1;
  if (v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type ||
      t == &PyFloat_Type || t == &PyBytes_Type || t == &PyList_Type || t == &PyDict_Type ||
      t == &PyTuple_Type) {
    return 0;
  }
  return counted(-1, [&] { return PyObject_IsInstance(v, reinterpret_cast<PyObject*>(type)); });
}

// While the builders run once at load on empty options (where every chain
// reads all of its keys), the keys they read are collected in the state's
// recording: the one record of which option keys each builder reads.
// Appends `key` to the list `keys_read` unless it is there already; false
// with an exception set.
bool note_key_read(PyObject* keys_read, PyObject* key) noexcept;

// A builder's options taken in one pass over the caller's dict, so that each
// read is a probe of a small table instead of a dict lookup through the
// interpreter. It answers only while no one could tell the difference: the
// options are an exact dict whose keys are all exact strs (so no lookup could
// run Python code), and no dict read through a view has changed since the
// pass (a dict watcher advances the views' epoch before any change; reads
// then go to the dict, as they would have all along). Lives on the builder's
// stack for one call.
//
// On free-threaded builds another thread may change the dict at any moment:
// the pass runs under the dict's critical section, the view holds its values,
// and the views a read consults are the calling thread's own.
class OptionsView {
 public:
  // Opens the view when `input` allows it; otherwise reads go to the dict.
  explicit OptionsView(PyObject* input) noexcept;
  ~OptionsView();
  OptionsView(const OptionsView&) = delete;
  OptionsView& operator=(const OptionsView&) = delete;

  // Whether this view answers reads of `input` now.
  bool answers(PyObject* input) const noexcept {
    return input == dict_ && epoch_ == state().reading.epoch.load(std::memory_order_acquire);
  }
  // input.get(key) for one of the module's keys: the value (borrowed) or
  // None; null when `key` is not one of them and the dict must be asked.
  PyObject* find(PyObject* key) const noexcept {
    int id = key_id(key);
    if (id < 0) return nullptr;
    return values_[id] != nullptr ? values_[id] : Py_None;
  }

  // The watcher: runs before each change of a dict a view was opened on.
  static int on_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept;

 private:
  // The id of a key constant, by address; -1 for any other object.
  static int key_id(PyObject* key) noexcept {
    const KeyIndex& index = state().reading.keys;
    for (int at = object_slot(key);; at = (at + 1) & (KeyIndex::kSlots - 1)) {
      if (index.objects[at] == key) return index.object_ids[at];
      if (index.objects[at] == nullptr) return -1;
    }
  }
  static_assert(KeyIndex::kSlots == 128 && kKeyCount < KeyIndex::kSlots);
  static int object_slot(PyObject* o) noexcept {
    // The top 7 bits of a multiplicative hash of the address.
    return static_cast<int>((reinterpret_cast<uintptr_t>(o) * 0x9E3779B97F4A7C15u) >> 57);
  }
  // The pass over `input`, under its critical section; false when a key is
  // no exact str or the dict cannot be watched.
  bool take(ReadingState& r, PyObject* input) noexcept;
  void release_values() noexcept;
  friend bool options_view_init(ReadingState& r, const Constants& k) noexcept;

  PyObject* dict_ = nullptr;  // held while open; null: not open
  uint64_t epoch_ = 0;        // the views' epoch at the pass
  OptionsView* newer_ = nullptr;
  OptionsView* older_ = nullptr;
#ifdef Py_GIL_DISABLED
  int taken_ = 0;               // how many of `ids_` hold a value
  signed char ids_[kKeyCount];  // the ids given a value, in pass order
#endif
  PyObject* values_[kKeyCount];  // from the dict (held on free-threaded builds); null: absent
};

// The newest open view of the calling thread (with the GIL, of any thread:
// a read checks it against its dict, so another thread's view only sends the
// read to the dict).
#ifdef Py_GIL_DISABLED
inline OptionsView*& newest_view() noexcept {
  static thread_local OptionsView* newest = nullptr;
  return newest;
}
#else
inline OptionsView*& newest_view() noexcept {
  return state().reading.views;
}
#endif

// Indexes the keys of `k` and registers the views' dict watcher; without a
// free watcher no view opens (reads then all go to the dict). False with an
// exception set.
bool options_view_init(ReadingState& r, const Constants& k) noexcept;

// The open view that answers reads of `input` now, or null: the newest view
// only, so a read costs one check when no view is open.
inline const OptionsView* view_of(PyObject* input) noexcept {
  const OptionsView* view = newest_view();
  return view != nullptr && view->answers(input) ? view : nullptr;
}

// input[key] straight from the dict: 1 with `out` set, 0 when absent, -1 with
// an exception set.
inline int dict_item(PyObject* input, PyObject* key, Ref& out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  // Tells a missing key from a failed lookup without asking for the error
  // (a thread-local read per miss).
  PyObject* v;
  int found = PyDict_GetItemRef(input, key, &v);
  if (found > 0) out = Ref::steal(v);
  return found;
#else
  PyObject* v = PyDict_GetItemWithError(input, key);
  if (v != nullptr) {
    out = Ref::borrow(v);
    return 1;
  }
  return PyErr_Occurred() ? -1 : 0;
#endif
}

// input.get(key): the value, None when absent, or null with an exception set.
inline Ref get(PyObject* input, PyObject* key) noexcept {
  // Nothing to find (the common empty options): skip the hash lookup and error check.
  if (PyDict_GET_SIZE(input) == 0) {
    PyObject* keys_read = state().recording.keys_read;
    if (keys_read != nullptr && !note_key_read(keys_read, key)) return {};
    return Ref::borrow(Py_None);
  }
  if (const OptionsView* view = view_of(input)) {
    if (PyObject* v = view->find(key)) return Ref::borrow(v);
  }
  Ref v;
  int found = dict_item(input, key, v);
  if (found < 0) return {};
  return found ? std::move(v) : Ref::borrow(Py_None);
}

// input[key], after a get of the same key has given a true value.
inline Ref index(PyObject* input, PyObject* key) noexcept {
  if (const OptionsView* view = view_of(input)) {
    PyObject* v = view->find(key);
    if (v != nullptr && v != Py_None) return Ref::borrow(v);
  }
  Ref v;
  if (dict_item(input, key, v) == 0) PyErr_SetObject(PyExc_KeyError, key);
  return v;
}

// The value of the first key whose value is true; the last key's value as it is.
Ref chain(PyObject* input, std::initializer_list<PyObject*> keys) noexcept;

// The value of the first key whose value is true, else `literal`.
Ref chain_or(PyObject* input, std::initializer_list<PyObject*> keys, PyObject* literal) noexcept;

// The caller's value under `key` when it is true, else what `fallback()` makes.
template <class Fallback>
Ref given_or(PyObject* input, PyObject* key, Fallback&& fallback) noexcept {
  Ref v = get(input, key);
  if (!v) return {};
  int given = truth(v.get());
  if (given < 0) return {};
  return given ? std::move(v) : fallback();
}

// Copies each key whose value is true, as the caller's own object.
bool copy_given(PyObject* payload, PyObject* input, std::initializer_list<PyObject*> keys) noexcept;

}  // namespace veltro

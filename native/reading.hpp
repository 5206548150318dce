// Shapes shared by the payload builders and the referer: reading input keys
// and chains of alternatives.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "recursion.hpp"
#include "state.hpp"

namespace veltro {

// The truth of `v` when its exact type answers it without running any code
// (the commonest types); -1 when only the object's own test can tell.
inline int plain_truth(PyObject* v) noexcept {
  if (v == Py_None || v == Py_False) return 0;
  if (v == Py_True) return 1;
  if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0;
  if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0;
  // An exact int: its own truth slot, as the generic test would reach it.
  if (PyLong_CheckExact(v)) return PyLong_Type.tp_as_number->nb_bool(v);
  return -1;
}

// The ordinary truth test, with the commonest exact types answered here.
inline int truth(PyObject* v) noexcept {
  int known = plain_truth(v);
  if (known >= 0) return known;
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
// then go to the dict, as they would have all along).
//
// The builder holds its view on its own stack and reads through it by name;
// nothing else points to it, so a nested builder call opens its own, and a
// frame parked on another greenlet's stack or torn down by a forced unwind
// leaves nothing behind. A dict once read through a view stays watched until
// it is freed: no view can know whether another one of the same dict is still
// open, and each view's dict is alive while it is (the caller's argument).
//
// Values are lent, not copied: a read that only tests a value's truth (or
// None) looks at it where the pass left it, and only a value the builder goes
// on to use is given a reference of its own, as a plain-Python read gives it.
// What keeps a lent value alive differs by build:
// - with the GIL, the dict holds it while the epoch is unchanged, and nothing
//   runs between the epoch check and the use: a truth test that might run
//   code is made on a held value only;
// - on free-threaded builds another thread may change the dict at any moment,
//   so the pass (under the dict's critical section) takes a reference to each
//   value, and a read that keeps one is handed that reference instead of
//   taking another: what a payload keeps costs one reference, as it does in
//   plain Python. The dict's lock is not held past the pass: a lock held
//   across the caller's code would make every other thread reading the same
//   options wait for the whole call, and greenlet (3.2) does not save a
//   greenlet's critical sections when it switches away.
class OptionsView {
 public:
  // Opens the view when `input` allows it; otherwise reads go to the dict.
  explicit OptionsView(PyObject* input) noexcept;
  ~OptionsView() { release_values(); }
  OptionsView(const OptionsView&) = delete;
  OptionsView& operator=(const OptionsView&) = delete;

  // The options read.
  PyObject* dict() const noexcept { return dict_; }

  // input.get(key): the value, None when absent, or null with an exception set.
  Ref get(Key key) const noexcept;
  // input.get(key) is None: 1 or 0, or -1 with an exception set.
  int is_none(Key key) const noexcept {
    if (PyObject* v = lent(key)) return v == Py_None;
    Ref v = get(key);
    return v ? v.get() == Py_None : -1;
  }
  // input[key] when input.get(key) is true: 1 with `out` set, 0 when it is
  // not true, -1 with an exception set.
  int given(Key key, Ref& out) const noexcept {
    int known = lent_truth(key, out);
    if (known >= 0) return known;
    Ref v = get(key);
    if (!v) return -1;
    int is_true = truth(v.get());
    if (is_true <= 0) return is_true;
    // The caller's truth test ran between the two reads: read again, as input[key].
    out = index(key);
    return out ? 1 : -1;
  }
  // The value of the first key whose value is true; the last key's value as it is.
  template <class Keys>
  Ref chain(const Keys& keys) const noexcept {
    const Key* last = std::end(keys) - 1;
    for (const Key* key = std::begin(keys); key != last; ++key) {
      Ref v;
      int given = true_value(*key, v);
      if (given < 0) return {};
      if (given) return v;
    }
    return get(*last);
  }
  // The value of the first key whose value is true, else `literal`.
  template <class Keys>
  Ref chain_or(const Keys& keys, PyObject* literal) const noexcept {
    for (Key key : keys) {
      Ref v;
      int given = true_value(key, v);
      if (given < 0) return {};
      if (given) return v;
    }
    return Ref::borrow(literal);
  }
  Ref chain(std::initializer_list<Key> keys) const noexcept { return chain<>(keys); }
  Ref chain_or(std::initializer_list<Key> keys, PyObject* literal) const noexcept {
    return chain_or<>(keys, literal);
  }
  // The caller's value under `key` when it is true, else what `fallback()` makes.
  template <class Fallback>
  Ref given_or(Key key, Fallback&& fallback) const noexcept {
    Ref v;
    int given = true_value(key, v);
    if (given < 0) return {};
    return given ? std::move(v) : fallback();
  }

  // The watcher: runs before each change of a dict a view was opened on.
  static int on_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept;

 private:
  // Whether the pass still tells what the dict holds.
  bool answers() const noexcept { return open_ && epoch_ == epoch_now_->load(kCacheRead); }
  // input.get(key) as the pass saw it (None when absent), lent: alive until
  // the next Python code runs (with the GIL, the dict's) or while the view
  // holds it (free-threaded). Null when the read must go to the dict.
  PyObject* lent(Key key) const noexcept {
    if (!answers()) return nullptr;
    size_t id = static_cast<size_t>(key);
    PyObject* v = values_[id];
    if (v == nullptr) return Py_None;
#ifdef Py_GIL_DISABLED
    // Handed to an earlier read, which may have dropped it since.
    if (!holds(id)) return nullptr;
#endif
    return v;
  }
  // A reference of its own to `v`, what lent(key) just gave, with nothing
  // run since.
  Ref keep(Key key, PyObject* v) const noexcept {
#ifdef Py_GIL_DISABLED
    size_t id = static_cast<size_t>(key);
    if (values_[id] != nullptr) {
      held_[id / 64] &= ~(uint64_t{1} << (id % 64));
      return Ref::steal(v);  // the pass's own reference
    }
#else
    (void)key;
#endif
    return Ref::borrow(v);
  }
  // The truth of input.get(key) when the view can tell it without running
  // code: 1 with `out` set to the value, 0 when false; -1 when the read must
  // hold the value first (or go to the dict).
  int lent_truth(Key key, Ref& out) const noexcept {
    PyObject* v = lent(key);
    if (v == nullptr) return -1;
    int known = plain_truth(v);
    if (known > 0) out = keep(key, v);
    return known;
  }
  // input.get(key) and its truth, as a chain reads them: 1 with `out` set to
  // the value when true, 0 when false, -1 with an exception set.
  int true_value(Key key, Ref& out) const noexcept {
    int known = lent_truth(key, out);
    if (known >= 0) return known;
    Ref v = get(key);  // held: its truth test may run the caller's code
    if (!v) return -1;
    int is_true = truth(v.get());
    if (is_true > 0) out = std::move(v);
    return is_true;
  }
  // input[key], after a get of the same key has given a true value.
  Ref index(Key key) const noexcept;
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

  PyObject* dict_;  // the caller's, alive for the call
  const std::atomic<uint64_t>* epoch_now_ = &state().reading.epoch;
  bool open_ = false;   // the pass was taken
  uint64_t epoch_ = 0;  // the views' epoch at the pass
#ifdef Py_GIL_DISABLED
  bool holds(size_t id) const noexcept { return (held_[id / 64] >> (id % 64)) & 1; }
  // Bit id: the view still owns the reference the pass took to values_[id].
  mutable uint64_t held_[(kKeyCount + 63) / 64] = {};
#endif
  PyObject* values_[kKeyCount];  // from the dict (held on free-threaded builds); null: absent
};

// _market's body for options read through `opts`, with `fallback` its default.
PyObject* market_body(const OptionsView& opts, PyObject* fallback) noexcept;

// Indexes the keys of `k` and registers the views' dict watcher; without a
// free watcher no view opens (reads then all go to the dict). False with an
// exception set.
bool options_view_init(ReadingState& r, const Constants& k) noexcept;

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
  Ref v;
  int found = dict_item(input, key, v);
  if (found < 0) return {};
  return found ? std::move(v) : Ref::borrow(Py_None);
}

// input[key], after a get of the same key has given a true value.
inline Ref index(PyObject* input, PyObject* key) noexcept {
  Ref v;
  if (dict_item(input, key, v) == 0) PyErr_SetObject(PyExc_KeyError, key);
  return v;
}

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

inline Ref OptionsView::get(Key key) const noexcept {
  if (PyObject* v = lent(key)) return keep(key, v);
  return veltro::get(dict_, constants().key(key));
}

inline Ref OptionsView::index(Key key) const noexcept {
  PyObject* v = lent(key);
  if (v != nullptr && v != Py_None) return keep(key, v);
  return veltro::index(dict_, constants().key(key));
}

}  // namespace veltro

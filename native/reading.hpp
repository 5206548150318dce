// Shapes shared by the payload builders and the referer: reading input keys,
// chains of alternatives, and calling a conversion looked up by name.
#pragma once

#include <initializer_list>

#include "constants.hpp"
#include "lookup.hpp"

namespace veltro {

// The ordinary truth test, with the commonest exact types answered here.
inline int truth(PyObject* v) noexcept {
  if (v == Py_None || v == Py_False) return 0;
  if (v == Py_True) return 1;
  if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0;
  if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0;
  // An exact int: its own truth slot, as the generic test would reach it.
  if (PyLong_CheckExact(v)) return PyLong_Type.tp_as_number->nb_bool(v);
  return PyObject_IsTrue(v);
}

// While the builders run once at load on empty options (where every chain
// reads all of its keys), the keys they read are collected in the state's
// recording: the one record of which option keys each builder reads.
// Appends `key` to the list `keys_read` unless it is there already; false
// with an exception set.
bool note_key_read(PyObject* keys_read, PyObject* key) noexcept;

// input.get(key): the value, None when absent, or null with an exception set.
inline Ref get(PyObject* input, PyObject* key) noexcept {
  // Nothing to find (the common empty options): skip the hash lookup and error check.
  if (PyDict_GET_SIZE(input) == 0) {
    PyObject* keys_read = state().recording.keys_read;
    if (keys_read != nullptr && !note_key_read(keys_read, key)) return {};
    return Ref::borrow(Py_None);
  }
  PyObject* v = PyDict_GetItemWithError(input, key);
  if (v != nullptr) return Ref::borrow(v);
  if (PyErr_Occurred()) return {};
  return Ref::borrow(Py_None);
}

// input[key], after a get of the same key has given a true value.
inline Ref index(PyObject* input, PyObject* key) noexcept {
  PyObject* v = PyDict_GetItemWithError(input, key);
  if (v != nullptr) return Ref::borrow(v);
  if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
  return {};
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

// dict[key] = value. Takes `value`, which may be null from a failed step.
inline bool put(PyObject* dict, PyObject* key, Ref value) noexcept {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// Copies each key whose value is true, as the caller's own object.
bool copy_given(PyObject* payload, PyObject* input, std::initializer_list<PyObject*> keys) noexcept;

// name(a) and name(a, b), with `name` looked up now.
inline Ref invoke(Callee name, PyObject* a) noexcept {
  Ref f = lookup(name);
  return f ? call1(f.get(), a) : Ref();
}

inline Ref invoke(Callee name, PyObject* a, PyObject* b) noexcept {
  Ref f = lookup(name);
  return f ? call2(f.get(), a, b) : Ref();
}

// name(a, default=d), with `name` looked up now.
Ref invoke_with_default(Callee name, PyObject* a, PyObject* d) noexcept;

// name(read()) and name(read(), second): the lookup comes before the argument is read.
template <class Read>
Ref convert(Callee name, Read&& read, PyObject* second = nullptr) noexcept {
  Ref f = lookup(name);
  if (!f) return {};
  Ref v = read();
  if (!v) return {};
  return second ? call2(f.get(), v.get(), second) : call1(f.get(), v.get());
}

// name(read(), default=d): the lookup comes before the argument is read.
template <class Read>
Ref convert_with_default(Callee name, Read&& read, PyObject* d) noexcept {
  Ref f = lookup(name);
  if (!f) return {};
  Ref v = read();
  if (!v) return {};
  return call_with_default(f.get(), v.get(), d, constants().kw_default);
}

}  // namespace veltro

#include "reading.hpp"

#include "constants.hpp"

namespace veltro {

bool note_key_read(PyObject* keys_read, PyObject* key) noexcept {
  int seen = PySequence_Contains(keys_read, key);
  if (seen < 0) return false;
  return seen || PyList_Append(keys_read, key) == 0;
}

Ref chain(PyObject* input, std::initializer_list<PyObject*> keys) noexcept {
  PyObject* const* last = keys.end() - 1;
  for (PyObject* const* key = keys.begin(); key != last; ++key) {
    Ref v = get(input, *key);
    if (!v) return {};
    int given = truth(v.get());
    if (given < 0) return {};
    if (given) return v;
  }
  return get(input, *last);
}

Ref chain_or(PyObject* input, std::initializer_list<PyObject*> keys, PyObject* literal) noexcept {
  for (PyObject* key : keys) {
    Ref v = get(input, key);
    if (!v) return {};
    int given = truth(v.get());
    if (given < 0) return {};
    if (given) return v;
  }
  return Ref::borrow(literal);
}

bool copy_given(PyObject* payload, PyObject* input,
                std::initializer_list<PyObject*> keys) noexcept {
  for (PyObject* key : keys) {
    Ref v = get(input, key);
    if (!v) return false;
    int given = truth(v.get());
    if (given < 0) return false;
    if (given && !put(payload, key, index(input, key))) return false;
  }
  return true;
}

}  // namespace veltro

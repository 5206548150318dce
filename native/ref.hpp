// Reference ownership for the C API: a strong reference lives in a `Ref`,
// so every early return releases what the scope took.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace veltro {

class Ref {
 public:
  constexpr Ref() noexcept = default;
  // Takes over a new reference (or null, which carries a raised exception).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(Ref&& other) noexcept : p_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    // The old object is released last: its destructor may run any Python code.
    Ref old(std::exchange(p_, other.release()));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A new empty list with room for `room` items: appending that many never grows it.
inline Ref list_with_room(Py_ssize_t room) noexcept {
  Ref out = Ref::steal(PyList_New(room));
  if (out) Py_SET_SIZE(out.get(), 0);  // the slots past the size are still empty
  return out;
}

// dict[key] = value. Takes `value`, which may be null from a failed step.
inline bool put(PyObject* dict, PyObject* key, Ref value) noexcept {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

}  // namespace veltro

// What the module needs of CPython's thread support on every supported
// build. On free-threaded builds other threads run at any moment: a caller's
// container is read under its critical section, and the module's own shared
// data is atomic or guarded by a Mutex. With the GIL, both are free: no
// other thread runs while the module holds it without running Python code.
#pragma once

#include "ref.hpp"

// 3.12 has no critical sections; it always has the GIL.
#ifndef Py_BEGIN_CRITICAL_SECTION
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#define Py_BEGIN_CRITICAL_SECTION2(a, b) {
#define Py_END_CRITICAL_SECTION2() }
#endif

namespace veltro {

// A lock for the module's own data, held only where no Python code runs.
class Mutex {
 public:
#ifdef Py_GIL_DISABLED
  void lock() noexcept { PyMutex_Lock(&m_); }
  void unlock() noexcept { PyMutex_Unlock(&m_); }

 private:
  PyMutex m_ = {};
#else
  void lock() noexcept {}
  void unlock() noexcept {}
#endif
};

class MutexLock {
 public:
  explicit MutexLock(Mutex& m) noexcept : m_(m) { m_.lock(); }
  ~MutexLock() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// f() under `o`'s critical section: nothing else changes `o` meanwhile (on
// free-threaded builds; with the GIL, f() must not run Python code either).
template <class F>
auto locked(PyObject* o, F&& f) noexcept -> decltype(f()) {
  decltype(f()) result{};
  (void)o;  // unused where critical sections are free
  Py_BEGIN_CRITICAL_SECTION(o);
  result = f();
  Py_END_CRITICAL_SECTION();
  return result;
}

// list[i] as a new reference, or null past the end: safe while other
// threads change the list.
inline Ref list_item(PyObject* list, Py_ssize_t i) noexcept {
  if (i >= PyList_GET_SIZE(list)) return {};
#ifdef Py_GIL_DISABLED
  PyObject* item = PyList_GetItemRef(list, i);
  if (item == nullptr) PyErr_Clear();  // shrunk by another thread meanwhile
  return Ref::steal(item);
#else
  return Ref::borrow(PyList_GET_ITEM(list, i));
#endif
}

// Marks an object that the module keeps for the life of the process (the
// module, its functions) as never to be freed. On free-threaded builds each
// call from a thread other than the object's creator adds and drops a
// reference in one shared word, which then bounces between the callers'
// cores at every call; an immortal object's count is left alone. (A count
// past UINT32_MAX makes the object immortal there; with the GIL counting is
// cheap and nothing changes.) Call it on the thread that made `o`.
inline void keep_for_good(PyObject* o) noexcept {
#ifdef Py_GIL_DISABLED
  Py_SET_REFCNT(o, static_cast<Py_ssize_t>(UINT32_MAX) + 1);
#else
  (void)o;
#endif
}

// PyDict_Watch under the dict's critical section: on free-threaded builds it
// updates a field that the dict's own changes rewrite.
inline int watch_dict(int watcher, PyObject* dict) noexcept {
  return locked(dict, [&] { return PyDict_Watch(watcher, dict); });
}

}  // namespace veltro

// CPython API that is not public, each behind a public fallback that gives
// the same objects, chosen by the build (CMakeLists.txt checks the headers).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace veltro {

// A new, empty dict with room for n entries, so that filling it never has to
// grow it. _PyDict_NewPresized is private API; without it the dict grows as
// entries go in, which changes no content, order or failure, only the cost.
inline PyObject* new_presized_dict(Py_ssize_t n) noexcept {
#if VELTRO_HAVE_PRESIZED_DICT
  return _PyDict_NewPresized(n);
#else
  (void)n;
  return PyDict_New();
#endif
}

}  // namespace veltro

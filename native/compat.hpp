// What differs between CPython versions: API that is not public, each behind a
// public fallback that gives the same objects, chosen by the build
// (CMakeLists.txt checks the headers); and what a version does differently.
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

// For a container of immutable objects that the module keeps to itself. Up to
// 3.13 the collector never tracks a dict that holds only such objects; from
// 3.14 it tracks every dict, and gc.get_objects() would hand it to Python code
// that could change it. Nothing in it can form a cycle, so it is untracked
// there; before 3.14 it is left as the collector keeps it.
inline void hide_from_collector(PyObject* kept) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
  PyObject_GC_UnTrack(kept);
#else
  (void)kept;
#endif
}

}  // namespace veltro

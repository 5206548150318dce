// What any builder's payload costs on threads at the least: a new dict of 13 entries, one per
// call, filled from the caller's values under keys that are the module's own interned strings.
// bench/threads.py runs it beside the builders, so that the scaling a builder reaches can be
// read against what the interpreter's dicts and reference counts allow on the same machine.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// The keys of the keyword miner's payload, which has 13 entries as the reference does.
constexpr const char* key_names[] = {
    "keyword",
    "market",
    "pageNum",
    "pageSize",
    "historyDate",
    "orderBy",
    "desc",
    "filterRootWord",
    "matchType",
    "amazonChoice",
    "keywordBidMatchType",
    "includeHighFrequency",
    "groupNum",
};
constexpr Py_ssize_t key_count = sizeof key_names / sizeof key_names[0];
PyObject* keys[key_count];

// fill(values): {keys[i]: values[i]} for a list of exactly 13 values. The dict holds a new
// reference to each value, as a payload does; whether those counts are contended is the
// caller's choice of values (private to a thread, or shared by all).
PyObject* fill(PyObject*, PyObject* values) {
  if (!PyList_CheckExact(values) || PyList_GET_SIZE(values) != key_count) {
    PyErr_Format(PyExc_TypeError, "fill() takes a list of %zd values", key_count);
    return nullptr;
  }
  PyObject* result = PyDict_New();
  if (result == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < key_count; ++i) {
    // The list is the calling thread's own (or never changed), so its items stay put.
    if (PyDict_SetItem(result, keys[i], PyList_GET_ITEM(values, i)) < 0) {
      Py_DECREF(result);
      return nullptr;
    }
  }
  return result;
}

PyMethodDef methods[] = {
    {"fill", fill, METH_O, "fill(values) -> a new dict of the 13 keys to the 13 values."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "payloads_threadref",
    "The thread benchmark's C reference: a 13-entry dict filled per call.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_payloads_threadref() {
  if (keys[0] == nullptr) {
    for (Py_ssize_t i = 0; i < key_count; ++i) {
      if ((keys[i] = PyUnicode_InternFromString(key_names[i])) == nullptr) {
        for (Py_ssize_t j = 0; j < i; ++j) Py_CLEAR(keys[j]);
        return nullptr;
      }
    }
  }
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
  // Nothing here changes after import; without this, importing it would turn the GIL on.
  if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
#endif
  PyObject* names = PyTuple_New(key_count);
  if (names == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < key_count; ++i) PyTuple_SET_ITEM(names, i, Py_NewRef(keys[i]));
  int added = PyModule_AddObjectRef(module, "KEYS", names);
  Py_DECREF(names);
  if (added < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

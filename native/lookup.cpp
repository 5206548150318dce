#include "lookup.hpp"

#include <cstdint>

#include "function.hpp"

namespace veltro {

namespace {

// One cached binding. It is current while `version` equals `g_version`.
struct Slot {
  PyObject* name;
  PyObject* value;
  uint64_t version;
};

Slot g_slots[static_cast<size_t>(Callee::count)];
// What the module bound under each name at load.
PyObject* g_own[static_cast<size_t>(Callee::count)];
PyObject* g_module_dict = nullptr;
PyObject* g_builtins = nullptr;
bool g_cached = false;
int g_watcher = -1;
// Advanced by every change of the module namespace or of builtins.
uint64_t g_version = 1;
// While recording: the set the names looked up are added to.
uint32_t* g_recorded = nullptr;

// Runs before each change of a watched dictionary; it must not run Python code.
int on_namespace_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  ++g_version;
  return 0;
}

}  // namespace

bool lookup_init(PyObject* module_dict) noexcept {
  for (size_t i = 0; i < static_cast<size_t>(Callee::count); ++i) {
    if (g_slots[i].name == nullptr) {
      g_slots[i].name = PyUnicode_InternFromString(kCalleeNames[i]);
      if (g_slots[i].name == nullptr) return false;
    }
  }
  if (g_builtins == nullptr) {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    g_builtins = Py_NewRef(PyModule_GetDict(builtins.get()));
    // Without a free watcher the lookups stay uncached, which is slower but the same.
    int watcher = PyDict_AddWatcher(on_namespace_change);
    if (watcher >= 0 && PyDict_Watch(watcher, g_builtins) == 0) {
      g_watcher = watcher;
    } else {
      PyErr_Clear();
      if (watcher >= 0) PyDict_ClearWatcher(watcher);
      PyErr_Clear();
    }
  }

  // A load that failed after this step left its namespace here: start over on this one.
  PyObject* own[static_cast<size_t>(Callee::count)];
  for (size_t i = 0; i < static_cast<size_t>(Callee::count); ++i) {
    own[i] = PyDict_GetItemWithError(module_dict, g_slots[i].name);
    if (own[i] == nullptr && PyErr_Occurred()) return false;
  }
  for (size_t i = 0; i < static_cast<size_t>(Callee::count); ++i) {
    Py_XSETREF(g_own[i], Py_XNewRef(own[i]));
    Py_CLEAR(g_slots[i].value);
    g_slots[i].version = 0;
  }
  Py_XSETREF(g_module_dict, Py_NewRef(module_dict));
  g_cached = g_watcher >= 0 && PyDict_Watch(g_watcher, module_dict) == 0;
  if (!g_cached) PyErr_Clear();
  ++g_version;
  return true;
}

uint64_t namespace_version() noexcept {
  return g_version;
}

bool own_functions_bound(OwnCallees& set) noexcept {
  if (!g_cached) return false;
  if (set.version == g_version) return set.own;
  uint64_t version = g_version;
  bool own = true;
  for (size_t i = 0; i < kCalleeCount; ++i) {
    if ((set.names >> i & 1) == 0) continue;
    Ref now = lookup(static_cast<Callee>(i));
    if (!now) PyErr_Clear();
    own = own && now.get() == g_own[i];
  }
  set.version = version;
  set.own = own;
  return own;
}

void record_lookups(uint32_t* names) noexcept {
  g_recorded = names;
  ++g_version;
}

PyObject* builtins_namespace() noexcept {
  return g_builtins;
}

bool watch_namespace(PyObject* dict) noexcept {
  if (!g_cached) return false;
  if (PyDict_Watch(g_watcher, dict) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

Ref lookup(Callee c) noexcept {
  Slot& slot = g_slots[static_cast<size_t>(c)];
  if (slot.version == g_version) return Ref::borrow(slot.value);

  uint64_t version = g_version;
  if (g_recorded != nullptr) *g_recorded |= uint32_t{1} << static_cast<unsigned>(c);
  PyObject* found = PyDict_GetItemWithError(g_module_dict, slot.name);
  if (found == nullptr) {
    if (PyErr_Occurred()) return {};
    found = PyDict_GetItemWithError(g_builtins, slot.name);
    if (found == nullptr) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", slot.name);
      return {};
    }
  }
  Ref result = Ref::borrow(found);
  if (g_cached) {
    // A change made while looking (by a key's __eq__) leaves the slot stale.
    PyObject* old = slot.value;
    slot.value = Py_NewRef(found);
    slot.version = version;
    Py_XDECREF(old);
  }
  return result;
}

PyObject* call(PyObject* f, PyObject** args, size_t npositional, PyObject* kwnames) noexcept {
  if (is_function(f)) {
    // Our own function: straight to its binding, without the generic call protocol.
    return call_function(f, args, npositional, kwnames);
  }
  return PyObject_Vectorcall(f, args, npositional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

}  // namespace veltro

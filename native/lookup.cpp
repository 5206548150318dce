#include "lookup.hpp"

#include "function.hpp"
#include "reading.hpp"
#include "recursion.hpp"
#include "threads.hpp"

namespace veltro {

namespace {

// Runs before each change of a watched dictionary; it must not run Python code.
int on_namespace_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
  if (g_state == nullptr) return 0;
  g_state->lookup.version.fetch_add(1, std::memory_order_release);
  Quoters& q = g_state->encoder.quoters;
  if (dict == q.factory_cache) q.refetch.store(true, std::memory_order_release);
  return 0;
}

}  // namespace

bool lookup_init(LookupState& l, PyObject* module_dict) noexcept {
  for (size_t i = 0; i < kCalleeCount; ++i) {
    l.slots[i].name = PyUnicode_InternFromString(kCalleeNames[i]);
    if (l.slots[i].name == nullptr) return false;
  }
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  l.builtins = Py_NewRef(PyModule_GetDict(builtins.get()));
  l.module_dict = Py_NewRef(module_dict);
  // Without a free watcher the lookups stay uncached, which is slower but the same.
  l.watcher = PyDict_AddWatcher(on_namespace_change);
  if (l.watcher < 0) {
    PyErr_Clear();
    return true;
  }
  l.cached = watch_dict(l.watcher, l.builtins) == 0 && watch_dict(l.watcher, module_dict) == 0;
  if (!l.cached) PyErr_Clear();
  return true;
}

uint64_t namespace_version() noexcept {
  return state().lookup.version.load(std::memory_order_acquire);
}

bool own_functions_still_bound(OwnCallees& set) noexcept {
  const LookupState& l = state().lookup;
  uint64_t version = namespace_version();
  bool own = true;
  for (size_t i = 0; i < kCalleeCount; ++i) {
    if ((set.names >> i & 1) == 0) continue;
    Ref now = lookup(static_cast<Callee>(i));
    if (!now) PyErr_Clear();
    own = own && now.get() == l.own[i];
  }
  // A lookup that ran Python code (a key's __eq__) may have rebound a name
  // checked before it: such an answer is not kept, and not trusted.
  if (namespace_version() != version) return false;
  set.answer.set(version, own);
  return own;
}

void record_lookups(uint32_t* names) noexcept {
  ModuleState& s = state();
  s.recording.lookups = names;
  s.lookup.version.fetch_add(1, std::memory_order_release);
}

PyObject* builtins_namespace() noexcept {
  return state().lookup.builtins;
}

bool watch_namespace(PyObject* dict) noexcept {
  const LookupState& l = state().lookup;
  if (!l.cached) return false;
  if (watch_dict(l.watcher, dict) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

Ref lookup_uncached(Callee c) noexcept {
  ModuleState& s = state();
  LookupState& l = s.lookup;
  size_t i = static_cast<size_t>(c);
  CalleeSlot& slot = l.slots[i];
  if (s.recording.lookups != nullptr) {
    *s.recording.lookups |= callee_bit(c);
  }
  // The version is read with the binding, under both namespaces' critical
  // sections: a change (whose watcher advances the version first) falls
  // wholly before or wholly after. A change made while looking (by a key's
  // __eq__) leaves the answer stale at once.
  uint64_t version;
  Ref found;
  int status;
  Py_BEGIN_CRITICAL_SECTION2(l.module_dict, l.builtins);
  version = l.version.load(std::memory_order_acquire);
  status = dict_item(l.module_dict, slot.name, found);
  if (status == 0) status = dict_item(l.builtins, slot.name, found);
  Py_END_CRITICAL_SECTION2();
  if (status < 0) return {};
  if (status == 0) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", slot.name);
    return {};
  }
  if (l.cached) {
    slot.own_at.set(version, found.get() == l.own[i]);
  }
  return found;
}

PyObject* call(PyObject* f, PyObject** args, size_t npositional, PyObject* kwnames) noexcept {
  if (is_function(f)) {
    // Our own function: straight to its binding, without the generic call protocol.
    return call_function(f, args, npositional, kwnames);
  }
  // Anything else bound under the name is the caller's code.
  return counted<PyObject*>(nullptr, [&] {
    return PyObject_Vectorcall(f, args, npositional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  });
}

}  // namespace veltro

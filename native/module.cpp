// The module definition: its create step (one interpreter, one module object
// per process) and its exec step (constants, imports, the functions).
#include "constants.hpp"
#include "function.hpp"
#include "lookup.hpp"
#include "reading.hpp"
#include "state.hpp"
#include "table.hpp"
#include "urlencode.hpp"

namespace veltro {

namespace {

constexpr const char* kModuleDoc = "卖家精灵场景 payload 构造。";

// module.<attr> = spec.<field>, as the import system would set it.
bool copy_spec_field(PyObject* spec, PyObject* module, const char* field, const char* attr,
                     bool allow_none) {
  Ref value = Ref::steal(PyObject_GetAttrString(spec, field));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (!allow_none && value.get() == Py_None) return true;
  return PyObject_SetAttrString(module, attr, value.get()) == 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
  if (!claim_interpreter()) return nullptr;
  if (g_state != nullptr && g_state->module != nullptr) return Py_NewRef(g_state->module);
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  if (!copy_spec_field(spec, module.get(), "loader", "__loader__", true) ||
      !copy_spec_field(spec, module.get(), "origin", "__file__", true) ||
      !copy_spec_field(spec, module.get(), "parent", "__package__", true) ||
      !copy_spec_field(spec, module.get(), "submodule_search_locations", "__path__", false)) {
    return nullptr;
  }
  return module.release();
}

// `from <module_name> import <attr>`, bound under the same name. The object
// imported, or null with an exception set.
Ref import_from(PyObject* module, const char* module_name, const char* attr) noexcept {
  Ref from = Ref::steal(PyImport_ImportModule(module_name));
  if (!from) return {};
  Ref name = Ref::steal(PyUnicode_InternFromString(attr));
  if (!name) return {};
  Ref value = Ref::steal(PyObject_GetAttr(from.get(), name.get()));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    // A submodule being imported is not yet an attribute of its package.
    Ref full = Ref::steal(PyUnicode_FromFormat("%s.%U", module_name, name.get()));
    if (!full) return {};
    PyObject* sub = PyImport_GetModule(full.get());
    if (sub == nullptr) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
      return {};
    }
    value = Ref::steal(sub);
  }
  if (PyObject_SetAttr(module, name.get(), value.get()) < 0) return {};
  return value;
}

// Binds the functions, in the order of the list, and records each as the
// module's own: Python code run meanwhile (an audit hook) may rebind a name,
// which is then honoured like any later rebinding.
bool bind_functions(PyObject* module, LookupState& l) noexcept {
  PyObject* globals = PyModule_GetDict(module);
  for (const FunctionRecord& record : kFunctionRecords) {
    Ref f = Ref::steal(function_new(record, globals));
    if (!f || PyModule_AddObjectRef(module, record.name(), f.get()) < 0) return false;
    l.own[static_cast<size_t>(record.function)] = f.release();
  }
  return true;
}

// Fills the live state, which is empty, step by step.
bool load(ModuleState& s, PyObject* module) noexcept {
  if (!constants_init(s.constants)) return false;
  if (!lookup_init(s.lookup, PyModule_GetDict(module))) return false;
  if (!import_from(module, "typing", "Any")) return false;
  Ref urlencode = import_from(module, "urllib.parse", "urlencode");
  if (!urlencode) return false;
  s.lookup.own[static_cast<size_t>(Callee::urlencode)] = Py_NewRef(urlencode.get());
  s.function_type = function_type_new(module);
  if (s.function_type == nullptr) return false;
  if (!bind_functions(module, s.lookup)) return false;
  if (!options_view_init(s.reading, s.constants)) return false;
  if (!encoder_init(s.encoder, urlencode.get())) return false;
  s.ready.store(true, std::memory_order_release);
  return builders_init(s);
}

int module_exec(PyObject* module) noexcept {
  if (g_state != nullptr) {
    // Imported again after leaving sys.modules: the create step returned the same object.
    if (module == g_state->module) return 0;
    // Only a load in progress leaves a state without its module.
    PyErr_SetString(PyExc_ImportError, "the module is being loaded already");
    return -1;
  }
  // A failed load frees everything it made: the next one starts over.
  if (!state_new()) return -1;
  if (!load(*g_state, module)) {
    state_free();
    return -1;
  }
  g_state->module = Py_NewRef(module);
  // Loaded: the module and its own functions are kept for good, and every
  // call takes a reference to them.
  keep_for_good(module);
  for (PyObject* f : g_state->lookup.own) {
    if (f != nullptr && is_function(f)) keep_for_good(f);
  }
  return 0;
}

// The state belongs to the loaded module; any other module object (one whose
// load failed) has none.
int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
  if (g_state == nullptr || g_state->module != module) return 0;
  return state_traverse(*g_state, visit, arg);
}

// Not reached in practice: the state keeps the module alive for good.
int module_clear(PyObject* module) noexcept {
  if (g_state != nullptr && g_state->module == module) state_free();
  return 0;
}

void module_free(void* module) noexcept {
  module_clear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // Declared so that any other interpreter, isolated ones included, reaches
    // the create step and its own ImportError; without it CPython refuses first.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#ifdef Py_GIL_DISABLED
    // Shared data is atomic or locked, and callers' containers are read under
    // their critical sections: importing the module keeps the GIL off.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// No per-module state (m_size 0): the one state is reached through g_state.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "payloads",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

}  // namespace

}  // namespace veltro

PyMODINIT_FUNC PyInit_payloads(void) {
  return PyModuleDef_Init(&veltro::module_def);
}

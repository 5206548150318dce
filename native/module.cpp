// The module definition: its create step (one interpreter, one module object
// per process) and its exec step (constants, imports, the functions).
#include <atomic>

#include "constants.hpp"
#include "function.hpp"
#include "lookup.hpp"
#include "urlencode.hpp"

namespace veltro {

namespace {

constexpr const char* kModuleDoc = "卖家精灵场景 payload 构造。";

// The initialised module, kept for the life of the process.
PyObject* g_module = nullptr;
// The interpreter that created the module first; -1 until then.
std::atomic<int64_t> g_owner{-1};

bool claim_interpreter() noexcept {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return false;
  int64_t owner = -1;
  if (g_owner.compare_exchange_strong(owner, id) || owner == id) return true;
  PyErr_SetString(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one "
                  "interpreter per process.");
  return false;
}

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
  if (g_module != nullptr) return Py_NewRef(g_module);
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

// `from <module_name> import <attr>`, bound under the same name.
bool import_from(PyObject* module, const char* module_name, const char* attr) {
  Ref from = Ref::steal(PyImport_ImportModule(module_name));
  if (!from) return false;
  Ref name = Ref::steal(PyUnicode_InternFromString(attr));
  if (!name) return false;
  Ref value = Ref::steal(PyObject_GetAttr(from.get(), name.get()));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    // A submodule being imported is not yet an attribute of its package.
    Ref full = Ref::steal(PyUnicode_FromFormat("%s.%U", module_name, name.get()));
    if (!full) return false;
    PyObject* sub = PyImport_GetModule(full.get());
    if (sub == nullptr) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
      return false;
    }
    value = Ref::steal(sub);
  }
  return PyObject_SetAttr(module, name.get(), value.get()) == 0;
}

int module_exec(PyObject* module) noexcept {
  // Imported again after leaving sys.modules: the create step returned the same object.
  if (module == g_module) return 0;
  if (!constants_init()) return -1;
  if (!import_from(module, "typing", "Any")) return -1;
  if (!import_from(module, "urllib.parse", "urlencode")) return -1;
  if (!function_type_init(module)) return -1;
  PyObject* globals = PyModule_GetDict(module);
  for (const FunctionRecord& record : kFunctionRecords) {
    Ref f = Ref::steal(function_new(record, globals));
    if (!f || PyModule_AddObjectRef(module, record.name(), f.get()) < 0) return -1;
  }
  if (!lookup_init(globals)) return -1;
  if (!stdlib_encoder_init(PyDict_GetItemString(globals, "urlencode"))) return -1;
  if (!builders_init()) return -1;
  g_module = Py_NewRef(module);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // Any other interpreter reaches the create step and gets its ImportError there.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "payloads", kModuleDoc, 0,       nullptr,
    module_slots,          nullptr,    nullptr,    nullptr,
};

}  // namespace

}  // namespace veltro

PyMODINIT_FUNC PyInit_payloads(void) {
  return PyModuleDef_Init(&veltro::module_def);
}

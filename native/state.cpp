#include "state.hpp"

#include <new>

namespace veltro {

ModuleState* g_state = nullptr;

namespace {

// The id of the interpreter that created the module first; -1 until then.
std::atomic<int64_t> g_owner{-1};

// Calls `f` on every object slot of the state but the module and the
// function type, in member order.
template <class F>
void each_object(ModuleState& s, F&& f) {
  s.constants.each_object(f);
  LookupState& l = s.lookup;
  for (CalleeSlot& slot : l.slots) f(slot.name);
  for (PyObject*& o : l.own) f(o);
  f(l.module_dict);
  f(l.builtins);
  EncoderState& e = s.encoder;
  for (FunctionSnapshot& fs : e.functions) {
    f(fs.function);
    f(fs.code);
    f(fs.defaults);
    f(fs.kwdefaults);
  }
  for (PyObject*& o : e.dependency_names) f(o);
  for (PyObject*& o : e.dependency_values) f(o);
  f(e.parse_dict);
  Observers& o = e.observers;
  f(o.gettrace);
  f(o.getprofile);
  f(o.get_tool);
  f(o.get_events);
  f(o.get_local_events);
  for (PyObject*& tool : o.tools) f(tool);
  for (EmptyOptions& b : s.empty_options) {
    f(b.payload);
    f(b.input_keys);
  }
  f(s.recording.keys_read);
  f(s.reading.key_ids);
}

}  // namespace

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

bool is_owning_interpreter() noexcept {
  return PyInterpreterState_GetID(PyInterpreterState_Get()) == g_owner.load();
}

bool state_new() noexcept {
  void* memory = PyMem_Calloc(1, sizeof(ModuleState));
  if (memory == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  g_state = new (memory) ModuleState();
  return true;
}

void state_free() noexcept {
  ModuleState* s = g_state;
  if (s == nullptr) return;
  // Callbacks that run from here on find no state.
  g_state = nullptr;
  // Clearing a watcher can fail only for an id that is not ours.
  PyObject* exc = PyErr_GetRaisedException();
  if (s->lookup.watcher >= 0 && PyDict_ClearWatcher(s->lookup.watcher) < 0) PyErr_Clear();
  if (s->reading.watcher >= 0 && PyDict_ClearWatcher(s->reading.watcher) < 0) PyErr_Clear();
  if (s->encoder.type_watcher >= 0 && PyType_ClearWatcher(s->encoder.type_watcher) < 0) {
    PyErr_Clear();
  }
  each_object(*s, [](PyObject*& o) { Py_CLEAR(o); });
  Py_CLEAR(s->function_type);
  Py_CLEAR(s->module);
  PyErr_SetRaisedException(exc);
  s->~ModuleState();
  PyMem_Free(s);
}

int state_traverse(const ModuleState& s, visitproc visit, void* arg) noexcept {
  Py_VISIT(s.function_type);
  int result = 0;
  each_object(const_cast<ModuleState&>(s), [&](PyObject*& o) {
    if (result == 0 && o != nullptr) result = visit(o, arg);
  });
  return result;
}

}  // namespace veltro

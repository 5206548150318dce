#include "state.hpp"

#include <new>

namespace veltro {

ModuleState* g_state = nullptr;

namespace {

// The id of the interpreter that created the module first; -1 until then.
std::atomic<int64_t> g_owner{-1};

// Calls `f` on every object slot of the state but the module and the
// function type, in member order; on the payload templates too when
// `with_hidden` (see hidden() below for the others kept from the collector).
template <class F>
void each_object(ModuleState& s, F&& f, bool with_hidden) {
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
  Quoters& q = e.quoters;
  f(q.factory_cache);
  for (int i = 0; i < 2; ++i) {
    f(q.safe[i]);
    f(q.kept[i]);
    f(q.quoter[i]);
    f(q.attributes[i]);
  }
  for (PyObject*& o : e.dependency_names) f(o);
  for (PyObject*& o : e.dependency_values) f(o);
  f(e.parse_dict);
  f(e.math_dict);
  f(e.isqrt_name);
  f(e.isqrt);
  Observers& o = e.observers;
  f(o.gettrace);
  f(o.getprofile);
  f(o.get_tool);
  f(o.get_events);
  f(o.get_local_events);
  for (PyObject*& tool : o.tools) f(tool);
  for (EmptyOptions& b : s.empty_options) {
    for (RecordedEntry& entry : b.entries) {
      f(entry.key);
      f(entry.value);
    }
    if (with_hidden) {
      for (PyObject*& t : b.templates) f(t);
    }
    f(b.input_keys);
  }
  f(s.recording.keys_read);
  f(s.reading.key_ids);
}

// The dicts the module makes for itself and reads from (station code to
// market id and back, the option keys' ids; the templates of the payloads
// recorded for empty options, which each_object skips itself) are kept from
// the collector's view: they hold only strs, ints and other immutable
// objects, so they are never tracked and no cycle can run through them, and
// unseen, no gc function hands them to Python code, which could change what
// the module reads from them.
bool hidden(const ModuleState& s, const PyObject* o) {
  return o == s.constants.markets || o == s.constants.stations || o == s.reading.key_ids;
}

}  // namespace

// Called by Py_FinalizeEx once the runtime that owns the module is gone (an
// embedding program may initialize a new one in the same process): the state
// refers to objects of that runtime only, which no Python API may touch any
// more; it is forgotten, so that the next runtime loads the module afresh.
void forget_runtime() noexcept {
  ModuleState* s = g_state;
  g_state = nullptr;
  if (s != nullptr) {
    s->~ModuleState();
    PyMem_RawFree(s);
  }
  g_owner.store(-1);
}

bool claim_interpreter() noexcept {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return false;
  int64_t owner = -1;
  if (g_owner.compare_exchange_strong(owner, id)) {
    if (Py_AtExit(forget_runtime) == 0) return true;
    g_owner.store(-1);
    PyErr_SetString(PyExc_ImportError,
                    "veltro.seller_sprite.api.payloads cannot load: the interpreter has no room "
                    "for another exit function");
    return false;
  }
  if (owner == id) return true;
  PyErr_SetString(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one "
                  "interpreter per process.");
  return false;
}

bool is_owning_interpreter() noexcept {
  return PyInterpreterState_GetID(PyInterpreterState_Get()) == g_owner.load();
}

bool state_new() noexcept {
  // Raw memory: forget_runtime frees it after the runtime is finalized.
  void* memory = PyMem_RawCalloc(1, sizeof(ModuleState));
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
  each_object(*s, [](PyObject*& o) { Py_CLEAR(o); }, true);
  Py_CLEAR(s->function_type);
  Py_CLEAR(s->module);
  PyErr_SetRaisedException(exc);
  s->~ModuleState();
  PyMem_RawFree(s);
}

int state_traverse(const ModuleState& s, visitproc visit, void* arg) noexcept {
  Py_VISIT(s.function_type);
  int result = 0;
  each_object(
      const_cast<ModuleState&>(s),
      [&](PyObject*& o) {
        if (result == 0 && o != nullptr && !hidden(s, o)) result = visit(o, arg);
      },
      false);
  return result;
}

}  // namespace veltro

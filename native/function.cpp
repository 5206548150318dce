#include "function.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "constants.hpp"
#include "reading.hpp"
#include "recursion.hpp"
#include "state.hpp"
#include "traceback.hpp"

namespace veltro {

namespace {

// ---------------------------------------------------------------------------
// The function object

struct Function {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionRecord* record;
  const Param* params;  // the record's, read on every call
  Body body;
  unsigned char nparams;  // derived from the record, read on every call
  unsigned char npositional;
  PyObject* name;                     // __name__ and __qualname__
  PyObject* doc;                      // __doc__: str or None
  PyObject* annotations;              // __annotations__
  PyObject* kwdefault;                // value of the keyword-only parameter's default, or null
  PyObject* code;                     // __code__, and the code of traceback entries
  PyObject* globals;                  // namespace the traceback entries' frames report
  PyObject* param_names[kMaxParams];  // interned, for keyword matching
  // Per parameter, the one type whose objects its check passes unchanged
  // (null: any object), so that a call from the module's own functions can
  // skip the checks when they could change nothing.
  PyTypeObject* passes_as_given[kMaxParams];
};

Function* as_function(PyObject* o) {
  return reinterpret_cast<Function*>(o);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Function* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->kwdefault);
  Py_VISIT(f->code);
  Py_VISIT(f->globals);
  for (PyObject* name : f->param_names) Py_VISIT(name);
  return 0;
}

int function_clear(PyObject* self) noexcept {
  Function* f = as_function(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->kwdefault);
  Py_CLEAR(f->code);
  Py_CLEAR(f->globals);
  for (PyObject*& name : f->param_names) Py_CLEAR(name);
  return 0;
}

void function_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->name, self);
}

// Pickled by reference, like any module-level function.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
  return Py_NewRef(as_function(self)->name);
}

PyObject* get_name(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->name);
}
PyObject* get_doc(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->doc);
}
PyObject* get_annotations(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->annotations);
}
PyObject* get_defaults(PyObject*, void*) noexcept {
  Py_RETURN_NONE;
}
PyObject* get_code(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->code);
}
// The module namespace, where typing.get_type_hints resolves the annotations.
PyObject* get_globals(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->globals);
}
// A builder's option keys, recorded from the builder itself at load; None for the others.
PyObject* get_input_keys(PyObject* self, void*) noexcept {
  PyObject* keys = g_state ? builder_input_keys(as_function(self)->record->function) : nullptr;
  return Py_NewRef(keys != nullptr ? keys : Py_None);
}

// Found on a class, the function stays itself: it never binds as a method.
// Having __get__ also makes inspect and pydoc treat it as a routine.
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) noexcept {
  return Py_NewRef(self);
}

// A new dictionary each time: changing it cannot change how calls bind.
PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
  Function* f = as_function(self);
  if (f->kwdefault == nullptr) Py_RETURN_NONE;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (PyDict_SetItem(d.get(), f->param_names[f->nparams - 1], f->kwdefault) < 0) {
    return nullptr;
  }
  return d.release();
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"input_keys", get_input_keys, nullptr,
     "The option keys a payload builder reads, in first-read order; None for other functions.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "veltro.seller_sprite.api.payloads.native_function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// ---------------------------------------------------------------------------
// Argument binding

void arity_error(const Function* f, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               f->record->name(), "exactly", static_cast<Py_ssize_t>(f->npositional),
               f->npositional == 1 ? "" : "s", given);
}

// Index of the parameter named `key`, or -1.
int param_index(const Function* f, PyObject* key) {
  for (int i = 0; i < f->nparams; ++i) {
    if (f->param_names[i] == key) return i;
  }
  for (int i = 0; i < f->nparams; ++i) {
    if (PyUnicode_Compare(f->param_names[i], key) == 0) return i;
  }
  return -1;
}

// Fills `bound` from positional and keyword arguments, then defaults.
bool bind(const Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** bound) {
  const char* name = f->record->name();
  if (nargs > f->npositional) {
    arity_error(f, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      int i = param_index(f, key);
      if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
        return false;
      }
      if (bound[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name,
                     key);
        return false;
      }
      bound[i] = args[nargs + j];
    }
  }
  for (int i = 0; i < f->npositional; ++i) {
    if (bound[i] == nullptr) {
      arity_error(f, i);
      return false;
    }
  }
  for (int i = f->npositional; i < f->nparams; ++i) {
    if (bound[i] == nullptr) bound[i] = f->kwdefault;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Parameter checks

void add_subclass_note(const char* expected) {
  const Constants& k = constants();
  PyObject* exc = PyErr_GetRaisedException();
  Ref note = Ref::steal(PyUnicode_FromFormat(
      "Subclasses of built-in types are rejected here: pass an exact '%s', for example %s(value).",
      expected, expected));
  Ref done;
  if (note) done = Ref::steal(PyObject_CallMethodOneArg(exc, k.add_note, note.get()));
  if (!done) {
    // The note could not be made: that failure is raised in place of the type error.
    Py_DECREF(exc);
    return;
  }
  PyErr_SetRaisedException(exc);
}

PyObject* type_error(const char* param, PyTypeObject* expected, PyObject* got, bool note) {
  // The note follows isinstance, which may run Python code (a __class__
  // property) or fail: asked before the TypeError is set, whose place its
  // failure takes.
  int subclass = note ? PyObject_IsInstance(got, reinterpret_cast<PyObject*>(expected)) : 0;
  if (subclass < 0) return nullptr;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
               expected->tp_name, Py_TYPE(got)->tp_name);
  if (subclass) add_subclass_note(expected->tp_name);
  return nullptr;
}

// Objects that int() is asked to convert when given as an int parameter:
// complex numbers by isinstance, anything else by its type's number slots.
// -1 when isinstance fails.
int is_number(PyObject* o) {
  int complex = PyComplex_CheckExact(o)
                    ? 1
                    : PyObject_IsInstance(o, reinterpret_cast<PyObject*>(&PyComplex_Type));
  if (complex != 0) return complex;
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb != nullptr && (nb->nb_index || nb->nb_int || nb->nb_float);
}

// Binding below passes at most two arguments straight through.
static_assert(kMaxParams == 2);

// Applies the parameter checks in order, then runs the body.
PyObject* run(const Function* f, PyObject* const* bound) {
  PyObject* args[kMaxParams] = {bound[0], f->nparams > 1 ? bound[1] : nullptr};
  Ref converted;
  for (int i = 0; i < f->nparams; ++i) {
    const Param& p = f->params[i];
    PyObject* a = args[i];
    switch (p.check) {
      case Check::any:
        break;
      case Check::exact_dict:
        if (!PyDict_CheckExact(a)) return type_error(p.name, &PyDict_Type, a, true);
        break;
      case Check::exact_str:
        if (!PyUnicode_CheckExact(a)) return type_error(p.name, &PyUnicode_Type, a, true);
        break;
      case Check::exact_list:
        if (!PyList_CheckExact(a)) return type_error(p.name, &PyList_Type, a, true);
        break;
      case Check::int_number:
        if (PyLong_CheckExact(a)) break;
        if (int number = is_number(a); number <= 0) {
          return number < 0 ? nullptr : type_error(p.name, &PyLong_Type, a, false);
        }
        converted = counted(Ref(), [&] { return Ref::steal(PyNumber_Long(a)); });
        if (!converted) return nullptr;
        args[i] = converted.get();
        break;
      case Check::truth_value: {
        int truth = veltro::truth(a);
        if (truth < 0) return nullptr;
        args[i] = truth ? Py_True : Py_False;
        break;
      }
    }
  }
  return f->body(args);
}

// ---------------------------------------------------------------------------
// Construction: each step is checked before the next one runs.

// The code object describes the parameters (for introspection) and names the
// traceback entries "veltro.seller_sprite.api.payloads.<name>".
Ref make_code(const FunctionRecord& r, int line, PyObject* varnames) {
  Ref qualified =
      Ref::steal(PyUnicode_FromFormat("veltro.seller_sprite.api.payloads.%s", r.name()));
  if (!qualified) return {};
  const char* qualified_utf8 = PyUnicode_AsUTF8(qualified.get());
  if (qualified_utf8 == nullptr) return {};
  Ref empty = Ref::steal(
      reinterpret_cast<PyObject*>(PyCode_NewEmpty(kTracebackFile, qualified_utf8, line)));
  if (!empty) return {};
  Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
  if (!replace) return {};
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return {};
  int npositional = r.positional_count();
  int nparams = r.param_count();
  Ref fields = Ref::steal(Py_BuildValue("{s:i,s:i,s:i,s:O}", "co_argcount", npositional,
                                        "co_kwonlyargcount", nparams - npositional, "co_nlocals",
                                        nparams, "co_varnames", varnames));
  if (!fields) return {};
  return Ref::steal(PyObject_Call(replace.get(), no_args.get(), fields.get()));
}

Ref make_annotations(const FunctionRecord& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  auto add = [&](const char* key, const char* annotation) {
    Ref text = Ref::steal(PyUnicode_FromString(annotation));
    return text && PyDict_SetItemString(d.get(), key, text.get()) == 0;
  };
  for (int i = 0; i < r.param_count(); ++i) {
    if (!add(r.params[i].name, r.params[i].annotation)) return {};
  }
  if (!add("return", r.returns)) return {};
  return d;
}

// The value the record's keyword default stands for.
Ref make_kwdefault(const KwDefault& d) {
  if (const bool* flag = std::get_if<bool>(&d)) return Ref::borrow(*flag ? Py_True : Py_False);
  return Ref::steal(PyUnicode_InternFromString(*std::get_if<const char*>(&d)));
}

}  // namespace

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
  Function* f = as_function(self);
  if (!loaded()) {
    // Called by Python code that runs during the load (an audit hook), or kept
    // from a load that failed while no load has succeeded since.
    PyErr_SetString(PyExc_ImportError,
                    g_state != nullptr
                        ? "veltro.seller_sprite.api.payloads is not loaded: its loading has not "
                          "finished"
                        : "veltro.seller_sprite.api.payloads is not loaded: its loading failed");
    add_traceback(f->code, f->globals);
    return nullptr;
  }
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* result;
  if (nargs == f->npositional && kwnames == nullptr) {
    // Positional parameters by position, the keyword-only one (if any) left to its default.
    PyObject* bound[kMaxParams] = {args[0], nargs > 1 ? args[1] : f->kwdefault};
    result = run(f, bound);
  } else if (nargs == f->npositional && f->nparams == nargs + 1 && PyTuple_GET_SIZE(kwnames) == 1 &&
             PyTuple_GET_ITEM(kwnames, 0) == f->param_names[nargs]) {
    // The keyword-only parameter by its interned name, as compiled calls pass it.
    result = run(f, args);
  } else {
    PyObject* bound[kMaxParams] = {};
    result = bind(f, args, nargs, kwnames, bound) ? run(f, bound) : nullptr;
  }
  if (result == nullptr) add_traceback(f->code, f->globals);
  return result;
}

namespace {

// Calls that need no binding: the caller's array is the bound arguments and
// the parameter checks pass by construction.
bool one_value(PyObject* const*, Py_ssize_t n) {
  return n == 1;
}
bool one_dict(PyObject* const* args, Py_ssize_t n) {
  return n == 1 && PyDict_CheckExact(args[0]);
}
bool value_and_int(PyObject* const* args, Py_ssize_t n) {
  return n == 2 && PyLong_CheckExact(args[1]);
}
bool dict_and_text(PyObject* const* args, Py_ssize_t n) {
  return n == 2 && PyDict_CheckExact(args[0]) && PyUnicode_CheckExact(args[1]);
}

// One entry per shape and function, so that the body is called directly.
template <bool (*Plain)(PyObject* const*, Py_ssize_t), size_t Index>
PyObject* vectorcall_plain(PyObject* self, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
  if (kwnames != nullptr || !Plain(args, PyVectorcall_NARGS(nargsf)) || !loaded()) {
    return function_vectorcall(self, args, nargsf, kwnames);
  }
  PyObject* result = kBodies[Index](args);
  if (result == nullptr) add_traceback(as_function(self)->code, as_function(self)->globals);
  return result;
}

template <bool (*Plain)(PyObject* const*, Py_ssize_t), size_t... Indices>
constexpr std::array<vectorcallfunc, kFunctionCount> plain_entries(
    std::index_sequence<Indices...>) {
  return {vectorcall_plain<Plain, Indices>...};
}

// The entry of shape `Plain` for function `c`.
template <bool (*Plain)(PyObject* const*, Py_ssize_t)>
vectorcallfunc plain_entry(Callee c) {
  static constexpr std::array<vectorcallfunc, kFunctionCount> entries =
      plain_entries<Plain>(std::make_index_sequence<kFunctionCount>{});
  return entries[static_cast<size_t>(c)];
}

vectorcallfunc choose_vectorcall(const FunctionRecord& r) {
  const Param* p = r.params;
  int n = r.param_count();
  bool all_positional = r.positional_count() == n;
  if (n == 1 && all_positional) {
    if (p[0].check == Check::any) return plain_entry<one_value>(r.function);
    if (p[0].check == Check::exact_dict) return plain_entry<one_dict>(r.function);
  }
  if (n == 2 && all_positional && p[0].check == Check::any && p[1].check == Check::int_number) {
    return plain_entry<value_and_int>(r.function);
  }
  if (n == 2 && all_positional && p[0].check == Check::exact_dict &&
      p[1].check == Check::exact_str) {
    return plain_entry<dict_and_text>(r.function);
  }
  return function_vectorcall;
}

}  // namespace

PyObject* run_function(PyObject* self, PyObject* a, PyObject* b) noexcept {
  Function* f = as_function(self);
  PyObject* bound[kMaxParams] = {a, b ? b : f->kwdefault};
  auto as_given = [&](int i) {
    return f->passes_as_given[i] == nullptr || Py_IS_TYPE(bound[i], f->passes_as_given[i]);
  };
  // Arguments every check passes unchanged (the usual ones) go straight to the body.
  PyObject* result = as_given(0) && as_given(1) ? f->body(bound) : run(f, bound);
  if (result == nullptr) add_traceback(f->code, f->globals);
  return result;
}

bool bind_as_given(PyObject* self, PyObject* a, PyObject* b, PyObject** bound) noexcept {
  Function* f = as_function(self);
  bound[0] = a;
  bound[1] = b ? b : f->kwdefault;
  for (int i = 0; i < kMaxParams; ++i) {
    if (f->passes_as_given[i] != nullptr && !Py_IS_TYPE(bound[i], f->passes_as_given[i])) {
      return false;
    }
  }
  return true;
}

void add_function_traceback(PyObject* self) noexcept {
  Function* f = as_function(self);
  add_traceback(f->code, f->globals);
}

PyObject* call_function(PyObject* f, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept {
  return as_function(f)->vectorcall(f, args, nargsf, kwnames);
}

PyTypeObject* function_type_new(PyObject* module) noexcept {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
}

bool is_function(PyObject* o) noexcept {
  // Only the module's function type deallocates this way (it has no subtypes).
  return Py_TYPE(o)->tp_dealloc == function_dealloc;
}

PyObject* function_new(const FunctionRecord& record, PyObject* globals) noexcept {
  // Traceback entries show the function's place in the table as their line.
  int line = static_cast<int>(record.function) + 1;
  int nparams = record.param_count();
  Ref name = Ref::steal(PyUnicode_InternFromString(record.name()));
  if (!name) return nullptr;
  Ref doc = record.doc ? Ref::steal(PyUnicode_FromString(record.doc)) : Ref::borrow(Py_None);
  if (!doc) return nullptr;
  Ref param_names[kMaxParams];
  Ref varnames = Ref::steal(PyTuple_New(nparams));
  if (!varnames) return nullptr;
  for (int i = 0; i < nparams; ++i) {
    param_names[i] = Ref::steal(PyUnicode_InternFromString(record.params[i].name));
    if (!param_names[i]) return nullptr;
    PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(param_names[i].get()));
  }
  Ref annotations = make_annotations(record);
  if (!annotations) return nullptr;
  Ref code = make_code(record, line, varnames.get());
  if (!code) return nullptr;
  Ref kwdefault;
  if (!std::holds_alternative<std::monostate>(record.kwdefault)) {
    kwdefault = make_kwdefault(record.kwdefault);
    if (!kwdefault) return nullptr;
  }

  Function* f = PyObject_GC_New(Function, state().function_type);
  if (f == nullptr) return nullptr;
  f->vectorcall = choose_vectorcall(record);
  f->record = &record;
  f->params = record.params;
  f->body = record.body();
  f->nparams = static_cast<unsigned char>(nparams);
  f->npositional = static_cast<unsigned char>(record.positional_count());
  f->name = name.release();
  f->doc = doc.release();
  f->annotations = annotations.release();
  f->kwdefault = kwdefault.release();
  f->code = code.release();
  f->globals = Py_NewRef(globals);
  for (int i = 0; i < kMaxParams; ++i) f->param_names[i] = param_names[i].release();
  for (int i = 0; i < kMaxParams; ++i) {
    f->passes_as_given[i] = i < nparams ? type_passed_as_given(record.params[i].check) : nullptr;
  }
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject*>(f);
}

}  // namespace veltro

// The module's function type: one record per function describes its
// parameters, defaults, checks, docstring and annotations, and everything a
// caller sees (binding, messages, signature, attributes) is derived from it.
#pragma once

#include <variant>

#include "functions.hpp"

namespace veltro {

// What binding does with an argument before the body runs.
enum class Check : unsigned char {
  any,          // taken as given
  exact_dict,   // must be exactly a dict
  exact_str,    // must be exactly a str
  exact_list,   // must be exactly a list
  int_number,   // an exact int as given; any other number through int()
  truth_value,  // reduced to True or False by the truth test
};

// No function takes more parameters; binding keeps its arrays this size.
inline constexpr int kMaxParams = 2;

struct Param {
  const char* name = nullptr;  // null: no such parameter
  const char* annotation = nullptr;
  Check check = Check::any;
  bool keyword_only = false;
};

// The default of a keyword-only parameter, as the value it stands for.
using KwDefault = std::variant<std::monostate, bool, const char*>;

struct FunctionRecord {
  Callee function;
  const char* doc = nullptr;  // null: no docstring
  Param params[kMaxParams] = {};
  KwDefault kwdefault = {};
  const char* returns = nullptr;  // return annotation

  constexpr const char* name() const { return kCalleeNames[static_cast<size_t>(function)]; }
  constexpr Body body() const { return kBodies[static_cast<size_t>(function)]; }
  constexpr int param_count() const {
    int n = 0;
    for (const Param& p : params) n += p.name != nullptr;
    return n;
  }
  // Parameters after these are keyword-only.
  constexpr int positional_count() const {
    int n = 0;
    for (const Param& p : params) n += p.name != nullptr && !p.keyword_only;
    return n;
  }
};

// The type whose objects `check` passes unchanged; null for a check that
// passes any object. (The records themselves are in table.hpp.)
constexpr PyTypeObject* type_passed_as_given(Check check) {
  switch (check) {
    case Check::any:
      return nullptr;
    case Check::exact_dict:
      return &PyDict_Type;
    case Check::exact_str:
      return &PyUnicode_Type;
    case Check::exact_list:
      return &PyList_Type;
    case Check::int_number:
      return &PyLong_Type;
    case Check::truth_value:
      return &PyBool_Type;  // True and False reduce to themselves
  }
  return nullptr;
}

// Creates the function type for `module`; null with an exception set on failure.
PyTypeObject* function_type_new(PyObject* module) noexcept;

// Creates the function object for `record`; null with an exception set on failure.
PyObject* function_new(const FunctionRecord& record, PyObject* globals) noexcept;

// True if `o` is one of the module's own functions.
bool is_function(PyObject* o) noexcept;

// The general call of the module's functions: binds, checks, runs the body.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;

// Runs one of the module's own functions on its arguments in parameter order
// (`b` null: the keyword-only parameter's default), as a call passing them
// would: the parameter checks, the body, and the traceback entry of a failure.
PyObject* run_function(PyObject* f, PyObject* a, PyObject* b) noexcept;

// For a caller that runs an own function's body its own way (reading through
// its view): `bound` gets the arguments in parameter order as a call binds
// them (`b` null: the default); false when one would not pass its check as
// given, and the call must go through run_function.
bool bind_as_given(PyObject* f, PyObject* a, PyObject* b, PyObject** bound) noexcept;

// Adds `f`'s traceback entry to the exception set.
void add_function_traceback(PyObject* f) noexcept;

// run_function(f, a, b) with `body(bound)` in place of f's own body, which it
// must equal.
template <class Body>
PyObject* run_function_with(PyObject* f, PyObject* a, PyObject* b, Body&& body) noexcept {
  PyObject* bound[kMaxParams];
  if (!bind_as_given(f, a, b, bound)) return run_function(f, a, b);
  PyObject* result = body(static_cast<PyObject* const*>(bound));
  if (result == nullptr) add_function_traceback(f);
  return result;
}

// Calls one of the module's own functions without the generic call machinery.
PyObject* call_function(PyObject* f, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept;

}  // namespace veltro

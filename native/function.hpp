// The module's function type: one record per function describes its
// parameters, defaults, checks, docstring and annotations, and everything a
// caller sees (binding, messages, signature, attributes) is derived from it.
#pragma once

#include "ref.hpp"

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

// Default of a keyword-only parameter.
enum class KwDefault : unsigned char { none, false_value, text_de };

struct Param {
  const char* name;
  const char* annotation;
  Check check;
};

// A body receives its bound and checked arguments and returns a new reference
// or null with an exception set.
using Body = PyObject* (*)(PyObject* const* args) noexcept;

struct FunctionSpec {
  const char* name;
  Body body;
  const char* doc;  // null: no docstring
  Param params[2];
  unsigned char nparams;
  unsigned char npositional;  // parameters after these are keyword-only
  KwDefault kwdefault;
  const char* returns;  // return annotation
};

// The module's functions, in the order they are bound.
extern const FunctionSpec kFunctions[];
extern const size_t kFunctionCount;

// Creates the function type. Returns false with an exception set on failure.
bool function_type_init(PyObject* module) noexcept;

// Creates the function object for `spec`; null with an exception set on failure.
PyObject* function_new(const FunctionSpec& spec, PyObject* globals) noexcept;

// True if `o` is one of the module's own functions.
bool is_function(PyObject* o) noexcept;

// The general call of the module's functions: binds, checks, runs the body.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;

// Calls one of the module's own functions without the generic call machinery.
PyObject* call_function(PyObject* f, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept;

}  // namespace veltro

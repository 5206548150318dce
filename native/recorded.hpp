// What each payload builder returns for empty options, recorded once at load
// by running the builder itself, and the copies a call on empty options gets.
#pragma once

#include "functions.hpp"
#include "state.hpp"

namespace veltro {

// What the builder recorded for empty options, or null when it does not apply.
const EmptyOptions* recorded_for_empty(Callee builder, PyObject* in);

// A copy of a recorded payload, for a call on empty options.
PyObject* copy_recorded(const EmptyOptions& e);

}  // namespace veltro

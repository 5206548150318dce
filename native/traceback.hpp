// Traceback entries for exceptions that leave the module's functions.
#pragma once

#include "ref.hpp"

namespace veltro {

// File name shown in the module's traceback entries.
inline constexpr const char* kTracebackFile = "veltro/seller_sprite/api/payloads";

// Adds an entry for `code` (whose name is the function's dotted name) to the
// traceback of the exception being raised. Never replaces that exception.
void add_traceback(PyObject* code, PyObject* globals) noexcept;

}  // namespace veltro

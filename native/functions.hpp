// The module's functions, each named once. The list gives, in the order the
// functions are bound, the name Python sees, which is also the name of the
// function's body; the callee ids, the lookup names and the body declarations
// below are all made from it.
#pragma once

#include <cstddef>

#include "ref.hpp"

namespace veltro {

// clang-format off: one function per line.
#define VELTRO_FUNCTIONS(X)         \
  X(make_competitor_payload)        \
  X(make_product_research_payload)  \
  X(make_keyword_miner_payload)     \
  X(make_keyword_reverse_payload)   \
  X(build_referer)                  \
  X(month_name)                     \
  X(history_date)                   \
  X(market_id)                      \
  X(station_from_market_id)         \
  X(csv)                            \
  X(order_desc)                     \
  X(truthy)                         \
  X(_market)                        \
  X(_int)                           \
  X(_flatten_query)                 \
  X(json_like_list)
// clang-format on

// A name the module's functions call one another by: each function, then the
// one callee bound at load that is not a function of the module.
enum class Callee : unsigned char {
#define VELTRO_CALLEE(name) name,
  VELTRO_FUNCTIONS(VELTRO_CALLEE)
#undef VELTRO_CALLEE
      urlencode,
  count,
};

inline constexpr size_t kFunctionCount = static_cast<size_t>(Callee::urlencode);
inline constexpr size_t kCalleeCount = static_cast<size_t>(Callee::count);

inline constexpr const char* kCalleeNames[kCalleeCount] = {
#define VELTRO_CALLEE_NAME(name) #name,
    VELTRO_FUNCTIONS(VELTRO_CALLEE_NAME)
#undef VELTRO_CALLEE_NAME
        "urlencode",
};

// A body receives its bound and checked arguments in parameter order and
// returns a new reference, or null with an exception set.
using Body = PyObject* (*)(PyObject* const* args) noexcept;

// The bodies: builders.cpp (payloads), referer.cpp (referer and flattening),
// normalise.cpp (the normalisation functions).
#define VELTRO_DECLARE_BODY(name) PyObject* name(PyObject* const* args) noexcept;
VELTRO_FUNCTIONS(VELTRO_DECLARE_BODY)
#undef VELTRO_DECLARE_BODY

inline constexpr Body kBodies[kFunctionCount] = {
#define VELTRO_BODY(name) name,
    VELTRO_FUNCTIONS(VELTRO_BODY)
#undef VELTRO_BODY
};

struct ModuleState;

// Records into `s` what the builders return for empty options, the option
// keys each one reads and the names it looks up; called once the module's
// functions are bound.
bool builders_init(ModuleState& s) noexcept;

// The option keys the builder `function` reads, as a tuple in first-read
// order (borrowed); null for any other function.
PyObject* builder_input_keys(Callee function) noexcept;

}  // namespace veltro

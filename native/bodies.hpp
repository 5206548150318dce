// Bodies of the module's functions. Each receives its bound, checked
// arguments in parameter order and returns a new reference, or null with an
// exception set.
#pragma once

#include "ref.hpp"

namespace veltro {

// Payload builders (builders.cpp).
PyObject* make_competitor_payload(PyObject* const* args) noexcept;
PyObject* make_product_research_payload(PyObject* const* args) noexcept;
PyObject* make_keyword_miner_payload(PyObject* const* args) noexcept;
PyObject* make_keyword_reverse_payload(PyObject* const* args) noexcept;

// Records what the builders return for empty options, and the option keys
// each one reads; called once the module's functions are bound.
bool builders_init() noexcept;

// The option keys the builder with this body reads, as a tuple in first-read
// order (borrowed); null for any other body or before builders_init.
PyObject* builder_input_keys(PyObject* (*body)(PyObject* const*) noexcept) noexcept;

// Referer and query flattening (referer.cpp).
PyObject* build_referer(PyObject* const* args) noexcept;
PyObject* flatten_query(PyObject* const* args) noexcept;
PyObject* json_like_list(PyObject* const* args) noexcept;

// Normalisation (normalise.cpp).
PyObject* month_name(PyObject* const* args) noexcept;
PyObject* history_date(PyObject* const* args) noexcept;
PyObject* market_id(PyObject* const* args) noexcept;
PyObject* station_from_market_id(PyObject* const* args) noexcept;
PyObject* csv(PyObject* const* args) noexcept;
PyObject* order_desc(PyObject* const* args) noexcept;
PyObject* truthy(PyObject* const* args) noexcept;
PyObject* market(PyObject* const* args) noexcept;
PyObject* to_int(PyObject* const* args) noexcept;

}  // namespace veltro

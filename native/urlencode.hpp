// A native twin of urllib.parse.urlencode for plain mappings. It is used only
// while the object bound to `urlencode` is still the standard library's own
// function and nothing it depends on has changed; otherwise the bound object
// is called, as for any other module function.
#pragma once

#include "buffer.hpp"
#include "state.hpp"

namespace veltro {

// Records the standard library's encoder `urlencode` and what it depends on
// into `e`, which is empty; installs the audit hook that tells when someone
// may observe calls. Called once per load. False with an exception set only
// when the load must fail; anything else leaves the native encoder unused.
bool encoder_init(EncoderState& e, PyObject* urlencode) noexcept;

// True when `f` is urllib.parse.urlencode, unchanged, with its namespace
// unchanged, and no profiler, tracer or monitoring tool would see it called.
bool native_encoder_stands_in(PyObject* f) noexcept;

// After the native encoder failed: true, with the exception cleared, when
// the failure came from the data (text UTF-8 cannot encode, an int too long
// for str()), so that the bound function gives the failure exactly, with its
// own traceback; false for MemoryError, which is left to propagate.
bool failed_on_the_data() noexcept;

// True for an exact int within 64 bits. The text of a longer one is made by a
// loop that checks for signals, which runs any collection the interpreter has
// scheduled, and with it finalizers: no walk holding borrowed values may ask
// for it.
bool is_small_int(PyObject* o) noexcept;

// True when the standard library takes the text of `o` without running any
// Python code (exact str, int within 64 bits, float, bytes, bool, None).
bool is_plain(PyObject* o) noexcept;

// True when every key and value of the exact dict `query` is plain.
bool is_plain_query(PyObject* query) noexcept;

// Appends the pair "key=value" of plain objects, preceded by "&" unless it is the first.
bool encode_pair(AsciiBuffer& out, PyObject* key, PyObject* value, bool first) noexcept;

// Appends the quoted text of one plain value.
bool encode_value(AsciiBuffer& out, PyObject* value) noexcept;

// Appends the quoted text of ",".join(items), for an exact list of exact strs,
// without making the joined text.
bool encode_joined(AsciiBuffer& out, PyObject* items) noexcept;

// Appends urlencode(query) for a plain exact dict `query`, byte for byte.
bool encode_query(AsciiBuffer& out, PyObject* query) noexcept;

}  // namespace veltro

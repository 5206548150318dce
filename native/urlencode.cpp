#include "urlencode.hpp"

#include "lookup.hpp"
#include "text.hpp"

namespace veltro {

namespace {

// A Python function as it was at load: its code and defaults.
struct FunctionState {
  PyObject* function = nullptr;
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;

  bool record(PyObject* f) {
    if (!PyFunction_Check(f)) return false;
    function = Py_NewRef(f);
    code = Py_NewRef(PyFunction_GET_CODE(f));
    defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(f));
    kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(f));
    return true;
  }
  bool unchanged() const {
    return PyFunction_GET_CODE(function) == code && PyFunction_GET_DEFAULTS(function) == defaults &&
           PyFunction_GET_KW_DEFAULTS(function) == kwdefaults;
  }
};

// The encoder and the functions it calls: urlencode, its default quote_via
// (quote_plus), quote, quote_from_bytes, and the function behind the cached
// _byte_quoter_factory.
FunctionState g_functions[5];
bool g_usable = false;

// Names the encoder resolves in urllib.parse's namespace or in builtins, with
// what they resolved to at load.
constexpr const char* kDependencies[] = {
    "quote",
    "quote_from_bytes",
    "_ALWAYS_SAFE_BYTES",
    "_ALWAYS_SAFE",
    "_byte_quoter_factory",
    "_Quoter",
    "str",
    "bytes",
    "bytearray",
    "isinstance",
    "hasattr",
    "len",
    "tuple",
    "map",
    "TypeError",
    "chr",
    "frozenset",
    "math",
};
constexpr size_t kDependencyCount = sizeof(kDependencies) / sizeof(kDependencies[0]);
PyObject* g_dependency_names[kDependencyCount];
PyObject* g_dependency_values[kDependencyCount];
PyObject* g_parse_dict = nullptr;
// The namespace version at which the dependencies were last found unchanged.
uint64_t g_checked_version = 0;
bool g_quoter_modified = false;

PyObject* resolve(PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(g_parse_dict, name);
  if (v == nullptr && !PyErr_Occurred()) v = PyDict_GetItemWithError(builtins_namespace(), name);
  return v;
}

int on_quoter_modified(PyTypeObject*) {
  g_quoter_modified = true;
  return 0;
}

bool dependencies_unchanged() {
  uint64_t version = namespace_version();
  if (version == g_checked_version) return true;
  for (size_t i = 0; i < kDependencyCount; ++i) {
    PyObject* now = resolve(g_dependency_names[i]);
    if (now == nullptr) PyErr_Clear();
    if (now != g_dependency_values[i]) return false;
  }
  g_checked_version = version;
  return true;
}

// How quote_plus writes each byte: kept as it is (letters, digits and
// "_.-~"), as "+" (space), or as "%XX".
enum : unsigned char { kKeep, kPlus, kEscape };

constexpr unsigned char quoting(unsigned c) {
  bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-' || c == '~';
  return keep ? kKeep : c == ' ' ? kPlus : kEscape;
}

struct QuotingTable {
  unsigned char of[256];
  constexpr QuotingTable() : of() {
    for (unsigned c = 0; c < 256; ++c) of[c] = quoting(c);
  }
};
constexpr QuotingTable kQuoting;

// quote_plus of UTF-8 or raw bytes: runs of kept bytes copied at once.
bool quote_plus_bytes(AsciiBuffer& out, const unsigned char* s, size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!out.reserve(3 * n)) return false;
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && kQuoting.of[s[run]] == kKeep) ++run;
    out.put_all(reinterpret_cast<const char*>(s + i), run - i);
    if (run == n) break;
    unsigned char c = s[run];
    if (kQuoting.of[c] == kPlus) {
      out.put('+');
    } else {
      out.put('%');
      out.put(kHex[c >> 4]);
      out.put(kHex[c & 15]);
    }
    i = run + 1;
  }
  return true;
}

bool quote_plus_text(AsciiBuffer& out, PyObject* text) {
  if (PyUnicode_IS_ASCII(text)) {
    return quote_plus_bytes(out, static_cast<const unsigned char*>(PyUnicode_DATA(text)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
  }
  // Strict UTF-8, as str.encode() gives it: lone surrogates raise UnicodeEncodeError.
  Ref utf8 = Ref::steal(PyUnicode_AsUTF8String(text));
  if (!utf8) return false;
  return quote_plus_bytes(out,
                          reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(utf8.get())),
                          static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
}

// One key or value: bytes quoted as they are, anything else through str().
bool quote_component(AsciiBuffer& out, PyObject* o) {
  if (PyUnicode_CheckExact(o)) return quote_plus_text(out, o);
  if (PyLong_CheckExact(o)) {
    // Digits and "-" are kept as they are: the decimal text is its own quoting.
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) return out.append_decimal(n);
  }
  if (PyBytes_CheckExact(o)) {
    return quote_plus_bytes(out, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(o)),
                            static_cast<size_t>(PyBytes_GET_SIZE(o)));
  }
  // str() of the other plain values: exact text, made without Python code.
  Ref text = text_form(o);
  return text && quote_plus_text(out, text.get());
}

}  // namespace

bool stdlib_encoder_init(PyObject* urlencode) noexcept {
  static bool done = false;
  if (done) return true;
  done = true;
  // Anything unexpected simply leaves the native encoder unused.
  Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
  if (!parse) return false;
  g_parse_dict = Py_NewRef(PyModule_GetDict(parse.get()));
  for (size_t i = 0; i < kDependencyCount; ++i) {
    g_dependency_names[i] = PyUnicode_InternFromString(kDependencies[i]);
    if (g_dependency_names[i] == nullptr) return false;
    g_dependency_values[i] = Py_XNewRef(resolve(g_dependency_names[i]));
    if (g_dependency_values[i] == nullptr) {
      PyErr_Clear();
      return true;
    }
  }
  if (!g_functions[0].record(urlencode)) return true;
  PyObject* defaults = PyFunction_GET_DEFAULTS(urlencode);
  if (defaults == nullptr || PyTuple_GET_SIZE(defaults) != 5) return true;
  Ref wrapped = Ref::steal(PyObject_GetAttrString(g_dependency_values[4], "__wrapped__"));
  if (!wrapped) {
    PyErr_Clear();
    return true;
  }
  if (!g_functions[1].record(PyTuple_GET_ITEM(defaults, 4)) ||
      !g_functions[2].record(g_dependency_values[0]) ||
      !g_functions[3].record(g_dependency_values[1]) || !g_functions[4].record(wrapped.get())) {
    return true;
  }
  PyObject* quoter = g_dependency_values[5];
  if (!PyType_Check(quoter)) return true;
  int type_watcher = PyType_AddWatcher(on_quoter_modified);
  if (type_watcher < 0 || PyType_Watch(type_watcher, quoter) < 0) {
    PyErr_Clear();
    return true;
  }
  if (!watch_namespace(g_parse_dict)) return true;
  g_checked_version = namespace_version();
  g_usable = true;
  return true;
}

bool is_stdlib_urlencode(PyObject* f) noexcept {
  if (!g_usable || f != g_functions[0].function || g_quoter_modified) return false;
  for (const FunctionState& fs : g_functions) {
    if (!fs.unchanged()) return false;
  }
  return dependencies_unchanged();
}

bool is_plain(PyObject* o) noexcept {
  return PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || o == Py_None ||
         PyFloat_CheckExact(o) || PyBytes_CheckExact(o);
}

bool is_plain_query(PyObject* query) noexcept {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(query, &pos, &key, &value)) {
    if (!is_plain(key) || !is_plain(value)) return false;
  }
  return true;
}

bool encode_pair(AsciiBuffer& out, PyObject* key, PyObject* value, bool first) noexcept {
  return (first || out.append("&", 1)) && quote_component(out, key) && out.append("=", 1) &&
         quote_component(out, value);
}

bool encode_value(AsciiBuffer& out, PyObject* value) noexcept {
  return quote_component(out, value);
}

bool encode_joined(AsciiBuffer& out, PyObject* items) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    // The comma between two items, as quote_plus writes it.
    if (i > 0 && !out.append("%2C", 3)) return false;
    if (!quote_plus_text(out, PyList_GET_ITEM(items, i))) return false;
  }
  return true;
}

bool encode_query(AsciiBuffer& out, PyObject* query) noexcept {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  bool first = true;
  while (PyDict_Next(query, &pos, &key, &value)) {
    if (!encode_pair(out, key, value, first)) return false;
    first = false;
  }
  return true;
}

}  // namespace veltro

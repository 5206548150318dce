#include "text.hpp"

#include <cstring>

#include "buffer.hpp"
#include "recursion.hpp"
#include "state.hpp"

namespace veltro {

namespace {

// Both halves matter: exactness rules out overridden methods, and ASCII means one byte per
// character and a case change that keeps the length.
bool is_ascii_str(PyObject* o) {
  return PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o);
}

// ASCII text equals an ASCII lower-case word after lower-casing.
bool ascii_lower_equals(PyObject* text, PyObject* word) {
  // Only `text` is lowered, so "TRUE" matches the word "true", but a word containing a capital
  // could never match.
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n != PyUnicode_GET_LENGTH(word)) return false;
  const char* a = static_cast<const char*>(PyUnicode_DATA(text));
  const char* b = static_cast<const char*>(PyUnicode_DATA(word));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

// Equality of two exact strs: same length, same width, same code units.
bool exact_equals(PyObject* a, PyObject* b) {
  if (a == b) return true;
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  // CPython stores a str in the narrowest width that fits its widest character, so different
  // widths already mean different text. The length counts characters, hence the multiplication: 3
  // characters of width 2 compare 6 bytes.
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), n * PyUnicode_KIND(a)) == 0;
}

// The methods of a str subclass, and str() of any other object, are the
// caller's code: each call out is counted as a level of recursion.
Ref method0(PyObject* self, PyObject* name) {
  return counted(Ref(), [&] { return Ref::steal(PyObject_CallMethodNoArgs(self, name)); });
}

Ref method1(PyObject* self, PyObject* name, PyObject* a) {
  return counted(Ref(), [&] { return Ref::steal(PyObject_CallMethodOneArg(self, name, a)); });
}

}  // namespace

// str() of an exact int that fits a long long: its decimal digits.
Ref small_int_text(PyObject* o) {
  int overflow = 0;
  // For an exact int, overflow is the only failure, so a result of -1 is simply the number -1 and
  // needs no error check.
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // Larger ints take Python's own conversion, which can raise ValueError when the number exceeds
  // the interpreter's digit limit.
  if (overflow != 0) return Ref::steal(PyObject_Str(o));
  char digits[kDecimalRoom];
  char* end = digits + sizeof digits;
  // The digits are written so that they finish at `end`, and `at` is where they start: 42 leaves
  // `at` two bytes before `end`.
  char* at = write_decimal(v, end);
  return Ref::steal(PyUnicode_FromStringAndSize(at, end - at));
}

Ref text_form(PyObject* o) noexcept {
  if (PyUnicode_CheckExact(o)) return Ref::borrow(o);
  if (PyLong_CheckExact(o)) return small_int_text(o);
  // str() of these is their repr, called directly: it runs no caller code,
  // where PyObject_Str first checks for signals, which runs a collection the
  // interpreter has scheduled, and with it any finalizer.
  if (o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o)) {
    return Ref::steal(Py_TYPE(o)->tp_repr(o));
  }
  return counted(Ref(), [&] { return Ref::steal(PyObject_Str(o)); });
}

Ref format_text(PyObject* o) noexcept {
  if (PyUnicode_CheckExact(o)) return Ref::borrow(o);
  // Differs from text_form for objects whose __format__ and __str__ disagree. The null spec stands
  // for an empty one.
  return counted(Ref(), [&] { return Ref::steal(PyObject_Format(o, nullptr)); });
}

Ref str_upper(PyObject* text) noexcept {
  // Outside ASCII, upper-casing can change the length ("ß" becomes "SS"), so the same-size copy
  // below would be wrong.
  if (!is_ascii_str(text)) return method0(text, constants().upper);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Ref out = Ref::steal(PyUnicode_New(n, 127));
  if (!out) return {};
  const char* src = static_cast<const char*>(PyUnicode_DATA(text));
  char* dst = static_cast<char*>(PyUnicode_DATA(out.get()));
  for (Py_ssize_t i = 0; i < n; ++i) dst[i] = ascii_upper(src[i]);
  return out;
}

Ref str_strip(PyObject* text) noexcept {
  if (!PyUnicode_CheckExact(text)) return method0(text, constants().strip);
  // str.strip() with no argument: whitespace as str.isspace() defines it.
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  Py_ssize_t start = 0;
  // The two scans narrow [start, end). "  a " ends as [2, 3); text of nothing but whitespace moves
  // start up to end, the second scan stops at once and the result is the empty str.
  Py_ssize_t end = PyUnicode_GET_LENGTH(text);
  while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
  while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
  // Nothing to strip: str.strip returns an exact str itself.
  if (start == 0 && end == PyUnicode_GET_LENGTH(text)) return Ref::borrow(text);
  return Ref::steal(PyUnicode_Substring(text, start, end));
}

Ref str_split(PyObject* text, PyObject* sep) noexcept {
  if (!PyUnicode_CheckExact(text)) return method1(text, constants().split, sep);
  // The -1 sets no limit on the number of splits. An empty separator raises ValueError, as in
  // Python.
  return Ref::steal(PyUnicode_Split(text, sep, -1));
}

Ref str_replace(PyObject* text, PyObject* old, PyObject* repl) noexcept {
  if (!PyUnicode_CheckExact(text)) {
    return counted(Ref(), [&] {
      return Ref::steal(PyObject_CallMethodObjArgs(text, constants().replace, old, repl, nullptr));
    });
  }
  // These conditions let the loops below work on single bytes and guarantee an ASCII result. Any
  // other combination goes to the general replace at the end.
  if (PyUnicode_IS_ASCII(text) && PyUnicode_GET_LENGTH(old) == 1 && PyUnicode_IS_ASCII(old) &&
      PyUnicode_GET_LENGTH(repl) == 0) {
    // One ASCII character removed from ASCII text (the "-" of a month): one
    // scan and one copy.
    const char* s = static_cast<const char*>(PyUnicode_DATA(text));
    char drop = *static_cast<const char*>(PyUnicode_DATA(old));
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t kept = n;
    // Counts first so that the result can be allocated at its exact size: "2024-05" without "-"
    // gives 7 - 1 = 6.
    for (Py_ssize_t i = 0; i < n; ++i) kept -= s[i] == drop;
    // Nothing replaced: str.replace returns an exact str itself.
    if (kept == n) return Ref::borrow(text);
    Ref out = Ref::steal(PyUnicode_New(kept, 127));
    if (!out) return {};
    char* d = static_cast<char*>(PyUnicode_DATA(out.get()));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (s[i] != drop) *d++ = s[i];
    }
    return out;
  }
  return Ref::steal(PyUnicode_Replace(text, old, repl, -1));
}

Ref str_prefixed(PyObject* prefix, PyObject* text) noexcept {
  if (PyUnicode_CheckExact(text)) return Ref::steal(PyUnicode_Concat(prefix, text));
  // Goes through the + operator so that a subclass defining __radd__ gets its turn.
  return Ref::steal(PyNumber_Add(prefix, text));
}

int str_startswith(PyObject* text, PyObject* prefix) noexcept {
  if (PyUnicode_CheckExact(text)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
    int kind = PyUnicode_KIND(text);
    // Code units of the same width compare as bytes.
    if (kind == PyUnicode_KIND(prefix)) {
      // The length test must come first, as it keeps memcmp from reading past the end of a shorter
      // text.
      return PyUnicode_GET_LENGTH(text) >= n &&
             std::memcmp(PyUnicode_DATA(text), PyUnicode_DATA(prefix), n * kind) == 0;
    }
    // Reached when the widths differ, such as an ASCII prefix on Chinese text. The last argument,
    // -1, selects matching at the start.
    return static_cast<int>(PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1));
  }
  Ref r = method1(text, constants().startswith, prefix);
  // An override may return any object, so its truth value is taken, and that step can fail as
  // well.
  return r ? PyObject_IsTrue(r.get()) : -1;
}

int str_truth(PyObject* text) noexcept {
  if (PyUnicode_CheckExact(text)) return PyUnicode_GET_LENGTH(text) != 0;
  return PyObject_IsTrue(text);
}

int str_equals(PyObject* text, PyObject* word) noexcept {
  if (PyUnicode_CheckExact(text)) return exact_equals(text, word);
  return counted(-1, [&] {
    // A plain == asks __eq__ even when both sides are the same object, whereas
    // PyObject_RichCompareBool would answer 1 by identity. str_in uses the latter because Python's
    // `in` does take that shortcut.
    Ref r = Ref::steal(PyObject_RichCompare(text, word, Py_EQ));
    return r ? PyObject_IsTrue(r.get()) : -1;
  });
}

int str_in(PyObject* text, std::initializer_list<PyObject*> words) noexcept {
  for (PyObject* word : words) {
    int eq = PyUnicode_CheckExact(text)
                 ? exact_equals(text, word)
                 : counted(-1, [&] { return PyObject_RichCompareBool(word, text, Py_EQ); });
    // Stops at the first match (1) and equally at the first error (-1), so later words are not
    // compared with an exception pending.
    if (eq != 0) return eq;
  }
  return 0;
}

int lowered_in(PyObject* text, std::initializer_list<PyObject*> words) noexcept {
  if (is_ascii_str(text)) {
    for (PyObject* word : words) {
      if (ascii_lower_equals(text, word)) return 1;
    }
    return 0;
  }
  // Non-ASCII text can't be ruled out early: the Kelvin sign, for one, lowers to a plain "k". A
  // subclass may return anything from lower(), which str_in copes with.
  Ref lowered = method0(text, constants().lower);
  return lowered ? str_in(lowered.get(), words) : -1;
}

int lowered_equals(PyObject* text, PyObject* word) noexcept {
  if (is_ascii_str(text)) return ascii_lower_equals(text, word);
  Ref lowered = method0(text, constants().lower);
  return lowered ? str_equals(lowered.get(), word) : -1;
}

bool append_stripped(PyObject* out, PyObject* text) noexcept {
  Ref stripped = str_strip(text);
  if (!stripped) return false;
  // The strip() of a subclass can return any object, so even the emptiness test may raise.
  int keep = str_truth(stripped.get());
  if (keep < 0) return false;
  // Empty text counts as success and adds nothing. PyList_Append takes its own reference, so
  // `stripped` can release its one on return.
  return !keep || PyList_Append(out, stripped.get()) == 0;
}

}  // namespace veltro

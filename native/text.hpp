// Text operations with the meaning Python gives them. Each has a fast path
// for an exact `str` (and for ASCII where that is provably the same); any
// other object goes through the Python-level operation, so a `str` subclass
// that overrides a method behaves exactly as it would in Python code.
#pragma once

#include <cstring>
#include <initializer_list>

#include "ref.hpp"

namespace veltro {

// ASCII letter case as str.lower() and str.upper() change it: the module's one case map.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A new str whose length and widest character are known before it is
// written, filled from the left: the module's one sized string writer.
class SizedText {
 public:
  SizedText(Py_ssize_t length, Py_UCS4 maxchar) noexcept
      : out_(Ref::steal(PyUnicode_New(length, maxchar))) {
    if (out_) {
      kind_ = PyUnicode_KIND(out_.get());
      data_ = PyUnicode_DATA(out_.get());
    }
  }
  // False, with MemoryError set, when the str could not be made.
  explicit operator bool() const noexcept { return static_cast<bool>(out_); }

  void put(Py_UCS4 c) noexcept { PyUnicode_WRITE(kind_, data_, at_++, c); }
  // Appends a str no wider than the writer.
  void put(PyObject* text) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    // Code units of the same width copy as they are (the usual case: ASCII into ASCII).
    if (kind == kind_) {
      std::memcpy(static_cast<char*>(data_) + at_ * kind, PyUnicode_DATA(text),
                  static_cast<size_t>(n) * kind);
    } else {
      PyUnicode_CopyCharacters(out_.get(), at_, text, 0, n);
    }
    at_ += n;
  }
  // The finished str; the writer is empty afterwards.
  PyObject* release() noexcept { return out_.release(); }

 private:
  Ref out_;
  int kind_ = 0;
  void* data_ = nullptr;
  Py_ssize_t at_ = 0;
};

// A new str with the characters of the exact str `text`, where Python would
// have made one anew; null with MemoryError set.
inline PyObject* str_copy(PyObject* text) noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  PyObject* out = PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(text));
  // The same widest character gives the same width: the code units copy as they are.
  if (out != nullptr)
    std::memcpy(PyUnicode_DATA(out), PyUnicode_DATA(text), n * PyUnicode_KIND(text));
  return out;
}

// The object itself when it is exactly a str, otherwise str(o).
Ref text_form(PyObject* o) noexcept;
// The object itself when it is exactly a str, otherwise format(o, "").
Ref format_text(PyObject* o) noexcept;

Ref str_upper(PyObject* text) noexcept;                                   // text.upper()
Ref str_strip(PyObject* text) noexcept;                                   // text.strip()
Ref str_split(PyObject* text, PyObject* sep) noexcept;                    // text.split(sep)
Ref str_replace(PyObject* text, PyObject* old, PyObject* repl) noexcept;  // text.replace(old, repl)
Ref str_prefixed(PyObject* prefix, PyObject* text) noexcept;              // prefix + text
int str_startswith(PyObject* text, PyObject* prefix) noexcept;  // bool(text.startswith(prefix))
int str_truth(PyObject* text) noexcept;                         // bool(text)
int str_equals(PyObject* text, PyObject* word) noexcept;        // bool(text == word)
// text in (words...), compared in order as a tuple's `in` does.
int str_in(PyObject* text, std::initializer_list<PyObject*> words) noexcept;
// text.lower() in (words...); the words are lower-case ASCII.
int lowered_in(PyObject* text, std::initializer_list<PyObject*> words) noexcept;
// bool(text.lower() == word); the word is lower-case ASCII.
int lowered_equals(PyObject* text, PyObject* word) noexcept;

// Appends `text.strip()` to `out` unless it is empty. Returns false on error.
bool append_stripped(PyObject* out, PyObject* text) noexcept;

}  // namespace veltro

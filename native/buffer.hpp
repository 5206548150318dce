// A growable byte buffer for building ASCII text in one pass.
#pragma once

#include <cstring>

#include "ref.hpp"

namespace veltro {

// Room for the decimal text of any long long.
inline constexpr size_t kDecimalRoom = 20;

// Writes the decimal text of n so that it ends just before `end`, and returns
// where it starts: the module's one decimal writer.
inline char* write_decimal(long long n, char* end) noexcept {
  char* at = end;
  unsigned long long u =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  do {
    *--at = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (n < 0) *--at = '-';
  return at;
}

class AsciiBuffer {
 public:
  AsciiBuffer() noexcept = default;
  AsciiBuffer(const AsciiBuffer&) = delete;
  AsciiBuffer& operator=(const AsciiBuffer&) = delete;
  ~AsciiBuffer() {
    if (data_ != inline_) PyMem_Free(data_);
  }

  // Makes room for `n` more bytes; false with MemoryError set when it cannot.
  bool reserve(size_t n) noexcept {
    if (size_ + n <= capacity_) return true;
    size_t want = capacity_;
    while (want < size_ + n) {
      if (want > PY_SSIZE_T_MAX / 2) {
        PyErr_NoMemory();
        return false;
      }
      want *= 2;
    }
    // Short texts (most addresses) never leave the inline storage.
    char* grown =
        static_cast<char*>(data_ == inline_ ? PyMem_Malloc(want) : PyMem_Realloc(data_, want));
    if (grown == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    if (data_ == inline_) std::memcpy(grown, inline_, size_);
    data_ = grown;
    capacity_ = want;
    return true;
  }

  bool append(const char* s, size_t n) noexcept {
    if (!reserve(n)) return false;
    std::memcpy(data_ + size_, s, n);
    size_ += n;
    return true;
  }

  // Appends an ASCII str.
  bool append_ascii(PyObject* text) noexcept {
    return append(static_cast<const char*>(PyUnicode_DATA(text)),
                  static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
  }

  // Appends the decimal text of n.
  bool append_decimal(long long n) noexcept {
    char digits[kDecimalRoom];
    char* end = digits + sizeof digits;
    char* at = write_decimal(n, end);
    return append(at, static_cast<size_t>(end - at));
  }

  // Append without checking room: call reserve() first.
  void put(char c) noexcept { data_[size_++] = c; }
  void put_all(const char* s, size_t n) noexcept {
    std::memcpy(data_ + size_, s, n);
    size_ += n;
  }

  size_t size() const noexcept { return size_; }

  // The contents as a new str.
  PyObject* to_str() const noexcept {
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(size_), 127);
    if (out != nullptr && size_ != 0) std::memcpy(PyUnicode_DATA(out), data_, size_);
    return out;
  }

 private:
  char inline_[512];
  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof inline_;
};

}  // namespace veltro

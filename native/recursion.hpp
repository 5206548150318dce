// Recursion through the module's larger functions: a caller's object whose
// str() (or truth, or comparison) calls the function again.
#pragma once

#include "ref.hpp"

namespace veltro {

// True when the calling thread's stack has room for one more level of a
// large function; otherwise false with RecursionError set.
bool stack_has_room() noexcept;

// Counts a call toward the interpreter's recursion limit while it lives, and
// refuses one that would leave the thread's stack nearly full. CPython's own
// str() and calls count only their own frames, and the counters are not
// bounded by the stack (a thread made with a small threading.stack_size()
// overflows first); a function with large frames that calls code able to
// call it again takes a guard, so that such recursion ends in RecursionError.
class RecursionGuard {
 public:
  RecursionGuard() noexcept : entered_(stack_has_room() && Py_EnterRecursiveCall("") == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  // False, with RecursionError set, when the limit is reached.
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_;
};

// f() counted as one level of recursion: a call out of the module to code
// (a caller's __str__, __bool__, a rebound function) that may call it again.
// `failed` when the limit is reached, with RecursionError set.
template <class R, class F>
inline R counted(R failed, F&& f) noexcept {
  RecursionGuard guard;
  if (!guard) return failed;
  return f();
}

}  // namespace veltro

// Recursion through the module: a caller's object whose str() (or truth, or
// comparison, or an options key's __eq__) calls the module again.
#pragma once

#include <cstdint>

#include "ref.hpp"

namespace veltro {

// True when the calling thread's stack has room for the module's deepest
// path to the next check; otherwise false with RecursionError set. Every
// builder checks at entry, because the way back into it may be one that
// nothing counts (an options key's __eq__ run by a dict lookup). Up to 3.13
// it is one compare with a per-thread limit: the interpreter's counters are
// not bounded by the stack (a thread made with a small threading.stack_size()
// overflows first).
#if PY_VERSION_HEX >= 0x030E0000
// From 3.14 the interpreter checks the stack in Py_EnterRecursiveCall
// against limits set from the thread's own stack bounds, 16 KiB or more above
// the point where it would overflow: more than a step of the module needs.
// It no longer counts levels, so entering and leaving at once is the check.
inline constexpr bool kInterpreterChecksStack = true;

[[gnu::always_inline]] inline bool stack_has_room() noexcept {
  if (Py_EnterRecursiveCall("") != 0) return false;
  Py_LeaveRecursiveCall();
  return true;
}
#else
inline constexpr bool kInterpreterChecksStack = false;

namespace stack_room {

// The calling thread's stack pointer, or near enough (stacks grow down here).
[[gnu::always_inline]] inline uintptr_t here() noexcept {
  uintptr_t sp;
#if defined(__x86_64__)
  __asm__("movq %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
  __asm__("mov %0, sp" : "=r"(sp));
#else
  sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
  return sp;
}

// The lowest stack address at which the calling thread may still take one
// more step of recursion; UINTPTR_MAX until the thread first asks, 0 when
// the platform does not tell where the stack ends. Initial-exec, so that
// reading it is one load relative to the thread pointer rather than a call
// to __tls_get_addr; it takes eight bytes of the static TLS room that glibc
// keeps for modules loaded later.
extern constinit thread_local uintptr_t limit [[gnu::tls_model("initial-exec")]];

// Below `limit`: works out the limit on a thread's first call, and sets
// RecursionError when `sp` is truly that low on the thread's own stack.
bool check_slow(uintptr_t sp) noexcept;

}  // namespace stack_room

[[gnu::always_inline]] inline bool stack_has_room() noexcept {
  uintptr_t sp = stack_room::here();
  if (__builtin_expect(sp > stack_room::limit, 1)) return true;
  return stack_room::check_slow(sp);
}
#endif

// Counts a call out of the module toward the interpreter's recursion limit
// while it lives, and refuses one that would leave the thread's stack nearly
// full.
class RecursionGuard {
 public:
  RecursionGuard() noexcept
      : entered_((kInterpreterChecksStack || stack_has_room()) && Py_EnterRecursiveCall("") == 0) {}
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

#include "recursion.hpp"

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace veltro {

namespace {

// Stack left below this when a large function is entered ends the
// recursion: room for the function's own frames, the interpreter's frames
// of the caller's code it runs, and CPython's own handling of the error.
constexpr uintptr_t kStackMargin = 64 * 1024;

// The lowest address of the calling thread's stack (stacks grow down here);
// 0 when the platform does not tell.
uintptr_t stack_floor() noexcept {
#if defined(__linux__)
  // Asked once per thread: for the main thread it reads the process's maps.
  thread_local uintptr_t floor = UINTPTR_MAX;
  if (floor == UINTPTR_MAX) {
    floor = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0) floor = reinterpret_cast<uintptr_t>(low);
      pthread_attr_destroy(&attr);
    }
  }
  return floor;
#else
  return 0;
#endif
}

}  // namespace

bool stack_has_room() noexcept {
  uintptr_t floor = stack_floor();
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (floor == 0 || here - floor > kStackMargin) return true;
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
  return false;
}

}  // namespace veltro

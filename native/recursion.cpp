#include "recursion.hpp"

// From 3.14 the interpreter checks the stack itself (recursion.hpp).
#if PY_VERSION_HEX < 0x030E0000

#if defined(__linux__)
#include <pthread.h>
#endif

// glibc 2.32 and 2.34 gave these two new default versions when libpthread
// moved into libc; the old ones are still there, under the architecture's
// first glibc version, so binding those keeps the module loadable on glibc
// back to 2.17 (where they live in libpthread, which the interpreter links).
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif

namespace veltro {

namespace {

// Room a step of recursion needs below a check. Measured on 3.12, 3.13 and
// 3.13t (x86-64, GCC 12) by painting the stack in a probe build: a call goes
// at most 1.2 KiB below its check before it returns or checks again; from a
// call out of the module to the next check (the interpreter running a
// caller's Python function that calls the module) takes up to 1.9 KiB;
// raising the error at a refusal takes 0.6 KiB, up to 2.8 KiB when a garbage
// collection runs in it. 8 KiB is 1.7 times the worst of these together and
// three times the common case, and leaves a builder room to run in a thread
// of 16 KiB, as plain Python code does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build's frames are larger, and its malloc records the caller's
// stack trace on the stack: raising the error alone takes several KiB more.
constexpr uintptr_t kStackMargin = 32 * 1024;
#else
constexpr uintptr_t kStackMargin = 8 * 1024;
#endif

// The lowest address of the calling thread's stack; 0 when the platform does
// not tell. For the main thread glibc reads the process's maps.
uintptr_t stack_floor() noexcept {
#if defined(__linux__)
  uintptr_t floor = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) floor = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }
  return floor;
#else
  return 0;
#endif
}

}  // namespace

namespace stack_room {

constinit thread_local uintptr_t limit [[gnu::tls_model("initial-exec")]] = UINTPTR_MAX;

bool check_slow(uintptr_t sp) noexcept {
  if (limit == UINTPTR_MAX) {
    uintptr_t floor = stack_floor();
    limit = floor == 0 ? 0 : floor + kStackMargin;
    if (sp > limit) return true;
  }
  // Below the floor: on a stack the thread did not start with (a coroutine
  // library's own), whose end is not known.
  if (sp < limit - kStackMargin) return true;
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
  return false;
}

}  // namespace stack_room

}  // namespace veltro

#endif

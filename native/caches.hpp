// Every cache the module keeps, in one place: what each relies on, what
// invalidates it, and how it stays right while other threads (or the caller's
// code, run from inside a call) change what it describes. The caches live in
// the module state (state.hpp) or, for the views, on a builder's stack.
//
// Two counters stand behind them, each advanced by a dict watcher *before*
// the change it reports, so that an answer read together with the counter it
// was given at is never newer than the dict:
//   - the namespace version (LookupState::version; lookup.cpp's watcher): any
//     change of the module's namespace, of builtins, or of a dict passed to
//     watch_namespace (urllib.parse's namespace, the quoters and their cache);
//   - the reading epoch (ReadingState::epoch; reading.cpp's watcher): any
//     change of a dict once read through an options view.
//
// Lookup slots (CalleeSlot::own_at, lookup.cpp). Per callee name: "bound to
//   the module's own function at version v". Relies on the namespaces being
//   watched (LookupState::cached; without a watcher nothing is cached). Moved
//   on by the namespace version. Threads: the answer is one atomic word
//   (VersionedAnswer), written with the version read under both namespaces'
//   critical sections; it keeps nothing alive, so a stale one only sends the
//   lookup to the namespace.
//
// Own-callee sets (OwnCallees::answer, lookup.cpp). "Every name of the set is
//   the module's own at version v", for the recorded payloads and the
//   page-path referer. Moved on by the namespace version; an answer given
//   while a lookup ran Python code that changed the version is not kept.
//   Threads: as the lookup slots.
//
// Options views (OptionsView, reading.hpp). A builder's pass over its
//   options: the value of each of the module's keys. Relies on the dict being
//   exact with exact-str keys (no lookup could run Python code). Moved on by
//   the reading epoch, checked at every read. Threads: the view lives on the
//   builder's stack and nothing else points to it; on free-threaded builds
//   the pass runs under the dict's critical section and holds each value it
//   takes until a read is handed it or the view ends.
//
// Watched dicts (WatchedDicts, state.hpp). "The dict at this address is
//   watched by the views' watcher", so that a view of a dict passed again
//   skips PyDict_Watch. Relies on a watched dict staying watched until it is
//   freed; invalidated by that watcher's event for the dict's end, before its
//   memory can be reused. Threads: one atomic word per slot, a slot filled
//   under the dict's critical section after the watch.
//
// Recorded payloads (EmptyOptions, recorded.cpp). What each builder returns
//   for empty options, recorded at load. Relies on the names the recording
//   looked up being the module's own (an own-callee set, so the namespace
//   version) and on the options being empty, read again after that check.
//   Threads: written once at load, read-only after; on free-threaded builds
//   each thread copies from a copy of its own.
//
// The encoder's answer (EncoderState::checked_version, urlencode.cpp). "What
//   urlencode depends on is as it was at load, at version v". Moved on by the
//   namespace version (urllib.parse's namespace and the quoters are watched
//   as namespaces); a change of the _Quoter type by its type watcher. Kept
//   only when the version did not move while checking. Threads: one atomic
//   word; the quoters themselves are swapped under Quoters::lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "ref.hpp"  // Python.h: whether the build has a GIL

namespace veltro {

// How a cache's answer and the counter it holds at are read. With the GIL the
// writers (the watchers, a lookup storing its answer) and the reader all hold
// it, and taking it orders them: a plain load does, and the compiler is free
// to keep it in a register. Free-threaded builds pair an acquire with the
// writers' release.
#ifdef Py_GIL_DISABLED
inline constexpr std::memory_order kCacheRead = std::memory_order_acquire;
#else
inline constexpr std::memory_order kCacheRead = std::memory_order_relaxed;
#endif

// A yes or no that holds at one value of a version counter, in one atomic
// word, so that a reader sees the answer and its version together without a
// lock. Counters start at 1: a cleared answer holds at no version.
class VersionedAnswer {
 public:
  // Whether the answer was given at `version` and is yes.
  bool yes_at(uint64_t version) const noexcept {
    return word_.load(kCacheRead) == (version << 1 | 1);
  }
  // The answer given at `version`: 1 yes, 0 no, -1 none given at it.
  int at(uint64_t version) const noexcept {
    uint64_t word = word_.load(kCacheRead);
    return word >> 1 == version ? static_cast<int>(word & 1) : -1;
  }
  void set(uint64_t version, bool yes) noexcept {
    word_.store(version << 1 | (yes ? 1 : 0), std::memory_order_release);
  }
  void clear() noexcept { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint64_t> word_{0};
};

}  // namespace veltro

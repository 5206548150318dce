// Calls between the module's functions: the callee is looked up by name at
// the moment of the call, in the module's namespace and then in builtins, so
// that rebinding a module attribute changes what every later call uses.
#pragma once

#include <cstdint>

#include "function.hpp"
#include "state.hpp"

namespace veltro {

// Prepares lookups in `module_dict` into `l`, which is empty; afterwards
// watches it and builtins so that lookups can be cached. Returns false with
// an exception set on failure.
bool lookup_init(LookupState& l, PyObject* module_dict) noexcept;

// Advances on every change of a watched namespace (module, builtins, and any
// dictionary passed to `watch_namespace`).
uint64_t namespace_version() noexcept;

// The builtins namespace that lookups fall back to (and that is watched).
PyObject* builtins_namespace() noexcept;

// Watches one more dictionary. False, with no exception, when that is not possible.
bool watch_namespace(PyObject* dict) noexcept;

// From now on adds the bit of every name looked up to `*names`, until called
// with null. Cached lookups are dropped first, so that each name is seen.
void record_lookups(uint32_t* names) noexcept;

// own_functions_bound() when the namespaces changed since `set` was last checked.
bool own_functions_still_bound(OwnCallees& set) noexcept;

// True when every name of `set` is bound to the module's own function of
// that name, as the module bound it at load. Nothing is raised.
inline bool own_functions_bound(OwnCallees& set) noexcept {
  const LookupState& l = state().lookup;
  if (!l.cached) return false;
  int own = set.answer.at(l.version.load(kCacheRead));
  return own >= 0 ? own != 0 : own_functions_still_bound(set);
}

// The object bound to `c`'s name now, looked up in the namespaces; null with
// NameError (or the error raised while looking) set.
Ref lookup_uncached(Callee c) noexcept;

// Whether the cache says, without looking, that `c`'s name is bound to the
// module's own function of that name now (nothing looked up or raised).
inline bool own_bound(Callee c) noexcept {
  const LookupState& l = state().lookup;
  return l.slots[static_cast<size_t>(c)].own_at.yes_at(l.version.load(kCacheRead));
}

// The module's own function of `c`'s name when the cache says, without
// looking, that the name is bound to it now; null otherwise (nothing looked up
// or raised). The module state holds the function for as long as it lives.
inline PyObject* own_function_bound(Callee c) noexcept {
  return own_bound(c) ? state().lookup.own[static_cast<size_t>(c)] : nullptr;
}

// The object now bound to `c`'s name, or null with NameError (or the error
// raised while looking) set.
inline Ref lookup(Callee c) noexcept {
  if (PyObject* own = own_function_bound(c)) return Ref::borrow(own);
  return lookup_uncached(c);
}

// Calls `f` with `npositional` positional arguments from `args`, followed by
// one argument per name in `kwnames`. `args[-1]` must be writable scratch space.
PyObject* call(PyObject* f, PyObject** args, size_t npositional,
               PyObject* kwnames = nullptr) noexcept;

inline Ref call1(PyObject* f, PyObject* a) noexcept {
  PyObject* argv[2] = {nullptr, a};
  return Ref::steal(call(f, argv + 1, 1));
}

inline Ref call2(PyObject* f, PyObject* a, PyObject* b) noexcept {
  PyObject* argv[3] = {nullptr, a, b};
  return Ref::steal(call(f, argv + 1, 2));
}

// f(a, default=d); `kwnames` is the tuple ("default",).
inline Ref call_with_default(PyObject* f, PyObject* a, PyObject* d, PyObject* kwnames) noexcept {
  PyObject* argv[3] = {nullptr, a, d};
  return Ref::steal(call(f, argv + 1, 1, kwnames));
}

// A callee as looked up now. While its name is bound to the module's own
// function of that name (the cache says so without looking), the function is
// run directly, held by the module state: no reference, no call protocol, the
// same checks, body and traceback entry. Anything else bound is held and
// called through the call protocol.
class Callable {
 public:
  // The object bound to `name` now; empty, with NameError (or the error
  // raised while looking) set, when there is none.
  static Callable find(Callee name) noexcept {
    Callable c;
    if (!(c.own_ = own_function_bound(name))) c.held_ = lookup_uncached(name);
    return c;
  }

  explicit operator bool() const noexcept { return own_ != nullptr || held_; }

  // The module's own function found, held by the module state; null when
  // something else is bound.
  PyObject* own() const noexcept { return own_; }

  // f(a) and f(a, b).
  Ref operator()(PyObject* a, PyObject* b = nullptr) const noexcept {
    if (own_) return Ref::steal(run_function(own_, a, b));
    return b ? call2(held_.get(), a, b) : call1(held_.get(), a);
  }

  // f(a, default=d).
  Ref with_default(PyObject* a, PyObject* d) const noexcept {
    if (own_) return Ref::steal(run_function(own_, a, d));
    return call_with_default(held_.get(), a, d, constants().kw_default);
  }

 private:
  PyObject* own_ = nullptr;
  Ref held_;
};

// name(a) and name(a, b), with `name` looked up now.
inline Ref invoke(Callee name, PyObject* a, PyObject* b = nullptr) noexcept {
  Callable f = Callable::find(name);
  return f ? f(a, b) : Ref();
}

// name(a, default=d), with `name` looked up now.
inline Ref invoke_with_default(Callee name, PyObject* a, PyObject* d) noexcept {
  Callable f = Callable::find(name);
  return f ? f.with_default(a, d) : Ref();
}

// name(read()) and name(read(), second): the lookup comes before the argument is read.
template <class Read>
Ref convert(Callee name, Read&& read, PyObject* second = nullptr) noexcept {
  Callable f = Callable::find(name);
  if (!f) return {};
  Ref v = read();
  if (!v) return {};
  return f(v.get(), second);
}

// name(read(), default=d): the lookup comes before the argument is read.
template <class Read>
Ref convert_with_default(Callee name, Read&& read, PyObject* d) noexcept {
  Callable f = Callable::find(name);
  if (!f) return {};
  Ref v = read();
  if (!v) return {};
  return f.with_default(v.get(), d);
}

}  // namespace veltro

// Calls between the module's functions: the callee is looked up by name at
// the moment of the call, in the module's namespace and then in builtins, so
// that rebinding a module attribute changes what every later call uses.
#pragma once

#include <cstdint>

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
  if (set.version == l.version) return set.own;
  return own_functions_still_bound(set);
}

// lookup() when the cached binding is not current.
Ref lookup_uncached(Callee c) noexcept;

// The object now bound to `c`'s name, or null with NameError (or the error
// raised while looking) set.
inline Ref lookup(Callee c) noexcept {
  const LookupState& l = state().lookup;
  const CalleeSlot& slot = l.slots[static_cast<size_t>(c)];
  if (slot.version == l.version) return Ref::borrow(slot.value);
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

// name(a) and name(a, b), with `name` looked up now.
inline Ref invoke(Callee name, PyObject* a) noexcept {
  Ref f = lookup(name);
  return f ? call1(f.get(), a) : Ref();
}

inline Ref invoke(Callee name, PyObject* a, PyObject* b) noexcept {
  Ref f = lookup(name);
  return f ? call2(f.get(), a, b) : Ref();
}

// name(a, default=d), with `name` looked up now.
Ref invoke_with_default(Callee name, PyObject* a, PyObject* d) noexcept;

// name(read()) and name(read(), second): the lookup comes before the argument is read.
template <class Read>
Ref convert(Callee name, Read&& read, PyObject* second = nullptr) noexcept {
  Ref f = lookup(name);
  if (!f) return {};
  Ref v = read();
  if (!v) return {};
  return second ? call2(f.get(), v.get(), second) : call1(f.get(), v.get());
}

// name(read(), default=d): the lookup comes before the argument is read.
template <class Read>
Ref convert_with_default(Callee name, Read&& read, PyObject* d) noexcept {
  Ref f = lookup(name);
  if (!f) return {};
  Ref v = read();
  if (!v) return {};
  return call_with_default(f.get(), v.get(), d, constants().kw_default);
}

}  // namespace veltro

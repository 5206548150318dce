// The four scenario payload builders, run from their tables
// (payload_tables.hpp): each computes its working values, then reads
// `input_data` in the order of its payload's entries and inserts every entry
// as soon as its value is ready.
#include <utility>
#include <variant>

#include "compat.hpp"
#include "constants.hpp"
#include "function.hpp"
#include "functions.hpp"
#include "lookup.hpp"
#include "payload_tables.hpp"
#include "reading.hpp"
#include "recorded.hpp"
#include "recursion.hpp"
#include "table.hpp"
#include "text.hpp"

namespace veltro {

namespace {

// One builder call: its view of the options and its working values.
struct Call {
  const OptionsView& opts;
  const Constants& k;
  Ref working[kWorkingMax];

  PyObject* constant(Constant c) const { return constant_of(k, c); }
};

// f(v) or, with a default, f(v, d), passing `d` as the function's second
// parameter is passed: by keyword when it is keyword-only (truthy's default).
Ref apply(const Callable& f, Callee name, PyObject* v, PyObject* d) {
  if (d == nullptr || f.own() != nullptr) return f(v, d);
  const Param& second = kFunctionRecords[static_cast<size_t>(name)].params[1];
  return second.keyword_only ? f.with_default(v, d) : f(v, d);
}

// The conversion `Name` as the builders call it. While the name is bound to
// the module's own function, the call runs that function's body here,
// directly, on the arguments as given; anything else bound is called through
// the call protocol, as apply() passes them, out of line, so that each
// conversion's place in a builder keeps only the direct call.
//
// What secures the direct call: the lookup slot's answer read at the current
// namespace version (a watcher advances the version before any change of the
// module namespace or builtins), which says that at the lookup the name is
// bound to the module's own function. What was found is what is called, even
// when the arguments' evaluation rebinds the name, as in `f(x)`; the body is
// the function's own (kBodies, from the same list), and the function, whose
// traceback entry a failure gets, is held by the module state, which lives
// as long as the process. The checks that a call would apply are the
// record's; an argument that one of them would change takes run_function.
// Nothing here counts toward the recursion limit, as a call of the module's
// own function does not: the body guards its own calls out to caller code.
template <Callee Name>
struct Conversion {
  static constexpr size_t kIndex = static_cast<size_t>(Name);
  static constexpr const FunctionRecord& kRecord = kFunctionRecords[kIndex];

  // run_function(own, v, d), with the checks and the body known here.
  static Ref run_own(PyObject* v, PyObject* d) noexcept {
    PyObject* bound[kMaxParams] = {v, d};
    if constexpr (kRecord.param_count() > kRecord.positional_count()) {
      // The keyword-only parameter's default, as the function object holds it.
      static_assert(std::holds_alternative<bool>(kRecord.kwdefault));
      if (d == nullptr) bound[1] = std::get<bool>(kRecord.kwdefault) ? Py_True : Py_False;
    }
    if (!passes_as_given<0>(bound) || !passes_as_given<1>(bound)) [[unlikely]] {
      return Ref::steal(run_function(state().lookup.own[kIndex], v, d));
    }
    PyObject* result = kRecord.body()(bound);
    if (result == nullptr) [[unlikely]]
      add_function_traceback(state().lookup.own[kIndex]);
    return Ref::steal(result);
  }

  template <int I>
  static bool passes_as_given(PyObject* const* bound) noexcept {
    // Decided on the check, not on the type's address: an address in another
    // library is no constant that a sanitizer build lets a test on null fold.
    constexpr Check check = I < kRecord.param_count() ? kRecord.params[I].check : Check::any;
    if constexpr (check == Check::any) {
      return true;
    } else {
      return Py_IS_TYPE(bound[I], type_passed_as_given(check));
    }
  }
};

// A conversion looked up before other work that its call follows (a hook's).
template <Callee Name>
class Found {
 public:
  // False, with NameError (or the error raised while looking) set, when
  // nothing is bound to the name.
  bool find() noexcept {
    own_ = own_bound(Name);
    if (!own_) other_ = Callable::find(Name);
    return own_ || other_;
  }

  // name(v) or name(v, d), d passed as apply() passes it.
  Ref operator()(PyObject* v, PyObject* d = nullptr) const noexcept {
    return own_ ? Conversion<Name>::run_own(v, d) : apply(other_, Name, v, d);
  }

 private:
  bool own_ = false;
  Callable other_;
};

// name(read()) by whatever is bound to the name: looked up, then the read.
template <Callee Name, class Read>
[[gnu::noinline]] Ref convert_read_bound(PyObject* d, Read& read) {
  Callable f = Callable::find(Name);
  if (!f) return {};
  Ref v = read();
  if (!v) return {};
  return apply(f, Name, v.get(), d);
}

// name(read()), with the lookup before the read.
template <Callee Name, class Read>
Ref convert_read(PyObject* d, Read&& read) {
  if (!own_bound(Name)) [[unlikely]]
    return convert_read_bound<Name>(d, read);
  Ref v = read();
  if (!v) return {};
  return Conversion<Name>::run_own(v.get(), d);
}

// name(a) by whatever is bound to the name.
template <Callee Name>
[[gnu::noinline]] Ref call_bound(PyObject* a) {
  return invoke(Name, a);
}

// name(a), with `name` looked up now.
template <Callee Name>
Ref call_now(PyObject* a) {
  if (!own_bound(Name)) [[unlikely]]
    return call_bound<Name>(a);
  return Conversion<Name>::run_own(a, nullptr);
}

// _market(input_data, default=d) by `f` as found (`d` null: its own
// default). The module's own _market reads through the builder's view, with
// the checks and traceback entry of a call.
Ref market_of(const Callable& f, const OptionsView& opts, PyObject* d = nullptr) {
  if (!f) return {};
  if (PyObject* own = f.own()) {
    return Ref::steal(run_function_with(
        own, opts.dict(), d, [&](PyObject* const* bound) { return market_body(opts, bound[1]); }));
  }
  return d != nullptr ? f.with_default(opts.dict(), d) : f(opts.dict());
}

template <const auto& Entries>
bool fill(Call& c, PyObject* p);

Ref run_hook(Call& c, const Entry& e) {
  const OptionsView& opts = c.opts;
  const Constants& k = c.k;
  PyObject* d = e.fallback != Constant::none ? c.constant(e.fallback) : nullptr;
  switch (e.hook) {
    case Hook::market:
      return market_of(Callable::find(Callee::_market), opts, d);
    case Hook::month_name:
      return opts.given_or(e.chain.keys[0],
                           [&] { return call_now<Callee::month_name>(c.working[e.slot].get()); });
    case Hook::text: {
      Ref chosen = opts.chain_or(e.chain, d);
      return chosen ? text_form(chosen.get()) : Ref();
    }
    case Hook::filter_sub: {
      // Read once for None, without calling truthy; otherwise read again for truthy.
      int none = opts.is_none(e.chain.keys[0]);
      if (none < 0) return {};
      if (none) return Ref::borrow(Py_False);
      return convert_read<Callee::truthy>(nullptr, [&] { return opts.get(e.chain.keys[0]); });
    }
    case Hook::order: {
      Ref order = Ref::steal(new_presized_dict(std::size(kOrder)));
      if (!order || !fill<kOrder>(c, order.get())) return {};
      return order;
    }
    case Hook::market_id:
      // The caller's market id, else the id of the station code _market picks.
      return convert_read<Callee::_int>(d, [&] {
        return opts.given_or(e.chain.keys[0], [&]() -> Ref {
          Found<Callee::market_id> to_id;
          if (!to_id.find()) return {};
          Ref station = market_of(Callable::find(Callee::_market), opts, k.station_jp);
          if (!station) return {};
          return to_id(station.get());
        });
      });
    case Hook::filter_root_word:
      // The caller's value unless None, else 1 when either switch is on.
      return convert_read<Callee::_int>(d, [&]() -> Ref {
        int none = opts.is_none(e.chain.keys[0]);
        if (none < 0) return {};
        if (!none) return opts.get(e.chain.keys[0]);
        for (const Key* key = e.chain.begin() + 1; key != e.chain.end(); ++key) {
          Ref on = convert_read<Callee::truthy>(nullptr, [&] { return opts.get(*key); });
          if (!on) return {};
          int on_now = truth(on.get());
          if (on_now < 0) return {};
          if (on_now) return Ref::borrow(k.int1);
        }
        return Ref::borrow(k.int0);
      });
    case Hook::skip: {
      // The offset of the page is computed on every call, also when "skip" is given.
      Found<Callee::_int> to_int;
      if (!to_int.find()) return {};
      Ref given = opts.get(e.chain.keys[0]);
      if (!given) return {};
      Ref before = Ref::steal(PyNumber_Subtract(c.working[1].get(), k.int1));
      if (!before) return {};
      Ref offset = Ref::steal(PyNumber_Multiply(before.get(), c.working[0].get()));
      if (!offset) return {};
      return to_int(given.get(), offset.get());
    }
    case Hook::station: {
      // The station of the market id is the default of _market, computed on every call.
      Callable choose = Callable::find(Callee::_market);
      if (!choose) return {};
      Ref station = convert_read<Callee::station_from_market_id>(
          nullptr, [&] { return opts.chain_or(e.chain, d); });
      if (!station) return {};
      return market_of(choose, opts, station.get());
    }
  }
  return {};
}

// An entry's value. The entry is known at compile time, so that each
// builder compiles to the code its table spells out, with no dispatch left.
template <Entry E>
Ref value_of(Call& c) {
  PyObject* d = nullptr;
  if constexpr (E.fallback != Constant::none) d = c.constant(E.fallback);
  if constexpr (E.source == Source::fixed) {
    return Ref::borrow(d);
  } else if constexpr (E.source == Source::first_true) {
    return c.opts.chain_or(E.chain, d);
  } else if constexpr (E.source == Source::converted) {
    return convert_read<E.conversion>(d, [&] { return c.opts.chain(E.chain); });
  } else if constexpr (E.source == Source::working) {
    return std::move(c.working[E.slot]);
  } else if constexpr (E.source == Source::of_working) {
    return call_now<E.conversion>(c.working[E.slot].get());
  } else {
    static_assert(E.source == Source::hook);
    return run_hook(c, E);
  }
}

// Stores entry E in `p` (an optional one only when the caller's value is
// true); false with an exception set.
template <Entry E>
bool fill_one(Call& c, PyObject* p) {
  PyObject* key = c.k.key(E.key);
  if constexpr (E.source == Source::optional) {
    Ref v;
    int given = c.opts.given(E.key, v);
    if (given < 0) return false;
    return !given || put(p, key, std::move(v));
  } else {
    return put(p, key, value_of<E>(c));
  }
}

template <const auto& Entries, size_t... I>
bool fill_each(Call& c, PyObject* p, std::index_sequence<I...>) {
  return (fill_one<Entries[I]>(c, p) && ...);
}

// Fills `p` with `Entries`, in order; false with an exception set.
template <const auto& Entries>
bool fill(Call& c, PyObject* p) {
  return fill_each<Entries>(c, p, std::make_index_sequence<std::size(Entries)>());
}

template <const auto& Working, size_t... I>
bool compute_each(Call& c, std::index_sequence<I...>) {
  return (static_cast<bool>(c.working[I] = value_of<Working[I]>(c)) && ...);
}

template <const auto& Working, const auto& Entries>
PyObject* build(Callee builder, PyObject* in) {
  if (const EmptyOptions* recorded = recorded_for_empty(builder, in)) {
    return copy_recorded(*recorded);
  }
  if (!stack_has_room()) return nullptr;
  OptionsView opts(in);
  Call c{opts, constants(), {}};
  if (!compute_each<Working>(c, std::make_index_sequence<std::size(Working)>())) return nullptr;
  constexpr Py_ssize_t kSize = presize(Entries);
  Ref payload = Ref::steal(new_presized_dict(kSize));
  if (!payload || !fill<Entries>(c, payload.get())) return nullptr;
  return payload.release();
}

}  // namespace

PyObject* make_competitor_payload(PyObject* const* args) noexcept {
  return build<tables::kCompetitorWorking, tables::kCompetitor>(Callee::make_competitor_payload,
                                                                args[0]);
}

PyObject* make_product_research_payload(PyObject* const* args) noexcept {
  return build<tables::kProductResearchWorking, tables::kProductResearch>(
      Callee::make_product_research_payload, args[0]);
}

PyObject* make_keyword_miner_payload(PyObject* const* args) noexcept {
  return build<tables::kKeywordMinerWorking, tables::kKeywordMiner>(
      Callee::make_keyword_miner_payload, args[0]);
}

PyObject* make_keyword_reverse_payload(PyObject* const* args) noexcept {
  return build<tables::kKeywordReverseWorking, tables::kKeywordReverse>(
      Callee::make_keyword_reverse_payload, args[0]);
}

}  // namespace veltro

// The four scenario payload builders, run from their tables
// (payload_tables.hpp): each computes its working values, then reads
// `input_data` in the order of its payload's entries and inserts every entry
// as soon as its value is ready.
#include <utility>

#include "compat.hpp"
#include "constants.hpp"
#include "function.hpp"
#include "functions.hpp"
#include "lookup.hpp"
#include "payload_tables.hpp"
#include "reading.hpp"
#include "recorded.hpp"
#include "recursion.hpp"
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

// name(read()), with the lookup before the read.
template <class Read>
Ref convert_read(Callee name, PyObject* d, Read&& read) {
  Callable f = Callable::find(name);
  if (!f) return {};
  Ref v = read();
  if (!v) return {};
  return apply(f, name, v.get(), d);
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
                           [&] { return invoke(Callee::month_name, c.working[e.slot].get()); });
    case Hook::text: {
      Ref chosen = opts.chain_or(e.chain, d);
      return chosen ? text_form(chosen.get()) : Ref();
    }
    case Hook::filter_sub: {
      // Read once for None, without calling truthy; otherwise read again for truthy.
      int none = opts.is_none(e.chain.keys[0]);
      if (none < 0) return {};
      if (none) return Ref::borrow(Py_False);
      return convert_read(Callee::truthy, nullptr, [&] { return opts.get(e.chain.keys[0]); });
    }
    case Hook::order: {
      Ref order = Ref::steal(new_presized_dict(std::size(kOrder)));
      if (!order || !fill<kOrder>(c, order.get())) return {};
      return order;
    }
    case Hook::market_id:
      // The caller's market id, else the id of the station code _market picks.
      return convert_read(Callee::_int, d, [&] {
        return opts.given_or(e.chain.keys[0], [&]() -> Ref {
          Callable to_id = Callable::find(Callee::market_id);
          if (!to_id) return {};
          Ref station = market_of(Callable::find(Callee::_market), opts, k.station_jp);
          if (!station) return {};
          return to_id(station.get());
        });
      });
    case Hook::filter_root_word:
      // The caller's value unless None, else 1 when either switch is on.
      return convert_read(Callee::_int, d, [&]() -> Ref {
        int none = opts.is_none(e.chain.keys[0]);
        if (none < 0) return {};
        if (!none) return opts.get(e.chain.keys[0]);
        for (const Key* key = e.chain.begin() + 1; key != e.chain.end(); ++key) {
          Ref on = convert_read(Callee::truthy, nullptr, [&] { return opts.get(*key); });
          if (!on) return {};
          int on_now = truth(on.get());
          if (on_now < 0) return {};
          if (on_now) return Ref::borrow(k.int1);
        }
        return Ref::borrow(k.int0);
      });
    case Hook::skip: {
      // The offset of the page is computed on every call, also when "skip" is given.
      Callable to_int = Callable::find(Callee::_int);
      if (!to_int) return {};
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
      Ref station = convert_read(Callee::station_from_market_id, nullptr,
                                 [&] { return opts.chain_or(e.chain, d); });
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
    return convert_read(E.conversion, d, [&] { return c.opts.chain(E.chain); });
  } else if constexpr (E.source == Source::working) {
    return std::move(c.working[E.slot]);
  } else if constexpr (E.source == Source::of_working) {
    return invoke(E.conversion, c.working[E.slot].get());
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

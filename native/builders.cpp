// The four scenario payload builders. Each reads `input_data` in the order of
// its payload's entries and inserts every entry as soon as its value is ready;
// one block per entry, in payload order.
#include "constants.hpp"
#include "functions.hpp"
#include "lookup.hpp"
#include "reading.hpp"
#include "recorded.hpp"
#include "recursion.hpp"
#include "text.hpp"

namespace veltro {

namespace {

// Sized for the fixed entries and the optional ones, so that copying the
// caller's optional values never has to grow it.
Ref new_payload(Py_ssize_t fixed_entries, Py_ssize_t optional_entries = 0) {
  return Ref::steal(_PyDict_NewPresized(fixed_entries + optional_entries));
}

// The "order" entry of the product payloads: {"field": ..., "desc": ...}.
Ref sort_order(const OptionsView& opts) {
  const Constants& k = constants();
  Ref order = new_payload(2);
  if (!order) return {};
  if (!put(order.get(), k.field, opts.chain_or({k.orderField}, k.amz_unit))) return {};
  if (!put(order.get(), k.desc,
           convert(Callee::order_desc, [&] { return opts.get(k.orderDesc); }))) {
    return {};
  }
  return order;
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

// The last two entries of both keyword payloads: "includeHighFrequency"
// (truthy, default True) and "groupNum" (_int, default 1).
bool put_frequency_and_group(PyObject* p, const OptionsView& opts) {
  const Constants& k = constants();
  return put(p, k.includeHighFrequency,
             convert_with_default(
                 Callee::truthy, [&] { return opts.get(k.includeHighFrequency); }, Py_True)) &&
         put(p, k.groupNum, convert(Callee::_int, [&] { return opts.get(k.groupNum); }, k.int1));
}

// "monthName": the caller's month name as given, else `month` converted.
Ref month_name_entry(const OptionsView& opts, PyObject* month) {
  const Constants& k = constants();
  return opts.given_or(k.monthName, [&] { return invoke(Callee::month_name, month); });
}

}  // namespace

PyObject* make_competitor_payload(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* in = args[0];
  if (const EmptyOptions* recorded = recorded_for_empty(Callee::make_competitor_payload, in)) {
    return copy_recorded(*recorded);
  }
  RecursionGuard guard;
  if (!guard) return nullptr;
  OptionsView opts(in);
  Ref market = market_of(Callable::find(Callee::_market), opts);
  if (!market) return nullptr;
  Ref month = opts.chain_or({k.month, k.period}, k.m202604);
  if (!month) return nullptr;

  Ref payload = new_payload(9, 3);
  if (!payload) return nullptr;
  PyObject* p = payload.get();
  if (!put(p, k.market, std::move(market))) return nullptr;
  if (!put(p, k.monthName, month_name_entry(opts, month.get()))) return nullptr;
  if (!put(p, k.asins, convert(Callee::csv, [&] { return opts.get(k.asins); }))) return nullptr;
  if (!put(p, k.page,
           convert(Callee::_int, [&] { return opts.chain({k.page, k.startPage}); }, k.int1))) {
    return nullptr;
  }
  if (!put(p, k.nodeIdPaths,
           convert(Callee::csv, [&] { return opts.chain({k.node, k.nodeIdPaths}); }))) {
    return nullptr;
  }
  if (!put(p, k.symbolFlag, Ref::borrow(Py_False))) return nullptr;
  if (!put(p, k.size,
           convert(Callee::_int, [&] { return opts.chain({k.size, k.pageSize}); }, k.int100))) {
    return nullptr;
  }
  if (!put(p, k.order, sort_order(opts))) return nullptr;
  if (!put(p, k.lowPrice, opts.chain_or({k.lowPrice}, k.flag_no))) return nullptr;
  if (!opts.copy_given(p, {k.keyword, k.brand, k.sellerName})) return nullptr;
  return payload.release();
}

PyObject* make_product_research_payload(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* in = args[0];
  if (const EmptyOptions* recorded =
          recorded_for_empty(Callee::make_product_research_payload, in)) {
    return copy_recorded(*recorded);
  }
  RecursionGuard guard;
  if (!guard) return nullptr;
  OptionsView opts(in);
  Ref month = opts.chain_or({k.month, k.period}, k.m2026_03);
  if (!month) return nullptr;

  // Room for four of the five optional entries: 21 entries fill a 32-slot
  // table, 22 would take one of 64 slots, whose set-up costs more on every
  // call than growing it once in a call that gives all five.
  Ref payload = new_payload(17, 4);
  if (!payload) return nullptr;
  PyObject* p = payload.get();
  if (!put(p, k.market, market_of(Callable::find(Callee::_market), opts, k.station_jp)))
    return nullptr;
  if (!put(p, k.page,
           convert(Callee::_int, [&] { return opts.chain({k.page, k.startPage}); }, k.int1))) {
    return nullptr;
  }
  if (!put(p, k.size,
           convert(Callee::_int, [&] { return opts.chain({k.size, k.pageSize}); }, k.int100))) {
    return nullptr;
  }
  if (!put(p, k.symbolFlag, Ref::borrow(Py_False))) return nullptr;
  if (!put(p, k.monthName, month_name_entry(opts, month.get()))) return nullptr;
  {
    // "selectType" is the one entry forced to text.
    Ref select = opts.chain_or({k.selectType}, k.text_two);
    if (!select || !put(p, k.selectType, text_form(select.get()))) return nullptr;
  }
  {
    // "filterSub": False for None without calling truthy; otherwise read again for truthy.
    Ref given = opts.get(k.filterSub);
    if (!given) return nullptr;
    Ref filter = given.get() == Py_None
                     ? Ref::borrow(Py_False)
                     : convert(Callee::truthy, [&] { return opts.get(k.filterSub); });
    if (!put(p, k.filterSub, std::move(filter))) return nullptr;
  }
  if (!put(p, k.weightUnit, opts.chain_or({k.weightUnit}, k.unit_grams))) return nullptr;
  if (!put(p, k.order, sort_order(opts))) return nullptr;
  if (!put(p, k.productTags, convert(Callee::csv, [&] { return opts.get(k.productTags); }))) {
    return nullptr;
  }
  if (!put(p, k.nodeIdPaths,
           convert(Callee::csv, [&] { return opts.chain({k.node, k.nodeIdPaths}); }))) {
    return nullptr;
  }
  for (PyObject* key : {k.sellerTypes, k.eligibility, k.pkgDimensionTypeList, k.sellerNationList}) {
    if (!put(p, key, convert(Callee::csv, [&] { return opts.get(key); }))) return nullptr;
  }
  if (!put(p, k.smallAndLight, opts.chain_or({k.smallAndLight}, k.flag_no))) return nullptr;
  if (!put(p, k.lowPrice, opts.chain_or({k.lowPrice}, k.flag_no))) return nullptr;
  if (!opts.copy_given(
          p, {k.keyword, k.includeBrands, k.excludeBrands, k.includeSellers, k.excludeSellers})) {
    return nullptr;
  }
  return payload.release();
}

PyObject* make_keyword_miner_payload(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* in = args[0];
  if (const EmptyOptions* recorded = recorded_for_empty(Callee::make_keyword_miner_payload, in)) {
    return copy_recorded(*recorded);
  }
  RecursionGuard guard;
  if (!guard) return nullptr;
  OptionsView opts(in);
  Ref month = opts.chain_or({k.historyDate, k.month, k.monthName}, k.nearly);
  if (!month) return nullptr;

  Ref payload = new_payload(13);
  if (!payload) return nullptr;
  PyObject* p = payload.get();
  if (!put(p, k.keyword, opts.chain_or({k.keyword, k.q}, k.flashlight))) return nullptr;
  {
    // "market": the caller's market id, else the id of the station code _market picks.
    auto market = [&]() -> Ref {
      return opts.given_or(k.marketId, [&]() -> Ref {
        Callable to_id = Callable::find(Callee::market_id);
        if (!to_id) return {};
        Ref station = market_of(Callable::find(Callee::_market), opts, k.station_jp);
        if (!station) return {};
        return to_id(station.get());
      });
    };
    if (!put(p, k.market, convert(Callee::_int, market, k.int6))) return nullptr;
  }
  if (!put(p, k.pageNum,
           convert(
               Callee::_int, [&] { return opts.chain({k.pageNum, k.page, k.startPage}); },
               k.int1))) {
    return nullptr;
  }
  if (!put(p, k.pageSize,
           convert(Callee::_int, [&] { return opts.chain({k.pageSize, k.size}); }, k.int100))) {
    return nullptr;
  }
  if (!put(p, k.historyDate, invoke(Callee::history_date, month.get()))) return nullptr;
  if (!put(p, k.orderBy, convert(Callee::_int, [&] { return opts.get(k.orderBy); }, k.int5))) {
    return nullptr;
  }
  if (!put(p, k.desc, convert(Callee::order_desc, [&] { return opts.get(k.desc); }))) {
    return nullptr;
  }
  {
    // "filterRootWord": the caller's value unless None, else 1 when either switch is on.
    auto filter = [&]() -> Ref {
      Ref given = opts.get(k.filterRootWord);
      if (!given) return {};
      if (given.get() != Py_None) return opts.get(k.filterRootWord);
      for (PyObject* key : {k.rootWord, k.filterRootWordEnabled}) {
        Ref on = convert(Callee::truthy, [&] { return opts.get(key); });
        if (!on) return {};
        int on_now = truth(on.get());
        if (on_now < 0) return {};
        if (on_now) return Ref::borrow(k.int1);
      }
      return Ref::borrow(k.int0);
    };
    if (!put(p, k.filterRootWord, convert(Callee::_int, filter, k.int0))) return nullptr;
  }
  if (!put(p, k.matchType, convert(Callee::_int, [&] { return opts.get(k.matchType); }, k.int0))) {
    return nullptr;
  }
  if (!put(p, k.amazonChoice, convert(Callee::truthy, [&] { return opts.get(k.amazonChoice); }))) {
    return nullptr;
  }
  if (!put(p, k.keywordBidMatchType, opts.chain_or({k.keywordBidMatchType}, k.exact))) {
    return nullptr;
  }
  if (!put_frequency_and_group(p, opts)) return nullptr;
  return payload.release();
}

PyObject* make_keyword_reverse_payload(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* in = args[0];
  if (const EmptyOptions* recorded = recorded_for_empty(Callee::make_keyword_reverse_payload, in)) {
    return copy_recorded(*recorded);
  }
  RecursionGuard guard;
  if (!guard) return nullptr;
  OptionsView opts(in);
  Ref limit =
      convert(Callee::_int, [&] { return opts.chain({k.limit, k.size, k.pageSize}); }, k.int100);
  if (!limit) return nullptr;
  Ref page =
      convert(Callee::_int, [&] { return opts.chain({k.page, k.pageNum, k.startPage}); }, k.int1);
  if (!page) return nullptr;
  Ref skip;
  {
    // The offset of `page` is computed on every call, also when "skip" is given.
    Callable to_int = Callable::find(Callee::_int);
    if (!to_int) return nullptr;
    Ref given = opts.get(k.skip);
    if (!given) return nullptr;
    Ref before = Ref::steal(PyNumber_Subtract(page.get(), k.int1));
    if (!before) return nullptr;
    Ref offset = Ref::steal(PyNumber_Multiply(before.get(), limit.get()));
    if (!offset) return nullptr;
    skip = to_int(given.get(), offset.get());
    if (!skip) return nullptr;
  }
  Ref month = opts.chain_or({k.historyDate, k.month, k.monthName}, k.nearly);
  if (!month) return nullptr;
  Ref market;
  {
    // The station of "marketId" is the default of _market, computed on every call.
    Callable choose = Callable::find(Callee::_market);
    if (!choose) return nullptr;
    Ref station = convert(Callee::station_from_market_id,
                          [&] { return opts.chain_or({k.marketId}, k.int6); });
    if (!station) return nullptr;
    market = market_of(choose, opts, station.get());
    if (!market) return nullptr;
  }

  Ref payload = new_payload(17);
  if (!payload) return nullptr;
  PyObject* p = payload.get();
  if (!put(p, k.asin, opts.chain_or({k.asin, k.q}, k.default_asin))) return nullptr;
  if (!put(p, k.market, std::move(market))) return nullptr;
  if (!put(p, k.limit, std::move(limit))) return nullptr;
  if (!put(p, k.skip, std::move(skip))) return nullptr;
  if (!put(p, k.page, std::move(page))) return nullptr;
  if (!put(p, k.month, invoke(Callee::history_date, month.get()))) return nullptr;
  for (PyObject* key : {k.badges, k.conversionKeywordTypes, k.trafficKeywordTypes}) {
    if (!put(p, key, convert(Callee::csv, [&] { return opts.get(key); }))) return nullptr;
  }
  if (!put(p, k.order, convert(Callee::_int, [&] { return opts.get(k.order); }, k.int12))) {
    return nullptr;
  }
  if (!put(p, k.desc, convert(Callee::order_desc, [&] { return opts.get(k.desc); }))) {
    return nullptr;
  }
  if (!put(p, k.exactly, convert(Callee::truthy, [&] { return opts.get(k.exactly); }))) {
    return nullptr;
  }
  if (!put(p, k.ac, convert(Callee::truthy, [&] { return opts.chain({k.ac, k.amazonChoice}); }))) {
    return nullptr;
  }
  if (!put(p, k.keywordBidMatchType, opts.chain_or({k.keywordBidMatchType}, k.exact))) {
    return nullptr;
  }
  if (!put(p, k.filterDeletedKeywords,
           convert(Callee::truthy, [&] { return opts.get(k.filterDeletedKeywords); }))) {
    return nullptr;
  }
  if (!put_frequency_and_group(p, opts)) return nullptr;
  return payload.release();
}

}  // namespace veltro

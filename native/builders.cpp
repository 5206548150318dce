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
Ref sort_order(PyObject* in) {
  const Constants& k = constants();
  Ref order = new_payload(2);
  if (!order) return {};
  if (!put(order.get(), k.field, chain_or(in, {k.orderField}, k.amz_unit))) return {};
  if (!put(order.get(), k.desc,
           convert(Callee::order_desc, [&] { return get(in, k.orderDesc); }))) {
    return {};
  }
  return order;
}

// The last two entries of both keyword payloads: "includeHighFrequency"
// (truthy, default True) and "groupNum" (_int, default 1).
bool put_frequency_and_group(PyObject* p, PyObject* in) {
  const Constants& k = constants();
  return put(p, k.includeHighFrequency,
             convert_with_default(
                 Callee::truthy, [&] { return get(in, k.includeHighFrequency); }, Py_True)) &&
         put(p, k.groupNum, convert(Callee::_int, [&] { return get(in, k.groupNum); }, k.int1));
}

// "monthName": the caller's month name as given, else `month` converted.
Ref month_name_entry(PyObject* in, PyObject* month) {
  const Constants& k = constants();
  return given_or(in, k.monthName, [&] { return invoke(Callee::month_name, month); });
}

}  // namespace

PyObject* make_competitor_payload(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* in = args[0];
  if (const EmptyOptions* recorded = recorded_for_empty(Callee::make_competitor_payload, in)) {
    return copy_recorded(*recorded);
  }
  if (!stack_has_room()) return nullptr;
  OptionsView options(in);
  Ref market = invoke(Callee::_market, in);
  if (!market) return nullptr;
  Ref month = chain_or(in, {k.month, k.period}, k.m202604);
  if (!month) return nullptr;

  Ref payload = new_payload(9, 3);
  if (!payload) return nullptr;
  PyObject* p = payload.get();
  if (!put(p, k.market, std::move(market))) return nullptr;
  if (!put(p, k.monthName, month_name_entry(in, month.get()))) return nullptr;
  if (!put(p, k.asins, convert(Callee::csv, [&] { return get(in, k.asins); }))) return nullptr;
  if (!put(p, k.page,
           convert(Callee::_int, [&] { return chain(in, {k.page, k.startPage}); }, k.int1))) {
    return nullptr;
  }
  if (!put(p, k.nodeIdPaths,
           convert(Callee::csv, [&] { return chain(in, {k.node, k.nodeIdPaths}); }))) {
    return nullptr;
  }
  if (!put(p, k.symbolFlag, Ref::borrow(Py_False))) return nullptr;
  if (!put(p, k.size,
           convert(Callee::_int, [&] { return chain(in, {k.size, k.pageSize}); }, k.int100))) {
    return nullptr;
  }
  if (!put(p, k.order, sort_order(in))) return nullptr;
  if (!put(p, k.lowPrice, chain_or(in, {k.lowPrice}, k.flag_no))) return nullptr;
  if (!copy_given(p, in, {k.keyword, k.brand, k.sellerName})) return nullptr;
  return payload.release();
}

PyObject* make_product_research_payload(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* in = args[0];
  if (const EmptyOptions* recorded =
          recorded_for_empty(Callee::make_product_research_payload, in)) {
    return copy_recorded(*recorded);
  }
  if (!stack_has_room()) return nullptr;
  OptionsView options(in);
  Ref month = chain_or(in, {k.month, k.period}, k.m2026_03);
  if (!month) return nullptr;

  // Room for four of the five optional entries: 21 entries fill a 32-slot
  // table, 22 would take one of 64 slots, whose set-up costs more on every
  // call than growing it once in a call that gives all five.
  Ref payload = new_payload(17, 4);
  if (!payload) return nullptr;
  PyObject* p = payload.get();
  if (!put(p, k.market, invoke_with_default(Callee::_market, in, k.station_jp))) return nullptr;
  if (!put(p, k.page,
           convert(Callee::_int, [&] { return chain(in, {k.page, k.startPage}); }, k.int1))) {
    return nullptr;
  }
  if (!put(p, k.size,
           convert(Callee::_int, [&] { return chain(in, {k.size, k.pageSize}); }, k.int100))) {
    return nullptr;
  }
  if (!put(p, k.symbolFlag, Ref::borrow(Py_False))) return nullptr;
  if (!put(p, k.monthName, month_name_entry(in, month.get()))) return nullptr;
  {
    // "selectType" is the one entry forced to text.
    Ref select = chain_or(in, {k.selectType}, k.text_two);
    if (!select || !put(p, k.selectType, text_form(select.get()))) return nullptr;
  }
  {
    // "filterSub": False for None without calling truthy; otherwise read again for truthy.
    Ref given = get(in, k.filterSub);
    if (!given) return nullptr;
    Ref filter = given.get() == Py_None
                     ? Ref::borrow(Py_False)
                     : convert(Callee::truthy, [&] { return get(in, k.filterSub); });
    if (!put(p, k.filterSub, std::move(filter))) return nullptr;
  }
  if (!put(p, k.weightUnit, chain_or(in, {k.weightUnit}, k.unit_grams))) return nullptr;
  if (!put(p, k.order, sort_order(in))) return nullptr;
  if (!put(p, k.productTags, convert(Callee::csv, [&] { return get(in, k.productTags); }))) {
    return nullptr;
  }
  if (!put(p, k.nodeIdPaths,
           convert(Callee::csv, [&] { return chain(in, {k.node, k.nodeIdPaths}); }))) {
    return nullptr;
  }
  for (PyObject* key : {k.sellerTypes, k.eligibility, k.pkgDimensionTypeList, k.sellerNationList}) {
    if (!put(p, key, convert(Callee::csv, [&] { return get(in, key); }))) return nullptr;
  }
  if (!put(p, k.smallAndLight, chain_or(in, {k.smallAndLight}, k.flag_no))) return nullptr;
  if (!put(p, k.lowPrice, chain_or(in, {k.lowPrice}, k.flag_no))) return nullptr;
  if (!copy_given(
          p, in,
          {k.keyword, k.includeBrands, k.excludeBrands, k.includeSellers, k.excludeSellers})) {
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
  if (!stack_has_room()) return nullptr;
  OptionsView options(in);
  Ref month = chain_or(in, {k.historyDate, k.month, k.monthName}, k.nearly);
  if (!month) return nullptr;

  Ref payload = new_payload(13);
  if (!payload) return nullptr;
  PyObject* p = payload.get();
  if (!put(p, k.keyword, chain_or(in, {k.keyword, k.q}, k.flashlight))) return nullptr;
  {
    // "market": the caller's market id, else the id of the station code _market picks.
    auto market = [&]() -> Ref {
      return given_or(in, k.marketId, [&]() -> Ref {
        Callable to_id = Callable::find(Callee::market_id);
        if (!to_id) return {};
        Ref station = invoke_with_default(Callee::_market, in, k.station_jp);
        if (!station) return {};
        return to_id(station.get());
      });
    };
    if (!put(p, k.market, convert(Callee::_int, market, k.int6))) return nullptr;
  }
  if (!put(
          p, k.pageNum,
          convert(
              Callee::_int, [&] { return chain(in, {k.pageNum, k.page, k.startPage}); }, k.int1))) {
    return nullptr;
  }
  if (!put(p, k.pageSize,
           convert(Callee::_int, [&] { return chain(in, {k.pageSize, k.size}); }, k.int100))) {
    return nullptr;
  }
  if (!put(p, k.historyDate, invoke(Callee::history_date, month.get()))) return nullptr;
  if (!put(p, k.orderBy, convert(Callee::_int, [&] { return get(in, k.orderBy); }, k.int5))) {
    return nullptr;
  }
  if (!put(p, k.desc, convert(Callee::order_desc, [&] { return get(in, k.desc); }))) {
    return nullptr;
  }
  {
    // "filterRootWord": the caller's value unless None, else 1 when either switch is on.
    auto filter = [&]() -> Ref {
      Ref given = get(in, k.filterRootWord);
      if (!given) return {};
      if (given.get() != Py_None) return get(in, k.filterRootWord);
      for (PyObject* key : {k.rootWord, k.filterRootWordEnabled}) {
        Ref on = convert(Callee::truthy, [&] { return get(in, key); });
        if (!on) return {};
        int on_now = truth(on.get());
        if (on_now < 0) return {};
        if (on_now) return Ref::borrow(k.int1);
      }
      return Ref::borrow(k.int0);
    };
    if (!put(p, k.filterRootWord, convert(Callee::_int, filter, k.int0))) return nullptr;
  }
  if (!put(p, k.matchType, convert(Callee::_int, [&] { return get(in, k.matchType); }, k.int0))) {
    return nullptr;
  }
  if (!put(p, k.amazonChoice, convert(Callee::truthy, [&] { return get(in, k.amazonChoice); }))) {
    return nullptr;
  }
  if (!put(p, k.keywordBidMatchType, chain_or(in, {k.keywordBidMatchType}, k.exact))) {
    return nullptr;
  }
  if (!put_frequency_and_group(p, in)) return nullptr;
  return payload.release();
}

PyObject* make_keyword_reverse_payload(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* in = args[0];
  if (const EmptyOptions* recorded = recorded_for_empty(Callee::make_keyword_reverse_payload, in)) {
    return copy_recorded(*recorded);
  }
  if (!stack_has_room()) return nullptr;
  OptionsView options(in);
  Ref limit =
      convert(Callee::_int, [&] { return chain(in, {k.limit, k.size, k.pageSize}); }, k.int100);
  if (!limit) return nullptr;
  Ref page =
      convert(Callee::_int, [&] { return chain(in, {k.page, k.pageNum, k.startPage}); }, k.int1);
  if (!page) return nullptr;
  Ref skip;
  {
    // The offset of `page` is computed on every call, also when "skip" is given.
    Callable to_int = Callable::find(Callee::_int);
    if (!to_int) return nullptr;
    Ref given = get(in, k.skip);
    if (!given) return nullptr;
    Ref before = Ref::steal(PyNumber_Subtract(page.get(), k.int1));
    if (!before) return nullptr;
    Ref offset = Ref::steal(PyNumber_Multiply(before.get(), limit.get()));
    if (!offset) return nullptr;
    skip = to_int(given.get(), offset.get());
    if (!skip) return nullptr;
  }
  Ref month = chain_or(in, {k.historyDate, k.month, k.monthName}, k.nearly);
  if (!month) return nullptr;
  Ref market;
  {
    // The station of "marketId" is the default of _market, computed on every call.
    Callable choose = Callable::find(Callee::_market);
    if (!choose) return nullptr;
    Ref station =
        convert(Callee::station_from_market_id, [&] { return chain_or(in, {k.marketId}, k.int6); });
    if (!station) return nullptr;
    market = choose.with_default(in, station.get());
    if (!market) return nullptr;
  }

  Ref payload = new_payload(17);
  if (!payload) return nullptr;
  PyObject* p = payload.get();
  if (!put(p, k.asin, chain_or(in, {k.asin, k.q}, k.default_asin))) return nullptr;
  if (!put(p, k.market, std::move(market))) return nullptr;
  if (!put(p, k.limit, std::move(limit))) return nullptr;
  if (!put(p, k.skip, std::move(skip))) return nullptr;
  if (!put(p, k.page, std::move(page))) return nullptr;
  if (!put(p, k.month, invoke(Callee::history_date, month.get()))) return nullptr;
  for (PyObject* key : {k.badges, k.conversionKeywordTypes, k.trafficKeywordTypes}) {
    if (!put(p, key, convert(Callee::csv, [&] { return get(in, key); }))) return nullptr;
  }
  if (!put(p, k.order, convert(Callee::_int, [&] { return get(in, k.order); }, k.int12))) {
    return nullptr;
  }
  if (!put(p, k.desc, convert(Callee::order_desc, [&] { return get(in, k.desc); }))) {
    return nullptr;
  }
  if (!put(p, k.exactly, convert(Callee::truthy, [&] { return get(in, k.exactly); }))) {
    return nullptr;
  }
  if (!put(p, k.ac, convert(Callee::truthy, [&] { return chain(in, {k.ac, k.amazonChoice}); }))) {
    return nullptr;
  }
  if (!put(p, k.keywordBidMatchType, chain_or(in, {k.keywordBidMatchType}, k.exact))) {
    return nullptr;
  }
  if (!put(p, k.filterDeletedKeywords,
           convert(Callee::truthy, [&] { return get(in, k.filterDeletedKeywords); }))) {
    return nullptr;
  }
  if (!put_frequency_and_group(p, in)) return nullptr;
  return payload.release();
}

}  // namespace veltro

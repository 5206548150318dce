// What each payload builder puts in its payload, as data: the working values
// it computes first, then its entries in payload order, each with the keys it
// reads, its conversion and its default. builders.cpp runs these tables; the
// payload's size, the options documentation (rules_json.cpp) and the
// benchmark floor are read from them too.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

#include "constants.hpp"
#include "functions.hpp"

namespace veltro {

// Where an entry's value comes from.
enum class Source : unsigned char {
  fixed,       // the default itself
  first_true,  // the chain's first true value (the caller's own object), else the default
  converted,   // conversion(the chain's value[, default]): its last key's value taken as it is
  optional,    // the caller's value of the key, copied when true; otherwise no entry
  working,     // working value `slot`, as computed before the payload
  of_working,  // conversion(working value `slot`)
  hook,        // a shape of its own, named below
};

// The entries with a shape of their own.
enum class Hook : unsigned char {
  market,            // _market(input_data), with `default=` the entry's default when it has one
  month_name,        // the chain's value when true, else month_name(working value `slot`)
  text,              // the text form of first_true
  filter_sub,        // False when the key reads None, else truthy(the key read again)
  order,             // the nested entries of kOrder
  market_id,         // _int(marketId when true, else market_id(_market(.., default="JP")), 6)
  filter_root_word,  // _int(filterRootWord unless None, else 1 when a switch is on, else 0, 0)
  skip,              // _int(skip, (page - 1) * limit) of working values 1 and 0
  station,           // _market(input_data, default=station_from_market_id(marketId or 6))
};

// The keys an entry reads, in order.
struct Chain {
  static constexpr int kMax = 3;
  Key keys[kMax] = {};
  unsigned char length = 0;

  constexpr Chain() = default;
  constexpr Chain(std::initializer_list<Key> list) {
    for (Key k : list) keys[length++] = k;
  }
  constexpr const Key* begin() const { return keys; }
  constexpr const Key* end() const { return keys + length; }
};

// A constant a table names as a default (`none`: no default). Named by an
// enumerator, not by a pointer to member: builders.cpp takes entries as
// template arguments, and Clang 14 reads a pointer-to-member field of one
// from the wrong offset (every default became the module's first constant).
// clang-format off: the macro lists end in entries of their own.
enum class Constant : unsigned char {
  none,
#define VELTRO_CONSTANT_ID(name, ...) name,
  VELTRO_TEXTS(VELTRO_CONSTANT_ID)
  VELTRO_NUMBERS(VELTRO_CONSTANT_ID)
#undef VELTRO_CONSTANT_ID
  flag_true,
  flag_false,
};

// Each Constant's member of the state's constants, in enumerator order.
inline constexpr PyObject* Constants::* kConstantMembers[] = {
  nullptr,
#define VELTRO_CONSTANT_MEMBER(name, ...) &Constants::name,
  VELTRO_TEXTS(VELTRO_CONSTANT_MEMBER)
  VELTRO_NUMBERS(VELTRO_CONSTANT_MEMBER)
#undef VELTRO_CONSTANT_MEMBER
  &Constants::flag_true,
  &Constants::flag_false,
};
// clang-format on
static_assert(std::size(kConstantMembers) == static_cast<size_t>(Constant::flag_false) + 1);

inline PyObject* constant_of(const Constants& k, Constant c) {
  return k.*kConstantMembers[static_cast<size_t>(c)];
}

struct Entry {
  Key key = {};  // the payload's key (none for a working value)
  Source source = Source::fixed;
  Chain chain = {};
  Callee conversion = Callee::count;   // converted, of_working: the function applied
  Constant fallback = Constant::none;  // the default
  Hook hook = {};
  unsigned char slot = 0;  // working, of_working, month_name: the working value used
};

// Table rows, one per shape, so that each table reads as a list.
constexpr Entry fixed(Key key, Constant value) {
  return {.key = key, .source = Source::fixed, .fallback = value};
}
constexpr Entry first_true(Key key, Chain chain, Constant fallback) {
  return {.key = key, .source = Source::first_true, .chain = chain, .fallback = fallback};
}
constexpr Entry converted(Key key, Callee f, Chain chain, Constant fallback = Constant::none) {
  return {.key = key,
          .source = Source::converted,
          .chain = chain,
          .conversion = f,
          .fallback = fallback};
}
constexpr Entry optional(Key key) {
  return {.key = key, .source = Source::optional, .chain = {key}};
}
constexpr Entry working(Key key, unsigned char slot) {
  return {.key = key, .source = Source::working, .slot = slot};
}
constexpr Entry of_working(Key key, Callee f, unsigned char slot) {
  return {.key = key, .source = Source::of_working, .conversion = f, .slot = slot};
}
constexpr Entry hook(Key key, Hook h, Chain chain = {}, Constant fallback = Constant::none,
                     unsigned char slot = 0) {
  return {.key = key,
          .source = Source::hook,
          .chain = chain,
          .fallback = fallback,
          .hook = h,
          .slot = slot};
}

namespace tables {

using C = Constant;
using enum Key;

// The "order" entry of the product payloads.
inline constexpr Entry kOrder[] = {
    first_true(field, {orderField}, C::amz_unit),
    converted(desc, Callee::order_desc, {orderDesc}),
};

inline constexpr Entry kCompetitorWorking[] = {
    hook({}, Hook::market),
    first_true({}, {month, period}, C::m202604),
};
inline constexpr Entry kCompetitor[] = {
    working(market, 0),
    hook(monthName, Hook::month_name, {monthName}, C::none, 1),
    converted(asins, Callee::csv, {asins}),
    converted(page, Callee::_int, {page, startPage}, C::int1),
    converted(nodeIdPaths, Callee::csv, {node, nodeIdPaths}),
    fixed(symbolFlag, C::flag_false),
    converted(size, Callee::_int, {size, pageSize}, C::int100),
    hook(order, Hook::order),
    first_true(lowPrice, {lowPrice}, C::flag_no),
    optional(keyword),
    optional(brand),
    optional(sellerName),
};

inline constexpr Entry kProductResearchWorking[] = {
    first_true({}, {month, period}, C::m2026_03),
};
inline constexpr Entry kProductResearch[] = {
    hook(market, Hook::market, {}, C::station_jp),
    converted(page, Callee::_int, {page, startPage}, C::int1),
    converted(size, Callee::_int, {size, pageSize}, C::int100),
    fixed(symbolFlag, C::flag_false),
    hook(monthName, Hook::month_name, {monthName}, C::none, 0),
    hook(selectType, Hook::text, {selectType}, C::text_two),
    hook(filterSub, Hook::filter_sub, {filterSub}),
    first_true(weightUnit, {weightUnit}, C::unit_grams),
    hook(order, Hook::order),
    converted(productTags, Callee::csv, {productTags}),
    converted(nodeIdPaths, Callee::csv, {node, nodeIdPaths}),
    converted(sellerTypes, Callee::csv, {sellerTypes}),
    converted(eligibility, Callee::csv, {eligibility}),
    converted(pkgDimensionTypeList, Callee::csv, {pkgDimensionTypeList}),
    converted(sellerNationList, Callee::csv, {sellerNationList}),
    first_true(smallAndLight, {smallAndLight}, C::flag_no),
    first_true(lowPrice, {lowPrice}, C::flag_no),
    optional(keyword),
    optional(includeBrands),
    optional(excludeBrands),
    optional(includeSellers),
    optional(excludeSellers),
};

inline constexpr Entry kKeywordMinerWorking[] = {
    first_true({}, {historyDate, month, monthName}, C::nearly),
};
inline constexpr Entry kKeywordMiner[] = {
    first_true(keyword, {keyword, q}, C::flashlight),
    hook(market, Hook::market_id, {marketId}, C::int6),
    converted(pageNum, Callee::_int, {pageNum, page, startPage}, C::int1),
    converted(pageSize, Callee::_int, {pageSize, size}, C::int100),
    of_working(historyDate, Callee::history_date, 0),
    converted(orderBy, Callee::_int, {orderBy}, C::int5),
    converted(desc, Callee::order_desc, {desc}),
    hook(filterRootWord, Hook::filter_root_word, {filterRootWord, rootWord, filterRootWordEnabled},
         C::int0),
    converted(matchType, Callee::_int, {matchType}, C::int0),
    converted(amazonChoice, Callee::truthy, {amazonChoice}),
    first_true(keywordBidMatchType, {keywordBidMatchType}, C::exact),
    converted(includeHighFrequency, Callee::truthy, {includeHighFrequency}, C::flag_true),
    converted(groupNum, Callee::_int, {groupNum}, C::int1),
};

inline constexpr Entry kKeywordReverseWorking[] = {
    converted({}, Callee::_int, {limit, size, pageSize}, C::int100),
    converted({}, Callee::_int, {page, pageNum, startPage}, C::int1),
    hook({}, Hook::skip, {skip}),
    first_true({}, {historyDate, month, monthName}, C::nearly),
    hook({}, Hook::station, {marketId}, C::int6),
};
inline constexpr Entry kKeywordReverse[] = {
    first_true(asin, {asin, q}, C::default_asin),
    working(market, 4),
    working(limit, 0),
    working(skip, 2),
    working(page, 1),
    of_working(month, Callee::history_date, 3),
    converted(badges, Callee::csv, {badges}),
    converted(conversionKeywordTypes, Callee::csv, {conversionKeywordTypes}),
    converted(trafficKeywordTypes, Callee::csv, {trafficKeywordTypes}),
    converted(order, Callee::_int, {order}, C::int12),
    converted(desc, Callee::order_desc, {desc}),
    converted(exactly, Callee::truthy, {exactly}),
    converted(ac, Callee::truthy, {ac, amazonChoice}),
    first_true(keywordBidMatchType, {keywordBidMatchType}, C::exact),
    converted(filterDeletedKeywords, Callee::truthy, {filterDeletedKeywords}),
    converted(includeHighFrequency, Callee::truthy, {includeHighFrequency}, C::flag_true),
    converted(groupNum, Callee::_int, {groupNum}, C::int1),
};

}  // namespace tables

using tables::kOrder;

// The most working values a builder computes.
inline constexpr int kWorkingMax = 5;

// The payload's size when created: its fixed entries and the optional ones,
// but no more than a 32-slot table holds when the fixed entries fit one: a
// 64-slot table costs more to set up on every call than growing once in the
// rare call that gives every optional entry.
constexpr Py_ssize_t presize(std::span<const Entry> entries) {
  Py_ssize_t fixed = 0, optional = 0;
  for (const Entry& e : entries) (e.source == Source::optional ? optional : fixed) += 1;
  // _PyDict_NewPresized(n) sizes the table for n * 3 / 2 entries: 21 would take 64 slots.
  constexpr Py_ssize_t kHeld32 = 20;
  Py_ssize_t all = fixed + optional;
  return fixed <= kHeld32 && all > kHeld32 ? kHeld32 : all;
}

// Each builder's table, in function-list order.
struct PayloadTable {
  Callee builder;
  std::span<const Entry> working;  // computed first, in order, into working values 0, 1, ...
  std::span<const Entry> entries;  // the payload's, in its order
};
inline constexpr PayloadTable kPayloadTables[] = {
    {Callee::make_competitor_payload, tables::kCompetitorWorking, tables::kCompetitor},
    {Callee::make_product_research_payload, tables::kProductResearchWorking,
     tables::kProductResearch},
    {Callee::make_keyword_miner_payload, tables::kKeywordMinerWorking, tables::kKeywordMiner},
    {Callee::make_keyword_reverse_payload, tables::kKeywordReverseWorking, tables::kKeywordReverse},
};

constexpr bool tables_in_order() {
  for (size_t i = 0; i < std::size(kPayloadTables); ++i) {
    if (static_cast<size_t>(kPayloadTables[i].builder) != i) return false;
    if (kPayloadTables[i].working.size() > kWorkingMax) return false;
  }
  return true;
}
static_assert(tables_in_order());

}  // namespace veltro

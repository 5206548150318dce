// Texts and numbers the function bodies use, created by the module's exec
// step (into the module state) so that no call has to build or intern them again.
#pragma once

#include <cstddef>

#include "ref.hpp"

namespace veltro {

// clang-format off: the lists read best as tables.
// Keys of input dictionaries and payloads, spelled exactly as their identifiers.
#define VELTRO_KEYS(X)                                                                         \
  X(market) X(site) X(month) X(period) X(monthName) X(asins) X(page) X(startPage) X(node)      \
  X(nodeIdPaths) X(size) X(pageSize) X(orderField) X(orderDesc) X(lowPrice) X(keyword)         \
  X(brand) X(sellerName) X(symbolFlag) X(order) X(field) X(desc) X(selectType) X(filterSub)    \
  X(weightUnit) X(productTags) X(sellerTypes) X(eligibility) X(pkgDimensionTypeList)           \
  X(sellerNationList) X(smallAndLight) X(includeBrands) X(excludeBrands) X(includeSellers)     \
  X(excludeSellers) X(historyDate) X(q) X(marketId) X(pageNum) X(orderBy) X(filterRootWord)    \
  X(rootWord) X(filterRootWordEnabled) X(matchType) X(amazonChoice) X(keywordBidMatchType)     \
  X(includeHighFrequency) X(groupNum) X(limit) X(skip) X(asin) X(badges)                       \
  X(conversionKeywordTypes) X(trafficKeywordTypes) X(exactly) X(ac) X(filterDeletedKeywords)   \
  X(date) X(lower) X(upper) X(strip) X(split) X(startswith) X(replace) X(items) X(add_note)

// Other texts: identifier, then the text.
#define VELTRO_TEXTS(X)                                                                  \
  X(empty, "") X(comma, ",") X(dash, "-") X(open_bracket, "[")            \
  X(close_bracket, "]") X(question, "?")                                                 \
  X(station_de, "DE") X(station_jp, "JP") X(flag_no, "N") X(text_two, "2")              \
  X(unit_grams, "g") X(m202604, "202604")                                                \
  X(m2026_03, "2026-03") X(nearly, "nearly") X(latest30, "latest30") X(last30, "last30") \
  X(bsr_sales, "bsr_sales_") X(bsr_sales_monthly, "bsr_sales_monthly_")                  \
  X(bsr_sales_nearly, "bsr_sales_nearly") X(amz_unit, "amz_unit")                        \
  X(flashlight, "flashlight") X(exact, "exact") X(default_asin, "B07YRMT36L")            \
  X(word_1, "1") X(word_true, "true") X(word_yes, "yes") X(word_y, "y")                  \
  X(word_false, "false") X(default_, "default") X(keyword_miner, "keyword-miner")        \
  X(keyword_reverse, "keyword-reverse") X(product_research, "product-research")          \
  X(competitor_lookup, "competitor-lookup") X(keyword_miner_page, VELTRO_ORIGIN           \
  "/v3/keyword-miner/") X(keyword_reverse_prefix, VELTRO_ORIGIN "/v3/keyword-reverse/?")  \
  X(page_prefix, VELTRO_ORIGIN "/v3/")

// Numbers: identifier, then the value.
#define VELTRO_NUMBERS(X) X(int0, 0) X(int1, 1) X(int5, 5) X(int6, 6) X(int12, 12) X(int100, 100)
// clang-format on

// The service's public web site: scheme and host, no trailing slash.
#define VELTRO_ORIGIN "https://www.sellersprite.com"

// The number of keys in VELTRO_KEYS.
#define VELTRO_COUNT(...) +1
inline constexpr int kKeyCount = 0 VELTRO_KEYS(VELTRO_COUNT);
#undef VELTRO_COUNT

// A key by its place in VELTRO_KEYS: what tables name keys by, and where an
// options view keeps a key's value.
enum class Key : unsigned char {
#define VELTRO_KEY_ID(name) name,
  VELTRO_KEYS(VELTRO_KEY_ID)
#undef VELTRO_KEY_ID
};

struct Constants {
#define VELTRO_DECLARE(name, ...) PyObject* name = nullptr;
  VELTRO_KEYS(VELTRO_DECLARE)
  VELTRO_TEXTS(VELTRO_DECLARE)
  VELTRO_NUMBERS(VELTRO_DECLARE)
#undef VELTRO_DECLARE
  PyObject* flag_true = nullptr;  // True and False, for tables that name a default
  PyObject* flag_false = nullptr;
  PyObject* kw_default = nullptr;  // ("default",): keyword names of a call passing `default`
  PyObject* markets = nullptr;     // station code -> market id
  PyObject* stations = nullptr;    // market id -> station code

  // The keys, in list order: the first members, one after another.
  PyObject* const* keys() const { return &market; }
  PyObject* key(Key id) const { return keys()[static_cast<size_t>(id)]; }

  // Calls `f` on every member.
  template <class F>
  void each_object(F&& f) {
#define VELTRO_VISIT(name, ...) f(name);
    VELTRO_KEYS(VELTRO_VISIT)
    VELTRO_TEXTS(VELTRO_VISIT)
    VELTRO_NUMBERS(VELTRO_VISIT)
#undef VELTRO_VISIT
    f(flag_true);
    f(flag_false);
    f(kw_default);
    f(markets);
    f(stations);
  }
};
static_assert(offsetof(Constants, market) == 0 &&
              offsetof(Constants, add_note) == (kKeyCount - 1) * sizeof(PyObject*));

// The marketplace table: station code and market id, in the service's order.
struct Marketplace {
  char code[3];
  long id;
};
inline constexpr Marketplace kMarketplaces[] = {{"US", 1},  {"UK", 3}, {"DE", 4}, {"FR", 5},
                                                {"JP", 6},  {"CA", 7}, {"IT", 8}, {"ES", 9},
                                                {"IN", 10}, {"MX", 11}};

// Creates every constant into `k`, which is empty. Returns false with an
// exception set when the interpreter runs out of memory.
bool constants_init(Constants& k) noexcept;

}  // namespace veltro

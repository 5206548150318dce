// Texts and numbers the function bodies use, created once by the module's
// exec step so that no call has to build or intern them again.
#pragma once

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
  X(de, "DE") X(jp, "JP") X(n, "N") X(two, "2") X(g, "g") X(m202604, "202604")           \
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
// clang-format on

// The service's public web site: scheme and host, no trailing slash.
#define VELTRO_ORIGIN "https://www.sellersprite.com"

struct Constants {
#define VELTRO_DECLARE_KEY(name) PyObject* name;
#define VELTRO_DECLARE_TEXT(name, text) PyObject* name;
  VELTRO_KEYS(VELTRO_DECLARE_KEY)
  VELTRO_TEXTS(VELTRO_DECLARE_TEXT)
#undef VELTRO_DECLARE_KEY
#undef VELTRO_DECLARE_TEXT
  PyObject* int0;
  PyObject* int1;
  PyObject* int5;
  PyObject* int6;
  PyObject* int12;
  PyObject* int100;
  PyObject* kw_default;  // ("default",): keyword names of a call passing `default`
  PyObject* markets;     // station code -> market id
  PyObject* stations;    // market id -> station code
};

// The marketplace table: station code and market id, in the service's order.
struct Marketplace {
  char code[3];
  long id;
};
inline constexpr Marketplace kMarketplaces[] = {{"US", 1},  {"UK", 3}, {"DE", 4}, {"FR", 5},
                                                {"JP", 6},  {"CA", 7}, {"IT", 8}, {"ES", 9},
                                                {"IN", 10}, {"MX", 11}};

// Filled by `constants_init`; read-only afterwards.
extern Constants k;

// Creates every constant once per process; later calls do nothing. Returns false with an
// exception set when the interpreter runs out of memory.
bool constants_init() noexcept;

}  // namespace veltro

// The benchmark's floors: the least work any correct implementation does.
//
// - Empty floor: for each payload builder, a function that builds only that
//   builder's default payload (what it returns for an empty input_data) and
//   does nothing else. The entries are taken once at import from what the
//   module's builder returns for {}; a call checks that its argument is an
//   exact dict, creates the pre-sized payload, its new empty lists, its nested
//   "order" dict and the texts a call makes anew (the upper-cased station
//   code, the month name), and stores the shared constants.
// - Filled floor: for each builder, a function that serves only the
//   benchmark's realistic filled input. It makes exactly the dictionary reads
//   the rules make for that input, in their order, and builds the exact result
//   from the values read: new texts and lists where the result needs them,
//   the caller's own objects where the rules keep them. It knows the input, so
//   it skips every truth test, type test, name lookup and conversion the input
//   does not force; only the public C API is used.
// - Sweep floors: for the size sweeps of csv, json_like_list and
//   _flatten_query, functions that serve only the sweeps' inputs (ASINs
//   separated by ", "; lists of exact ASCII strs; payloads of exact strs,
//   ints, bools, None, lists of exact ASCII strs and dicts with exact ASCII
//   str keys). They make every object the result needs, and nothing else, so
//   their time per item at each size is what making those objects costs, the
//   interpreter's allocator and the machine included.
// - Call floor: an object of its own (non-builtin) type whose vectorcall does
//   nothing. CPython specialises calls only for its own builtin types, so no
//   call of one of the module's functions can cost less than calling it.
//
// No real implementation can do less work, so native/floor measures how close
// the module comes to the limit.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>

#include "constants.hpp"

namespace {

enum class Kind { Shared, NewText, NewList, NewDict };

// An entry of a default payload: its key and what a call stores under it.
struct Slot {
  PyObject* key = nullptr;
  Kind kind = Kind::Shared;
  // Shared: the value itself; NewText: the text copied; NewDict: the dict copied; NewList: null.
  PyObject* value = nullptr;
};

constexpr std::size_t max_entries = 32;

struct Payload {
  std::array<Slot, max_entries> slots{};
  Py_ssize_t size = 0;
};

// Constants live for the life of the process: the module is loaded once and
// never unloaded, like any extension module.
Payload default_payloads[4];
bool prepared = false;

PyObject* interned(const char* text) {
  return PyUnicode_InternFromString(text);
}

// The default payload of the module's builder `name`, taken from what it
// returns for {} (the floor keeps no copy of the rules): new lists, nested
// dicts and the texts only the payload holds (made by the call) are made anew
// by each call, everything else is shared.
bool prepare(Payload& payload, PyObject* module, const char* name) {
  PyObject* empty = PyDict_New();
  if (!empty) return false;
  PyObject* made = PyObject_CallMethod(module, name, "O", empty);
  Py_DECREF(empty);
  if (!made) return false;
  bool ok = PyDict_CheckExact(made) && PyDict_GET_SIZE(made) <= Py_ssize_t{max_entries};
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (ok && PyDict_Next(made, &pos, &key, &value)) {
    Slot& slot = payload.slots[static_cast<std::size_t>(payload.size++)];
    slot.key = Py_NewRef(key);
    if (PyList_CheckExact(value)) {
      slot.kind = Kind::NewList;
    } else if (PyDict_CheckExact(value)) {
      slot.kind = Kind::NewDict;
      ok = (slot.value = PyDict_Copy(value)) != nullptr;
    } else if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value) && Py_REFCNT(value) == 1) {
      slot.kind = Kind::NewText;
      slot.value = Py_NewRef(value);
    } else {
      slot.value = Py_NewRef(value);
    }
  }
  if (ok && PyErr_Occurred()) ok = false;
  if (!ok && !PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "%s({}) is no payload", name);
  Py_DECREF(made);
  return ok;
}

PyObject* build(const Payload& payload, PyObject* input_data) {
  if (!PyDict_CheckExact(input_data)) {
    PyErr_Format(PyExc_TypeError,
                 "Argument 'input_data' has incorrect type (expected dict, got %.200s)",
                 Py_TYPE(input_data)->tp_name);
    return nullptr;
  }
  PyObject* result = _PyDict_NewPresized(payload.size);
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < payload.size; ++i) {
    const Slot& slot = payload.slots[static_cast<std::size_t>(i)];
    PyObject* fresh = nullptr;
    if (slot.kind == Kind::NewList) {
      fresh = PyList_New(0);
    } else if (slot.kind == Kind::NewDict) {
      fresh = PyDict_Copy(slot.value);
    } else if (slot.kind == Kind::NewText) {
      // ASCII texts: a new str of the same characters.
      Py_ssize_t n = PyUnicode_GET_LENGTH(slot.value);
      fresh = PyUnicode_New(n, 127);
      if (fresh) std::memcpy(PyUnicode_DATA(fresh), PyUnicode_DATA(slot.value), n);
    } else {
      if (PyDict_SetItem(result, slot.key, slot.value) < 0) goto fail;
      continue;
    }
    if (!fresh) goto fail;
    {
      int status = PyDict_SetItem(result, slot.key, fresh);
      Py_DECREF(fresh);
      if (status < 0) goto fail;
    }
  }
  return result;
fail:
  Py_DECREF(result);
  return nullptr;
}

PyObject* make_competitor_payload(PyObject*, PyObject* input_data) {
  return build(default_payloads[0], input_data);
}
PyObject* make_product_research_payload(PyObject*, PyObject* input_data) {
  return build(default_payloads[1], input_data);
}
PyObject* make_keyword_miner_payload(PyObject*, PyObject* input_data) {
  return build(default_payloads[2], input_data);
}
PyObject* make_keyword_reverse_payload(PyObject*, PyObject* input_data) {
  return build(default_payloads[3], input_data);
}

// ---------------------------------------------------------------------------
// Filled floor

struct Keys {
#define FLOOR_DECLARE(name) PyObject* name = nullptr;
  VELTRO_KEYS(FLOOR_DECLARE)
#undef FLOOR_DECLARE
  PyObject* monthly_prefix = nullptr;  // "bsr_sales_monthly_"
  PyObject* n = nullptr;               // "N"
  PyObject* exact = nullptr;           // "exact"
};
Keys key;

bool prepare_keys() {
#define FLOOR_MAKE(name) \
  if (!(key.name = interned(#name))) return false;
  VELTRO_KEYS(FLOOR_MAKE)
#undef FLOOR_MAKE
  return (key.monthly_prefix = interned("bsr_sales_monthly_")) && (key.n = interned("N")) &&
         (key.exact = interned("exact"));
}

// input.get(key), borrowed: no Python code runs while the floor holds it.
PyObject* get(PyObject* in, PyObject* k) {
  PyObject* v = PyDict_GetItemWithError(in, k);
  if (v == nullptr && !PyErr_Occurred()) v = Py_None;
  return v;
}

// Reads `keys` in order into `values`; false with an exception set on failure.
template <std::size_t N>
bool read_all(PyObject* in, PyObject* const (&keys)[N], PyObject* (&values)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!(values[i] = get(in, keys[i]))) return false;
  }
  return true;
}

const char* ascii(PyObject* text) {
  return static_cast<const char*>(PyUnicode_DATA(text));
}

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// text.lower() == word, for ASCII text and a lower-case word.
bool lowered_is(PyObject* text, const char* word) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const char* s = ascii(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (word[i] == '\0' || lower(s[i]) != word[i]) return false;
  }
  return word[n] == '\0';
}

// truthy(text) of ASCII text that is no bool.
PyObject* truthy_text(PyObject* text) {
  bool yes = lowered_is(text, "1") || lowered_is(text, "true") || lowered_is(text, "yes") ||
             lowered_is(text, "y");
  return Py_NewRef(yes ? Py_True : Py_False);
}

// order_desc(text) of ASCII text that is no bool.
PyObject* order_desc_text(PyObject* text) {
  return Py_NewRef(lowered_is(text, "false") ? Py_False : Py_True);
}

// A new ASCII str of s[0:n].
PyObject* new_ascii(const char* s, Py_ssize_t n) {
  PyObject* out = PyUnicode_New(n, 127);
  if (out != nullptr) std::memcpy(PyUnicode_DATA(out), s, static_cast<std::size_t>(n));
  return out;
}

// text.upper() of ASCII text.
PyObject* upper(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  PyObject* out = PyUnicode_New(n, 127);
  if (out == nullptr) return nullptr;
  const char* s = ascii(text);
  char* d = static_cast<char*>(PyUnicode_DATA(out));
  for (Py_ssize_t i = 0; i < n; ++i) d[i] = (s[i] >= 'a' && s[i] <= 'z') ? s[i] - 32 : s[i];
  return out;
}

// prefix + text.replace("-", "") of ASCII texts (prefix may be null).
PyObject* without_dashes(PyObject* prefix, PyObject* text) {
  Py_ssize_t p = prefix ? PyUnicode_GET_LENGTH(prefix) : 0;
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const char* s = ascii(text);
  Py_ssize_t kept = n;
  for (Py_ssize_t i = 0; i < n; ++i) kept -= s[i] == '-';
  PyObject* out = PyUnicode_New(p + kept, 127);
  if (out == nullptr) return nullptr;
  char* d = static_cast<char*>(PyUnicode_DATA(out));
  if (p) std::memcpy(d, ascii(prefix), static_cast<std::size_t>(p));
  for (Py_ssize_t i = 0, at = p; i < n; ++i) {
    if (s[i] != '-') d[at++] = s[i];
  }
  return out;
}

// text[a:b].strip() as str.strip gives it: the text itself when nothing is cut.
PyObject* stripped(PyObject* text, Py_ssize_t a, Py_ssize_t b) {
  const char* s = ascii(text);
  while (a < b && ascii_space(s[a])) ++a;
  while (b > a && ascii_space(s[b - 1])) --b;
  if (a == 0 && b == PyUnicode_GET_LENGTH(text)) return Py_NewRef(text);
  return new_ascii(s + a, b - a);
}

// csv(text) of non-empty ASCII text: its stripped, non-empty pieces. Commas
// are found with memchr, as fast a scan as the C library has.
PyObject* pieces(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const char* s = ascii(text);
  const char* end = s + n;
  Py_ssize_t count = 1;
  for (const char* c = s; (c = static_cast<const char*>(std::memchr(c, ',', end - c))); ++c)
    ++count;
  PyObject* out = PyList_New(count);
  if (out == nullptr) return nullptr;
  Py_ssize_t kept = 0;
  for (const char* start = s;;) {
    const char* comma = static_cast<const char*>(std::memchr(start, ',', end - start));
    const char* stop = comma ? comma : end;
    PyObject* piece = stripped(text, start - s, stop - s);
    if (piece == nullptr) {
      Py_SET_SIZE(out, kept);
      Py_DECREF(out);
      return nullptr;
    }
    if (PyUnicode_GET_LENGTH(piece) == 0) {
      Py_DECREF(piece);
    } else {
      PyList_SET_ITEM(out, kept++, piece);
    }
    if (!comma) break;
    start = comma + 1;
  }
  Py_SET_SIZE(out, kept);
  return out;
}

// csv(list) of a list of ASCII strs with nothing to strip and none empty.
PyObject* items(PyObject* list) {
  Py_ssize_t n = PyList_GET_SIZE(list);
  PyObject* out = PyList_New(n);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out, i, Py_NewRef(PyList_GET_ITEM(list, i)));
  return out;
}

// int(text) of ASCII decimal digits.
PyObject* decimal(PyObject* text) {
  long value = 0;
  const char* s = ascii(text);
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i)
    value = value * 10 + (s[i] - '0');
  return PyLong_FromLong(value);
}

// str(number) of a small exact int.
PyObject* int_text(PyObject* number) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%ld", PyLong_AsLong(number));
  return PyUnicode_FromStringAndSize(digits, n);
}

// The market id of an ASCII station code in any letter case, from the
// module's own marketplace table.
PyObject* market_number(PyObject* code) {
  for (const veltro::Marketplace& m : veltro::kMarketplaces) {
    char lowered[sizeof m.code];
    for (size_t i = 0; i < sizeof m.code; ++i) lowered[i] = lower(m.code[i]);
    if (lowered_is(code, lowered)) return PyLong_FromLong(m.id);
  }
  return Py_NewRef(code);
}

// payload[k] = v, borrowing v.
bool put(PyObject* d, PyObject* k, PyObject* v) {
  return PyDict_SetItem(d, k, v) == 0;
}

// payload[k] = v, taking v (null: a failed step).
bool put_new(PyObject* d, PyObject* k, PyObject* v) {
  if (v == nullptr) return false;
  int status = PyDict_SetItem(d, k, v);
  Py_DECREF(v);
  return status == 0;
}

PyObject* order(PyObject* field, PyObject* desc) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  if (!put(d, key.field, field) || !put_new(d, key.desc, desc)) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* finish(PyObject* payload, bool ok) {
  if (ok) return payload;
  Py_DECREF(payload);
  return nullptr;
}

PyObject* not_a_dict(PyObject* input_data) {
  PyErr_Format(PyExc_TypeError,
               "Argument 'input_data' has incorrect type (expected dict, got %.200s)",
               Py_TYPE(input_data)->tp_name);
  return nullptr;
}

PyObject* competitor_filled(PyObject*, PyObject* in) {
  if (!PyDict_CheckExact(in)) return not_a_dict(in);
  enum {
    market,
    month,
    month_name,
    asins,
    page,
    node,
    size,
    field,
    desc,
    low,
    keyword,
    keyword_again,
    brand,
    brand_again,
    seller,
    reads
  };
  PyObject* const keys[reads] = {key.market,    key.month,    key.monthName, key.asins,
                                 key.page,      key.node,     key.size,      key.orderField,
                                 key.orderDesc, key.lowPrice, key.keyword,   key.keyword,
                                 key.brand,     key.brand,    key.sellerName};
  PyObject* v[reads];
  if (!read_all(in, keys, v)) return nullptr;
  PyObject* p = _PyDict_NewPresized(11);
  if (p == nullptr) return nullptr;
  return finish(p, put_new(p, key.market, upper(v[market])) &&
                       put_new(p, key.monthName, without_dashes(key.monthly_prefix, v[month])) &&
                       put_new(p, key.asins, pieces(v[asins])) &&
                       put_new(p, key.page, decimal(v[page])) &&
                       put_new(p, key.nodeIdPaths, pieces(v[node])) &&
                       put(p, key.symbolFlag, Py_False) && put_new(p, key.size, decimal(v[size])) &&
                       put_new(p, key.order, order(v[field], order_desc_text(v[desc]))) &&
                       put(p, key.lowPrice, v[low]) && put(p, key.keyword, v[keyword_again]) &&
                       put(p, key.brand, v[brand_again]));
}

PyObject* product_research_filled(PyObject*, PyObject* in) {
  if (!PyDict_CheckExact(in)) return not_a_dict(in);
  enum {
    month,
    market,
    page,
    size,
    month_name,
    select,
    filter,
    filter_again,
    weight,
    field,
    desc,
    tags,
    node,
    seller_types,
    eligibility,
    dimensions,
    nations,
    small,
    low,
    keyword,
    keyword_again,
    include_brands,
    include_brands_again,
    exclude_brands,
    include_sellers,
    exclude_sellers,
    exclude_sellers_again,
    reads
  };
  PyObject* const keys[reads] = {key.month,
                                 key.market,
                                 key.page,
                                 key.size,
                                 key.monthName,
                                 key.selectType,
                                 key.filterSub,
                                 key.filterSub,
                                 key.weightUnit,
                                 key.orderField,
                                 key.orderDesc,
                                 key.productTags,
                                 key.node,
                                 key.sellerTypes,
                                 key.eligibility,
                                 key.pkgDimensionTypeList,
                                 key.sellerNationList,
                                 key.smallAndLight,
                                 key.lowPrice,
                                 key.keyword,
                                 key.keyword,
                                 key.includeBrands,
                                 key.includeBrands,
                                 key.excludeBrands,
                                 key.includeSellers,
                                 key.excludeSellers,
                                 key.excludeSellers};
  PyObject* v[reads];
  if (!read_all(in, keys, v)) return nullptr;
  PyObject* p = _PyDict_NewPresized(20);
  if (p == nullptr) return nullptr;
  return finish(p, put_new(p, key.market, upper(v[market])) && put(p, key.page, v[page]) &&
                       put(p, key.size, v[size]) && put(p, key.symbolFlag, Py_False) &&
                       put_new(p, key.monthName, without_dashes(key.monthly_prefix, v[month])) &&
                       put_new(p, key.selectType, int_text(v[select])) &&
                       put_new(p, key.filterSub, truthy_text(v[filter_again])) &&
                       put(p, key.weightUnit, v[weight]) &&
                       put_new(p, key.order, order(v[field], order_desc_text(v[desc]))) &&
                       put_new(p, key.productTags, pieces(v[tags])) &&
                       put_new(p, key.nodeIdPaths, pieces(v[node])) &&
                       put_new(p, key.sellerTypes, items(v[seller_types])) &&
                       put_new(p, key.eligibility, PyList_New(0)) &&
                       put_new(p, key.pkgDimensionTypeList, PyList_New(0)) &&
                       put_new(p, key.sellerNationList, pieces(v[nations])) &&
                       put(p, key.smallAndLight, v[small]) && put(p, key.lowPrice, key.n) &&
                       put(p, key.keyword, v[keyword_again]) &&
                       put(p, key.includeBrands, v[include_brands_again]) &&
                       put(p, key.excludeSellers, v[exclude_sellers_again]));
}

PyObject* keyword_miner_filled(PyObject*, PyObject* in) {
  if (!PyDict_CheckExact(in)) return not_a_dict(in);
  enum {
    history,
    month,
    keyword,
    market_id,
    market,
    page_num,
    page,
    page_size,
    size,
    order_by,
    desc,
    filter_root,
    root_word,
    match_type,
    choice,
    bid_match,
    high_frequency,
    group,
    reads
  };
  PyObject* const keys[reads] = {key.historyDate,
                                 key.month,
                                 key.keyword,
                                 key.marketId,
                                 key.market,
                                 key.pageNum,
                                 key.page,
                                 key.pageSize,
                                 key.size,
                                 key.orderBy,
                                 key.desc,
                                 key.filterRootWord,
                                 key.rootWord,
                                 key.matchType,
                                 key.amazonChoice,
                                 key.keywordBidMatchType,
                                 key.includeHighFrequency,
                                 key.groupNum};
  PyObject* v[reads];
  if (!read_all(in, keys, v)) return nullptr;
  PyObject* p = _PyDict_NewPresized(13);
  if (p == nullptr) return nullptr;
  PyObject* root = truthy_text(v[root_word]);
  bool on = root == Py_True;
  Py_DECREF(root);
  return finish(p, put(p, key.keyword, v[keyword]) &&
                       put_new(p, key.market, market_number(v[market])) &&
                       put_new(p, key.pageNum, decimal(v[page])) &&
                       put_new(p, key.pageSize, decimal(v[size])) &&
                       put_new(p, key.historyDate, without_dashes(nullptr, v[month])) &&
                       put_new(p, key.orderBy, decimal(v[order_by])) &&
                       put_new(p, key.desc, order_desc_text(v[desc])) &&
                       put_new(p, key.filterRootWord, PyLong_FromLong(on ? 1 : 0)) &&
                       put(p, key.matchType, v[match_type]) &&
                       put_new(p, key.amazonChoice, truthy_text(v[choice])) &&
                       put(p, key.keywordBidMatchType, v[bid_match]) &&
                       put_new(p, key.includeHighFrequency, truthy_text(v[high_frequency])) &&
                       put_new(p, key.groupNum, decimal(v[group])));
}

PyObject* keyword_reverse_filled(PyObject*, PyObject* in) {
  if (!PyDict_CheckExact(in)) return not_a_dict(in);
  enum {
    limit,
    size,
    page,
    skip,
    history,
    month,
    market_id,
    market,
    asin,
    badges,
    conversion,
    traffic,
    order_number,
    desc,
    exactly,
    ac,
    choice,
    bid_match,
    deleted,
    high_frequency,
    group,
    reads
  };
  PyObject* const keys[reads] = {key.limit,
                                 key.size,
                                 key.page,
                                 key.skip,
                                 key.historyDate,
                                 key.month,
                                 key.marketId,
                                 key.market,
                                 key.asin,
                                 key.badges,
                                 key.conversionKeywordTypes,
                                 key.trafficKeywordTypes,
                                 key.order,
                                 key.desc,
                                 key.exactly,
                                 key.ac,
                                 key.amazonChoice,
                                 key.keywordBidMatchType,
                                 key.filterDeletedKeywords,
                                 key.includeHighFrequency,
                                 key.groupNum};
  PyObject* v[reads];
  if (!read_all(in, keys, v)) return nullptr;
  PyObject* p = _PyDict_NewPresized(17);
  if (p == nullptr) return nullptr;
  long offset = (PyLong_AsLong(v[page]) - 1) * PyLong_AsLong(v[size]);
  PyObject* choice_text = int_text(v[choice]);
  if (choice_text == nullptr) return finish(p, false);
  PyObject* ac_value = truthy_text(choice_text);
  Py_DECREF(choice_text);
  return finish(p, put(p, key.asin, v[asin]) && put_new(p, key.market, upper(v[market])) &&
                       put(p, key.limit, v[size]) &&
                       put_new(p, key.skip, PyLong_FromLong(offset)) && put(p, key.page, v[page]) &&
                       put_new(p, key.month, without_dashes(nullptr, v[month])) &&
                       put_new(p, key.badges, pieces(v[badges])) &&
                       put_new(p, key.conversionKeywordTypes, pieces(v[conversion])) &&
                       put_new(p, key.trafficKeywordTypes, pieces(v[traffic])) &&
                       put_new(p, key.order, decimal(v[order_number])) &&
                       put_new(p, key.desc, order_desc_text(v[desc])) &&
                       put_new(p, key.exactly, truthy_text(v[exactly])) &&
                       put_new(p, key.ac, ac_value) && put(p, key.keywordBidMatchType, key.exact) &&
                       put_new(p, key.filterDeletedKeywords, truthy_text(v[deleted])) &&
                       put(p, key.includeHighFrequency, Py_True) && put(p, key.groupNum, v[group]));
}

// ---------------------------------------------------------------------------
// Sweep floors

// csv(text) of "A, B, C": the filled floor's own split (the text "" of an
// empty sweep gives an empty list too).
PyObject* csv_sweep(PyObject*, PyObject* text) {
  return pieces(text);
}

// json_like_list(values) of exact ASCII strs: measured, then written once.
PyObject* json_text(PyObject* values) {
  Py_ssize_t n = PyList_GET_SIZE(values);
  Py_ssize_t length = 2 + (n > 0 ? 3 * n - 1 : 0);
  for (Py_ssize_t i = 0; i < n; ++i) length += PyUnicode_GET_LENGTH(PyList_GET_ITEM(values, i));
  PyObject* out = PyUnicode_New(length, 127);
  if (out == nullptr) return nullptr;
  char* d = static_cast<char*>(PyUnicode_DATA(out));
  *d++ = '[';
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(values, i);
    if (i > 0) *d++ = ',';
    *d++ = '"';
    std::memcpy(d, PyUnicode_DATA(item), PyUnicode_GET_LENGTH(item));
    d += PyUnicode_GET_LENGTH(item);
    *d++ = '"';
  }
  *d = ']';
  return out;
}

PyObject* json_like_list_sweep(PyObject*, PyObject* values) {
  return json_text(values);
}

// The text form of a plain value: the str itself, or str() of an int or bool.
PyObject* plain_text(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return Py_NewRef(value);
  if (PyBool_Check(value)) return PyObject_Str(value);
  return int_text(value);
}

// "key[child]" of two ASCII strs.
PyObject* bracketed(PyObject* key, PyObject* child) {
  Py_ssize_t k = PyUnicode_GET_LENGTH(key), c = PyUnicode_GET_LENGTH(child);
  PyObject* name = PyUnicode_New(k + c + 2, 127);
  if (name == nullptr) return nullptr;
  char* d = static_cast<char*>(PyUnicode_DATA(name));
  std::memcpy(d, PyUnicode_DATA(key), k);
  d[k] = '[';
  std::memcpy(d + k + 1, PyUnicode_DATA(child), c);
  d[k + c + 1] = ']';
  return name;
}

// _flatten_query(payload): a dict presized for one parameter per entry,
// filled in the payload's order.
PyObject* flatten_sweep(PyObject*, PyObject* payload) {
  PyObject* result = _PyDict_NewPresized(PyDict_GET_SIZE(payload));
  if (result == nullptr) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(payload, &pos, &key, &value)) {
    bool ok = true;
    if (value == Py_None) continue;
    if (PyList_CheckExact(value)) {
      ok = put_new(result, key, json_text(value));
    } else if (PyDict_CheckExact(value)) {
      Py_ssize_t child_pos = 0;
      PyObject *child_key, *child_value;
      while (ok && PyDict_Next(value, &child_pos, &child_key, &child_value)) {
        PyObject* text = plain_text(child_value);
        PyObject* name = text ? bracketed(key, child_key) : nullptr;
        ok = name != nullptr && put_new(result, name, text);
        Py_XDECREF(name);
        if (name == nullptr) Py_XDECREF(text);
      }
    } else {
      ok = put_new(result, key, plain_text(value));
    }
    if (!ok) return finish(result, false);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Call floor

struct CallFloor {
  PyObject_HEAD vectorcallfunc vectorcall;
};

PyObject* call_floor_vectorcall(PyObject*, PyObject* const*, size_t, PyObject*) {
  Py_RETURN_NONE;
}

PyMemberDef call_floor_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CallFloor, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot call_floor_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, call_floor_members},
    {0, nullptr},
};

PyType_Spec call_floor_spec = {
    "payloads_floor.CallFloor",
    sizeof(CallFloor),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    call_floor_slots,
};

PyObject* new_call_floor() {
  PyObject* type = PyType_FromSpec(&call_floor_spec);
  if (type == nullptr) return nullptr;
  CallFloor* f = PyObject_New(CallFloor, reinterpret_cast<PyTypeObject*>(type));
  Py_DECREF(type);  // the instance holds its heap type
  if (f == nullptr) return nullptr;
  f->vectorcall = call_floor_vectorcall;
  return reinterpret_cast<PyObject*>(f);
}

PyMethodDef methods[] = {
    {"make_competitor_payload", make_competitor_payload, METH_O,
     "The default competitor-lookup payload, from constants."},
    {"make_product_research_payload", make_product_research_payload, METH_O,
     "The default product-research payload, from constants."},
    {"make_keyword_miner_payload", make_keyword_miner_payload, METH_O,
     "The default keyword-miner payload, from constants."},
    {"make_keyword_reverse_payload", make_keyword_reverse_payload, METH_O,
     "The default keyword-reverse payload, from constants."},
    {"make_competitor_payload_filled", competitor_filled, METH_O,
     "The competitor-lookup payload of the benchmark's filled input only."},
    {"make_product_research_payload_filled", product_research_filled, METH_O,
     "The product-research payload of the benchmark's filled input only."},
    {"make_keyword_miner_payload_filled", keyword_miner_filled, METH_O,
     "The keyword-miner payload of the benchmark's filled input only."},
    {"make_keyword_reverse_payload_filled", keyword_reverse_filled, METH_O,
     "The keyword-reverse payload of the benchmark's filled input only."},
    {"csv_sweep", csv_sweep, METH_O, "csv of the size sweep's comma-separated ASINs only."},
    {"json_like_list_sweep", json_like_list_sweep, METH_O,
     "json_like_list of the size sweep's lists of ASCII texts only."},
    {"_flatten_query_sweep", flatten_sweep, METH_O,
     "_flatten_query of the size sweep's mixed payloads only."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "payloads_floor",
    "Benchmark floors: default and filled payloads, the size sweeps, and a call of nothing.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_payloads_floor() {
  if (!prepared) {
    PyObject* payloads = PyImport_ImportModule("veltro.seller_sprite.api.payloads");
    if (!payloads) return nullptr;
    const char* builders[] = {"make_competitor_payload", "make_product_research_payload",
                              "make_keyword_miner_payload", "make_keyword_reverse_payload"};
    bool ok = true;
    for (std::size_t i = 0; ok && i < 4; ++i)
      ok = prepare(default_payloads[i], payloads, builders[i]);
    Py_DECREF(payloads);
    if (!ok || !prepare_keys()) {
      for (Payload& p : default_payloads) p = Payload{};  // let a later import try again
      return nullptr;
    }
    prepared = true;
  }
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
  // Its constants are made once, at import, and only read after; each call reads an input
  // that no other thread changes meanwhile. Without this, importing the floor would turn the
  // GIL back on and every case of the run would be measured with it.
  if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
#endif
  PyObject* call_floor = new_call_floor();
  if (call_floor == nullptr || PyModule_AddObjectRef(module, "call_floor", call_floor) < 0) {
    Py_XDECREF(call_floor);
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(call_floor);
  return module;
}

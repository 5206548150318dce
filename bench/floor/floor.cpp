// The benchmark's floors: the least work any correct implementation does.
//
// - Empty floor: for each payload builder, a function that builds only that
//   builder's default payload (what it returns for an empty input_data) and
//   does nothing else. The entries are taken once at import from what the
//   module's builder returns for {}; a call checks that its argument is an
//   exact dict, creates the pre-sized payload, its new empty lists, its nested
//   "order" dict and the texts a call makes anew (the upper-cased station
//   code, the month name), and stores the shared constants.
// - Filled floor: for each builder, a function that runs the module's own
//   table of that builder's payload (payload_tables.hpp), entry by entry,
//   known at compile time, on plain options (exact dicts of texts, ints,
//   bools, None and lists). It makes the dictionary reads, truth tests and
//   conversions the rules make for the input, and nothing else: no name
//   lookup, no guard against Python code run by the values, no thread or
//   re-entrancy machinery. A new table row changes it without an edit; a new
//   source, conversion or hook fails its build where it has none.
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
#include <climits>
#include <span>
#include <string_view>
#include <utility>

#include "constants.hpp"
#include "payload_tables.hpp"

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

PyObject* not_a_dict(PyObject* input_data) {
  PyErr_Format(PyExc_TypeError,
               "Argument 'input_data' has incorrect type (expected dict, got %.200s)",
               Py_TYPE(input_data)->tp_name);
  return nullptr;
}

PyObject* build(const Payload& payload, PyObject* input_data) {
  if (!PyDict_CheckExact(input_data)) return not_a_dict(input_data);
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

using veltro::Callee;
using veltro::Chain;
using veltro::Entry;
using veltro::Hook;
using veltro::Key;
using veltro::Ref;
using veltro::Source;

// The module's own constants (keys, texts, numbers, the market tables), made
// by its own constants_init, so that the floor spells none of them.
veltro::Constants k;

PyObject* key_of(Key id) {
  return k.key(id);
}

// input.get(key), borrowed: a plain value runs no Python code while the floor holds it.
[[gnu::always_inline]] inline PyObject* get(PyObject* in, Key id) {
  PyObject* v = PyDict_GetItemWithError(in, key_of(id));
  if (v == nullptr && !PyErr_Occurred()) v = Py_None;
  return v;
}

// bool(v), without a call for the texts and None most options are.
[[gnu::always_inline]] inline int truth(PyObject* v) {
  if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0;
  if (v == Py_None) return 0;
  return PyObject_IsTrue(v);
}

// The chain's first true value, else `fallback` (null: the last key's value as it is).
// The chain is a template argument so that its reads unroll.
template <Chain C>
[[gnu::always_inline]] inline PyObject* chain_value(PyObject* in, PyObject* fallback) {
  PyObject* v = Py_None;
  for (unsigned char i = 0; i < C.length; ++i) {
    if (!(v = get(in, C.keys[i]))) return nullptr;
    if (fallback == nullptr && i + 1 == C.length) return v;
    int yes = truth(v);
    if (yes != 0) return yes < 0 ? nullptr : v;
  }
  return fallback;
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

// text.lower() == word, for ASCII text and a lower-case word: the lengths first, as most
// texts differ in length from every word.
[[gnu::always_inline]] inline bool lowered_is(PyObject* text, std::string_view word) {
  if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) != word.size()) return false;
  const char* s = ascii(text);
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

// str(v): the text itself, or what str() makes of anything else.
[[gnu::always_inline]] inline Ref text_of(PyObject* v) {
  if (PyUnicode_CheckExact(v)) return Ref::borrow(v);
  return Ref::steal(PyObject_Str(v));
}

// str(v).lower() is one of `words` (lower-case ASCII): 1, 0, or -1 with an exception set.
[[gnu::noinline]] int lowered_in(PyObject* v, std::initializer_list<std::string_view> words) {
  if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
    for (std::string_view w : words) {
      if (lowered_is(v, w)) return 1;
    }
    return 0;
  }
  Ref text = text_of(v);
  if (!text) return -1;
  Ref lowered = Ref::steal(PyObject_CallMethodNoArgs(text.get(), k.lower));
  if (!lowered) return -1;
  for (std::string_view w : words) {
    if (PyUnicode_CompareWithASCIIString(lowered.get(), w.data()) == 0) return 1;
  }
  return 0;
}

// A new ASCII str of s[0:n].
PyObject* new_ascii(const char* s, Py_ssize_t n) {
  PyObject* out = PyUnicode_New(n, 127);
  if (out != nullptr) std::memcpy(PyUnicode_DATA(out), s, static_cast<std::size_t>(n));
  return out;
}

// text.upper(): always a new str, as str.upper makes one.
[[gnu::noinline]] Ref upper(PyObject* text) {
  if (!PyUnicode_IS_ASCII(text)) return Ref::steal(PyObject_CallMethodNoArgs(text, k.upper));
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  PyObject* out = PyUnicode_New(n, 127);
  if (out == nullptr) return {};
  const char* s = ascii(text);
  char* d = static_cast<char*>(PyUnicode_DATA(out));
  for (Py_ssize_t i = 0; i < n; ++i) d[i] = (s[i] >= 'a' && s[i] <= 'z') ? s[i] - 32 : s[i];
  return Ref::steal(out);
}

// prefix + text.replace("-", "") (prefix may be null: then the text itself
// when it has no dash, as str.replace gives it).
[[gnu::noinline]] Ref without_dashes(PyObject* prefix, PyObject* text) {
  if (!PyUnicode_IS_ASCII(text)) {
    Ref kept = Ref::steal(PyUnicode_Replace(text, k.dash, k.empty, -1));
    if (!kept || prefix == nullptr) return kept;
    return Ref::steal(PyUnicode_Concat(prefix, kept.get()));
  }
  Py_ssize_t p = prefix ? PyUnicode_GET_LENGTH(prefix) : 0;
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const char* s = ascii(text);
  Py_ssize_t kept = n;
  for (Py_ssize_t i = 0; i < n; ++i) kept -= s[i] == '-';
  if (prefix == nullptr && kept == n) return Ref::borrow(text);
  PyObject* out = PyUnicode_New(p + kept, 127);
  if (out == nullptr) return {};
  char* d = static_cast<char*>(PyUnicode_DATA(out));
  if (p) std::memcpy(d, ascii(prefix), static_cast<std::size_t>(p));
  for (Py_ssize_t i = 0, at = p; i < n; ++i) {
    if (s[i] != '-') d[at++] = s[i];
  }
  return Ref::steal(out);
}

// text[a:b].strip() of ASCII text as str.strip gives it: the text itself when nothing is cut.
// Inlined: csv calls it once a piece.
[[gnu::always_inline]] inline PyObject* stripped(PyObject* text, Py_ssize_t a, Py_ssize_t b) {
  const char* s = ascii(text);
  while (a < b && ascii_space(s[a])) ++a;
  while (b > a && ascii_space(s[b - 1])) --b;
  if (a == 0 && b == PyUnicode_GET_LENGTH(text)) return Py_NewRef(text);
  return new_ascii(s + a, b - a);
}

[[gnu::noinline]] PyObject* strip(PyObject* text) {
  if (PyUnicode_IS_ASCII(text)) return stripped(text, 0, PyUnicode_GET_LENGTH(text));
  return PyObject_CallMethodNoArgs(text, k.strip);
}

// Appends the stripped texts of `items` that are not empty to `out`, which has room for them.
[[gnu::noinline]] bool keep_pieces(PyObject* out, PyObject* items) {
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    PyObject* piece;
    if (PyUnicode_CheckExact(item) && PyUnicode_IS_ASCII(item)) {
      piece = stripped(item, 0, PyUnicode_GET_LENGTH(item));
    } else {
      Ref text = text_of(item);
      piece = text ? strip(text.get()) : nullptr;
    }
    if (piece == nullptr) return false;
    if (PyUnicode_GET_LENGTH(piece) == 0) {
      Py_DECREF(piece);
    } else {
      Py_ssize_t kept = PyList_GET_SIZE(out);
      PyList_SET_ITEM(out, kept, piece);
      Py_SET_SIZE(out, kept + 1);
    }
  }
  return true;
}

// csv(text) of non-empty ASCII text: its stripped, non-empty pieces. Commas
// are found with memchr, as fast a scan as the C library has.
[[gnu::noinline]] PyObject* pieces(PyObject* text) {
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

// str(number) of a small exact int.
PyObject* int_text(PyObject* number) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%ld", PyLong_AsLong(number));
  return PyUnicode_FromStringAndSize(digits, n);
}

// ---- The module's conversions, for plain values: exact texts, ints, bools,
// None and lists. ASCII texts take a short path; anything else the C API's
// own operations.

[[gnu::noinline]] Ref csv(PyObject* v) {
  int given = truth(v);
  if (given <= 0) return Ref::steal(given < 0 ? nullptr : PyList_New(0));
  if (PyList_Check(v)) {
    Ref out = veltro::list_with_room(PyList_GET_SIZE(v));
    if (!out || !keep_pieces(out.get(), v)) return {};
    return out;
  }
  Ref text = text_of(v);
  if (!text) return {};
  if (PyUnicode_IS_ASCII(text.get())) return Ref::steal(pieces(text.get()));
  Ref split = Ref::steal(PyUnicode_Split(text.get(), k.comma, -1));
  if (!split) return {};
  Ref out = veltro::list_with_room(PyList_GET_SIZE(split.get()));
  if (!out || !keep_pieces(out.get(), split.get())) return {};
  return out;
}

// _int(v, d): int(v), else `d` where int() raises TypeError or ValueError.
Ref to_int(PyObject* v, PyObject* d) {
  if (PyLong_CheckExact(v)) return Ref::borrow(v);
  if (v == Py_None) return Ref::borrow(d);
  if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
    // Short decimal digits, the usual option text: no sign, space or underscore to parse.
    Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    const char* s = ascii(v);
    long value = 0;
    Py_ssize_t i = 0;
    for (; i < n && i < 18 && s[i] >= '0' && s[i] <= '9'; ++i) value = value * 10 + (s[i] - '0');
    if (n > 0 && i == n) return Ref::steal(PyLong_FromLong(value));
  }
  PyObject* number =
      PyUnicode_CheckExact(v) ? PyLong_FromUnicodeObject(v, 10) : PyNumber_Long(v);
  if (number == nullptr &&
      (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError))) {
    PyErr_Clear();
    return Ref::borrow(d);
  }
  return Ref::steal(number);
}

// truthy(v, default=d): `d` null is False.
Ref truthy(PyObject* v, PyObject* d) {
  if (v == Py_None) {
    int yes = d ? truth(d) : 0;
    return yes < 0 ? Ref() : Ref::borrow(yes ? Py_True : Py_False);
  }
  if (v == Py_True || v == Py_False) return Ref::borrow(v);
  // str(n) is one of the words only as "1".
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    return Ref::borrow(PyLong_AsLongAndOverflow(v, &overflow) == 1 ? Py_True : Py_False);
  }
  int yes = lowered_in(v, {"1", "true", "yes", "y"});
  return yes < 0 ? Ref() : Ref::borrow(yes ? Py_True : Py_False);
}

Ref order_desc(PyObject* v) {
  if (v == Py_None) return Ref::borrow(Py_True);
  if (v == Py_True || v == Py_False || PyLong_CheckExact(v)) {
    return Ref::borrow(v == Py_False ? Py_False : Py_True);  // str(n) is never "false"
  }
  int no = lowered_in(v, {"false"});
  return no < 0 ? Ref() : Ref::borrow(no ? Py_False : Py_True);
}

// text == word, for exact strs, whose form is canonical: equal texts have the same
// length, kind and bytes.
bool is(PyObject* text, PyObject* word) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  return n == PyUnicode_GET_LENGTH(word) && PyUnicode_KIND(text) == PyUnicode_KIND(word) &&
         std::memcmp(PyUnicode_DATA(text), PyUnicode_DATA(word),
                     static_cast<std::size_t>(n) * PyUnicode_KIND(text)) == 0;
}

// text.startswith(prefix), for an ASCII prefix.
bool starts_with(PyObject* text, PyObject* prefix) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
  if (PyUnicode_GET_LENGTH(text) < n) return false;
  if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) {
    return PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1) == 1;
  }
  return std::memcmp(PyUnicode_DATA(text), ascii(prefix), static_cast<std::size_t>(n)) == 0;
}

bool recent(PyObject* text) {
  return is(text, k.nearly) || is(text, k.latest30) || is(text, k.last30);
}

[[gnu::noinline]] Ref month_name(PyObject* v) {
  Ref text = text_of(v);
  if (!text) return {};
  if (recent(text.get())) return Ref::borrow(k.bsr_sales_nearly);
  if (starts_with(text.get(), k.bsr_sales)) return text;
  return without_dashes(k.bsr_sales_monthly, text.get());
}

[[gnu::noinline]] Ref history_date(PyObject* v) {
  int given = truth(v);
  if (given <= 0) return given < 0 ? Ref() : Ref::borrow(k.empty);
  Ref text = text_of(v);
  if (!text) return {};
  if (PyUnicode_GET_LENGTH(text.get()) == 0 || recent(text.get()) ||
      is(text.get(), k.bsr_sales_nearly)) {
    return Ref::borrow(k.empty);
  }
  if (starts_with(text.get(), k.bsr_sales_monthly)) {
    return Ref::steal(PyUnicode_Replace(text.get(), k.bsr_sales_monthly, k.empty, -1));
  }
  return without_dashes(nullptr, text.get());
}

// The market id of an ASCII text that is a station code in any letter case, from the
// module's marketplace table; null when it is none.
const veltro::Marketplace* market_of_code(PyObject* text) {
  if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return nullptr;
  for (const veltro::Marketplace& m : veltro::kMarketplaces) {
    char lowered[sizeof m.code];
    for (std::size_t i = 0; i < sizeof m.code; ++i) lowered[i] = lower(m.code[i]);
    if (lowered_is(text, lowered)) return &m;
  }
  return nullptr;
}

// The market id of a station code in any letter case, else the value itself.
[[gnu::noinline]] Ref market_id(PyObject* v) {
  if (const veltro::Marketplace* m = market_of_code(v)) return Ref::steal(PyLong_FromLong(m->id));
  int given = truth(v);
  if (given < 0) return {};
  Ref text = given ? text_of(v) : Ref::borrow(k.empty);
  Ref code = text ? upper(text.get()) : Ref();
  if (!code) return {};
  PyObject* id = PyDict_GetItemWithError(k.markets, code.get());
  if (id == nullptr && PyErr_Occurred()) return {};
  return Ref::borrow(id ? id : v);
}

// The text form of a plain value cannot fail, so it is made only when it is the answer.
[[gnu::noinline]] Ref station_from_market_id(PyObject* v) {
  Ref number = to_int(v, k.int6);
  if (!number) return {};
  PyObject* code = PyDict_GetItemWithError(k.stations, number.get());
  if (code == nullptr && PyErr_Occurred()) return {};
  return code ? Ref::borrow(code) : text_of(v);
}

// _market(input_data, default=d).
PyObject* market_choice(PyObject* in, PyObject* d) {
  return chain_value<Chain{Key::market, Key::site}>(in, d);
}

[[gnu::noinline]] Ref market_of(PyObject* in, PyObject* d) {
  PyObject* choice = market_choice(in, d);
  Ref text = choice ? text_of(choice) : Ref();
  return text ? upper(text.get()) : Ref();
}

template <Callee F>
Ref convert(PyObject* v, PyObject* d) {
  if constexpr (F == Callee::_int) {
    return to_int(v, d);
  } else if constexpr (F == Callee::truthy) {
    return truthy(v, d);
  } else if constexpr (F == Callee::csv) {
    return csv(v);
  } else if constexpr (F == Callee::order_desc) {
    return order_desc(v);
  } else if constexpr (F == Callee::history_date) {
    return history_date(v);
  } else if constexpr (F == Callee::month_name) {
    return month_name(v);
  } else if constexpr (F == Callee::market_id) {
    return market_id(v);
  } else if constexpr (F == Callee::station_from_market_id) {
    return station_from_market_id(v);
  } else {
    static_assert(F == Callee::_int, "a table names a conversion the floor has no copy of");
  }
}

// ---- The interpreter of the module's payload tables (payload_tables.hpp):
// each entry known at compile time and inlined, so that a builder's floor
// compiles to the reads and conversions its table spells out, as a
// hand-written one would.

struct Call {
  PyObject* in;
  Ref working[veltro::kWorkingMax];
};

PyObject* fallback_of(const Entry& e) {
  return e.fallback != veltro::Constant::none ? veltro::constant_of(k, e.fallback) : nullptr;
}

template <const auto& Entries>
bool fill(Call& c, PyObject* p);

// The hooks: the shapes of their own that the tables name, with the keys,
// default and working value their entry gives.
template <Entry E>
[[gnu::always_inline]] inline Ref run_hook(Call& c) {
  PyObject* in = c.in;
  PyObject* d = fallback_of(E);
  if constexpr (E.hook == Hook::market) {
    return market_of(in, d ? d : k.station_de);
  } else if constexpr (E.hook == Hook::month_name) {
    PyObject* given = get(in, E.chain.keys[0]);
    int yes = given ? truth(given) : -1;
    if (yes != 0) return yes < 0 ? Ref() : Ref::borrow(given);
    return month_name(c.working[E.slot].get());
  } else if constexpr (E.hook == Hook::text) {
    PyObject* chosen = chain_value<E.chain>(in, d);
    return chosen ? text_of(chosen) : Ref();
  } else if constexpr (E.hook == Hook::filter_sub) {
    PyObject* given = get(in, E.chain.keys[0]);
    if (given == nullptr) return {};
    if (given == Py_None) return Ref::borrow(Py_False);
    PyObject* again = get(in, E.chain.keys[0]);
    return again ? truthy(again, nullptr) : Ref();
  } else if constexpr (E.hook == Hook::order) {
    static_assert(std::size(veltro::kOrder) <= 5, "a new dict holds five entries without growing");
    Ref order = Ref::steal(PyDict_New());
    if (!order || !fill<veltro::kOrder>(c, order.get())) return {};
    return order;
  } else if constexpr (E.hook == Hook::market_id) {
    PyObject* given = get(in, E.chain.keys[0]);
    int yes = given ? truth(given) : -1;
    if (yes < 0) return {};
    if (yes) return to_int(given, d);
    // A station code's id is an int already: the upper-cased code need not be made.
    PyObject* choice = market_choice(in, k.station_jp);
    if (choice == nullptr) return {};
    if (const veltro::Marketplace* m = market_of_code(choice)) {
      return Ref::steal(PyLong_FromLong(m->id));
    }
    Ref station = market_of(in, k.station_jp);
    Ref id = station ? market_id(station.get()) : Ref();
    return id ? to_int(id.get(), d) : Ref();
  } else if constexpr (E.hook == Hook::filter_root_word) {
    PyObject* given = get(in, E.chain.keys[0]);
    if (given == nullptr) return {};
    if (given != Py_None) {
      PyObject* again = get(in, E.chain.keys[0]);
      return again ? to_int(again, d) : Ref();
    }
    for (const Key* key = E.chain.begin() + 1; key != E.chain.end(); ++key) {
      PyObject* v = get(in, *key);
      Ref on = v ? truthy(v, nullptr) : Ref();
      if (!on) return {};
      if (on.get() == Py_True) return to_int(k.int1, d);
    }
    return to_int(k.int0, d);
  } else if constexpr (E.hook == Hook::skip) {
    PyObject* given = get(in, E.chain.keys[0]);
    if (given == nullptr) return {};
    long page = 0, limit = 0, offset_value = 0;
    int overflow = 0;
    // (page - 1) * limit in machine words where it fits, as the ints would give it.
    if ((page = PyLong_AsLongAndOverflow(c.working[1].get(), &overflow), !overflow) &&
        page != LONG_MIN &&
        (limit = PyLong_AsLongAndOverflow(c.working[0].get(), &overflow), !overflow) &&
        !__builtin_mul_overflow(page - 1, limit, &offset_value)) {
      Ref offset = Ref::steal(PyLong_FromLong(offset_value));
      return offset ? to_int(given, offset.get()) : Ref();
    }
    PyErr_Clear();
    Ref before = Ref::steal(PyNumber_Subtract(c.working[1].get(), k.int1));
    Ref offset = before ? Ref::steal(PyNumber_Multiply(before.get(), c.working[0].get())) : Ref();
    return offset ? to_int(given, offset.get()) : Ref();
  } else if constexpr (E.hook == Hook::station) {
    PyObject* id = chain_value<E.chain>(in, d);
    Ref station = id ? station_from_market_id(id) : Ref();
    return station ? market_of(in, station.get()) : Ref();
  } else {
    static_assert(E.hook == Hook::market, "a table names a hook the floor has no copy of");
  }
}

template <Entry E>
[[gnu::always_inline]] inline Ref value_of(Call& c) {
  PyObject* d = fallback_of(E);
  if constexpr (E.source == Source::fixed) {
    return Ref::borrow(d);
  } else if constexpr (E.source == Source::first_true) {
    return Ref::borrow(chain_value<E.chain>(c.in, d));
  } else if constexpr (E.source == Source::converted) {
    PyObject* v = chain_value<E.chain>(c.in, nullptr);
    return v ? convert<E.conversion>(v, d) : Ref();
  } else if constexpr (E.source == Source::working) {
    return std::move(c.working[E.slot]);
  } else if constexpr (E.source == Source::of_working) {
    return convert<E.conversion>(c.working[E.slot].get(), nullptr);
  } else {
    static_assert(E.source == Source::hook, "a table names a source the floor has no copy of");
    return run_hook<E>(c);
  }
}

// Stores entry E in `p` (an optional one only when the caller's value is
// true, read again as the rules read it); false with an exception set.
template <Entry E>
[[gnu::always_inline]] inline bool fill_one(Call& c, PyObject* p) {
  if constexpr (E.source == Source::optional) {
    PyObject* v = get(c.in, E.key);
    int given = v ? truth(v) : -1;
    if (given <= 0) return given == 0;
    PyObject* again = PyDict_GetItemWithError(c.in, key_of(E.key));
    return again != nullptr && PyDict_SetItem(p, key_of(E.key), again) == 0;
  } else if constexpr (E.source == Source::fixed || E.source == Source::first_true) {
    // A value stored as it is, borrowed: no reference of the floor's own to take and drop.
    PyObject* v = E.source == Source::fixed ? fallback_of(E) : chain_value<E.chain>(c.in, fallback_of(E));
    return v != nullptr && PyDict_SetItem(p, key_of(E.key), v) == 0;
  } else {
    return veltro::put(p, key_of(E.key), value_of<E>(c));
  }
}

template <const auto& Entries, std::size_t... I>
bool fill_each(Call& c, PyObject* p, std::index_sequence<I...>) {
  return (fill_one<Entries[I]>(c, p) && ...);
}

template <const auto& Entries>
bool fill(Call& c, PyObject* p) {
  return fill_each<Entries>(c, p, std::make_index_sequence<std::size(Entries)>());
}

template <const auto& Working, std::size_t... I>
bool compute_each(Call& c, std::index_sequence<I...>) {
  return (static_cast<bool>(c.working[I] = value_of<Working[I]>(c)) && ...);
}

// Flattened: the table's entries, their reads and stores in one function, as a hand-written
// one would be. The conversions stay out of line (noinline): copies of them at every entry
// would not fit the instruction cache.
template <const auto& Working, const auto& Entries>
[[gnu::flatten]] PyObject* filled(PyObject*, PyObject* in) {
  if (!PyDict_CheckExact(in)) return not_a_dict(in);
  Call c{in, {}};
  if (!compute_each<Working>(c, std::make_index_sequence<std::size(Working)>())) return nullptr;
  Ref payload = Ref::steal(_PyDict_NewPresized(veltro::presize(Entries)));
  if (!payload || !fill<Entries>(c, payload.get())) return nullptr;
  return payload.release();
}

namespace tables = veltro::tables;
constexpr auto competitor_filled = filled<tables::kCompetitorWorking, tables::kCompetitor>;
constexpr auto product_research_filled =
    filled<tables::kProductResearchWorking, tables::kProductResearch>;
constexpr auto keyword_miner_filled = filled<tables::kKeywordMinerWorking, tables::kKeywordMiner>;
constexpr auto keyword_reverse_filled =
    filled<tables::kKeywordReverseWorking, tables::kKeywordReverse>;

// payload[k] = v, taking v (null: a failed step).
bool put_new(PyObject* d, PyObject* k, PyObject* v) {
  if (v == nullptr) return false;
  int status = PyDict_SetItem(d, k, v);
  Py_DECREF(v);
  return status == 0;
}

PyObject* finish(PyObject* payload, bool ok) {
  if (ok) return payload;
  Py_DECREF(payload);
  return nullptr;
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
    if (!ok || !veltro::constants_init(k)) {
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

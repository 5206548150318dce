// Normalisation of loosely typed option values: booleans, sort direction,
// comma-separated lists, integers, station codes, market ids and months.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "functions.hpp"
#include "constants.hpp"
#include "lookup.hpp"
#include "reading.hpp"
#include "recursion.hpp"
#include "text.hpp"
#include "threads.hpp"

namespace veltro {

namespace {

// Appends the stripped, non-empty text of each item of `items` to `out`.
// `as_text`: take each item's text form first (items of a caller's list).
bool append_items(PyObject* out, PyObject* items, bool as_text) {
  auto keep = [&](PyObject* item) {
    if (!as_text) return append_stripped(out, item);
    Ref text = text_form(item);
    return text && append_stripped(out, text.get());
  };
  if (PyList_CheckExact(items)) {
    // Indexing until past the end walks the list as its iterator would.
    for (Py_ssize_t i = 0;; ++i) {
      Ref item = list_item(items, i);
      if (!item) return true;
      if (!keep(item.get())) return false;
    }
  }
  Ref it = Ref::steal(PyObject_GetIter(items));
  if (!it) return false;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!keep(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// The market id of an ASCII station code in any letter case, or null.
PyObject* ascii_market_id(PyObject* text) {
  if (PyUnicode_GET_LENGTH(text) != 2) return nullptr;
  const char* s = static_cast<const char*>(PyUnicode_DATA(text));
  char a = ascii_upper(s[0]), b = ascii_upper(s[1]);
  for (const Marketplace& m : kMarketplaces) {
    if (m.code[0] == a && m.code[1] == b) return PyLong_FromLong(m.id);
  }
  return nullptr;
}

// The stripped, non-empty pieces of text.split(",") for an exact str, each
// cut once instead of split and then stripped. One-byte text is scanned
// sixteen bytes at a time where the processor allows it.
template <class Char>
Py_ssize_t next_comma(const Char* s, Py_ssize_t from, Py_ssize_t n) {
  if constexpr (sizeof(Char) == 1) {
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(',');
    for (; from + 16 <= n; from += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, comma)));
      if (mask != 0) return from + __builtin_ctz(mask);
    }
#endif
  }
  while (from < n && s[from] != ',') ++from;
  return from;
}

// The number of commas in s[0:n].
template <class Char>
Py_ssize_t count_commas(const Char* s, Py_ssize_t n) {
  Py_ssize_t total = 0;
  Py_ssize_t i = 0;
  if constexpr (sizeof(Char) == 1) {
#if defined(__SSE2__)
    // Byte lanes count up to 255 blocks before they are summed.
    const __m128i comma = _mm_set1_epi8(',');
    while (i + 16 <= n) {
      __m128i counts = _mm_setzero_si128();
      Py_ssize_t stop = std::min(n - 15, i + 16 * 255);
      for (; i < stop; i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(block, comma));
      }
      __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
      total += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
    }
#endif
  }
  for (; i < n; ++i) total += s[i] == ',';
  return total;
}

// text[a:b] of an ASCII text, 0 < b - a, as str.split and str.strip give it:
// the text itself when nothing is cut, the shared one-character strings, and
// otherwise a new compact ASCII str.
PyObject* ascii_piece(PyObject* text, const char* s, Py_ssize_t a, Py_ssize_t b) {
  if (a == 0 && b == PyUnicode_GET_LENGTH(text)) return Py_NewRef(text);
  if (b - a == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(s[a]));
  PyObject* piece = PyUnicode_New(b - a, 127);
  if (piece != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(piece), s + a, static_cast<size_t>(b - a));
  return piece;
}

// Strips s[a:b] and, when anything is left, stores make(a, b) as item `kept`
// of `out`; false when the piece could not be made (`out` is then cut to the
// items it holds).
template <class Char, class Make>
bool keep_stripped(PyObject* out, Py_ssize_t& kept, const Char* s, Py_ssize_t a, Py_ssize_t b,
                   Make&& make) {
  while (a < b && Py_UNICODE_ISSPACE(s[a])) ++a;
  while (b > a && Py_UNICODE_ISSPACE(s[b - 1])) --b;
  if (b == a) return true;
  PyObject* piece = make(a, b);
  if (piece == nullptr) {
    Py_SET_SIZE(out, kept);  // the slots past `kept` are still empty
    return false;
  }
  PyList_SET_ITEM(out, kept++, piece);
  return true;
}

template <class Char>
PyObject* pieces_of(PyObject* text, const Char* s, Py_ssize_t n) {
  // The first commas are noted while they are counted, so that a short text
  // (most options) is scanned once; the rest are counted, then found again.
  constexpr Py_ssize_t kNoted = 64;
  Py_ssize_t noted[kNoted];
  Py_ssize_t commas = 0;
  Py_ssize_t at = next_comma(s, 0, n);
  for (; at < n && commas < kNoted; at = next_comma(s, at + 1, n)) noted[commas++] = at;
  if (at < n) commas += count_commas(s + at, n - at);
  Ref out = Ref::steal(PyList_New(commas + 1));
  if (!out) return nullptr;
  bool ascii = PyUnicode_IS_ASCII(text);
  Py_ssize_t kept = 0;
  for (Py_ssize_t start = 0, i = 0;; ++i) {
    Py_ssize_t end = i >= commas ? n : i < kNoted ? noted[i] : next_comma(s, start, n);
    bool made = keep_stripped(out.get(), kept, s, start, end, [&](Py_ssize_t a, Py_ssize_t b) {
      if constexpr (sizeof(Char) == 1) {
        if (ascii) return ascii_piece(text, reinterpret_cast<const char*>(s), a, b);
      }
      return PyUnicode_Substring(text, a, b);
    });
    if (!made) return nullptr;
    if (end == n) break;
    start = end + 1;
  }
  // Dropped pieces leave spare room at the end, as a list that shrank would have.
  Py_SET_SIZE(out.get(), kept);
  return out.release();
}

// pieces() of a short ASCII text (the usual option: a few codes or ids), in a
// plain pass whose code stays small beside the builders' in the instruction
// cache; longer texts take the scan above.
PyObject* short_ascii_pieces(PyObject* text, const char* s, Py_ssize_t n) {
  Py_ssize_t commas = 0;
  for (const char* c = s; (c = static_cast<const char*>(std::memchr(c, ',', s + n - c))); ++c) {
    ++commas;
  }
  Ref out = Ref::steal(PyList_New(commas + 1));
  if (!out) return nullptr;
  Py_ssize_t kept = 0;
  for (Py_ssize_t start = 0;;) {
    const char* comma = static_cast<const char*>(std::memchr(s + start, ',', n - start));
    Py_ssize_t end = comma != nullptr ? comma - s : n;
    bool made =
        keep_stripped(out.get(), kept, reinterpret_cast<const unsigned char*>(s), start, end,
                      [&](Py_ssize_t a, Py_ssize_t b) { return ascii_piece(text, s, a, b); });
    if (!made) return nullptr;
    if (end == n) break;
    start = end + 1;
  }
  // Dropped pieces leave spare room at the end, as in pieces_of.
  Py_SET_SIZE(out.get(), kept);
  return out.release();
}

PyObject* pieces(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  constexpr Py_ssize_t kShort = 64;
  if (n <= kShort && PyUnicode_IS_ASCII(text)) {
    return short_ascii_pieces(text, static_cast<const char*>(PyUnicode_DATA(text)), n);
  }
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return pieces_of(text, PyUnicode_1BYTE_DATA(text), n);
    case PyUnicode_2BYTE_KIND:
      return pieces_of(text, PyUnicode_2BYTE_DATA(text), n);
    default:
      return pieces_of(text, PyUnicode_4BYTE_DATA(text), n);
  }
}

// What int() of an exact ASCII str gives where that is known without calling
// it, in one scan: the value of an optional sign and up to 18 digits, or
// `fallback` when no character is a decimal digit (int() can only raise
// ValueError). Null with no exception set when int() must be asked; null with
// MemoryError set when the int could not be made.
PyObject* ascii_int(PyObject* o, PyObject* fallback, bool& ask) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(o);
  const char* s = static_cast<const char*>(PyUnicode_DATA(o));
  Py_ssize_t i = (n > 0 && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  unsigned long long value = 0;
  Py_ssize_t digits = 0;
  bool other = false;
  for (; i < n; ++i) {
    unsigned digit = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (digit <= 9) {
      value = value * 10 + digit;  // wraps past 18 digits, where it is not used
      ++digits;
    } else {
      other = true;
    }
  }
  if (digits == 0) return Py_NewRef(fallback);
  if (other || digits > 18) {
    ask = true;
    return nullptr;
  }
  long long v = static_cast<long long>(value);
  return PyLong_FromLongLong(s[0] == '-' ? -v : v);
}

// "bsr_sales_monthly_" + text.replace("-", "") for an exact str, in one allocation.
PyObject* monthly(PyObject* text) {
  const Constants& k = constants();
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Py_ssize_t kept = n;
  for (Py_ssize_t i = 0; i < n; ++i) kept -= PyUnicode_READ(kind, data, i) == '-';
  if (kept == n) return PyUnicode_Concat(k.bsr_sales_monthly, text);
  Py_ssize_t prefix = PyUnicode_GET_LENGTH(k.bsr_sales_monthly);
  // Dashes are ASCII: dropping them leaves the text's widest character in place.
  SizedText out(prefix + kept, PyUnicode_MAX_CHAR_VALUE(text));
  if (!out) return nullptr;
  out.put(k.bsr_sales_monthly);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != '-') out.put(c);
  }
  return out.release();
}

}  // namespace

PyObject* truthy(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* value = args[0];
  if (value == Py_None) return Py_NewRef(args[1]);
  if (PyBool_Check(value)) return Py_NewRef(value);
  Ref text = text_form(value);
  if (!text) return nullptr;
  int yes = lowered_in(text.get(), {k.word_1, k.word_true, k.word_yes, k.word_y});
  if (yes < 0) return nullptr;
  return PyBool_FromLong(yes);
}

PyObject* order_desc(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* value = args[0];
  if (value == Py_None) Py_RETURN_TRUE;
  if (PyBool_Check(value)) return Py_NewRef(value);
  Ref text = text_form(value);
  if (!text) return nullptr;
  int ascending = lowered_equals(text.get(), k.word_false);
  if (ascending < 0) return nullptr;
  return PyBool_FromLong(!ascending);
}

PyObject* csv(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* value = args[0];
  int given = truth(value);
  if (given < 0) return nullptr;
  if (!given) return PyList_New(0);
  int is_list = is_instance(value, &PyList_Type);
  if (is_list < 0) return nullptr;
  if (is_list) {
    // A list's items are not split on commas. An exact list's result gets room
    // for every item up front; appending still grows it if the list grows meanwhile.
    Ref out = list_with_room(PyList_CheckExact(value) ? PyList_GET_SIZE(value) : 0);
    if (!out) return nullptr;
    return append_items(out.get(), value, true) ? out.release() : nullptr;
  }
  Ref text = text_form(value);
  if (!text) return nullptr;
  if (PyUnicode_CheckExact(text.get())) return pieces(text.get());
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  Ref pieces = str_split(text.get(), k.comma);
  if (!pieces) return nullptr;
  return append_items(out.get(), pieces.get(), false) ? out.release() : nullptr;
}

PyObject* _int(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* value = args[0];
  PyObject* fallback = args[1];
  // Values whose int() result, or failure, is known without calling it.
  if (PyLong_CheckExact(value)) return Py_NewRef(value);
  if (value == Py_None) return Py_NewRef(fallback);
  if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
    bool ask = false;
    PyObject* n = ascii_int(value, fallback, ask);
    if (!ask) return n;
  }
  if (PyBool_Check(value)) return Py_NewRef(value == Py_True ? k.int1 : k.int0);
  if (PyFloat_CheckExact(value)) {
    double d = PyFloat_AS_DOUBLE(value);
    if (std::isnan(d)) return Py_NewRef(fallback);
    if (std::isfinite(d)) return PyLong_FromDouble(d);
  }
  PyObject* result = counted<PyObject*>(nullptr, [&] { return PyNumber_Long(value); });
  if (result != nullptr) return result;
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return Py_NewRef(fallback);
  }
  return nullptr;
}

PyObject* market_id(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* value = args[0];
  int given = truth(value);
  if (given < 0) return nullptr;
  // A falsy value reads as "", which is no station code.
  if (!given) return Py_NewRef(value);
  Ref text = text_form(value);
  if (!text) return nullptr;
  if (PyUnicode_CheckExact(text.get()) && PyUnicode_IS_ASCII(text.get())) {
    PyObject* id = ascii_market_id(text.get());  // a small int: never fails
    return id ? id : Py_NewRef(value);
  }
  Ref code = str_upper(text.get());
  if (!code) return nullptr;
  PyObject* id = PyDict_GetItemWithError(k.markets, code.get());
  if (id == nullptr && PyErr_Occurred()) return nullptr;
  return Py_NewRef(id ? id : value);
}

PyObject* station_from_market_id(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* value = args[0];
  Ref number = invoke(Callee::_int, value, k.int6);
  if (!number) return nullptr;
  // The text of an exact int within 64 bits is made only when it is the
  // result: it runs no Python code and cannot fail but for memory, so doing
  // it later cannot be told apart. A longer int's text may exceed the digit
  // limit, which must fail here even when a rebound _int finds a station.
  int overflow = 0;
  bool later =
      PyLong_CheckExact(value) && (PyLong_AsLongLongAndOverflow(value, &overflow), overflow == 0);
  Ref text = later ? Ref() : text_form(value);
  if (!later && !text) return nullptr;
  PyObject* station = PyDict_GetItemWithError(k.stations, number.get());
  if (station == nullptr && PyErr_Occurred()) return nullptr;
  if (station == nullptr && later && !(text = text_form(value))) return nullptr;
  PyObject* result = station ? station : text.get();
  if (!PyUnicode_CheckExact(result)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(result)->tp_name);
    return nullptr;
  }
  return Py_NewRef(result);
}

namespace {

// _market's result for the choice read.
PyObject* market_code(Ref choice) {
  if (!choice) return nullptr;
  Ref text = text_form(choice.get());
  if (!text) return nullptr;
  return str_upper(text.get()).release();
}

}  // namespace

PyObject* _market(PyObject* const* args) noexcept {
  const Constants& k = constants();
  return market_code(chain_or(args[0], {k.market, k.site}, args[1]));
}

PyObject* market_body(const OptionsView& opts, PyObject* fallback) noexcept {
  return market_code(opts.chain_or({Key::market, Key::site}, fallback));
}

PyObject* month_name(PyObject* const* args) noexcept {
  const Constants& k = constants();
  Ref text = text_form(args[0]);
  if (!text) return nullptr;
  int latest = str_in(text.get(), {k.nearly, k.latest30, k.last30});
  if (latest < 0) return nullptr;
  if (latest) return Py_NewRef(k.bsr_sales_nearly);
  int named = str_startswith(text.get(), k.bsr_sales);
  if (named < 0) return nullptr;
  if (named) return text.release();
  if (PyUnicode_CheckExact(text.get())) return monthly(text.get());
  Ref compact = str_replace(text.get(), k.dash, k.empty);
  if (!compact) return nullptr;
  return str_prefixed(k.bsr_sales_monthly, compact.get()).release();
}

PyObject* history_date(PyObject* const* args) noexcept {
  const Constants& k = constants();
  PyObject* value = args[0];
  int given = truth(value);
  if (given < 0) return nullptr;
  if (!given) return Py_NewRef(k.empty);
  Ref text = text_form(value);
  if (!text) return nullptr;
  int nonempty = str_truth(text.get());
  if (nonempty < 0) return nullptr;
  if (!nonempty) return Py_NewRef(k.empty);
  int latest = str_in(text.get(), {k.nearly, k.latest30, k.last30, k.bsr_sales_nearly});
  if (latest < 0) return nullptr;
  if (latest) return Py_NewRef(k.empty);
  int named = str_startswith(text.get(), k.bsr_sales_monthly);
  if (named < 0) return nullptr;
  PyObject* drop = named ? k.bsr_sales_monthly : k.dash;
  return str_replace(text.get(), drop, k.empty).release();
}

}  // namespace veltro

// The Referer of each scenario's web page, and the flattening of a payload
// into that page's query parameters.
#include <algorithm>
#include <initializer_list>

#include "compat.hpp"
#include "functions.hpp"
#include "lookup.hpp"
#include "constants.hpp"
#include "reading.hpp"
#include "text.hpp"
#include "threads.hpp"
#include "urlencode.hpp"

namespace veltro {

namespace {

// One new str holding `pieces` (each a str, subclasses included) in order.
PyObject* concat(std::initializer_list<PyObject*> pieces) {
  Py_ssize_t length = 0;
  Py_UCS4 maxchar = 127;
  for (PyObject* piece : pieces) {
    length += PyUnicode_GET_LENGTH(piece);
    maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(piece));
  }
  SizedText out(length, maxchar);
  if (!out) return nullptr;
  for (PyObject* piece : pieces) out.put(piece);
  return out.release();
}

// `head` (ASCII texts) followed by urlencode's text of `query`, a str unchanged,
// anything else through format().
PyObject* address_from_encoder(std::initializer_list<PyObject*> head, PyObject* encoder,
                               PyObject* query) {
  Ref encoded = call1(encoder, query);
  if (!encoded) return nullptr;
  Ref text = format_text(encoded.get());
  if (!text) return nullptr;
  if (head.size() == 1) return concat({*head.begin(), text.get()});
  return concat({head.begin()[0], head.begin()[1], head.begin()[2], text.get()});
}

// What writing a query natively came to.
enum class Walk { written, not_applicable, failed };

// The address made of `head` and urlencode(query). The standard library's
// encoder, while it is the one bound, runs natively; what it cannot encode
// goes to the bound function, which raises exactly as the call would.
PyObject* address(std::initializer_list<PyObject*> head, PyObject* query) {
  Ref encoder = lookup(Callee::urlencode);
  if (!encoder) return nullptr;
  // Asking whether the native encoder stands in may run Python code (a key's
  // __eq__ in urllib.parse's namespace) that changes the query: the query is
  // checked after it, and the writing that follows runs none.
  if (PyDict_CheckExact(query) && native_encoder_stands_in(encoder.get())) {
    AsciiBuffer out;
    for (PyObject* piece : head) {
      if (!out.append_ascii(piece)) return nullptr;
    }
    // Checked and written in one critical section: no other thread changes it between.
    Walk walk = locked(query, [&] {
      if (!is_plain_query(query)) return Walk::not_applicable;
      return encode_query(out, query) ? Walk::written : Walk::failed;
    });
    if (walk == Walk::written) return out.to_str();
    if (walk == Walk::failed && !failed_on_the_data()) return nullptr;
  }
  return address_from_encoder(head, encoder.get(), query);
}

// A plain value whose flattened text str() makes without a warning (str() of
// bytes may warn).
bool flattens_plainly(PyObject* value) {
  return is_plain(value) && !PyBytes_CheckExact(value);
}

// "key=" + urlencode's text of the one flattened parameter of (key, value),
// for values whose flattening and quoting run no Python code; not_applicable,
// with nothing observable done, for any other value.
Walk write_parameter(AsciiBuffer& out, PyObject* key, PyObject* value, bool first) {
  auto name = [&] { return (first || out.append("&", 1)) && encode_value(out, key); };
  // A list or dict is checked and written in one critical section.
  if (PyList_CheckExact(value)) {
    return locked(value, [&] {
      // json_like_list's text, quoted: [ " , ] are written as their escapes.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        PyObject* item = PyList_GET_ITEM(value, i);
        if (!PyUnicode_CheckExact(item) && !is_small_int(item)) return Walk::not_applicable;
      }
      if (!name() || !out.append("=%5B", 4)) return Walk::failed;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        if ((i > 0 && !out.append("%2C", 3)) || !out.append("%22", 3) ||
            !encode_value(out, PyList_GET_ITEM(value, i)) || !out.append("%22", 3)) {
          return Walk::failed;
        }
      }
      return out.append("%5D", 3) ? Walk::written : Walk::failed;
    });
  }
  if (PyDict_CheckExact(value)) {
    return locked(value, [&] {
      // Each child as "key[child]=text"; exact str child keys never repeat a name.
      Py_ssize_t pos = 0;
      PyObject *child_key, *child_value;
      while (PyDict_Next(value, &pos, &child_key, &child_value)) {
        if (!PyUnicode_CheckExact(child_key) || !flattens_plainly(child_value)) {
          return Walk::not_applicable;
        }
      }
      pos = 0;
      while (PyDict_Next(value, &pos, &child_key, &child_value)) {
        if (!name() || !out.append("%5B", 3) || !encode_value(out, child_key) ||
            !out.append("%5D=", 4) || !encode_value(out, child_value)) {
          return Walk::failed;
        }
        first = false;
      }
      return Walk::written;
    });
  }
  // Anything else may run Python code.
  if (!flattens_plainly(value) || value == Py_None) return Walk::not_applicable;
  return name() && out.append("=", 1) && encode_value(out, value) ? Walk::written : Walk::failed;
}

// urlencode(_flatten_query(payload)) written straight after `out`, in one walk
// and without the flattened dictionary, for payloads whose flattening cannot
// run Python code or repeat a name: keys exact strs without "[" (so no
// bracketed name can equal another name), nested dictionaries with exact str
// keys, and plain values. Anything else is not_applicable, with nothing
// observable done; failures of the data (text UTF-8 cannot encode) are
// cleared and not_applicable too, so that the present path raises them
// exactly where it does.
Walk write_flattened(AsciiBuffer& out, PyObject* payload) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  bool first = true;
  while (PyDict_Next(payload, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) ||
        PyUnicode_FindChar(key, '[', 0, PyUnicode_GET_LENGTH(key), 1) != -1) {
      return Walk::not_applicable;
    }
    if (value == Py_None) continue;
#ifdef Py_GIL_DISABLED
    // Waiting for a nested container's critical section suspends the
    // payload's: another thread may then drop the entry from it.
    Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
#endif
    size_t before = out.size();
    Walk walk = write_parameter(out, key, value, first);
    if (walk == Walk::not_applicable) return walk;
    if (walk == Walk::failed) return failed_on_the_data() ? Walk::not_applicable : Walk::failed;
    // A nested dictionary without entries writes nothing.
    first = first && out.size() == before;
  }
  return Walk::written;
}

// The page-path address in one walk, or null: with an exception set when
// the walk failed, without one when the present path must run.
PyObject* page_address_in_one_walk(PyObject* payload, PyObject* path, bool& applied) {
  applied = false;
  // While the callees are the module's own and the encoder is the standard
  // one, the query is written in one walk.
  if (!own_functions_bound(state().page_query_callees)) return nullptr;
  uint64_t version = namespace_version();
  Ref encoder = lookup(Callee::urlencode);
  // Asking about the encoder may run Python code (a key's __eq__ in
  // urllib.parse's namespace) that rebinds a callee checked above.
  if (!encoder || !native_encoder_stands_in(encoder.get()) || namespace_version() != version) {
    PyErr_Clear();  // found a moment ago: the present path looks again
    return nullptr;
  }
  const Constants& k = constants();
  AsciiBuffer out;
  if (!out.append_ascii(k.page_prefix) || !out.append_ascii(path) ||
      !out.append_ascii(k.question)) {
    applied = true;
    return nullptr;
  }
  Walk walk = locked(payload, [&] { return write_flattened(out, payload); });
  if (walk == Walk::not_applicable) return nullptr;
  applied = true;
  return walk == Walk::written ? out.to_str() : nullptr;
}

// An exact list of exact strs: joining it cannot fail or run Python code.
bool all_text(PyObject* items) {
  if (!PyList_CheckExact(items)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(items, i))) return false;
  }
  return true;
}

// The keyword-reverse address: "q", "marketId" and "date" as given in
// `values`, then "badges" from `badges` joined with commas. The joined text
// and the query dictionary are only made when something needs them.
PyObject* keyword_reverse_address(PyObject* const* values, PyObject* badges) {
  const Constants& k = constants();
  PyObject* const keys[4] = {k.q, k.marketId, k.date, k.badges};
  Ref joined;
  // The badges are joined before urlencode is looked up. A lookup the cache
  // answers runs no Python code and cannot fail, so the join may wait (a list
  // of texts is then joined while it is written); any other lookup may run
  // some (a key's __eq__): then the join comes first.
  PyObject* cached = own_function_bound(Callee::urlencode);
  if (cached == nullptr) {
    joined = Ref::steal(PyUnicode_Join(k.comma, badges));
    if (!joined) return nullptr;
  }
  Ref encoder = cached != nullptr ? Ref::borrow(cached) : lookup_uncached(Callee::urlencode);
  if (!encoder) return nullptr;
  // Asked first, as it may run Python code; what the writing relies on is
  // checked after it, and the writing runs none.
  if (native_encoder_stands_in(encoder.get())) {
    AsciiBuffer out;
    // The badges are checked and written in one critical section.
    Walk walk = locked(badges, [&] {
      bool plain = joined ? is_plain(joined.get()) : all_text(badges);
      for (int i = 0; plain && i < 3; ++i) plain = is_plain(values[i]);
      if (!plain) return Walk::not_applicable;
      // The four names are ASCII letters, which quoting keeps as they are.
      auto name = [&](int i) {
        return (i == 0 || out.append("&", 1)) && out.append_ascii(keys[i]) && out.append("=", 1);
      };
      bool done = out.append_ascii(k.keyword_reverse_prefix);
      for (int i = 0; done && i < 3; ++i) done = name(i) && encode_value(out, values[i]);
      done = done && name(3) &&
             (joined ? encode_value(out, joined.get()) : encode_joined(out, badges));
      return done ? Walk::written : Walk::failed;
    });
    if (walk == Walk::written) return out.to_str();
    // What the native encoder cannot encode (a lone surrogate in any field or
    // item) fails in the bound function, on the query with the joined badges.
    if (walk == Walk::failed && !failed_on_the_data()) return nullptr;
  }
  if (!joined) {
    joined = Ref::steal(PyUnicode_Join(k.comma, badges));
    if (!joined) return nullptr;
  }
  Ref query = Ref::steal(new_presized_dict(4));
  if (!query) return nullptr;
  PyObject* const all[4] = {values[0], values[1], values[2], joined.get()};
  for (int i = 0; i < 4; ++i) {
    if (PyDict_SetItem(query.get(), keys[i], all[i]) < 0) return nullptr;
  }
  return address_from_encoder({k.keyword_reverse_prefix}, encoder.get(), query.get());
}

// Calls visit(key, value) for each entry of an exact dict, in order, holding
// both, as Python's iteration of its items() would: a change that Python code
// run by `visit` makes to the dict stops the walk with the error that
// iteration raises, a change of size at the next step, and keys changed at the
// same size once more entries are found than the dict had.
template <class Visit>
bool each_item(PyObject* dict, Visit&& visit) {
  Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t left = size;
  Py_ssize_t pos = 0;
  enum class Step { next, done, resized, rekeyed };
  while (true) {
    Ref key, value;
    // One step under the dict's critical section, as Python's iterator takes it.
    Step step = locked(dict, [&] {
      if (PyDict_GET_SIZE(dict) != size) return Step::resized;
      PyObject *k0, *v0;
      if (!PyDict_Next(dict, &pos, &k0, &v0)) return Step::done;
      if (left-- == 0) return Step::rekeyed;
      key = Ref::borrow(k0);
      value = Ref::borrow(v0);
      return Step::next;
    });
    if (step == Step::done) return true;
    if (step != Step::next) {
      PyErr_SetString(PyExc_RuntimeError, step == Step::resized
                                              ? "dictionary changed size during iteration"
                                              : "dictionary keys changed during iteration");
      return false;
    }
    if (!visit(key.get(), value.get())) return false;
  }
}

// Unpacks one element of a mapping's items() into a key and a value.
bool unpack_pair(PyObject* item, Ref& first, Ref& second) {
  auto too_few = [](Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    return false;
  };
  auto too_many = [] {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                 static_cast<Py_ssize_t>(2));
    return false;
  };
  if (PyTuple_CheckExact(item)) {
    Py_ssize_t n = PyTuple_GET_SIZE(item);
    if (n < 2) return too_few(n);
    if (n > 2) return too_many();
    first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
    second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(item));
  if (!it) return false;
  first = Ref::steal(PyIter_Next(it.get()));
  if (!first) return PyErr_Occurred() ? false : too_few(0);
  second = Ref::steal(PyIter_Next(it.get()));
  if (!second) return PyErr_Occurred() ? false : too_few(1);
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) return too_many();
  return !PyErr_Occurred();
}

// result["key[child]"] = text form of the child value.
bool put_child(PyObject* result, PyObject* key, PyObject* child_key, PyObject* child_value) {
  const Constants& k = constants();
  // The value's text is taken before the name is formatted, as in `d[name] = value`.
  Ref text = text_form(child_value);
  if (!text) return false;
  Ref outer = format_text(key);
  if (!outer) return false;
  Ref inner = format_text(child_key);
  if (!inner) return false;
  Ref name = Ref::steal(concat({outer.get(), k.open_bracket, inner.get(), k.close_bracket}));
  return name && put(result, name.get(), std::move(text));
}

// The entries of a nested dictionary, as bracketed parameter names.
bool put_children(PyObject* result, PyObject* key, PyObject* nested) {
  const Constants& k = constants();
  if (PyDict_CheckExact(nested)) {
    return each_item(nested, [&](PyObject* child_key, PyObject* child_value) {
      return put_child(result, key, child_key, child_value);
    });
  }
  // A dict subclass: its own items(), whatever they are.
  Ref items = Ref::steal(PyObject_CallMethodNoArgs(nested, k.items));
  if (!items) return false;
  Ref it = Ref::steal(PyObject_GetIter(items.get()));
  if (!it) return false;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref child_key, child_value;
    if (!unpack_pair(item.get(), child_key, child_value)) return false;
    if (!put_child(result, key, child_key.get(), child_value.get())) return false;
  }
  return !PyErr_Occurred();
}

// The length and widest character of json_like_list's text of a list of strs.
struct JsonExtent {
  Py_ssize_t length = 0;
  Py_UCS4 maxchar = 127;

  // Measures `texts`; with `exact`, stops and returns false at the first item
  // that is no exact str.
  bool measure(PyObject* texts, bool exact) {
    Py_ssize_t n = PyList_GET_SIZE(texts);
    length = 2 + (n > 0 ? 3 * n - 1 : 0);
    maxchar = 127;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* text = PyList_GET_ITEM(texts, i);
      if (exact && !PyUnicode_CheckExact(text)) return false;
      length += PyUnicode_GET_LENGTH(text);
      maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(text));
    }
    return true;
  }
};

}  // namespace

PyObject* json_like_list(PyObject* const* args) noexcept {
  PyObject* values = args[0];
  // Exact strs are their own format texts: they are measured and written
  // straight from the list, in one critical section so that nothing changes
  // it meanwhile; the first item that is no exact str stops the measuring.
  auto write = [](PyObject* source, const JsonExtent& extent) -> PyObject* {
    SizedText out(extent.length, extent.maxchar);
    if (!out) return nullptr;
    out.put('[');
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(source); i < n; ++i) {
      if (i > 0) out.put(',');
      out.put('"');
      out.put(PyList_GET_ITEM(source, i));
      out.put('"');
    }
    out.put(']');
    return out.release();
  };
  bool all_exact = false;
  PyObject* written = locked(values, [&]() -> PyObject* {
    JsonExtent extent;
    all_exact = extent.measure(values, true);
    return all_exact ? write(values, extent) : nullptr;
  });
  if (all_exact) return written;
  // Format every item first (formatting may run Python code), then size and
  // write once. The texts get room for every item (more if the list grows).
  Ref texts = list_with_room(PyList_GET_SIZE(values));
  if (!texts) return nullptr;
  for (Py_ssize_t i = 0;; ++i) {
    Ref item = list_item(values, i);
    if (!item) break;
    Ref text = format_text(item.get());
    if (!text || PyList_Append(texts.get(), text.get()) < 0) return nullptr;
  }
  JsonExtent extent;
  extent.measure(texts.get(), false);
  return write(texts.get(), extent);
}

PyObject* _flatten_query(PyObject* const* args) noexcept {
  PyObject* payload = args[0];
  // Room for one parameter per entry: growing a large result costs more than the spare room.
  Ref result = Ref::steal(new_presized_dict(PyDict_GET_SIZE(payload)));
  if (!result) return nullptr;
  bool done = each_item(payload, [&](PyObject* key, PyObject* value) {
    int is_list = is_instance(value, &PyList_Type);
    if (is_list < 0) return false;
    if (is_list) return put(result.get(), key, invoke(Callee::json_like_list, value));
    int is_dict = is_instance(value, &PyDict_Type);
    if (is_dict < 0) return false;
    if (is_dict) return put_children(result.get(), key, value);
    if (value == Py_None) return true;
    return put(result.get(), key, text_form(value));
  });
  if (!done) return nullptr;
  return result.release();
}

PyObject* build_referer(PyObject* const* args) noexcept {
  PyObject* payload = args[0];
  PyObject* scenario = args[1];
  const Constants& k = constants();
  // `scenario` is an exact str: comparing it runs no Python code.
  if (str_equals(scenario, k.keyword_miner)) return Py_NewRef(k.keyword_miner_page);

  if (str_equals(scenario, k.keyword_reverse)) {
    // "q", "marketId", "date" and "badges", read in that order.
    Ref q = chain_or(payload, {k.asin}, k.empty);
    if (!q) return nullptr;
    Ref market =
        convert(Callee::market_id, [&] { return chain_or(payload, {k.market}, k.station_jp); });
    if (!market) return nullptr;
    Ref date = chain_or(payload, {k.month}, k.empty);
    if (!date) return nullptr;
    Ref badges = given_or(payload, k.badges, [] { return Ref::steal(PyList_New(0)); });
    if (!badges) return nullptr;
    PyObject* const values[3] = {q.get(), market.get(), date.get()};
    return keyword_reverse_address(values, badges.get());
  }

  PyObject* path =
      str_equals(scenario, k.product_research) ? k.product_research : k.competitor_lookup;
  bool applied;
  PyObject* written = page_address_in_one_walk(payload, path, applied);
  if (applied || written) return written;
  Ref query = invoke(Callee::_flatten_query, payload);
  if (!query) return nullptr;
  return address({k.page_prefix, path, k.question}, query.get());
}

}  // namespace veltro

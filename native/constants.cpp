/*
 * Fills a Constants with the Python objects the module reuses: interned strings, ints, the two
 * bools, a keyword-name tuple and the two marketplace dicts. Each step stops at the first failure
 * and returns false with the Python exception set, leaving earlier slots filled.
 */
#include "constants.hpp"

#include "compat.hpp"

namespace veltro {

namespace {

bool intern(PyObject*& slot, const char* text) noexcept {
  slot = PyUnicode_InternFromString(text);
  return slot != nullptr;
}

bool number(PyObject*& slot, long value) noexcept {
  slot = PyLong_FromLong(value);
  return slot != nullptr;
}

// Builds code-to-id and id-to-code dicts over the same objects; k receives them only once both are
// complete, so a failure midway frees them. Were two rows to share an id, the later code would win
// in stations.
bool marketplace_tables(Constants& k) noexcept {
  Ref markets = Ref::steal(PyDict_New());
  if (!markets) return false;
  Ref stations = Ref::steal(PyDict_New());
  if (!stations) return false;
  for (const Marketplace& m : kMarketplaces) {
    Ref code = Ref::steal(PyUnicode_InternFromString(m.code));
    if (!code) return false;
    Ref id = Ref::steal(PyLong_FromLong(m.id));
    if (!id) return false;
    if (PyDict_SetItem(markets.get(), code.get(), id.get()) < 0) return false;
    if (PyDict_SetItem(stations.get(), id.get(), code.get()) < 0) return false;
  }
  hide_from_collector(markets.get());
  hide_from_collector(stations.get());
  k.markets = markets.release();
  k.stations = stations.release();
  return true;
}

}  // namespace

bool constants_init(Constants& k) noexcept {
// The key's text is the member's own name, so renaming the member changes the string.
#define VELTRO_MAKE_KEY(name) \
  if (!intern(k.name, #name)) return false;
#define VELTRO_MAKE_TEXT(name, text) \
  if (!intern(k.name, text)) return false;
#define VELTRO_MAKE_NUMBER(name, value) \
  if (!number(k.name, value)) return false;
  VELTRO_KEYS(VELTRO_MAKE_KEY)
  VELTRO_TEXTS(VELTRO_MAKE_TEXT)
  VELTRO_NUMBERS(VELTRO_MAKE_NUMBER)
#undef VELTRO_MAKE_KEY
#undef VELTRO_MAKE_TEXT
#undef VELTRO_MAKE_NUMBER
  k.flag_true = Py_NewRef(Py_True);
  k.flag_false = Py_NewRef(Py_False);
  // Reads k.default_, so it must follow the expansions that fill the slots.
  k.kw_default = PyTuple_Pack(1, k.default_);
  if (k.kw_default == nullptr) return false;
  return marketplace_tables(k);
}

}  // namespace veltro

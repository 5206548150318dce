#include "constants.hpp"

namespace veltro {

Constants k;

namespace {

bool intern(PyObject*& slot, const char* text) noexcept {
  slot = PyUnicode_InternFromString(text);
  return slot != nullptr;
}

bool number(PyObject*& slot, long value) noexcept {
  slot = PyLong_FromLong(value);
  return slot != nullptr;
}

bool marketplace_tables() noexcept {
  Ref markets = Ref::steal(PyDict_New());
  Ref stations = Ref::steal(PyDict_New());
  if (!markets || !stations) return false;
  for (const Marketplace& m : kMarketplaces) {
    Ref code = Ref::steal(PyUnicode_InternFromString(m.code));
    Ref id = Ref::steal(PyLong_FromLong(m.id));
    if (!code || !id) return false;
    if (PyDict_SetItem(markets.get(), code.get(), id.get()) < 0) return false;
    if (PyDict_SetItem(stations.get(), id.get(), code.get()) < 0) return false;
  }
  k.markets = markets.release();
  k.stations = stations.release();
  return true;
}

}  // namespace

bool constants_init() noexcept {
  static bool done = false;
  if (done) return true;
  // A failed attempt keeps what it made; the next import completes it.
#define VELTRO_MAKE_KEY(name) \
  if (!k.name && !intern(k.name, #name)) return false;
#define VELTRO_MAKE_TEXT(name, text) \
  if (!k.name && !intern(k.name, text)) return false;
  VELTRO_KEYS(VELTRO_MAKE_KEY)
  VELTRO_TEXTS(VELTRO_MAKE_TEXT)
#undef VELTRO_MAKE_KEY
#undef VELTRO_MAKE_TEXT
  if (!k.int0 && !number(k.int0, 0)) return false;
  if (!k.int1 && !number(k.int1, 1)) return false;
  if (!k.int5 && !number(k.int5, 5)) return false;
  if (!k.int6 && !number(k.int6, 6)) return false;
  if (!k.int12 && !number(k.int12, 12)) return false;
  if (!k.int100 && !number(k.int100, 100)) return false;
  if (!k.kw_default && !(k.kw_default = PyTuple_Pack(1, k.default_))) return false;
  if (!k.markets && !marketplace_tables()) return false;
  done = true;
  return true;
}

}  // namespace veltro

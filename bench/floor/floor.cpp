// The benchmark's floor: for each payload builder, a function that builds
// only that builder's default payload (what it returns for an empty
// input_data) and does nothing else. Keys and values are created once at
// import; a call checks that its argument is an exact dict, creates the
// pre-sized payload, its new empty lists and its nested "order" dict, and
// stores the shared constants. No real builder can do less work, so the
// ratio native/floor measures how close the module comes to the limit.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace {

enum class Kind { Text, Int, False, True, NewList, Order };

struct Entry {
  const char* key;
  Kind kind;
  const char* text = nullptr;
  long number = 0;
};

// The default payloads of the four builders, entry for entry in their order.
constexpr std::array competitor{
    Entry{"market", Kind::Text, "DE"},
    Entry{"monthName", Kind::Text, "bsr_sales_monthly_202604"},
    Entry{"asins", Kind::NewList},
    Entry{"page", Kind::Int, nullptr, 1},
    Entry{"nodeIdPaths", Kind::NewList},
    Entry{"symbolFlag", Kind::False},
    Entry{"size", Kind::Int, nullptr, 100},
    Entry{"order", Kind::Order},
    Entry{"lowPrice", Kind::Text, "N"},
};

constexpr std::array product_research{
    Entry{"market", Kind::Text, "JP"},
    Entry{"page", Kind::Int, nullptr, 1},
    Entry{"size", Kind::Int, nullptr, 100},
    Entry{"symbolFlag", Kind::False},
    Entry{"monthName", Kind::Text, "bsr_sales_monthly_202603"},
    Entry{"selectType", Kind::Text, "2"},
    Entry{"filterSub", Kind::False},
    Entry{"weightUnit", Kind::Text, "g"},
    Entry{"order", Kind::Order},
    Entry{"productTags", Kind::NewList},
    Entry{"nodeIdPaths", Kind::NewList},
    Entry{"sellerTypes", Kind::NewList},
    Entry{"eligibility", Kind::NewList},
    Entry{"pkgDimensionTypeList", Kind::NewList},
    Entry{"sellerNationList", Kind::NewList},
    Entry{"smallAndLight", Kind::Text, "N"},
    Entry{"lowPrice", Kind::Text, "N"},
};

constexpr std::array keyword_miner{
    Entry{"keyword", Kind::Text, "flashlight"},
    Entry{"market", Kind::Int, nullptr, 6},
    Entry{"pageNum", Kind::Int, nullptr, 1},
    Entry{"pageSize", Kind::Int, nullptr, 100},
    Entry{"historyDate", Kind::Text, ""},
    Entry{"orderBy", Kind::Int, nullptr, 5},
    Entry{"desc", Kind::True},
    Entry{"filterRootWord", Kind::Int, nullptr, 0},
    Entry{"matchType", Kind::Int, nullptr, 0},
    Entry{"amazonChoice", Kind::False},
    Entry{"keywordBidMatchType", Kind::Text, "exact"},
    Entry{"includeHighFrequency", Kind::True},
    Entry{"groupNum", Kind::Int, nullptr, 1},
};

constexpr std::array keyword_reverse{
    Entry{"asin", Kind::Text, "B07YRMT36L"},
    Entry{"market", Kind::Text, "JP"},
    Entry{"limit", Kind::Int, nullptr, 100},
    Entry{"skip", Kind::Int, nullptr, 0},
    Entry{"page", Kind::Int, nullptr, 1},
    Entry{"month", Kind::Text, ""},
    Entry{"badges", Kind::NewList},
    Entry{"conversionKeywordTypes", Kind::NewList},
    Entry{"trafficKeywordTypes", Kind::NewList},
    Entry{"order", Kind::Int, nullptr, 12},
    Entry{"desc", Kind::True},
    Entry{"exactly", Kind::False},
    Entry{"ac", Kind::False},
    Entry{"keywordBidMatchType", Kind::Text, "exact"},
    Entry{"filterDeletedKeywords", Kind::False},
    Entry{"includeHighFrequency", Kind::True},
    Entry{"groupNum", Kind::Int, nullptr, 1},
};

// An entry with its key and (for constants) its value made into objects.
struct Slot {
  PyObject* key = nullptr;
  Kind kind = Kind::Text;
  PyObject* value = nullptr;  // null for the kinds made anew on each call
};

constexpr std::size_t max_entries = 17;

struct Payload {
  std::array<Slot, max_entries> slots{};
  Py_ssize_t size = 0;
};

// Constants live for the life of the process: the module is loaded once and
// never unloaded, like any extension module.
Payload competitor_payload, product_research_payload, keyword_miner_payload,
    keyword_reverse_payload;
PyObject* order_field_key = nullptr;
PyObject* order_field_value = nullptr;
PyObject* order_desc_key = nullptr;

PyObject* interned(const char* text) {
  return PyUnicode_InternFromString(text);
}

bool prepare(Payload& payload, std::span<const Entry> entries) {
  static_assert(competitor.size() <= max_entries && product_research.size() <= max_entries &&
                keyword_miner.size() <= max_entries && keyword_reverse.size() <= max_entries);
  payload.size = static_cast<Py_ssize_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    Slot& slot = payload.slots[i];
    slot.kind = entry.kind;
    if (!(slot.key = interned(entry.key))) return false;
    switch (entry.kind) {
      case Kind::Text:
        if (!(slot.value = interned(entry.text))) return false;
        break;
      case Kind::Int:
        if (!(slot.value = PyLong_FromLong(entry.number))) return false;
        break;
      case Kind::False:
        slot.value = Py_NewRef(Py_False);
        break;
      case Kind::True:
        slot.value = Py_NewRef(Py_True);
        break;
      case Kind::NewList:
      case Kind::Order:
        break;
    }
  }
  return true;
}

PyObject* new_order() {
  PyObject* order = PyDict_New();
  if (!order) return nullptr;
  if (PyDict_SetItem(order, order_field_key, order_field_value) < 0 ||
      PyDict_SetItem(order, order_desc_key, Py_True) < 0) {
    Py_DECREF(order);
    return nullptr;
  }
  return order;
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
    } else if (slot.kind == Kind::Order) {
      fresh = new_order();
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
  return build(competitor_payload, input_data);
}
PyObject* make_product_research_payload(PyObject*, PyObject* input_data) {
  return build(product_research_payload, input_data);
}
PyObject* make_keyword_miner_payload(PyObject*, PyObject* input_data) {
  return build(keyword_miner_payload, input_data);
}
PyObject* make_keyword_reverse_payload(PyObject*, PyObject* input_data) {
  return build(keyword_reverse_payload, input_data);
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
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "payloads_floor",
    "Benchmark floor: each builder's default payload built from constants.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_payloads_floor() {
  if (!order_field_key) {
    if (!(order_field_key = interned("field")) || !(order_field_value = interned("amz_unit")) ||
        !(order_desc_key = interned("desc")) || !prepare(competitor_payload, competitor) ||
        !prepare(product_research_payload, product_research) ||
        !prepare(keyword_miner_payload, keyword_miner) ||
        !prepare(keyword_reverse_payload, keyword_reverse)) {
      order_field_key = nullptr;  // let a later import try again
      return nullptr;
    }
  }
  return PyModule_Create(&module_def);
}

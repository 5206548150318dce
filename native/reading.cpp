#include "reading.hpp"

#include <cstring>

#include "constants.hpp"

namespace veltro {

namespace {

// The id of the key equal to `text`, an exact str that is none of the keys by
// address; -1 when none is. Runs no Python code: both sides are exact strs.
int equal_key_id(const ReadingState& r, PyObject* text) {
  PyObject* id = PyDict_GetItemWithError(r.key_ids, text);
  return id != nullptr ? static_cast<int>(PyLong_AsLong(id)) : -1;
}

}  // namespace

OptionsView::OptionsView(PyObject* input) noexcept {
  ReadingState& r = state().reading;
  if (r.watcher < 0 || !PyDict_CheckExact(input)) return;
  std::memset(values_, 0, sizeof values_);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(input, &pos, &key, &value)) {
    int id = key_id(key);
    if (id < 0) {
      // Any key but an exact str could run Python code when a lookup compares it.
      if (!PyUnicode_CheckExact(key)) return;
      id = equal_key_id(r, key);
      if (id < 0) continue;  // a key no builder reads
    }
    values_[id] = value;
  }
  if (PyDict_Watch(r.watcher, input) < 0) {
    PyErr_Clear();
    return;
  }
  // Held, so that the watch is always lifted from a live dict.
  dict_ = Py_NewRef(input);
  fresh_ = true;
  older_ = r.views;
  if (older_ != nullptr) older_->newer_ = this;
  r.views = this;
}

OptionsView::~OptionsView() {
  if (dict_ == nullptr) return;
  ReadingState& r = state().reading;
  (newer_ != nullptr ? newer_->older_ : r.views) = older_;
  if (older_ != nullptr) older_->newer_ = newer_;
  // Another open view of the same dict (a nested call, another thread) still needs the watch.
  bool watched = false;
  for (const OptionsView* v = r.views; v != nullptr && !watched; v = v->older_) {
    watched = v->dict_ == dict_;
  }
  // Cannot fail: a dict and the module's own watcher.
  if (!watched) PyDict_Unwatch(r.watcher, dict_);
  Py_DECREF(dict_);
}

int OptionsView::on_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
  if (g_state == nullptr) return 0;
  for (OptionsView* v = g_state->reading.views; v != nullptr; v = v->older_) {
    if (v->dict_ == dict) v->fresh_ = false;
  }
  return 0;
}

bool options_view_init(ReadingState& r, const Constants& k) noexcept {
  r.key_ids = PyDict_New();
  if (r.key_ids == nullptr) return false;
  for (int id = 0; id < kKeyCount; ++id) {
    PyObject* key = k.keys()[id];
    int at = OptionsView::object_slot(key);
    while (r.keys.objects[at] != nullptr) at = (at + 1) & (KeyIndex::kSlots - 1);
    r.keys.objects[at] = key;
    r.keys.object_ids[at] = static_cast<signed char>(id);
    if (!put(r.key_ids, key, Ref::steal(PyLong_FromLong(id)))) return false;
  }
  r.watcher = PyDict_AddWatcher(OptionsView::on_change);
  if (r.watcher < 0) PyErr_Clear();
  return true;
}

bool note_key_read(PyObject* keys_read, PyObject* key) noexcept {
  int seen = PySequence_Contains(keys_read, key);
  if (seen < 0) return false;
  return seen || PyList_Append(keys_read, key) == 0;
}

Ref chain(PyObject* input, std::initializer_list<PyObject*> keys) noexcept {
  PyObject* const* last = keys.end() - 1;
  for (PyObject* const* key = keys.begin(); key != last; ++key) {
    Ref v = get(input, *key);
    if (!v) return {};
    int given = truth(v.get());
    if (given < 0) return {};
    if (given) return v;
  }
  return get(input, *last);
}

Ref chain_or(PyObject* input, std::initializer_list<PyObject*> keys, PyObject* literal) noexcept {
  for (PyObject* key : keys) {
    Ref v = get(input, key);
    if (!v) return {};
    int given = truth(v.get());
    if (given < 0) return {};
    if (given) return v;
  }
  return Ref::borrow(literal);
}

bool copy_given(PyObject* payload, PyObject* input,
                std::initializer_list<PyObject*> keys) noexcept {
  for (PyObject* key : keys) {
    Ref v = get(input, key);
    if (!v) return false;
    int given = truth(v.get());
    if (given < 0) return false;
    if (given && !put(payload, key, index(input, key))) return false;
  }
  return true;
}

}  // namespace veltro

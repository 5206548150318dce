#include "reading.hpp"

#include <cstring>
#include <iterator>
#include <utility>

#include "constants.hpp"
#include "threads.hpp"

namespace veltro {

namespace {

// The id of the key equal to `text`, an exact str that is none of the keys by
// address; -1 when none is. Runs no Python code: both sides are exact strs.
int equal_key_id(const ReadingState& r, PyObject* text) {
  PyObject* id = PyDict_GetItemWithError(r.key_ids, text);
  return id != nullptr ? static_cast<int>(PyLong_AsLong(id)) : -1;
}

}  // namespace

bool OptionsView::take(ReadingState& r, PyObject* input) noexcept {
  bool taken = true;
  Py_BEGIN_CRITICAL_SECTION(input);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(input, &pos, &key, &value)) {
    int id = key_id(key);
    if (id < 0) {
      // Any key but an exact str could run Python code when a lookup compares it.
      if (!PyUnicode_CheckExact(key)) {
        taken = false;
        break;
      }
      id = equal_key_id(r, key);
      if (id < 0) continue;  // a key no builder reads
    }
#ifdef Py_GIL_DISABLED
    Py_INCREF(value);  // another thread may drop it from the dict at any moment
    held_[id / 64] |= uint64_t{1} << (id % 64);
#endif
    values_[id] = value;
  }
  // Watched, and the epoch read, before any change can follow the pass.
  if (taken && !r.watched.has(input)) {
    if (PyDict_Watch(r.watcher, input) < 0) {
      PyErr_Clear();
      taken = false;
    } else {
      r.watched.add(input);
    }
  }
  epoch_ = r.epoch.load(std::memory_order_acquire);
  Py_END_CRITICAL_SECTION();
  return taken;
}

void OptionsView::release_values() noexcept {
#ifdef Py_GIL_DISABLED
  // Only what no read was handed; each release may run a finalizer.
  for (size_t word = 0; word < std::size(held_); ++word) {
    for (uint64_t bits = std::exchange(held_[word], 0); bits != 0; bits &= bits - 1) {
      Py_DECREF(values_[word * 64 + static_cast<size_t>(__builtin_ctzll(bits))]);
    }
  }
#endif
}

OptionsView::OptionsView(PyObject* input) noexcept : dict_(input) {
  ReadingState& r = state().reading;
  // Empty options have nothing to take (and are what the load records on).
  if (r.watcher < 0 || !PyDict_CheckExact(input) || PyDict_GET_SIZE(input) == 0) return;
  std::memset(values_, 0, sizeof values_);
  open_ = take(r, input);
  if (!open_) release_values();
}

int OptionsView::on_change(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
  ModuleState* s = g_state;
  if (s == nullptr) return 0;
  // A dict being freed has no open view (each view's dict is its caller's
  // argument): the views of other dicts, on any thread, stay as they are.
  // Its address is no longer known watched, before its memory can hold another dict.
  if (event == PyDict_EVENT_DEALLOCATED) {
    s->reading.watched.forget(dict);
    return 0;
  }
  s->reading.epoch.fetch_add(1, std::memory_order_release);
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

}  // namespace veltro

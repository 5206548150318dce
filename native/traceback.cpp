#include "traceback.hpp"

#include <frameobject.h>

namespace veltro {

void add_traceback(PyObject* code, PyObject* globals) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  PyFrameObject* frame =
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
  if (frame == nullptr) {
    // Out of memory for the entry: the caller's exception matters more.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return;
  }
  PyErr_SetRaisedException(exc);
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

}  // namespace veltro

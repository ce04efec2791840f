// Python and NumPy headers with the one shared NumPy API table, plus an owned-reference holder.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vozo_ortavel_ARRAY_API
#ifndef VOZO_ORTAVEL_NUMPY_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <utility>

namespace vozo_ortavel_core::frame {

// Loads the NumPy C API on first use (kept for the process). Returns false with a Python error set.
bool ensure_numpy();

// An owned (strong) reference; released on destruction.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  // A thread that the ending interpreter unwinds no longer holds the lock: the reference is left.
  ~PyRef() {
    if (p_ != nullptr && PyGILState_Check()) Py_DECREF(p_);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace vozo_ortavel_core::frame

/*
 * Turns C++ values into new Python references, so every function needs the interpreter lock.
 * Scalar builders pass the C API result through check, which turns null into a PyAlreadySet throw.
 * The list and array functions share one template each, and Dict collects named results; in all
 * three a PyRef owns the unfinished container, so a throw midway drops it.
 */
#include "frame/build.hpp"

#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"

namespace vozo_ortavel_core::frame {

PyObject* py_float(double v) { return check(PyFloat_FromDouble(v)); }
PyObject* py_int(std::int64_t v) { return check(PyLong_FromLongLong(v)); }
PyObject* py_uint(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyObject* py_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* py_str(std::string_view s) {
  // The length is passed explicitly, so the view needs no terminator and may contain zero bytes.
  // Bytes that are not valid UTF-8 leave a UnicodeDecodeError pending.
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyObject* py_none() { Py_RETURN_NONE; }

// conv must return a new reference, because PyList_SET_ITEM steals it. If conv throws at k = 2 of
// 5, slots 2 to 4 are still null, which list deallocation accepts.
template <class T, class F>
static PyObject* make_list(std::span<const T> v, F&& conv) {
  PyRef list(check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  unsigned polled = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    ortavel_core::check_interrupt_every(polled);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), conv(v[k]));
  }
  return list.release();
}

PyObject* list_f64(std::span<const double> v) { return make_list(v, py_float); }
PyObject* list_i64(std::span<const std::int64_t> v) { return make_list(v, py_int); }
PyObject* list_usize(std::span<const std::size_t> v) {
  return make_list(v, [](std::size_t x) { return py_uint(x); });
}
PyObject* list_bool(std::span<const bool> v) { return make_list(v, py_bool); }
PyObject* list_str(const std::vector<std::string>& v) {
  return make_list(std::span<const std::string>(v), [](const std::string& s) { return py_str(s); });
}

template <class T>
static PyObject* make_array(std::span<const T> v, int typenum) {
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  // The new array's data is uninitialised until the copy below fills it. typenum must describe
  // exactly T, since the data pointer is cast to T*.
  PyRef a(check(PyArray_SimpleNew(1, dims, typenum)));
  // In blocks, so that copying a huge result stops on Ctrl-C.
  ortavel_core::copy_checked(v, static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get()))));
  return a.release();
}

PyObject* array_f64(std::span<const double> v) { return make_array(v, NPY_FLOAT64); }
PyObject* array_u8(std::span<const std::uint8_t> v) { return make_array(v, NPY_UINT8); }
PyObject* array_u32(std::span<const std::uint32_t> v) { return make_array(v, NPY_UINT32); }
PyObject* array_u64(std::span<const std::uint64_t> v) { return make_array(v, NPY_UINT64); }

PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (t == nullptr) {
    // Ownership passed to this function with the call, so the items are released even when no
    // tuple exists to hold them.
    for (PyObject* o : items) Py_XDECREF(o);
    throw_already_set();
  }
  Py_ssize_t k = 0;
  for (PyObject* o : items) PyTuple_SET_ITEM(t, k++, o);
  return t;
}

Dict::Dict() : d_(check(PyDict_New())) {}

Dict& Dict::set(const char* key, PyObject* value) {
  // PyDict_SetItemString takes its own reference, so v drops the caller's on return. A null value
  // throws before the dict is touched.
  PyRef v(check(value));
  if (PyDict_SetItemString(d_.get(), key, v.get()) < 0) throw_already_set();
  return *this;
}

}  // namespace vozo_ortavel_core::frame

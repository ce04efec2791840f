// Building Python results: values, lists, NumPy arrays and dictionaries filled key by key in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/errors.hpp"
#include "frame/py.hpp"

namespace vozo_ortavel_core::frame {

// New references; a failure throws (the Python error stays set).
PyObject* py_float(double v);
PyObject* py_int(std::int64_t v);
PyObject* py_uint(std::uint64_t v);
PyObject* py_bool(bool v);
PyObject* py_str(std::string_view s);
PyObject* py_none();

PyObject* list_f64(std::span<const double> v);
PyObject* list_i64(std::span<const std::int64_t> v);
PyObject* list_usize(std::span<const std::size_t> v);
PyObject* list_bool(std::span<const bool> v);
PyObject* list_str(const std::vector<std::string>& v);
// One-dimensional NumPy arrays holding a copy of the values.
PyObject* array_f64(std::span<const double> v);
PyObject* array_u8(std::span<const std::uint8_t> v);
PyObject* array_u32(std::span<const std::uint32_t> v);
PyObject* array_u64(std::span<const std::uint64_t> v);

// A tuple of new references (stolen).
PyObject* tuple_of(std::initializer_list<PyObject*> items);

// A dict whose keys are inserted in the order of the set() calls.
class Dict {
 public:
  Dict();
  // Takes ownership of `value` (a new reference; null means a pending Python error).
  Dict& set(const char* key, PyObject* value);
  PyObject* release() { return d_.release(); }
  PyObject* get() const { return d_.get(); }

 private:
  PyRef d_;
};

}  // namespace vozo_ortavel_core::frame

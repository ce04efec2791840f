// Exceptions thrown inside entry functions and their mapping to Python exceptions.
#pragma once

#include <string>

#include "frame/py.hpp"
#include "result.hpp"

namespace vozo_ortavel_core::frame {

// A Python exception to raise: `type` is a borrowed exception class (PyExc_TypeError, ...).
struct PyFail {
  PyObject* type;
  std::string message;
};

// A Python exception is already set by a C API call; just propagate it.
struct PyAlreadySet {};

[[noreturn]] inline void throw_value_error(std::string m) { throw PyFail{PyExc_ValueError, std::move(m)}; }
[[noreturn]] inline void throw_type_error(std::string m) { throw PyFail{PyExc_TypeError, std::move(m)}; }
[[noreturn]] inline void throw_already_set() { throw PyAlreadySet{}; }

// Value of a Result, or ValueError carrying its failure message unchanged.
template <class T>
T unwrap(ortavel_core::Result<T>&& r) {
  if (!r) throw_value_error(std::move(r).failure().message);
  return std::move(r).value();
}
inline void unwrap(ortavel_core::Status&& r) {
  if (!r) throw_value_error(std::move(r).failure().message);
}

// The library's internal-error exception class (derives directly from BaseException), created on
// first use and kept for the process; it is not an attribute of any module.
PyObject* internal_error_type();

// Translate the exception currently being handled (inside a catch block) into a pending Python
// exception. Nothing of C++ crosses into CPython: std::bad_alloc and std::length_error become
// MemoryError, InternalError
// and any other exception the internal error.
void set_python_error_from_current_exception() noexcept;

// Short name of an object's type ("ndarray", "list"), as shown in conversion messages.
std::string short_type_name(PyObject* o);

// Attach the note "while processing '{name}'" to the pending Python exception.
void add_processing_note(const char* name);

// Raise a pending Python exception as an PyAlreadySet-style C++ throw when `p` is null.
inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw_already_set();
  return p;
}

}  // namespace vozo_ortavel_core::frame

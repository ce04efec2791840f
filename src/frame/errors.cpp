#include "frame/errors.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include "lib/interrupt.hpp"

namespace vozo_ortavel_core::frame {

PyObject* internal_error_type() {
  static PyObject* type = nullptr;  // guarded by the interpreter lock; never released
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "vozo_ortavel.InternalError",
        "An internal failure of the library (a failed worker thread, an exhausted resource or a broken "
        "internal invariant).",
        PyExc_BaseException, nullptr);
  }
  return type;
}

static void set_internal(const char* text) {
  PyObject* t = internal_error_type();
  if (t != nullptr) PyErr_SetString(t, text);
}

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyAlreadySet&) {
    if (!PyErr_Occurred()) set_internal("a Python error was expected but none is set");
  } catch (const PyFail& f) {
    PyErr_SetString(f.type, f.message.c_str());
  } catch (const ortavel_core::Interrupted&) {
    // Stopped by a signal outside an entry's own handling: report it as Ctrl-C does.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: sizes are checked before use, so this is
    // only the last line, and it is a memory request like bad_alloc.
    PyErr_NoMemory();
  } catch (const ortavel_core::InternalError& e) {
    set_internal(e.what());
  } catch (const std::exception& e) {
    set_internal(e.what());
  } catch (...) {
    set_internal("unknown internal failure");
  }
}

void add_processing_note(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
    if (note != nullptr) {
      PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
      Py_DECREF(note);
      if (r == nullptr) {
        // Keep the original exception rather than the failure of adding the note.
        PyErr_Clear();
      } else {
        Py_DECREF(r);
      }
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace vozo_ortavel_core::frame

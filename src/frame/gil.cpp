#include "frame/gil.hpp"

#include <atomic>
#include <cxxabi.h>
#include <unistd.h>

namespace vozo_ortavel_core::frame {

namespace {

// The main thread's identifier, read when the first module executes (0 until then).
std::atomic<unsigned long> g_main_thread{0};

[[noreturn]] void park() noexcept {
  for (;;) pause();
}

}  // namespace

void remember_main_thread() {
  if (g_main_thread.load() != 0) return;
  // threading knows the interpreter's main thread whichever thread imports this module first.
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) PyErr_Clear();
  g_main_thread.store(id != 0 && id != static_cast<unsigned long>(-1) ? id : PyThread_get_thread_ident());
}

bool on_main_thread() noexcept { return PyThread_get_thread_ident() == g_main_thread.load(); }

bool interpreter_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

void restore_thread(PyThreadState* state) noexcept {
  if (!on_main_thread() && interpreter_finalizing()) park();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter began to end while this thread waited for the lock, and ends the thread by
    // unwinding it: never leaving this handler keeps the unwind from reaching the call's frames.
    park();
  }
}

}  // namespace vozo_ortavel_core::frame

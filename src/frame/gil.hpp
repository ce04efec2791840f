// The interpreter lock around pure C++ work on data the call owns (no Python API inside), and what a
// thread does when the interpreter ends while it computes.
#pragma once

#include "frame/py.hpp"

namespace vozo_ortavel_core::frame {

// Records the interpreter's main thread; called with the lock held when a module executes.
void remember_main_thread();

// Whether this thread is the interpreter's main thread (the only one that runs signal handlers).
// Answers without the lock.
bool on_main_thread() noexcept;

// Whether the interpreter has begun to end (a thread other than the ending one that takes the lock now
// is ended by the interpreter). Answers without the lock.
bool interpreter_finalizing() noexcept;

// Takes the lock back after PyEval_SaveThread. When the interpreter is ending, a thread other than the
// main one would be ended by the interpreter's forced unwind, which would run the destructors of the
// call's Python references without the lock; such a thread parks instead, holding nothing, until the
// process exits.
void restore_thread(PyThreadState* state) noexcept;

// Releases the lock for the guard's lifetime; it is taken back (restore_thread) on every exit,
// exceptions included.
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ~ReleasedGil() { restore_thread(state_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `fn` with the lock released and returns its result once the lock is held again.
template <class F>
auto without_gil(F&& fn) {
  ReleasedGil released;
  return fn();
}

}  // namespace vozo_ortavel_core::frame

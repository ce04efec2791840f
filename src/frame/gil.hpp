// Releasing the interpreter lock around pure C++ work on data the call owns (no Python API inside).
#pragma once

#include "frame/py.hpp"

namespace vozo_ortavel_core::frame {

// Releases the lock for the guard's lifetime; it is taken back on every exit, exceptions included.
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ~ReleasedGil() { PyEval_RestoreThread(state_); }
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

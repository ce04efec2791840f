/*
 * Sizes the worker split from the CPUs this process may use, and masks signals in the calling
 * thread while workers are started.
 */
#include "parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

namespace ortavel_core {

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // Reached when the affinity mask cannot be read; hardware_concurrency may itself return 0.
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

std::size_t worker_count(std::size_t n_units) {
  const std::size_t p = available_processors();
  const std::size_t n = n_units < 1 ? 1 : n_units;
  return n < p ? n : p;
}

// The header keeps the mask as raw bytes, so a sigset_t must fit in saved_.
static_assert(sizeof(sigset_t) <= 128);

ThreadsTakeNoSignals::ThreadsTakeNoSignals() noexcept {
  sigset_t block;
  sigfillset(&block);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&block, fault);
  // saved_ is meaningful only if this call succeeded.
  restore_ = pthread_sigmask(SIG_BLOCK, &block, reinterpret_cast<sigset_t*>(saved_)) == 0;
}

ThreadsTakeNoSignals::~ThreadsTakeNoSignals() {
  if (restore_) pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

}  // namespace ortavel_core

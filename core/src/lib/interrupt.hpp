// Stopping a long call on the caller's request (Ctrl-C). The extension frame installs a hook on the
// thread that entered the library; iterative routines call check_interrupt() between iterations (or
// every few thousand units of work). The core never sees Python: it sees only the hook.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <vector>

namespace ortavel_core {

// Thrown by check_interrupt when the call must stop. It unwinds the routine (freeing what it made)
// to the entry, which raises the caller's pending exception (KeyboardInterrupt for Ctrl-C) unchanged.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "the call was interrupted"; }
};

namespace interrupt {

// Asks the caller whether the call must stop (e.g. a signal handler raised); true means stop.
struct Hook {
  bool (*poll)(void* data) = nullptr;
  void* data = nullptr;
};

// One call's state: its hook, the time of the next poll, and the stop flag its workers read.
struct CallState {
  Hook hook;
  std::chrono::steady_clock::time_point next_poll{};
  std::atomic<bool> stop{false};
};

// Time between two polls of the hook: a few per second, so Ctrl-C answers well within a second.
inline constexpr std::chrono::milliseconds kPollInterval{50};

// The state of the call running on this thread: the entering thread's own (which may poll), or, on
// a worker thread, the state of the call that started it (whose stop flag it reads).
CallState* entering_state() noexcept;
CallState* worker_state() noexcept;

// Polls the hook now when the interval has passed (entering thread only); true when the call must
// stop. Never throws.
bool poll_now(CallState& s) noexcept;

// Installs a hook for the lifetime of the scope on the entering thread (the previous one is restored).
class Scope {
 public:
  explicit Scope(Hook hook) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  CallState state_;
  CallState* saved_;
};

// Runs on a worker thread for the lifetime of the scope: check_interrupt there reads the caller's stop
// flag (set when the caller's poll asked to stop) and never polls the hook itself.
class WorkerScope {
 public:
  explicit WorkerScope(CallState* parent) noexcept;
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  CallState* saved_;
};

// The state a worker started now should follow: the entering thread's, else this worker's own parent.
inline CallState* state_for_workers() noexcept {
  CallState* s = entering_state();
  return s != nullptr ? s : worker_state();
}

}  // namespace interrupt

// Between iterations of every iterative or repeated routine: throws Interrupted when the caller asked
// the call to stop. Costs a clock read between polls; without a hook (C++ callers, tests) it does
// nothing.
void check_interrupt();

// As check_interrupt, every `period` calls (a counter the caller keeps), for loops over many small units.
inline void check_interrupt_every(unsigned& counter, unsigned period = 4096) {
  if (++counter >= period) {
    counter = 0;
    check_interrupt();
  }
}

// The period for check_interrupt_every over units that each cost about `unit_cost` steps: one check
// per about 2^16 steps, and at least one per unit.
inline unsigned interrupt_period(std::size_t unit_cost) {
  constexpr std::size_t kSteps = std::size_t{1} << 16;
  return unit_cost >= kSteps ? 1u : static_cast<unsigned>(kSteps / (unit_cost == 0 ? 1 : unit_cost));
}

// v.resize(n), the new values zero-filled a block at a time with a check between blocks, so that
// sizing a table of gigabytes answers Ctrl-C.
template <class T>
void resize_checked(std::vector<T>& v, std::size_t n) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  if (n > v.size()) v.reserve(n);
  while (v.size() + kBlock < n) {
    v.resize(v.size() + kBlock);
    check_interrupt();
  }
  v.resize(n);
}

}  // namespace ortavel_core

/*
 * Two thread-local pointers decide what check_interrupt does: Scope sets one on the entering
 * thread, WorkerScope the other on a worker. The entering thread polls the hook and raises the
 * stop flag. Workers only read that flag, so they stop once a poll on the entering thread has
 * asked for it.
 */
#include "lib/interrupt.hpp"

namespace ortavel_core {

namespace interrupt {

namespace {

thread_local CallState* t_entering = nullptr;
thread_local CallState* t_worker = nullptr;

}  // namespace

CallState* entering_state() noexcept { return t_entering; }
CallState* worker_state() noexcept { return t_worker; }

bool poll_now(CallState& s) noexcept {
  // Once raised, the flag is never cleared here, so later calls return true without asking the
  // hook again.
  if (s.stop.load(std::memory_order_relaxed)) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < s.next_poll) return false;
  s.next_poll = now + kPollInterval;
  if (s.hook.poll != nullptr && s.hook.poll(s.hook.data)) {
    s.stop.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

Scope::Scope(Hook hook) noexcept : saved_(t_entering) {
  state_.hook = hook;
  state_.next_poll = std::chrono::steady_clock::now() + kPollInterval;
  t_entering = &state_;
}

Scope::~Scope() { t_entering = saved_; }

WorkerScope::WorkerScope(CallState* parent) noexcept : saved_(t_worker) { t_worker = parent; }

WorkerScope::~WorkerScope() { t_worker = saved_; }

}  // namespace interrupt

void check_interrupt() {
  if (interrupt::CallState* s = interrupt::t_entering) {
    if (interrupt::poll_now(*s)) throw Interrupted();
  } else if (interrupt::CallState* w = interrupt::t_worker) {
    if (w->stop.load(std::memory_order_relaxed)) throw Interrupted();
  }
}

}  // namespace ortavel_core

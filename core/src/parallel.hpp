// The scoped worker split shared by every threaded routine: workers = min(n, processors), contiguous
// chunks of ceil(n / workers) units, one std::thread per chunk, joined in chunk order. No pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "result.hpp"

namespace ortavel_core {

// Processors available to this process (its CPU affinity), or 1 when that cannot be read.
std::size_t available_processors();

// min(max(n, 1), available processors).
std::size_t worker_count(std::size_t n_units);

// For its lifetime the calling thread blocks every asynchronous signal (Ctrl-C among them), and so
// does every thread it starts meanwhile, which inherits the mask: the library's own threads never take
// a signal that the process's threads are waiting for. Faults (SIGSEGV and the like) stay unblocked.
class ThreadsTakeNoSignals {
 public:
  ThreadsTakeNoSignals() noexcept;
  ~ThreadsTakeNoSignals();
  ThreadsTakeNoSignals(const ThreadsTakeNoSignals&) = delete;
  ThreadsTakeNoSignals& operator=(const ThreadsTakeNoSignals&) = delete;

 private:
  alignas(8) unsigned char saved_[128];  // the caller's signal mask (a sigset_t)
  bool restore_ = false;
};

// Chunk size ceil(n / workers) (workers >= 1).
inline std::size_t chunk_size(std::size_t n, std::size_t workers) {
  return workers == 0 ? n : (n + workers - 1) / workers;
}

// Run fn(first, end) on every non-empty chunk of [0, n) over `workers` scoped threads and return
// the chunk results in chunk order. A worker that throws ends the call with InternalError(fail_text),
// or with std::bad_alloc when it ran out of memory (the first failing chunk decides), as the same
// work on one thread would; a thread that cannot be started, with InternalError("failed to spawn thread").
// While the workers run, the entering thread keeps polling for an interrupt; when the call must stop,
// the workers see it at their next check_interrupt and the call ends with Interrupted once all are joined.
template <class F>
auto run_chunks(std::size_t n, std::size_t workers, F&& fn, const std::string& fail_text) {
  using R = decltype(fn(std::size_t{0}, std::size_t{0}));
  const std::size_t chunk = chunk_size(n, workers < 1 ? 1 : workers);
  std::vector<std::size_t> firsts;
  for (std::size_t j = 0; j < workers; ++j) {
    const std::size_t first = j * chunk;
    if (first < n) firsts.push_back(first);
  }
  std::vector<std::optional<R>> slots(firsts.size());
  std::vector<char> failed(firsts.size(), 0);
  std::vector<std::thread> threads;
  threads.reserve(firsts.size());
  interrupt::CallState* const caller = interrupt::entering_state();
  interrupt::CallState* const parent = interrupt::state_for_workers();
  std::mutex done_mutex;
  std::condition_variable done_cv;
  std::size_t done = 0;
  bool spawn_failed = false;
  std::optional<ThreadsTakeNoSignals> no_signals(std::in_place);
  for (std::size_t j = 0; j < firsts.size(); ++j) {
    const std::size_t first = firsts[j];
    const std::size_t end = first + chunk < n ? first + chunk : n;
    try {
      threads.emplace_back([&, j, first, end] {
        {
          interrupt::WorkerScope follow(parent);
          try {
            slots[j].emplace(fn(first, end));
          } catch (const Interrupted&) {
            failed[j] = 3;
          } catch (const std::bad_alloc&) {
            failed[j] = 2;
          } catch (...) {
            failed[j] = 1;
          }
        }
        std::lock_guard<std::mutex> lock(done_mutex);
        ++done;
        done_cv.notify_one();
      });
    } catch (const std::system_error&) {
      spawn_failed = true;
      break;
    }
  }
  no_signals.reset();
  if (caller != nullptr && !spawn_failed) {
    // Poll for the caller's interrupt while the workers run; they stop at their next check.
    std::unique_lock<std::mutex> lock(done_mutex);
    while (!done_cv.wait_for(lock, interrupt::kPollInterval, [&] { return done == threads.size(); })) {
      lock.unlock();
      interrupt::poll_now(*caller);
      lock.lock();
    }
  }
  for (auto& t : threads) t.join();
  if (spawn_failed) throw InternalError("failed to spawn thread");
  if (parent != nullptr && parent->stop.load(std::memory_order_relaxed)) throw Interrupted();
  for (char f : failed) {
    if (f == 3) throw Interrupted();
    if (f == 2) throw std::bad_alloc();
    if (f) throw InternalError(fail_text);
  }
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// As run_chunks for workers that write their own disjoint slices and return nothing.
template <class F>
void for_chunks(std::size_t n, std::size_t workers, F&& fn, const std::string& fail_text) {
  run_chunks(
      n, workers,
      [&](std::size_t first, std::size_t end) {
        fn(first, end);
        return char{0};
      },
      fail_text);
}

// fn(first, end) over [0, n) for callers that write by index only: on the calling thread when one
// worker suffices, otherwise on scoped workers holding at least `min_units` units each (at most
// `max_workers` of them, for workers whose scratch is large).
template <class F>
void for_units(std::size_t n, std::size_t min_units, F&& fn, const std::string& fail_text,
               std::size_t max_workers = std::numeric_limits<std::size_t>::max()) {
  if (n == 0) return;
  const std::size_t by_size = n / std::max<std::size_t>(min_units, 1);
  const std::size_t workers = std::min({worker_count(n), std::max<std::size_t>(by_size, 1), max_workers});
  if (workers <= 1) {
    fn(std::size_t{0}, n);
    return;
  }
  for_chunks(n, workers, fn, fail_text);
}

// Units per accumulation block for block_accumulate: at least min_block, more when the partials of
// all blocks would exceed `budget` values. It depends on the problem size only, never on the threads.
inline std::size_t accumulation_block_size(std::size_t n_units, std::size_t width, std::size_t min_block = 256,
                                           std::size_t budget = std::size_t{1} << 22) {
  const std::size_t max_blocks = std::max<std::size_t>(1, budget / std::max<std::size_t>(width, 1));
  const std::size_t by_budget = (n_units + max_blocks - 1) / max_blocks;
  return std::max<std::size_t>(std::max<std::size_t>(min_block, 1), by_budget);
}

// Deterministic threaded accumulation. [0, n_units) is cut into blocks of `block` units (a size fixed
// by the problem, never by the thread count). For each block, body(scratch, first, end, seg) adds the
// block's contributions into seg[0, out.size()), zeroed beforehand; make_scratch() builds one worker's
// scratch. out receives the block sums added in block order (one block: out itself is the segment), so
// the result is bit-identical for every number of workers. Workers take the next unclaimed block as they
// go, so a worker slowed by other load does not hold up the rest; a body must therefore not depend on
// what its scratch held before the block (it cannot anyway: which blocks share a worker varies).
// `partial` is reusable storage; `max_workers` caps the threads (a caller's thread limit).
template <class MakeScratch, class Body>
void block_accumulate(std::size_t n_units, std::size_t block, std::span<double> out, std::vector<double>& partial,
                      MakeScratch&& make_scratch, Body&& body, const std::string& fail_text,
                      std::size_t max_workers = std::numeric_limits<std::size_t>::max()) {
  const std::size_t width = out.size();
  fill_checked(out, 0.0);
  if (n_units == 0) return;
  if (block == 0) block = 1;
  const std::size_t n_blocks = n_units / block + (n_units % block != 0);
  if (n_blocks <= 1) {
    auto scratch = make_scratch();
    body(scratch, std::size_t{0}, n_units, out.data());
    return;
  }
  resize_checked(partial, n_blocks * width);
  auto run = [&](std::size_t n, auto&& fn) {
    const std::size_t workers = std::min(worker_count(n), max_workers);
    if (workers <= 1) {
      fn(std::size_t{0}, n);
    } else {
      for_chunks(n, workers, fn, fail_text);
    }
  };
  std::atomic<std::size_t> next{0};
  run(worker_count(n_blocks), [&](std::size_t, std::size_t) {
    auto scratch = make_scratch();
    for (std::size_t b = next.fetch_add(1); b < n_blocks; b = next.fetch_add(1)) {
      double* seg = partial.data() + b * width;
      std::fill(seg, seg + width, 0.0);
      const std::size_t first = b * block;
      const std::size_t end = std::min(n_units, first + block);
      check_interrupt();
      body(scratch, first, end, seg);
    }
  });
  // Every element adds the blocks in block order, whatever split of the elements runs it.
  constexpr std::size_t kSpan = 2048;
  const double* part = partial.data();
  double* dst = out.data();
  run(width / kSpan + (width % kSpan != 0), [&](std::size_t c0, std::size_t c1) {
    const std::size_t lo = c0 * kSpan, hi = std::min(width, c1 * kSpan);
    std::copy(part + lo, part + hi, dst + lo);
    for (std::size_t b = 1; b < n_blocks; ++b) {
      const double* src = part + b * width;
      for (std::size_t e = lo; e < hi; ++e) dst[e] += src[e];
    }
  });
}

}  // namespace ortavel_core

// The scoped worker split shared by every threaded routine: workers = min(n, processors), contiguous
// chunks of ceil(n / workers) units, one std::thread per chunk, joined in chunk order. No pool.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "result.hpp"

namespace ortavel_core {

// Processors available to this process (its CPU affinity), or 1 when that cannot be read.
std::size_t available_processors();

// min(max(n, 1), available processors).
std::size_t worker_count(std::size_t n_units);

// Chunk size ceil(n / workers) (workers >= 1).
inline std::size_t chunk_size(std::size_t n, std::size_t workers) {
  return workers == 0 ? n : (n + workers - 1) / workers;
}

// Run fn(first, end) on every non-empty chunk of [0, n) over `workers` scoped threads and return
// the chunk results in chunk order. A worker that throws ends the call with InternalError(fail_text);
// a thread that cannot be started, with InternalError("failed to spawn thread").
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
  bool spawn_failed = false;
  for (std::size_t j = 0; j < firsts.size(); ++j) {
    const std::size_t first = firsts[j];
    const std::size_t end = first + chunk < n ? first + chunk : n;
    try {
      threads.emplace_back([&, j, first, end] {
        try {
          slots[j].emplace(fn(first, end));
        } catch (...) {
          failed[j] = 1;
        }
      });
    } catch (const std::system_error&) {
      spawn_failed = true;
      break;
    }
  }
  for (auto& t : threads) t.join();
  if (spawn_failed) throw InternalError("failed to spawn thread");
  for (char f : failed)
    if (f) throw InternalError(fail_text);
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

}  // namespace ortavel_core

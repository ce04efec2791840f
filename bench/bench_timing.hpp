// Timing helpers of the C++ benchmarks (they time, they never assert).
#pragma once

#include <algorithm>
#include <chrono>

namespace ortavel_bench {

// Milliseconds one call of f takes.
template <class F>
double time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of `repeats` calls, in milliseconds (the machine may be shared).
template <class F>
double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) best = std::min(best, time_ms(f));
  return best;
}

// Mean milliseconds of `repeats` calls after one untimed call.
template <class F>
double steady_ms(F&& f, int repeats) {
  f();
  return time_ms([&] {
           for (int r = 0; r < repeats; ++r) f();
         }) /
         repeats;
}

}  // namespace ortavel_bench

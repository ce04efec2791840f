#include "parallel.hpp"

#include <sched.h>

namespace ortavel_core {

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

std::size_t worker_count(std::size_t n_units) {
  const std::size_t p = available_processors();
  const std::size_t n = n_units < 1 ? 1 : n_units;
  return n < p ? n : p;
}

}  // namespace ortavel_core

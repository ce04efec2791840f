#include "scoring/lord_wingersky.hpp"

#include <algorithm>

#include "lib/interrupt.hpp"
#include "result.hpp"

namespace ortavel_core::scoring {

std::vector<double> lord_wingersky(std::span<const double> p, std::size_t n_items, std::size_t n_nodes) {
  if (p.size() != n_items * n_nodes) throw InternalError("lord_wingersky: p must hold n_items * n_nodes values");
  std::vector<double> out((n_items + 1) * n_nodes, 0.0);
  if (n_items == 0) {
    std::fill(out.begin(), out.end(), 1.0);
    return out;
  }
  for (std::size_t k = 0; k < n_nodes; ++k) {
    out[k] = 1.0 - p[k];
    out[n_nodes + k] = p[k];
  }
  // prev holds the distribution over the first j items (rows 0..j) while item j is added.
  std::vector<double> prev(out.size());
  const unsigned period = interrupt_period(p.size());  // adding item j costs O(j * n_nodes)
  unsigned tick = 0;
  for (std::size_t j = 1; j < n_items; ++j) {
    check_interrupt_every(tick, period);
    std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>((j + 1) * n_nodes), prev.begin());
    const double* q = p.data() + j * n_nodes;
    for (std::size_t k = 0; k < n_nodes; ++k) out[k] = (1.0 - q[k]) * prev[k];
    for (std::size_t s = 1; s <= j; ++s) {
      double* row = out.data() + s * n_nodes;
      const double* stay = prev.data() + s * n_nodes;
      const double* up = stay - n_nodes;
      for (std::size_t k = 0; k < n_nodes; ++k) row[k] = (1.0 - q[k]) * stay[k] + q[k] * up[k];
    }
    double* top = out.data() + (j + 1) * n_nodes;
    const double* last = prev.data() + j * n_nodes;
    for (std::size_t k = 0; k < n_nodes; ++k) top[k] = q[k] * last[k];
  }
  return out;
}

}  // namespace ortavel_core::scoring

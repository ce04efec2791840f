/*
 * Reads a row-major item-by-trait pattern for free traits and anchor items, and settles the sign
 * of each trait after estimation. The search for an unanchored trait and the choice of sign rest
 * on the same anchor test. The flags returned by the slope and theta reflection feed the
 * correlation reflection, which keeps all three in one orientation.
 */
#include "cfa/pattern.hpp"

#include <cmath>

#include "lib/interrupt.hpp"

namespace ortavel_core::cfa {

std::vector<std::vector<std::size_t>> free_dims(std::span<const std::uint8_t> pattern, std::size_t n_items,
                                                std::size_t n_dims) {
  std::vector<std::vector<std::size_t>> out(n_items);
  for (std::size_t j = 0; j < n_items; ++j)
    for (std::size_t d = 0; d < n_dims; ++d)
      if (pattern[j * n_dims + d] == 1) out[j].push_back(d);
  return out;
}

bool is_pure_anchor(std::span<const std::uint8_t> pattern, std::size_t j, std::size_t n_dims, std::size_t d) {
  if (pattern[j * n_dims + d] != 1) return false;
  // Any nonzero entry elsewhere disqualifies the row, even one that free_dims and count_free skip
  // because it is not 1.
  for (std::size_t e = 0; e < n_dims; ++e)
    if (e != d && pattern[j * n_dims + e] != 0) return false;
  return true;
}

std::size_t first_trait_without_anchor(std::span<const std::uint8_t> pattern, std::size_t n_items,
                                       std::size_t n_dims) {
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_dims);
  for (std::size_t d = 0; d < n_dims; ++d) {
    bool found = false;
    for (std::size_t j = 0; j < n_items && !found; ++j) {
      check_interrupt_every(tick, period);
      found = is_pure_anchor(pattern, j, n_dims, d);
    }
    if (!found) return d;
  }
  return n_dims;
}

std::size_t count_free(std::span<const std::uint8_t> pattern) {
  std::size_t n = 0;
  for (std::uint8_t v : pattern) n += v == 1 ? 1 : 0;
  return n;
}

std::vector<bool> reflect_negative_traits(std::span<const std::uint8_t> pattern, std::size_t n_items,
                                          std::size_t n_dims, std::span<double> slope, std::span<double> theta) {
  std::vector<bool> reflected(n_dims, false);
  const std::size_t n_persons = n_dims == 0 ? 0 : theta.size() / n_dims;
  for (std::size_t d = 0; d < n_dims; ++d) {
    double best = 0.0;
    double chosen = 0.0;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (!is_pure_anchor(pattern, j, n_dims, d)) continue;
      const double v = slope[j * n_dims + d];
      // A NaN slope fails this comparison, and on equal magnitudes the first item decides. Anchor
      // slopes 0.8, -1.2, 1.2 choose -1.2, so they become -0.8, 1.2, -1.2.
      if (std::fabs(v) > best) {
        best = std::fabs(v);
        chosen = v;
      }
    }
    // Without an anchor, chosen is still 0 and the trait keeps its sign.
    if (!(chosen < 0.0)) continue;
    reflected[d] = true;
    // Slopes and theta must flip together: each product slope * theta then stays unchanged.
    for (std::size_t j = 0; j < n_items; ++j) slope[j * n_dims + d] = -slope[j * n_dims + d];
    unsigned tick = 0;
    for (std::size_t i = 0; i < n_persons; ++i) {
      check_interrupt_every(tick, interrupt_period(1));
      theta[i * n_dims + d] = -theta[i * n_dims + d];
    }
  }
  return reflected;
}

void reflect_correlations(std::span<double> packed, const std::vector<bool>& reflected, std::size_t n_dims) {
  for (std::size_t k = 0; k < n_dims; ++k)
    for (std::size_t l = k + 1; l < n_dims; ++l) {
      // When both traits are reflected the two negations cancel. With three traits and only trait
      // 0 reflected, packed entries 0 and 1 flip while entry 2, pair (1,2), stays.
      double& r = packed[pair_index(k, l, n_dims)];
      if (reflected[k]) r = -r;
      if (reflected[l]) r = -r;
    }
}

}  // namespace ortavel_core::cfa

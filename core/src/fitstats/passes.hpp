// Passes of the fit statistics over caller arrays, checking for an interrupt every 2^16 values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "lib/interrupt.hpp"
#include "result.hpp"

namespace ortavel_core::fitstats {

inline constexpr std::size_t kPassBlock = std::size_t{1} << 16;

// True when pred holds for every value (false at the first that fails).
template <class T, class Pred>
bool all_of_checked(std::span<const T> v, Pred pred) {
  for (std::size_t first = 0; first < v.size(); first += kPassBlock) {
    check_interrupt();
    const auto lo = v.begin() + static_cast<std::ptrdiff_t>(first);
    const auto hi = v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), first + kPassBlock));
    if (!std::all_of(lo, hi, pred)) return false;
  }
  return true;
}

inline bool all_finite(std::span<const double> v) {
  return all_of_checked(v, [](double x) { return std::isfinite(x); });
}

// Every response that counts (all, or the mask-true cells) must be a category below n_cat.
inline Status validate_observed_categories(std::span<const std::size_t> y,
                                           std::optional<std::span<const bool>> observed, std::size_t n_cat) {
  for (std::size_t first = 0; first < y.size(); first += kPassBlock) {
    check_interrupt();
    const std::size_t end = std::min(y.size(), first + kPassBlock);
    for (std::size_t k = first; k < end; ++k)
      if ((!observed || (*observed)[k]) && y[k] >= n_cat) return fail("observed response categories must be < n_cat");
  }
  return {};
}

}  // namespace ortavel_core::fitstats

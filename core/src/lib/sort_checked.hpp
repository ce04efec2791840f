// A stable sort that answers Ctrl-C on inputs of any length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "lib/interrupt.hpp"

namespace ortavel_core {

// std::stable_sort with interrupt checks: sorted runs of 2^14, then merge passes that check every
// 2^16 moves. A stable sort has one result, so this gives std::stable_sort's order exactly.
template <class T, class Less>
void stable_sort_checked(std::vector<T>& v, Less less) {
  constexpr std::size_t kRun = std::size_t{1} << 14;
  const std::size_t n = v.size();
  for (std::size_t b = 0; b < n; b += kRun) {
    check_interrupt();
    std::stable_sort(v.begin() + static_cast<std::ptrdiff_t>(b),
                     v.begin() + static_cast<std::ptrdiff_t>(std::min(n, b + kRun)), less);
  }
  if (n <= kRun) return;
  std::vector<T> merged(n);
  unsigned tick = 0;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        check_interrupt_every(tick, interrupt_period(1));
        merged[k++] = less(v[j], v[i]) ? v[j++] : v[i++];
      }
      std::copy(v.begin() + static_cast<std::ptrdiff_t>(i), v.begin() + static_cast<std::ptrdiff_t>(mid),
                merged.begin() + static_cast<std::ptrdiff_t>(k));
      std::copy(v.begin() + static_cast<std::ptrdiff_t>(j), v.begin() + static_cast<std::ptrdiff_t>(hi),
                merged.begin() + static_cast<std::ptrdiff_t>(k + (mid - i)));
    }
    v.swap(merged);
  }
}

}  // namespace ortavel_core

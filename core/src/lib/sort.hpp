// Stable sorting of long arrays that answers Ctrl-C: a bottom-up merge sort (runs of 1, 2, 4, ...
// merged left to right) that checks every 2^16 moved values. A value moves ahead of an earlier one only
// when less(later, earlier) holds, so for a strict weak order the result is std::stable_sort's, and for
// a comparison that is not one (NaN keys under < or >) it is still the same fixed order everywhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core {

template <class T, class Less>
void stable_sort_checked(T* first, T* last, Less less) {
  constexpr unsigned kPeriod = 1u << 16;
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n < 2) return;
  std::vector<T> buffer = filled_checked(n, T{});  // first touched in checked blocks
  T* from = first;
  T* to = buffer.data();
  unsigned tick = 0;
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        check_interrupt_every(tick, kPeriod);
        to[k++] = less(from[j], from[i]) ? std::move(from[j++]) : std::move(from[i++]);
      }
      for (; i < mid; ++i) {
        check_interrupt_every(tick, kPeriod);
        to[k++] = std::move(from[i]);
      }
      for (; j < hi; ++j) {
        check_interrupt_every(tick, kPeriod);
        to[k++] = std::move(from[j]);
      }
    }
    std::swap(from, to);
  }
  if (from != first)
    for (std::size_t k = 0; k < n; ++k) {
      check_interrupt_every(tick, kPeriod);
      first[k] = std::move(from[k]);
    }
}

template <class T, class Less>
void stable_sort_checked(std::vector<T>& v, Less less) {
  stable_sort_checked(v.data(), v.data() + v.size(), less);
}

// Drops each element equal to the one kept before it (as std::unique), checking as it goes.
template <class T>
void unique_checked(std::vector<T>& v) {
  std::size_t kept = 0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    check_interrupt_every(tick, 1u << 16);
    if (kept != 0 && v[kept - 1] == v[i]) continue;
    if (kept != i) v[kept] = std::move(v[i]);
    ++kept;
  }
  v.resize(kept);
}

}  // namespace ortavel_core

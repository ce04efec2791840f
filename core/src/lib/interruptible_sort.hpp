// A stable sort that answers Ctrl-C on large inputs: blocks sorted by std::stable_sort, then merged in
// passes that check every few thousand elements. A stable sort's order is unique, so the result is the
// one std::stable_sort gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "lib/interrupt.hpp"

namespace ortavel_core {

template <class T, class Less>
void interruptible_stable_sort(T* first, T* last, Less less) {
  constexpr std::size_t kBlock = std::size_t{1} << 14;
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n <= kBlock) {
    std::stable_sort(first, last, less);
    return;
  }
  for (std::size_t b = 0; b < n; b += kBlock) {
    check_interrupt();
    std::stable_sort(first + b, first + std::min(n, b + kBlock), less);
  }
  std::vector<T> buffer(n);
  T* from = first;
  T* to = buffer.data();
  unsigned tick = 0;
  for (std::size_t width = kBlock; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {  // ties take the left run first: stable
        check_interrupt_every(tick, 1u << 16);
        to[k++] = less(from[j], from[i]) ? std::move(from[j++]) : std::move(from[i++]);
      }
      for (; i < mid; ++i) {
        check_interrupt_every(tick, 1u << 16);
        to[k++] = std::move(from[i]);
      }
      for (; j < hi; ++j) {
        check_interrupt_every(tick, 1u << 16);
        to[k++] = std::move(from[j]);
      }
    }
    std::swap(from, to);
  }
  if (from != first)
    for (std::size_t k = 0; k < n; ++k) {
      check_interrupt_every(tick, 1u << 16);
      first[k] = std::move(from[k]);
    }
}

template <class T, class Less>
void interruptible_stable_sort(std::vector<T>& v, Less less) {
  interruptible_stable_sort(v.data(), v.data() + v.size(), less);
}

// Drops each element equal to the one kept before it (as std::unique), checking as it goes.
template <class T>
void interruptible_unique(std::vector<T>& v) {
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

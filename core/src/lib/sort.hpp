// Stable sorting of long arrays that answers an interrupt: runs of a few thousand values are sorted
// with std::stable_sort and merged bottom-up, with a check between runs and every 2^16 merged values.
// A stable order is unique, so the result is the one std::stable_sort gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "lib/interrupt.hpp"

namespace ortavel_core {

template <class T, class Less>
void stable_sort_checked(std::vector<T>& v, Less less) {
  constexpr std::size_t kRun = 4096;
  constexpr std::size_t kMergeCheck = std::size_t{1} << 16;
  const std::size_t n = v.size();
  for (std::size_t first = 0; first < n; first += kRun) {
    check_interrupt();
    std::stable_sort(v.begin() + static_cast<std::ptrdiff_t>(first),
                     v.begin() + static_cast<std::ptrdiff_t>(std::min(n, first + kRun)), less);
  }
  if (n <= kRun) return;
  std::vector<T> buf(n);
  std::vector<T>* src = &v;
  std::vector<T>* dst = &buf;
  for (std::size_t width = kRun; width < n; width *= 2) {
    std::size_t out = 0, tick = 0;
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t a = lo, b = std::min(n, lo + width);
      const std::size_t a_end = b, b_end = std::min(n, lo + 2 * width);
      const T* s = src->data();
      T* d = dst->data();
      // A value of the right run goes first only when it is strictly less: ties keep their order.
      while (a < a_end || b < b_end) {
        if (++tick == kMergeCheck) {
          tick = 0;
          check_interrupt();
        }
        if (b == b_end || (a < a_end && !less(s[b], s[a])))
          d[out++] = s[a++];
        else
          d[out++] = s[b++];
      }
    }
    std::swap(src, dst);
  }
  if (src != &v) v.swap(buf);
}

}  // namespace ortavel_core

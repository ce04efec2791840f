// A stable ordering that answers Ctrl-C: long item pools are sorted in one call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "lib/interrupt.hpp"

namespace ortavel_core::exposure {

// Bottom-up merge sort of `items` (runs of 1, 2, 4, ... merged left to right): an item moves ahead of
// an earlier one only when before(later, earlier) holds, so items that compare equal keep their order
// (a strict weak order gives std::stable_sort's result). Ctrl-C is checked along every merge.
template <class T, class Before>
void stable_merge_sort(std::vector<T>& items, Before&& before) {
  const std::size_t n = items.size();
  std::vector<T> buffer(n);
  unsigned tick = 0;
  const unsigned period = interrupt_period(8);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t l = lo, r = mid, o = lo;
      while (l < mid && r < hi) {
        check_interrupt_every(tick, period);
        buffer[o++] = before(items[r], items[l]) ? items[r++] : items[l++];
      }
      o = std::copy(items.begin() + static_cast<std::ptrdiff_t>(l), items.begin() + static_cast<std::ptrdiff_t>(mid),
                    buffer.begin() + static_cast<std::ptrdiff_t>(o)) - buffer.begin();
      std::copy(items.begin() + static_cast<std::ptrdiff_t>(r), items.begin() + static_cast<std::ptrdiff_t>(hi),
                buffer.begin() + static_cast<std::ptrdiff_t>(o));
    }
    items.swap(buffer);
  }
}

}  // namespace ortavel_core::exposure

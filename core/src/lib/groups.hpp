// What the groups of a multigroup fit hold. A group without persons, or whose persons have no observed
// response, gives its trait distribution nothing to estimate from: the fits refuse it before the EM,
// which would otherwise keep it at its start and report it as fitted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core {

enum class GroupData : std::uint8_t { kNobody, kNothingObserved, kObserved };

// What each group 0..n_groups-1 holds. `observed` is the row-major n_persons x n_items mask (every cell
// observed when absent), one row per label of `group_id`, and every label is below n_groups. A person's
// row is read only while their group has no observed cell yet.
template <class Flag>
std::vector<GroupData> group_data(std::optional<std::span<const Flag>> observed, std::span<const std::size_t> group_id,
                                  std::size_t n_groups, std::size_t n_items) {
  std::vector<GroupData> out(n_groups, GroupData::kNobody);
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_items);
  for (std::size_t p = 0; p < group_id.size(); ++p) {
    check_interrupt_every(tick, period);
    GroupData& g = out[group_id[p]];
    if (g == GroupData::kObserved) continue;
    const bool any = n_items > 0 && (!observed || std::any_of(observed->begin() + p * n_items,
                                                              observed->begin() + (p + 1) * n_items,
                                                              [](Flag f) { return f != 0; }));
    g = any ? GroupData::kObserved : GroupData::kNothingObserved;
  }
  return out;
}

// The refusal of group g, which has persons but no observed response (worded as an item's).
inline std::string unobserved_group_message(std::size_t g) {
  return format("group {} has no observed responses (every response of its persons is unobserved)", g);
}

}  // namespace ortavel_core

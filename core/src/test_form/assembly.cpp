/*
 * Fills a form one slot at a time, each time taking the most informative candidate that still
 * leaves the content minima within reach. Input checks come first, then labels become small
 * integer ids that index the tables of caps and counts, and candidates are sorted once by
 * information. Each slot rescans that list from the top, works on a tentative copy of the counts
 * and commits it only when the candidate passes. Accepted items are never taken back, so a slot
 * that no candidate can fill ends the call with an error.
 */
#include "test_form/assembly.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "lib/interrupt.hpp"
#include "lib/sort.hpp"

namespace ortavel_core::test_form {

// Example: length 3, minimum two of B, items A 0.9, A 0.8, B 0.5, B 0.4. Slot one takes A 0.9, as
// two slots remain for a deficit of two. Then A 0.8 is skipped, since one slot would be left for
// two B items, and both B items follow. The result is 0, 2, 3.
Result<std::vector<std::size_t>> assemble_test_form_greedy(std::span<const double> info, std::size_t length,
                                                           const std::vector<std::string>* content,
                                                           const ContentCounts& min_per_content,
                                                           const ContentCounts& max_per_content,
                                                           std::span<const std::int64_t> exclude) {
  const std::size_t n = info.size();
  if (n == 0) return fail("information must be a non-empty 1D array");
  if (length == 0 || length > n) return fail("length must be between 1 and the number of items");
  // A label listed twice keeps its last maximum, here and in cap below, so the minimum is checked
  // against the limit that applies later.
  std::map<std::string, std::int64_t> max_of;
  for (const auto& [label, m] : max_per_content) max_of[label] = m;
  if (content) {
    if (content->size() != n) return fail("content length must match information");
    for (const auto& [label, m] : min_per_content) {
      if (m < 0) return fail("content constraint counts must be non-negative");
      auto it = max_of.find(label);
      if (it != max_of.end() && it->second < m) return fail("minimum content constraint cannot exceed maximum");
    }
  } else if (!min_per_content.empty() || !max_per_content.empty()) {
    return fail("content labels are required for content constraints");
  }
  for (const auto& entry : max_per_content)
    if (entry.second < 0) return fail("content constraint counts must be non-negative");
  std::vector<std::uint8_t> blocked(n, 0);
  for (std::int64_t e : exclude) {
    if (e < 0) return fail("exclude indices must be non-negative");
    // The cast to unsigned is sound only because negative values have already been turned away.
    if (static_cast<std::uint64_t>(e) >= n) return fail("exclude index out of range");
    blocked[static_cast<std::size_t>(e)] = 1;
  }

  // Labels as small integers; minimum entries and maxima refer to them.
  std::map<std::string, std::size_t> label_id;
  std::vector<std::size_t> item_label;
  if (content) {
    item_label.resize(n);
    unsigned tick = 0;
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick, interrupt_period(256));  // a map lookup of a label
      // The size is read before the insertion, so a new label gets the next free id and a known
      // one keeps its own.
      item_label[i] = label_id.emplace((*content)[i], label_id.size()).first->second;
    }
  }
  auto id_of = [&](const std::string& label) {
    return label_id.emplace(label, label_id.size()).first->second;
  };
  // Labels named only by the maps get ids too, so every table below is sized after all ids exist.
  std::vector<std::pair<std::size_t, std::int64_t>> mins, maxs;
  for (const auto& [label, m] : min_per_content) mins.emplace_back(id_of(label), m);
  for (const auto& [label, m] : max_per_content) maxs.emplace_back(id_of(label), m);
  // A label without a maximum is capped at the form length, which cannot block it while a slot is
  // open.
  std::vector<std::int64_t> cap(label_id.size(), static_cast<std::int64_t>(length));
  for (const auto& [k, m] : maxs) cap[k] = m;

  std::vector<std::size_t> cand;
  cand.reserve(n);
  // Dropping NaN matters for the sort as well: comparisons with NaN would break the strict
  // ordering that the comparator must give.
  for (std::size_t i = 0; i < n; ++i)
    if (!blocked[i] && std::isfinite(info[i])) cand.push_back(i);
  stable_sort_checked(cand, [&](std::size_t i, std::size_t j) { return info[i] > info[j]; });

  std::vector<std::int64_t> count(label_id.size(), 0), tentative;
  std::vector<std::uint8_t> selected(n, 0);
  std::vector<std::size_t> out;
  out.reserve(length);
  const bool labels = content != nullptr;
  // A slot may scan every candidate, and each candidate every other one for the minima.
  unsigned tick = 0;
  const unsigned candidate_period = interrupt_period(count.size() + mins.size() + 1);
  for (std::size_t slot = 0; slot < length; ++slot) {
    check_interrupt();
    bool placed = false;
    for (std::size_t u : cand) {
      check_interrupt_every(tick, candidate_period);
      if (selected[u]) continue;
      tentative = count;
      if (labels) {
        const std::size_t L = item_label[u];
        if (count[L] >= cap[L]) continue;
        ++tentative[L];
      }
      // Slots left once u is taken. The summed shortfall over all minima must fit in them; at the
      // last slot this is 0, so the item accepted there must leave no minimum short.
      const std::int64_t remaining = static_cast<std::int64_t>(length) - static_cast<std::int64_t>(out.size() + 1);
      std::int64_t deficit = 0;
      for (const auto& [k, m] : mins) deficit += std::max<std::int64_t>(m - tentative[k], 0);
      if (remaining < deficit) continue;
      bool ok = true;
      if (labels && !mins.empty()) {
        // Enough slots is not enough: each label still short must also have unselected candidates,
        // not counting u, to cover its need without passing its cap.
        for (const auto& [k, m] : mins) {
          const std::int64_t need = m - tentative[k];
          if (need <= 0) continue;
          std::int64_t found = 0;
          for (std::size_t v : cand) {
            check_interrupt_every(tick, interrupt_period(1));
            if (tentative[k] + found >= cap[k]) break;
            if (v == u || selected[v] || item_label[v] != k) continue;
            ++found;
          }
          if (found < need) {
            ok = false;
            break;
          }
        }
      }
      if (!ok) continue;
      selected[u] = 1;
      out.push_back(u);
      count = tentative;
      placed = true;
      break;
    }
    if (!placed) return fail("could not assemble a form that satisfies constraints");
  }
  for (const auto& [k, m] : mins)
    if (count[k] < m) return fail("minimum content constraint not met");
  return out;
}

}  // namespace ortavel_core::test_form

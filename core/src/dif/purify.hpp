// The purification loop shared by the Mantel-Haenszel and logistic sweeps: rebuild the matching
// criterion from the unflagged items until the flagged set is stable, the anchor too small, or the
// round limit is reached.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dif/mantel_haenszel.hpp"
#include "lib/interrupt.hpp"
#include "result.hpp"

namespace ortavel_core::dif {

template <class Row, class Sweep, class Flag>
Result<PurifiedDif<Row>> purify_loop(std::size_t n_items, const PurifyConfig& config, Sweep&& sweep, Flag&& flagged) {
  if (config.max_rounds == 0) return fail("max_rounds must be >= 1");
  OV_TRY(std::vector<Row> rows, sweep(std::nullopt));
  auto flags_of = [&](const std::vector<Row>& rs) {
    std::vector<bool> f(rs.size());
    for (std::size_t i = 0; i < rs.size(); ++i) f[i] = flagged(rs[i]);
    return f;
  };
  std::vector<bool> flags = flags_of(rows);
  std::vector<bool> anchor(n_items, true);
  std::size_t rounds = 0;
  const std::size_t needed = std::max<std::size_t>(config.min_anchor_items, 1);
  const char* reason = nullptr;
  bool converged = false;
  // The sweep reads the mask through a span; std::vector<bool> has no contiguous storage.
  std::unique_ptr<bool[]> mask(new bool[n_items]);
  while (true) {
    check_interrupt();
    std::vector<bool> candidate(n_items);
    std::size_t n_candidate = 0;
    for (std::size_t i = 0; i < n_items; ++i) {
      candidate[i] = !flags[i];
      n_candidate += candidate[i] ? 1 : 0;
    }
    if (candidate == anchor) {
      reason = "stable_flag_set";
      converged = true;
      break;
    }
    if (n_candidate < needed) {
      reason = "insufficient_anchor_items";
      break;
    }
    for (std::size_t i = 0; i < n_items; ++i) mask[i] = candidate[i];
    OV_TRY(std::vector<Row> next, sweep(std::span<const bool>(mask.get(), n_items)));
    rows = std::move(next);
    anchor = std::move(candidate);
    ++rounds;
    std::vector<bool> next_flags = flags_of(rows);
    if (next_flags == flags) {
      reason = "stable_flag_set";
      converged = true;
      break;
    }
    flags = std::move(next_flags);
    if (rounds == config.max_rounds) {
      reason = "max_rounds_reached";
      break;
    }
  }
  PurifiedDif<Row> out;
  out.rows = std::move(rows);
  out.n_anchor = static_cast<std::size_t>(std::count(anchor.begin(), anchor.end(), true));
  out.anchor = std::move(anchor);
  out.termination_reason = reason;
  out.rounds = rounds;
  out.converged = converged;
  return out;
}

}  // namespace ortavel_core::dif

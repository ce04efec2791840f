/*
 * Checks schedules, puts their games in period order and maintains the played flags and lag
 * counters. The checks come in two stages, lengths first and then games, and the PeriodSchedule
 * constructor relies on both because it indexes the sequences directly. It either keeps the
 * caller's spans or gathers sorted copies, then records the cut points that mark_period reads. The
 * played flags are shared state that each mark call overwrites, so advance_lag has to run while
 * they still describe the period just counted.
 */
#include "rating/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::scaling {

Status check_schedule_lengths(std::string_view engine, std::size_t g, std::size_t white, std::size_t black,
                              std::size_t score, std::size_t gamma, std::size_t n) {
  if (g == 0) return fail(format("{}: at least one game is required", engine));
  if (white != g || black != g || score != g || gamma != g) {
    return fail(format("{}: length mismatch (periods {}, white {}, black {}, score {}, gamma {})", engine, g, white,
                       black, score, gamma));
  }
  if (n < 2) return fail(format("{}: at least two players are required", engine));
  // The message spells the cap out, so it has to change together with kMaxPlayers.
  if (n > kMaxPlayers) return fail(format("{}: n = {} exceeds the supported cap of 10000", engine, n));
  return {};
}

Status check_schedule_shape(std::string_view engine, const GameSchedule& s, std::size_t n) {
  return check_schedule_lengths(engine, s.periods.size(), s.white.size(), s.black.size(), s.score.size(), s.gamma.size(), n);
}

// Indexes all five sequences by the length of periods, so the length check must have passed. Stops
// at the first bad game and names its input position.
Status check_schedule_games(std::string_view engine, const GameSchedule& s, std::size_t n) {
  unsigned tick = 0;
  for (std::size_t j = 0; j < s.periods.size(); ++j) {
    check_interrupt_every(tick);
    const std::size_t w = s.white[j], b = s.black[j];
    if (w >= n || b >= n) {
      return fail(format("{}: game {} has player index out of range (white {}, black {}, n {})", engine, j, w, b, n));
    }
    if (w == b) return fail(format("{}: game {} has white == black == {} (self-play is not supported)", engine, j, w));
    const double x = s.score[j];
    // NaN compares false with both bounds, so the range test alone would let it through; isfinite
    // refuses it.
    if (!std::isfinite(x) || x < 0.0 || x > 1.0) {
      return fail(format("{}: game {} has score {} outside [0, 1]", engine, j, x));
    }
    if (!std::isfinite(s.gamma[j])) return fail(format("{}: game {} has non-finite gamma", engine, j));
  }
  return {};
}

namespace {

// Game indices stably sorted by label: an LSD radix sort of (label, index) pairs over the bytes in
// which the labels differ (one pass for labels below 256), each pass a stable counting sort.
void stable_order_by_label(std::span<const std::uint64_t> labels, std::vector<std::size_t>& order) {
  const std::size_t g = labels.size();
  std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
  unsigned tick = 0;
  for (std::uint64_t x : labels) {
    check_interrupt_every(tick);
    all_or |= x;
    all_and &= x;
  }
  // A bit is set here when at least two labels differ in it. Labels 5, 7, 5 give or = 7, and = 5,
  // varying = 2, so only the lowest byte needs a pass.
  const std::uint64_t varying = all_or ^ all_and;
  std::vector<std::pair<std::uint64_t, std::size_t>> cur(g), next(g);
  for (std::size_t j = 0; j < g; ++j) {
    check_interrupt_every(tick);
    cur[j] = {labels[j], j};
  }
  for (int shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xFF) == 0) continue;
    // Counts go one slot above their byte, so after the running sum start[b] is the first output
    // place of byte b. Bytes 2, 1, 2 give start[1] = 0 and start[2] = 1: the 1 lands at place 0,
    // the 2s at places 1 and 2.
    std::size_t start[257] = {};
    for (const auto& e : cur) {
      check_interrupt_every(tick);
      ++start[((e.first >> shift) & 0xFF) + 1];
    }
    for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (const auto& e : cur) {
      check_interrupt_every(tick);
      // Walking front to back keeps ties in their earlier order, which the passes over higher
      // bytes depend on.
      next[start[(e.first >> shift) & 0xFF]++] = e;
    }
    cur.swap(next);
  }
  for (std::size_t k = 0; k < g; ++k) {
    check_interrupt_every(tick);
    order[k] = cur[k].second;
  }
}

}  // namespace

// Both views start as the caller's spans. input_ stays that way, and so does sorted_ when the
// labels already ascend, so the caller's arrays must outlive this object.
PeriodSchedule::PeriodSchedule(const GameSchedule& s, std::size_t n)
    : order_(s.periods.size()), played_(n, 0), input_(s), sorted_(s) {
  const auto periods = s.periods;
  const std::size_t g = periods.size();
  if (std::is_sorted(periods.begin(), periods.end())) {
    std::iota(order_.begin(), order_.end(), std::size_t{0});
  } else {
    stable_order_by_label(periods, order_);
    periods_buf_.resize(g);
    white_buf_.resize(g);
    black_buf_.resize(g);
    score_buf_.resize(g);
    gamma_buf_.resize(g);
    unsigned tick = 0;
    for (std::size_t k = 0; k < g; ++k) {
      check_interrupt_every(tick);
      const std::size_t j = order_[k];
      periods_buf_[k] = periods[j];
      white_buf_[k] = s.white[j];
      black_buf_[k] = s.black[j];
      score_buf_[k] = s.score[j];
      gamma_buf_[k] = s.gamma[j];
    }
    // Taken only after the buffers have their final size; resizing one later would leave its span
    // dangling.
    sorted_ = {periods_buf_, white_buf_, black_buf_, score_buf_, gamma_buf_};
  }
  // Labels 3, 3, 7 give bounds 0, 2, 3, that is periods [0, 2) and [2, 3). The closing g lets
  // period_end read p + 1 for the last period too.
  bounds_.push_back(0);
  unsigned tick = 0;
  for (std::size_t k = 1; k < g; ++k) {
    check_interrupt_every(tick);
    if (sorted_.periods[k] != sorted_.periods[k - 1]) bounds_.push_back(k);
  }
  bounds_.push_back(g);
}

void PeriodSchedule::mark_played(std::span<const std::size_t> games) {
  std::fill(played_.begin(), played_.end(), std::uint8_t{0});
  unsigned tick = 0;
  for (std::size_t j : games) {
    check_interrupt_every(tick);
    // The indices refer to the input order, hence input_; mark_period walks sorted positions and
    // reads sorted_ instead.
    played_[input_.white[j]] = 1;
    played_[input_.black[j]] = 1;
  }
}

void PeriodSchedule::mark_period(std::size_t p) {
  std::fill(played_.begin(), played_.end(), std::uint8_t{0});
  unsigned tick = 0;
  for (std::size_t k = bounds_[p]; k < bounds_[p + 1]; ++k) {
    check_interrupt_every(tick);
    played_[sorted_.white[k]] = 1;
    played_[sorted_.black[k]] = 1;
  }
}

// Expects games to include the period just ended. A player starting from zero counters who plays
// in periods 1 and 4 only has lag 0, 1, 2, 0 after the four periods; one who has never played
// stays at 0.
void advance_lag(PlayerCounters& c, std::span<const std::uint8_t> played) {
  const std::size_t n = c.lag.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (c.games[i] != 0) ++c.lag[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (played[i]) c.lag[i] = 0;
  }
}

std::vector<std::size_t> copy_indices(std::span<const std::uint64_t> v) {
  std::vector<std::size_t> out;
  out.reserve(v.size());
  unsigned tick = 0;
  for (std::uint64_t x : v) {
    check_interrupt_every(tick);
    out.push_back(static_cast<std::size_t>(x));
  }
  return out;
}

Result<std::vector<std::size_t>> convert_indices(std::string_view engine, std::span<const std::uint64_t> v) {
  // Where size_t is 64 bits wide the condition is false at compile time, so the scan disappears
  // and the conversion cannot fail.
  if constexpr (std::numeric_limits<std::size_t>::max() < std::numeric_limits<std::uint64_t>::max()) {
    unsigned tick = 0;
    for (std::uint64_t x : v) {
      check_interrupt_every(tick);
      if (x > std::numeric_limits<std::size_t>::max())
        return fail(format("{}: player index exceeds platform usize", engine));
    }
  }
  return copy_indices(v);
}

Result<OwnedSchedule> own_schedule(std::string_view engine, const InputSchedule& in, bool checked) {
  OwnedSchedule out;
  if (checked) {
    OV_TRY(out.white, convert_indices(engine, in.white));
    OV_TRY(out.black, convert_indices(engine, in.black));
  } else {
    out.white = copy_indices(in.white);
    out.black = copy_indices(in.black);
  }
  // Built after both index vectors are filled. Moving the result keeps their heap storage, so the
  // spans stay valid, while periods, score and gamma still borrow from the caller.
  out.view = {in.periods, out.white, out.black, in.score, in.gamma};
  return out;
}

}  // namespace ortavel_core::scaling

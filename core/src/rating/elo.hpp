// Elo rating with one constant K-factor, and the FIDE variant with per-player K-factors, elite
// flags and the running mean of the opponents' ratings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rating/schedule.hpp"
#include "result.hpp"

namespace ortavel_core::scaling {

struct EloResult {
  std::vector<double> ratings;
  PlayerCounters counters;
};

// Every player starts at `init`; per period, R += kfac * sum(actual - expected) over the period.
Result<EloResult> elo_rating(const GameSchedule& s, std::size_t n, double init, double kfac);

struct FideResult {
  std::vector<double> ratings;
  PlayerCounters counters;
  std::vector<std::uint8_t> elite;
  std::vector<double> opponent;
};

// K = kv[0] for elite players (rating reached 2400), kv[1] with 30 or more earlier games, else kv[2].
Result<FideResult> fide_rating(const GameSchedule& s, std::size_t n, double init, const std::array<double, 3>& kv);

}  // namespace ortavel_core::scaling

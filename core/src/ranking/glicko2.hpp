// Glicko-2 rating of a two-player game schedule, with the Illinois volatility step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rating/schedule.hpp"
#include "result.hpp"

namespace ortavel_core::scaling {

struct Glicko2Result {
  std::vector<double> ratings;       // rating points
  std::vector<double> deviations;    // rating points
  std::vector<double> volatilities;  // internal scale
  std::vector<std::uint64_t> games, wins, draws, losses, lag;
};

// n = init_rating.size(); init_vol on the internal scale; tau >= 0; rdmax caps the deviation.
Result<Glicko2Result> glicko2_rating(const GameSchedule& schedule, std::span<const double> init_rating,
                                     std::span<const double> init_dev, std::span<const double> init_vol, double tau,
                                     double rdmax);

}  // namespace ortavel_core::scaling

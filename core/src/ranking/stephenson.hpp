// Stephenson's extension of Glicko: per-game deviation growth, a result bonus and a pull towards
// the opponents' average rating, with players that may enter with games and lag counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rating/schedule.hpp"
#include "result.hpp"

namespace ortavel_core::scaling {

struct StephensonParams {
  double cval = 0.0;    // deviation growth per period since the last game
  double hval = 0.0;    // deviation growth per game of the period
  double bval = 0.0;    // bonus on every result, hundredths of a point
  double lambda = 0.0;  // neighbourhood pull, percent
  double rdmax = 0.0;   // ceiling of the period-start deviation
};

struct StephensonResult {
  std::vector<double> ratings;
  std::vector<double> deviations;
  std::vector<std::uint64_t> games, wins, draws, losses, lag;
};

// n = init_rating.size().
Result<StephensonResult> stephenson_rating(const GameSchedule& schedule, std::span<const double> init_rating,
                                           std::span<const double> init_dev,
                                           std::span<const std::uint64_t> init_games,
                                           std::span<const std::uint64_t> init_lag, const StephensonParams& p);

}  // namespace ortavel_core::scaling

// Glicko rating from a game schedule, and white's expected score for rows of two-player games
// from fitted ratings (and optionally deviations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rating/schedule.hpp"
#include "result.hpp"

namespace ortavel_core::scaling {

struct GlickoResult {
  std::vector<double> ratings;
  std::vector<double> deviations;
  PlayerCounters counters;
};

// n is the length of init_rating. cval: deviation growth per period; rdmax: ceiling of that growth.
Result<GlickoResult> glicko_rating(const GameSchedule& s, std::span<const double> init_rating,
                                   std::span<const double> init_dev, double cval, double rdmax);

// Rating (and deviation, NaN when not given) used for a side without a usable rating.
struct TwoPlayerReplacement {
  double rating;
  double deviation;
};

// One expected score per row (NaN where none is made); white/black are -1 for no player.
// With `thresh`, every prediction becomes 1 when >= thresh and 0 otherwise.
Result<std::vector<double>> predict_rating_two(std::span<const double> ratings,
                                               std::optional<std::span<const double>> deviations,
                                               std::span<const std::uint64_t> games,
                                               std::span<const std::int64_t> white,
                                               std::span<const std::int64_t> black, std::span<const double> gamma,
                                               std::uint64_t tng, std::optional<TwoPlayerReplacement> trat,
                                               std::optional<double> thresh);

}  // namespace ortavel_core::scaling

// Multiplayer Elo over events of up to nn seats (player -1 marks an empty seat), and the
// mean-centred expected scores of event rows of known players.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::scaling {

// K-factor of a player at the start of a period: constant k, or falling from 1 to kv over the
// first gv events played.
struct ElomKFactor {
  enum class Mode { Scalar, Kriichi };
  Mode mode = Mode::Scalar;
  double k = 0.0;   // Scalar
  double gv = 0.0;  // Kriichi
  double kv = 0.0;  // Kriichi
};

struct ElomSchedule {
  std::span<const std::uint64_t> periods;  // g events, non-decreasing
  std::span<const std::int64_t> players;   // g * nn, row-major, -1 empty
  std::span<const double> scores;          // g * nn, NaN for empty seats
};

struct ElomInit {
  std::span<const double> ratings;          // n
  std::span<const std::uint64_t> games;     // n
  std::span<const std::uint64_t> lag;       // n
  std::span<const std::uint64_t> places;    // n * nn, row-major
};

struct ElomResult {
  std::vector<double> ratings;
  std::vector<std::uint64_t> games;
  std::vector<std::uint64_t> places;  // n * nn
  std::vector<std::uint64_t> lag;
};

// nn is the length of `base` (base value of place 1..nn); `placing` reads scores as finishing
// positions (lower is better) instead of points.
Result<ElomResult> elom_rating(const ElomSchedule& s, std::span<const double> base, const ElomInit& init,
                               const ElomKFactor& kfac, bool placing);

// nr rows of np seats: (rating - row mean) / 40 per seat, or with `placing` its min-tie rank.
Result<std::vector<double>> predict_rating_multi(std::span<const double> ratings, std::span<const std::uint64_t> games,
                                                 std::span<const std::int64_t> players, std::size_t nr,
                                                 std::size_t np, std::uint64_t tng, std::optional<double> trat,
                                                 bool placing);

}  // namespace ortavel_core::scaling

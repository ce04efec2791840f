// Fisher information, category probabilities and expected scores of a unidimensional polytomous bank.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

inline constexpr std::size_t kMaxPredictionCells = 20'000'000;

// One item's information at theta: a^2 Var(category score) (partial credit) or
// a^2 sum_k (W_k - W_{k+1})^2 / max(P_k, 1e-300) with W_k = s_k (1 - s_k) (graded). No validation.
double poly_item_information(std::span<const double> cat_params, PolyModel model, double theta, double slope);

// Information table, theta-major (t * n_items + j). Checks: "n_cat must be >= 2", "need at least one
// item", "theta must be non-empty", validate_poly_item_parameters, "theta must be finite",
// "output size overflows".
Result<std::vector<double>> poly_information_curves(std::span<const double> theta, std::span<const double> slope,
                                                    std::span<const double> cat_params, std::size_t n_items,
                                                    std::size_t n_cat, PolyModel model);

struct PolyPredictions {
  std::vector<double> probabilities;  // (t * n_items + j) * n_cat + k
  std::vector<double> expected;       // t * n_items + j
};

// At most kMaxPredictionCells probability cells.
Result<PolyPredictions> polytomous_predictions(std::span<const double> theta, std::span<const double> slope,
                                               std::span<const double> cat_params, std::size_t n_items,
                                               std::size_t n_cat, PolyModel model);

}  // namespace ortavel_core::poly

// Warm's weighted-likelihood estimates of one trait per person, for four-parameter logistic items
// and for graded / generalized partial credit items, on the calling thread. The global mode of the
// weighted likelihood is located on a fixed grid (trapezoid integral of the estimating function) and
// its root refined by bisection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::scoring {

struct WleScores {
  std::vector<double> theta;           // n_persons
  std::vector<double> se;              // n_persons
  std::vector<std::uint8_t> boundary;  // n_persons, 0 / 1
};

// P_i(theta) = c_i + (d_i - c_i) logistic(a_i (theta - b_i)); n_items is the length of a.
Result<WleScores> score_wle(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                            std::span<const double> d, std::span<const double> y, std::span<const bool> observed,
                            std::size_t n_persons, double theta_bound, double tol);

// y: category codes, row-major n_persons x n_items; observed absent means every cell is observed.
Result<WleScores> score_wle_poly(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                 std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                 std::span<const double> slope, std::span<const double> cat_params,
                                 PolyModel model, double theta_bound, double tol);

struct PolyWleRatios {
  std::vector<double> p;   // P_k
  std::vector<double> r1;  // P_k' / P_k
  std::vector<double> r2;  // P_k'' / P_k
};

// Category probabilities and derivative ratios of one item (K = params.size() + 1 categories).
PolyWleRatios poly_wle_ratios(PolyModel model, double slope, std::span<const double> params, double theta);
// As poly_wle_ratios into caller storage of K values each (`scratch` holds at least 2K values).
void poly_wle_ratios_into(PolyModel model, double slope, std::span<const double> params, double theta,
                          std::span<double> p, std::span<double> r1, std::span<double> r2, std::span<double> scratch);

}  // namespace ortavel_core::scoring

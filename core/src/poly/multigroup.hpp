// Multigroup calibration of graded / partial-credit items (group 0: N(0, 1); every other group its own
// estimated N(mu_g, sigma_g^2)), optionally with one studied item freed per group, and the
// likelihood-ratio DIF sweep built on it. The groups' moment update is shortened, for all groups
// together, whenever it would lower the likelihood (detail::population_step). Items answered in one
// category by everyone are left out (slope NaN, category parameters +-inf, `excluded_items`); a
// studied one gets a row of NaN.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

struct TwoGroupPolyFit {
  std::vector<double> slope;                          // shared slopes
  std::vector<std::vector<double>> cat_params;        // shared category parameters
  std::vector<double> group_slope;                    // studied item per group (empty without one)
  std::vector<std::vector<double>> group_cat_params;  // studied item per group (empty without one)
  std::vector<double> mu;
  std::vector<double> sigma;
  // "tolerance", "max_iter" (with why the fit went on), "non_finite", "non_monotone" (see report_run), or a
  // unit held on a bound while the likelihood still rises past it: "slope_at_bound (item j)", "slope_at_bound
  // (item j, group g)" (a studied item's copy), "sd_at_floor (group g)" or "sd_at_ceiling (group g)".
  std::string termination_reason;
  std::vector<double> loglik_trace;  // n_iter + 1 values
  double loglik = 0.0;             // last E-step (also when not finite)
  std::size_t n_iter = 0;          // EM iterations (see lib/em_driver.hpp)
  double final_delta = 0.0;
  double stopping_tolerance = 0.0;
  bool converged = false;
  std::vector<std::size_t> excluded_items;  // answered in one category by everyone, or by nobody: left out
  // Where the iterations ran out: the parameter that changed most in the last step, e.g. "item 5's slope
  // (changed by 2.1e+01 in the last step)" (empty otherwise).
  std::string still_moving;
};

Result<TwoGroupPolyFit> fit_poly_multigroup(std::span<const std::size_t> y,
                                            std::optional<std::span<const bool>> observed,
                                            std::span<const std::size_t> group_id, std::size_t n_groups,
                                            std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                            PolyModel model, std::optional<std::size_t> studied_item,
                                            std::size_t q_theta, std::size_t max_iter, double tol);

struct PolyDifRow {
  std::size_t item = 0;
  double lr = 0.0;          // NaN when the augmented fit failed or the item is left out
  std::size_t df = 0;       // n_cat * (n_groups - 1)
  double p_value = 0.0;     // NaN when the augmented fit failed
  bool flagged_bh = false;
  double effect_size = 0.0; // spread over groups of the studied item's mean category parameter
};

Result<std::vector<PolyDifRow>> poly_dif_sweep(std::span<const std::size_t> y,
                                               std::optional<std::span<const bool>> observed,
                                               std::span<const std::size_t> group_id, std::size_t n_groups,
                                               std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                               PolyModel model,
                                               std::optional<std::span<const std::size_t>> studied_items,
                                               std::size_t q_theta, std::size_t max_iter, double tol,
                                               double fdr_q, std::vector<std::size_t>* excluded_items = nullptr);

}  // namespace ortavel_core::poly

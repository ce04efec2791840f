// Marginal EM calibration of unidimensional graded / partial-credit items (trait N(0, 1) on a
// Gauss-Hermite rule), fixed-item calibration of graded items with an estimated focal N(mu, sigma^2),
// and the EM run and its keys shared with the nominal and multigroup fits.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/em_driver.hpp"
#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

// The EM run of the polytomous fits: em::run_em at their stop test, one EM step raising the
// log-likelihood by at most tol (|L_prev| + 1), with max_iter iterations at most. `hooks.stop` is set
// here; the fits read nothing of the E-step state after the run, so no final E-step is run. The objective
// at the start being not finite is no failure here: the result is then empty (each fit says what that
// means to it); any other failure is the hooks' own (their status()).
Result<std::optional<em::Summary>> run_poly_em(em::Hooks hooks, std::vector<em::ParamBlock> blocks,
                                               std::size_t max_iter, double tol);

// The keys of a run in every polytomous EM fit: loglik_trace (n_iter + 1 values), n_iter, loglik (the
// last trace value), converged, final_delta and stopping_tolerance (the last step's change and the stop
// test's threshold, +inf before any step), and termination_reason: "tolerance" where converged,
// "max_iter" where the iterations ran out (with the driver's reason for going on: "max_iter (gain still
// to come)"), "non_finite" or "non_monotone" where a step made the likelihood not finite or lowered it
// and no shorter step held (the point before it kept).
template <class Fit>
void report_run(Fit& fit, em::Summary&& run, double tol) {
  fit.loglik_trace = std::move(run.trace);
  fit.n_iter = run.n_iter;
  fit.loglik = fit.loglik_trace.back();
  fit.converged = run.converged;
  const std::size_t n = fit.loglik_trace.size();
  if (n >= 2) {
    fit.final_delta = fit.loglik_trace[n - 1] - fit.loglik_trace[n - 2];
    fit.stopping_tolerance = tol * (std::fabs(fit.loglik_trace[n - 2]) + 1.0);
  } else {
    fit.final_delta = fit.stopping_tolerance = std::numeric_limits<double>::infinity();
  }
  switch (run.end) {
    case em::End::Converged: fit.termination_reason = "tolerance"; break;
    case em::End::Fell: fit.termination_reason = std::isfinite(run.fall) ? "non_monotone" : "non_finite"; break;
    default: fit.termination_reason = em::with_going_on("max_iter", run);
  }
}

namespace detail {
// The stop check's view of the items it moves (every item with keep[j] false; keep may be empty).
inline std::vector<em::ParamBlock> item_blocks(std::vector<std::vector<double>>& items, std::span<const bool> keep) {
  std::vector<em::ParamBlock> blocks;
  for (std::size_t j = 0; j < items.size(); ++j)
    if (keep.empty() || !keep[j]) blocks.push_back({items[j], false});
  return blocks;
}

}  // namespace detail

struct PolyUnidimFit {
  std::vector<double> slope;
  std::vector<std::vector<double>> cat_params;  // K-1 per item
  double loglik = 0.0;                          // last trace entry
  std::size_t n_iter = 0;                       // EM iterations (see lib/em_driver.hpp)
  bool converged = false;
  // See report_run; a slope held on its bound while the likelihood still rises past it: "slope_at_bound
  // (item j)" (detail::kSlopeBound).
  std::string termination_reason;
  std::vector<double> loglik_trace;             // n_iter + 1 values
  double final_delta = 0.0;
  double stopping_tolerance = 0.0;
  std::vector<std::size_t> excluded_items;      // answered in one category by everyone: left out
};

Result<PolyUnidimFit> fit_poly_unidim(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                      std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                      PolyModel model, double tol, std::size_t q_theta, std::size_t max_iter);

struct PolyFipcFit {
  std::vector<double> slope;                    // anchors bit for bit as given
  std::vector<std::vector<double>> cat_params;
  double mu = 0.0;
  double sigma = 1.0;
  double loglik = 0.0;                          // last trace entry
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;               // as PolyUnidimFit's (a free item's slope)
  std::vector<double> loglik_trace;             // n_iter + 1 values
  double final_delta = 0.0;
  double stopping_tolerance = 0.0;
  std::vector<std::size_t> excluded_items;      // answered in one category by everyone: left out
};

// Graded model only. anchor_cat_params: one row of n_cat - 1 thresholds per item (rows of non-anchors
// are read only for their lengths). The focal moment update is shortened whenever it would lower the
// likelihood (detail::population_step), so only an item M-step can end the fit "non_monotone".
Result<PolyFipcFit> fit_poly_fipc(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                  std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                  std::span<const bool> anchor, std::span<const double> anchor_slope,
                                  const std::vector<std::vector<double>>& anchor_cat_params, double tol,
                                  std::size_t q_theta, std::size_t max_iter);

}  // namespace ortavel_core::poly

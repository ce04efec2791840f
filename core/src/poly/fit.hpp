// Marginal EM calibration of unidimensional graded / partial-credit items (trait N(0, 1) on a
// Gauss-Hermite rule), fixed-item calibration of graded items with an estimated focal N(mu, sigma^2),
// and the stop-rule helpers shared with the nominal and multigroup fits.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

// Stop rule of the failing EM loops (graded / partial-credit and nominal calibrations).
// A non-finite L fails first ("non-finite observed-data log-likelihood at iteration {}"); without a
// previous value the result is empty; a decrease below -(|L_prev| + 1) 2^-47 fails with
// "EM observed-data log-likelihood decreased at iteration {}: delta={}, monotonic_tolerance={}";
// otherwise (delta, tol * (|L_prev| + 1)).
Result<std::optional<std::pair<double, double>>> checked_em_delta(double loglik, bool has_prev, double prev,
                                                                  double tol, std::size_t iteration);

// Applies the stop rule to the E-step value `loglik` of iteration `iteration` and appends it to the
// trace of `fit`; true when the fit has converged ("tolerance").
template <class Fit>
Result<bool> record_em_loglik(Fit& fit, double loglik, double tol, std::size_t iteration) {
  const bool has_prev = !fit.loglik_trace.empty();
  OV_TRY(const auto change,
         checked_em_delta(loglik, has_prev, has_prev ? fit.loglik_trace.back() : 0.0, tol, iteration));
  fit.loglik_trace.push_back(loglik);
  if (change) {
    fit.final_delta = change->first;
    fit.stopping_tolerance = change->second;
    if (change->first <= change->second) {
      fit.termination_reason = "tolerance";
      fit.converged = true;
      return true;
    }
  }
  return false;
}

struct PolyUnidimFit {
  std::vector<double> slope;
  std::vector<std::vector<double>> cat_params;  // K-1 per item
  double loglik = 0.0;                          // last trace entry
  std::size_t n_iter = 0;                       // completed M-steps
  bool converged = false;
  std::string termination_reason;               // "tolerance" or "max_iter"
  std::vector<double> loglik_trace;             // n_iter + 1 values
  double final_delta = 0.0;
  double stopping_tolerance = 0.0;
  std::vector<std::size_t> excluded_items;      // answered in one category by everyone: left out
};

Result<PolyUnidimFit> fit_poly_unidim(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                      std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                      PolyModel model, double tol, std::size_t q_theta, std::size_t max_iter);

// Per-E-step outcome of the fits that report (rather than fail on) a bad log-likelihood.
struct MultigroupEmStatus {
  enum class Kind { First, Continue, Converged, NonFinite, NonMonotone };
  Kind kind = Kind::First;
  double delta = 0.0;
  double threshold = 0.0;
};

// First / Continue / Converged / NonMonotone append loglik to the trace; Continue and Converged record
// (delta, threshold); Converged sets converged and "tolerance", NonFinite "non_finite", NonMonotone
// "non_monotone". Returns true when the loop must stop (Converged, NonFinite, NonMonotone).
bool record_multigroup_em_status(const MultigroupEmStatus& status, std::vector<double>& trace, bool& converged,
                                 std::string& termination_reason, double& final_delta,
                                 double& stopping_tolerance, double loglik);

// The status of an E-step with log-likelihood L against the trace (empty: First / NonFinite).
MultigroupEmStatus classify_em_step(double loglik, const std::vector<double>& trace, double tol);

struct PolyFipcFit {
  std::vector<double> slope;                    // anchors bit for bit as given
  std::vector<std::vector<double>> cat_params;
  double mu = 0.0;
  double sigma = 1.0;
  double loglik = 0.0;                          // last trace entry
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;               // "tolerance", "max_iter", "non_finite", "non_monotone"
  std::vector<double> loglik_trace;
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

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

#include "lib/em_check.hpp"
#include "lib/interrupt.hpp"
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

// How a fit's stop rule took one E-step's value: go on, stop test met (the rule has set converged and
// "tolerance"), or end now with the rule's own reason.
enum class EmRecord { GoOn, Met, Halt };

// The EM loop of the unidimensional fits, with the shared stop check (lib/em_check.hpp) where the stop
// test is met. record(ll, n) appends the value of E-step n to the fit's trace and applies its stop rule
// (Result<EmRecord>); e_step() returns the log-likelihood at the parameters; m_step() (Status) updates
// the parameters from the last E-step; project() brings trial values into the box. A met test that the
// check does not pass leaves converged false and "max_iter"; a trial point takes an M-step's place in
// the count. Returns the M-steps done (n_iter): the trace holds n_iter + 1 values, the last one that of
// the parameters left.
template <class Fit, class Record, class EStep, class MStep, class Project>
Result<std::size_t> run_checked_em(Fit& fit, std::vector<em::ParamBlock> blocks, std::size_t max_iter,
                                   Record&& record, EStep&& e_step, MStep&& m_step, Project&& project) {
  using Verdict = em::StopCheck::Verdict;
  em::StopCheck check(std::move(blocks));
  std::size_t n = 0;
  for (;;) {
    check_interrupt();
    const double ll = check.has_trial() ? check.take_trial() : e_step();
    OV_TRY(const EmRecord rec, record(ll, n));
    if (rec == EmRecord::Halt) break;
    if (rec == EmRecord::Met) {
      const bool checked = check.due(n);
      if (checked) {
        Status stepped;
        const Verdict v = check.met(n, ll, [&] { stepped = m_step(); }, e_step, project);
        OV_CHECK(std::move(stepped));
        if (v == Verdict::Converged) break;
      }
      fit.converged = false;
      fit.termination_reason = "max_iter";
      if (checked) {  // the parameters are a trial's or the M-step's: this iteration's step is taken
        if (n == max_iter) {
          check.iterates().restore_current();
          break;
        }
        ++n;
        continue;
      }
    }
    if (n == max_iter) break;
    check.before_m_step();
    OV_CHECK(m_step());
    ++n;
  }
  return n;
}

// The stop rule of the failing fits as the loop's record step.
template <class Fit>
auto failing_record(Fit& fit, double tol) {
  return [&fit, tol](double ll, std::size_t n) -> Result<EmRecord> {
    OV_TRY(const bool met, record_em_loglik(fit, ll, tol, n));
    return met ? EmRecord::Met : EmRecord::GoOn;
  };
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

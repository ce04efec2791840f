// Unidimensional 2PL by marginal EM over the fixed 41-node Gauss-Hermite rule, and the pieces the
// Rasch / 2PL mixture (rasch/mixture.hpp) shares with it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/em_driver.hpp"
#include "result.hpp"

namespace ortavel_core::mmle {

inline constexpr std::size_t kNodes = 41;
// Largest number of EM iterations the entries accept.
inline constexpr std::size_t kMaxIter = 100000;
// Nodes and natural-log weights of the 41-node probabilists' rule (weights summing to 1).
std::span<const double> nodes41();
std::span<const double> log_weights41();

// Stable ln sigma(z) and ln(1 - sigma(z)).
double log_p(double z);
double log_q(double z);

// Sum of squares (the ridge penalties).
inline double sum_sq(std::span<const double> v) {
  double s = 0.0;
  for (const double x : v) s += x * x;
  return s;
}

struct MmleConfig {
  std::size_t max_iter = 0;
  double tol = 0.0;
  double ridge_a = 0.0;
  double ridge_b = 0.0;
  std::size_t newton_iter = 0;
};

struct MmleResult {
  std::vector<double> a, b, theta;
  std::vector<double> loglik_trace;  // the log-likelihood at every point of the EM: n_iter + 1 entries
  std::size_t n_iter = 0;
  bool converged = false;
  // "tolerance" (converged), "max_iter_reached" (with the EM's reason for going on, e.g.
  // "max_iter_reached (gain still to come)"), "loglik_decreased" (a step lowered the likelihood and no
  // shorter one held: the point before it is kept), or "slope_at_bound (item j)" (a slope held at
  // kSlopeBound, where the likelihood still rises; whichever way the run ended).
  std::string termination_reason;
};

// The reason a run of the marginal EM ended, in the vocabulary of this fit and of the mixture:
// "tolerance", "max_iter_reached" (with the driver's reason for going on) or "loglik_decreased".
std::string run_reason(const em::Summary& run);

// Bound of the slopes of newton_2pl_item: a slope held there means the likelihood was still rising.
inline constexpr double kSlopeBound = 10.0;

// Whether some slope is held at the bound: such a point is not a maximum of the likelihood.
// The first slope at the bound in magnitude (a.size() where none is).
inline std::size_t first_slope_at_bound(std::span<const double> a) {
  for (std::size_t e = 0; e < a.size(); ++e)
    if (std::fabs(a[e]) >= kSlopeBound) return e;
  return a.size();
}
inline bool slope_at_bound(std::span<const double> a) { return first_slope_at_bound(a) < a.size(); }

// Ridge-penalised Newton-Raphson of one 2PL item on its expected counts (n_k, r_k over the 41 nodes),
// each step halved where it would lower the item's Q (so no M-step lowers the likelihood); the slope is
// clamped to [-kSlopeBound, kSlopeBound] and held at that bound while its gradient points outward. With
// slope_free false only the intercept moves (a Rasch item).
void newton_2pl_item(double& a, double& b, std::span<const double> n_k, std::span<const double> r_k,
                     double ridge_a, double ridge_b, std::size_t newton_iter, bool slope_free = true);

// Start intercept of item j: the logit of its observed proportion of 1s, clamped to [0.02, 0.98]; 0 where
// no one answers it.
double start_intercept(std::span<const double> y, std::span<const std::uint8_t> observed, std::size_t n_persons,
                       std::size_t n_items, std::size_t j);

// y and observed hold n_persons * n_items cells, each observed one in [0, 1] (preconditions of the
// callers); fails only where the EM's objective at the start is not finite.
Result<MmleResult> fit_mmle_2pl(std::span<const double> y, std::span<const std::uint8_t> observed, std::size_t n_persons,
                        std::size_t n_items, const MmleConfig& config);

}  // namespace ortavel_core::mmle

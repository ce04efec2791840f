// Discrete mixture of Rasch or 2PL classes by marginal EM over the fixed 41-node rule, started from
// a pooled 2PL pre-fit (rasch/mmle.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace ortavel_core::mixture {

enum class MixtureModel { Rasch, TwoPl };

struct MixtureConfig {
  std::size_t max_iter = 0;
  double tol = 0.0;
  double ridge_a = 0.0;
  double ridge_b = 0.0;
  std::size_t newton_iter = 0;
  std::size_t n_starts = 0;
  double start_spread = 0.0;
  double pi_floor = 0.0;
  std::uint64_t seed = 0;
};

struct MixtureResult {
  std::vector<double> a, b;            // class-major, c * n_items + j
  std::vector<double> pi;
  std::vector<double> class_posterior;  // person-major, i * n_classes + c
  std::vector<std::uint32_t> map_class;
  std::vector<double> theta;
  std::vector<double> loglik_trace;
  std::size_t n_classes = 0;
  std::size_t n_iter = 0;
  std::size_t n_parameters = 0;
  MixtureModel model = MixtureModel::Rasch;
  // False also when a 2PL slope ends at the bound (the likelihood still rises beyond it).
  bool converged = false;
  // Items that every person who answers them answers alike, left out of the fit (ascending): their
  // intercepts are +inf (all right) or -inf (all wrong) in every class, their 2PL slopes NaN, and the
  // rest is the fit without them.
  std::vector<std::size_t> excluded_items;
  // Why the run ended: "tolerance" (converged), "max_iter_reached" (with the EM's reason for going on,
  // "max_iter_reached (gain still to come)"), "loglik_decreased" (a step lowered the likelihood and no
  // shorter one held: the point before it is kept), or a bound held while the likelihood still rises
  // past it, however the run ended: "slope_at_bound (class c, item j)" (a 2PL slope at 10 in magnitude)
  // or "pi_at_floor (class c)" (a class weight held at its floor by a posterior share below it); classes
  // in the result's order, items in the caller's.
  std::string termination_reason;
  // The unit of such a bound (npos where none): the class, and for a slope the item among those fitted.
  std::size_t held_class = kNone, held_item = kNone;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
};

// One EM run from the given starts (class-major a and b, proportions pi), in the run's class order.
Result<MixtureResult> run_mixture_em(std::span<const double> y, std::span<const std::uint8_t> observed, std::size_t n_persons,
                             std::size_t n_items, std::size_t n_classes, MixtureModel model, std::vector<double> a,
                             std::vector<double> b, std::vector<double> pi, const MixtureConfig& config);

// Classes by decreasing proportion, ties by increasing mean intercept.
MixtureResult canonical_order(MixtureResult fit);

// The checks of fit_mixture that read no response (counts, settings, the work and buffer caps,
// lengths), in its order; the entry makes them before it copies the mask.
Status check_sizes(std::size_t y_size, std::size_t observed_size, std::size_t n_persons, std::size_t n_items,
                   std::size_t n_classes, const MixtureConfig& config);

Result<MixtureResult> fit_mixture(std::span<const double> y, std::span<const std::uint8_t> observed,
                                  std::size_t n_persons, std::size_t n_items, std::size_t n_classes,
                                  MixtureModel model, const MixtureConfig& config);

}  // namespace ortavel_core::mixture

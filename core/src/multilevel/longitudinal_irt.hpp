// Hierarchical continuous-time AR(1) Rasch model: the joint MAP objective over occasion states,
// sum-to-zero item intercepts and the (mu, ln sigma, ln lambda) hyperparameters, its fit with Wald
// intervals, and the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::longitudinal_irt {

// Values as the model uses them. The intercepts sum to zero up to rounding, and states holds one
// entry per occasion across all respondents.
struct Unpacked {
  std::vector<double> item_intercepts;
  std::vector<double> states;
  double mu = 0.0;
  double ln_sigma = 0.0;   // clamped to [-4, 2.5]
  double ln_lambda = 0.0;  // clamped to [-5, 2]
};

// The derivatives are by the log hyperparameters, matching the packed vector, so they enter its
// gradient without rescaling.
struct TransitionVariance {
  double variance = 0.0;
  double d_ln_sigma = 0.0;
  double d_ln_lambda = 0.0;
};

// One respondent's share of the joint objective. item_gradient has an entry for each item in the
// design, while state_gradient covers just this respondent's occasions.
struct PersonNll {
  std::vector<double> item_gradient;
  std::vector<double> state_gradient;
  double objective = 0.0;
  std::size_t observed_count = 0;
  std::size_t transition_count = 0;
  double grad_mu = 0.0;
  double grad_ln_sigma = 0.0;
  double grad_ln_lambda = 0.0;
};

// The gradient follows the packed order and has its length, 3 + n_items + n_occasions.
struct JointEvaluation {
  std::vector<double> gradient;
  double objective = 0.0;
  // The negated objective, so it includes the state terms as well as the responses and lacks the
  // normal constants.
  double loglik = 0.0;
  std::size_t observed_count = 0;
  std::size_t transition_count = 0;
};

Result<Unpacked> unpack(std::span<const double> packed, std::size_t n_items, std::size_t n_occasions);
Result<std::size_t> validate_offsets(std::span<const std::size_t> row_offsets, std::size_t n_occasions);
Result<TransitionVariance> ctar_variance_with_derivatives(double s2, double lambda, double days);
Result<double> sd_from_log(double ln_sigma);
Result<double> ctar_unit_phi(double lambda);
Result<PersonNll> person_objective(std::span<const std::int64_t> time_offsets, std::span<const double> responses,
                                   std::size_t n_items, const Unpacked& unpacked, std::span<const double> states);
Result<JointEvaluation> joint_objective(std::span<const std::size_t> row_offsets,
                                        std::span<const std::int64_t> time_offsets,
                                        std::span<const double> responses, std::size_t n_items,
                                        std::span<const double> packed, std::size_t worker_count);

// The fit fails unless both counts are at least 1 and both doubles are finite and positive.
struct Settings {
  std::size_t worker_count = 1;
  std::size_t max_iter = 200;
  double tolerance = 1e-6;
  // Step of the finite differences, in units of mu, ln sigma and ln lambda alike.
  double hessian_step = 1e-4;
};

// Read the two identified flags before the bounds, which are NaN when their flag is false. The
// three hyperparameter vectors are ordered mean, sd, decay rate, on the natural scale.
struct HierarchicalCtarRaschFit {
  std::vector<double> state;
  // Can hold numbers for some respondents even when state_intervals_identified is false, since it
  // is filled one respondent at a time.
  std::vector<double> state_se;
  std::vector<double> state_lower;
  std::vector<double> state_upper;
  // One entry per item of the caller's design; the finite ones sum to zero up to rounding.
  std::vector<double> item_intercepts;
  std::string status;
  std::string estimand_scope;
  std::string transition_kind;
  std::string interval_kind;
  std::string engine;
  double population_mean = 0.0;
  double population_sd = 0.0;
  double decay_rate = 0.0;
  // exp(-decay_rate), the share of a deviation from the mean left after one day.
  double unit_time_ar_coefficient = 0.0;
  std::vector<double> hyperparameter_se;
  std::vector<double> hyperparameter_lower;
  std::vector<double> hyperparameter_upper;
  std::size_t observed_count = 0;
  std::size_t transition_count = 0;
  bool hyperparameter_intervals_identified = false;
  bool state_intervals_identified = false;
  // Items whose every observed response is the same, left out of the fit (ascending); their intercept is
  // -inf (all right) or +inf (all wrong).
  std::vector<std::size_t> excluded_items;
};

// responses is occasion-major with values 0, 1 or NaN for missing. Times are in milliseconds and
// must increase strictly within a respondent, though not from one respondent to the next.
Result<HierarchicalCtarRaschFit> fit_hierarchical_ctar_rasch(std::span<const std::size_t> row_offsets,
                                                             std::span<const std::int64_t> time_offsets,
                                                             std::span<const double> responses, std::size_t n_items,
                                                             const Settings& settings);

// (states, responses occasion-major)
Result<std::pair<std::vector<double>, std::vector<double>>> simulate_hierarchical_ctar_rasch(
    std::span<const std::size_t> row_offsets, std::span<const std::int64_t> time_offsets, std::size_t n_items,
    std::span<const double> item_intercepts, std::uint64_t seed, double population_mean, double population_sd,
    double decay_rate);

}  // namespace ortavel_core::longitudinal_irt

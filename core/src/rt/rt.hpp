// Lognormal response-time model: ln t_ij = beta_i - tau_j + e_ij with residual sd 1 / alpha_i.
// Marginal EM calibration with closed-form normal speed posteriors, and the person-fit statistic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/em_driver.hpp"
#include "result.hpp"

namespace ortavel_core::rt {

// Mask entries are 0 / 1 bytes; an absent mask means every cell is observed.
using Mask = std::optional<std::span<const std::uint8_t>>;

inline bool observed_at(const Mask& m, std::size_t cell) { return !m || (*m)[cell] != 0; }

// Cell count n_persons * n_items after the axis and cell-budget checks.
Result<std::size_t> validate_rt_shape(std::size_t n_persons, std::size_t n_items);

// How a response-time EM ended, in the fits' words: "converged", "loglik_decreased" (a step that no
// halving kept from lowering the likelihood), "max_iter_reached" with the driver's reason for going on;
// a converged run whose last M-step held a parameter at its bound is not converged, and `held` (empty:
// none) names it.
struct EmEnd {
  bool converged = false;
  std::string reason;
};
EmEnd em_end(const em::Summary& run, std::string held);

struct LognormalRtConfig {
  std::optional<double> fix_sigma_tau;
  std::size_t max_iter = 500;
  double tol = 1e-6;
  double var_floor = 1e-4;
  double sigma_floor = 1e-4;
};

struct LognormalRtFit {
  std::vector<double> alpha;
  std::vector<double> beta;
  double mu_tau = 0.0;
  double sigma_tau = 0.0;
  std::vector<double> tau_eap;
  std::vector<double> tau_sd;
  double loglik = 0.0;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  double final_loglik_change = 0.0;
  // Items left out because every observed time on them is one value (ascending).
  std::vector<std::size_t> excluded_items;
};

// An item with one observed time for everyone who answers it is left out (see excluded_items); every
// other estimate is that of the fit without it.
Result<LognormalRtFit> fit_rt_lognormal(std::span<const double> times, const Mask& observed, std::size_t n_persons,
                                        std::size_t n_items, const LognormalRtConfig& config);

struct RtPersonFit {
  std::vector<double> w;
  std::vector<std::size_t> df;
  std::vector<double> l_t;
  std::vector<double> p_value;
  std::vector<bool> flagged;
  std::vector<double> tau_ml;
  std::vector<double> z_resid;
  std::vector<bool> item_flag;
};

Result<RtPersonFit> rt_person_fit(std::span<const double> times, const Mask& observed, std::size_t n_persons,
                                  std::size_t n_items, std::span<const double> alpha, std::span<const double> beta,
                                  double alpha_level, double z_vozo);

}  // namespace ortavel_core::rt

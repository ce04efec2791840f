// Two-stage level-2 estimate of the joint ability-speed distribution (correlation and speed spread)
// with fixed 2PL and lognormal response-time item parameters, by EM over a Gauss-Hermite rule for the
// ability, the speed given the ability integrated in closed form.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"
#include "rt/rt.hpp"

namespace ortavel_core::rt_joint {

struct SpeedAccuracyConfig {
  std::optional<double> fix_sigma_tau;
  std::size_t q = 21;
  std::size_t max_iter = 500;
  double tol = 1e-6;
  double rho_floor = 0.999;
  double sigma_floor = 1e-4;
};

struct SpeedAccuracyFit {
  double rho = 0.0;
  double sigma_tau = 0.0;
  double s_theta2 = 0.0;
  std::vector<double> theta_eap;
  std::vector<double> tau_eap;
  double loglik = 0.0;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  double final_loglik_change = 0.0;
};

struct SpeedAccuracyItems {
  std::span<const double> a, b, alpha, beta;
};

Result<SpeedAccuracyFit> fit_speed_accuracy_covariance(std::span<const double> responses,
                                                       std::span<const double> times, const rt::Mask& observed,
                                                       const SpeedAccuracyItems& items, std::size_t n_persons,
                                                       std::size_t n_items, const SpeedAccuracyConfig& config);

// Maximiser over c in [-r sqrt(v), r sqrt(v)] of the expected complete-data log-likelihood with
// var(theta) = 1 and var(tau) = v.
double maximize_fixed_variance_covariance(double m_tt, double m_tT, double m_TT, double v, double r);

bool joint_summary_is_finite(std::span<const double> theta_eap, std::span<const double> tau_eap);
Status ensure_joint_summary_is_finite(std::span<const double> theta_eap, std::span<const double> tau_eap,
                                      double loglik, double theta_second_moment_sum);

}  // namespace ortavel_core::rt_joint

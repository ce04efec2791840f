// Beta true-score integration shared by the beta-binomial classification methods: the 64-point
// Gauss-Legendre rule, beta-weighted integrals with endpoint-safe panels, the binomial fail
// probability, moment fits of the true-score beta and the fourteen decision indexes.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <utility>

#include "result.hpp"

namespace ortavel_core::classification {

struct DecisionIndexes {
  double p_tp = 0.0, p_fp = 0.0, p_tf = 0.0, p_ff = 0.0;
  double accuracy = 0.0, sensitivity = 0.0, specificity = 0.0;
  double p_ii = 0.0, p_ij = 0.0, p_ji = 0.0, p_jj = 0.0;
  double consistency = 0.0, chance_consistency = 0.0, kappa = 0.0;
};

struct Beta4 {
  double alpha, beta, lower, upper;
};

using FailProbability = std::function<double(double)>;

std::pair<std::array<double, 64>, std::array<double, 64>> gauss_legendre();
double beta_weighted_integral(double alpha, double beta, double lo, double hi, const std::function<double(double)>& f);
double binomial_fail_cdf(double c, double n, double p);
std::optional<Beta4> fit_beta4_moments(double m1, double m2, double m3, double m4);
Result<std::pair<double, double>> fit_beta2_moments(double m1, double var);
Result<DecisionIndexes> decision_indexes(double alpha, double beta, double x_c, const FailProbability& f);

}  // namespace ortavel_core::classification

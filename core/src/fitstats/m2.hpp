// Limited-information M2 for a latent-space bank against 0/1 responses, and the factorized moment
// integration it rests on (traits integrated dimension by dimension given the latent node).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "fitstats/m2_kernels.hpp"

namespace ortavel_core::fitstats {

// moment(S) = sum_k sw[k] prod_{d used by S} sum_l tw[l] prod_{i in S, f_i = d} P(i, l * n_space + k).
// probs: item-major, n_items x (tw.size() x sw.size()); set indices and factor ids must be in range.
double factorized_set_moment(std::span<const double> probs, std::span<const double> tw, std::span<const double> sw,
                             std::span<const std::size_t> factor_id, std::size_t n_dims,
                             std::span<const std::size_t> set);

// One model moment per item set, with trait and space weights derived from the node weights.
std::vector<double> factorized_trait_moments_joint(std::span<const double> probs, std::span<const double> weights,
                                                   std::size_t q_theta, std::span<const std::size_t> factor_id,
                                                   std::size_t n_dims,
                                                   const std::vector<std::vector<std::size_t>>& sets);

struct M2StructuredSpec {
  std::optional<std::span<const bool>> fixed_items;
  bool estimate_population = false;
  bool tau_fixed = false;
  bool is_default() const { return !fixed_items && !estimate_population && !tau_fixed; }
};

enum class M2ParamKind { Intercept, LogSlope, Position, LogDistanceWeight, PriorMean, PriorSd };

struct M2Param {
  M2ParamKind kind;
  std::size_t index = 0;  // item or dimension
  std::size_t coord = 0;  // Position coordinate
};

struct M2Mutable {
  std::vector<double> alpha, b, zeta;
  double tau = 0.0;
  std::vector<double> mean, sd;
};

double get_m2_structured_param(const M2Mutable& v, const M2Param& p, std::size_t latent_dim);
void set_m2_structured_param(M2Mutable& v, const M2Param& p, double value, std::size_t latent_dim);

Result<M2Result> m2_rmsea2_impl(const scoring::BankView& bank, std::span<const double> y,
                                std::span<const bool> observed, std::size_t n_persons,
                                const scoring::PriorSpec& prior, std::size_t q_theta, const XiRule& rule,
                                const M2StructuredSpec& spec);

Result<M2Result> m2_rmsea2(const scoring::BankView& bank, std::span<const double> y, std::span<const bool> observed,
                           std::size_t n_persons, const scoring::PriorSpec& prior, std::size_t q_theta,
                           const XiRule& rule);

Result<M2Result> m2_rmsea2_structured(const scoring::BankView& bank, std::span<const double> y,
                                      std::span<const bool> observed, std::size_t n_persons,
                                      const scoring::PriorSpec& prior, std::size_t q_theta, const XiRule& rule,
                                      std::optional<std::span<const bool>> fixed_items, bool estimate_population,
                                      bool tau_fixed);

}  // namespace ortavel_core::fitstats

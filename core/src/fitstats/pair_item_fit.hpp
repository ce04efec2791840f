// Grid-based screens of a fixed latent-space bank: adjusted chi-square ratios of item-pair 2 x 2
// tables and Orlando-Thissen S-X2 item fit by summed-score groups.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "fitstats/m2_kernels.hpp"

namespace ortavel_core::fitstats {

struct AdjustedPairsResult {
  std::vector<double> ratio;
  double mean_ratio = 0.0;
  double max_ratio = 0.0;
};

Result<AdjustedPairsResult> adjusted_chi2_pairs(const scoring::BankView& bank, std::span<const double> y,
                                                std::span<const bool> observed, std::size_t n_persons,
                                                const scoring::PriorSpec& prior, std::size_t q_theta,
                                                const XiRule& rule);

struct SX2Settings {
  XiRule rule;
  std::size_t q_theta = 21;
  double min_expected = 1.0;
  double fdr_q = 0.05;
  double min_effect = 0.0;
};

struct SX2Result {
  std::vector<double> statistic, g2_statistic, df, p_value, g2_p_value, rms_residual;
  std::vector<bool> flagged_bh;
  std::vector<std::size_t> n_score_groups;
};

// Free parameters of one item of the bank's model (the shared distance weight not counted).
std::size_t item_parameter_count(ModelType model, std::size_t latent_dim);

Result<SX2Result> s_x2(const scoring::BankView& bank, std::span<const double> y, std::span<const bool> observed,
                       std::size_t n_persons, const scoring::PriorSpec& prior, const SX2Settings& settings,
                       const std::optional<std::vector<double>>& person_weight);

}  // namespace ortavel_core::fitstats

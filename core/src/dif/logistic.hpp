// Logistic-regression DIF: nested fits of the response on the matching score, the group and their
// interaction, with likelihood-ratio tests and Nagelkerke effect sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dif/mantel_haenszel.hpp"
#include "result.hpp"

namespace ortavel_core::dif {

struct LogisticDifConfig {
  double fdr_q = 0.05;
  std::size_t max_iter = 50;
  bool exclude_studied_item = false;
};

struct LogisticDifRow {
  std::size_t item = 0;
  double chi2_uniform = 0.0;
  double p_uniform = 0.0;
  double chi2_nonuniform = 0.0;
  double p_nonuniform = 0.0;
  double chi2_total = 0.0;
  double p_total = 0.0;
  double delta_r2 = 0.0;
  double delta_r2_uniform = 0.0;
  DifClass jg_class = DifClass::U;
  bool flagged_bh = false;
  bool converged = false;
};

struct LogitFit {
  std::vector<double> beta;
  double loglik = 0.0;
};

// x: n x p row-major design; y: 0/1 values (above 0.5 counts as 1).
double logit_loglik(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t p,
                    std::span<const double> beta);
// Damped Newton; nothing on a singular information, an exhausted step search, separation or max_iter.
std::optional<LogitFit> logit_fit(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t p,
                                  std::span<const double> start, std::size_t max_iter);

Result<std::vector<LogisticDifRow>> logistic_sweep(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                                   std::size_t n_persons, std::size_t n_items,
                                                   const LogisticDifConfig& config,
                                                   std::optional<std::span<const bool>> anchor);

Result<std::vector<LogisticDifRow>> logistic_dif(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                                 std::size_t n_persons, std::size_t n_items,
                                                 const LogisticDifConfig& config);

Result<PurifiedDif<LogisticDifRow>> logistic_dif_purified(std::span<const std::uint8_t> y,
                                                          std::span<const std::uint8_t> group,
                                                          std::size_t n_persons, std::size_t n_items,
                                                          const LogisticDifConfig& config,
                                                          const PurifyConfig& purify);

}  // namespace ortavel_core::dif

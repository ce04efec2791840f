// Adaptive item selection, Owen's Bayesian update and classification testing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::exposure {

// Declares the entry points for item selection, Bayesian updating and pass/fail classification,
// with the plain structs they return. The spans a, b and c run parallel, one entry per pool item,
// and a nonzero mask byte marks an item as already given. The functions do not alter the mask, so
// a caller marks the selected item before asking for the next. kNoItem, the largest size_t, stands
// for "none" and cannot collide with a pool index.
inline constexpr std::size_t kNoItem = static_cast<std::size_t>(-1);

struct KlSelectResult {
  // One value per pool item, administered ones included.
  std::vector<double> index;
  std::size_t selected;
  double delta;
};

struct OwenCatResult {
  std::vector<std::size_t> administered;
  // State after each step, parallel to administered; the last entries equal mu and sig2.
  std::vector<double> mu_trace;
  std::vector<double> sig2_trace;
  double mu;
  double sig2;
};

struct EpvSelectResult {
  // NaN where an administered item's update was degenerate.
  std::vector<double> epv;
  std::vector<double> predictive;
  std::size_t selected;
};

struct CcatSelectResult {
  std::size_t selected;
  std::size_t group;
  // Per group: target share minus the share administered before this selection.
  std::vector<double> discrepancy;
  std::vector<double> info;
};

struct SprtClassifyResult {
  std::string decision;
  // Responses needed for the decision, or the full count while it is still "continue".
  std::size_t n_used;
  double llr;
  std::vector<double> llr_trace;
};

struct CiClassifyResult {
  std::string decision;
  std::size_t n_used;
  // One entry per response, continuing past the decision.
  std::vector<double> theta_trace, se_trace, lower_trace, upper_trace;
};

Result<std::vector<double>> kl_information(std::span<const double> a, std::span<const double> b,
                                           std::span<const double> c, double theta0, double delta);
Result<KlSelectResult> kl_select(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                 std::span<const std::uint8_t> administered, double theta0, double r,
                                 std::size_t n_administered);

// Returns the new mean first, then the new variance (not the standard deviation).
Result<std::pair<double, double>> owen_update(bool correct, double a, double b, double c, double mu, double sig2);
Result<OwenCatResult> owen_cat(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                               std::span<const std::uint8_t> responses, double mu0, double sig2_0,
                               std::size_t test_length, std::optional<double> sig2_stop);
Result<EpvSelectResult> epv_select(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                   std::span<const std::uint8_t> administered, double mu, double sig2);

Result<CcatSelectResult> ccat_select(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                     std::span<const std::uint64_t> groups, std::span<const std::uint8_t> administered,
                                     double theta0, std::span<const double> targets);

Result<SprtClassifyResult> sprt_classify(std::span<const double> a, std::span<const double> b,
                                         std::span<const double> c, std::span<const std::uint8_t> responses,
                                         double theta_cut, double delta, double alpha, double beta);
Result<CiClassifyResult> ci_classify(std::span<const double> a, std::span<const double> b, std::span<const double> c,
                                     std::span<const std::uint8_t> responses, double theta_cut, double z_crit);

}  // namespace ortavel_core::exposure

// IRT scale linking (moment and characteristic-curve methods) and fixed-item parameter linking.
// Both run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::linking {

// Declares two separate ways to join scales. irt_link chooses by LinkMethod between the
// closed-form answer of moment and a nelder_mead search started from it, and copies the search
// diagnostics into IrtLinkResult. link_fixed_item_parameters applies anchor-based transformations
// to a whole bank and returns new arrays, leaving its inputs unchanged.
enum class LinkMethod { MeanMean, MeanSigma, Haebara, StockingLord };

struct LinkMethodParser {
  static std::optional<LinkMethod> parse(std::string_view text);
};

// For the closed-form methods the criterion, counts, spans and tolerances remain 0 and converged
// is true. For the curve methods a successful Result may still carry converged = false, so callers
// need to test it.
struct IrtLinkResult {
  double slope = 0.0;
  double intercept = 0.0;
  double criterion = 0.0;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  std::size_t max_iter = 0;
  double final_objective_span = 0.0;
  double objective_tolerance = 0.0;
  double final_parameter_span = 0.0;
  double parameter_tolerance = 0.0;
};

struct NelderMeadResult {
  // Holds the vertex with the lowest criterion value, as (A, B).
  std::pair<double, double> best;
  double value = 0.0;
  std::size_t iterations = 0;
  // Spans describe the final simplex and are filled in whether or not the search converged.
  double objective_span = 0.0;
  double objective_tolerance = 0.0;
  double parameter_span = 0.0;
  double parameter_tolerance = 0.0;
  bool converged = false;
};

// theta_old = A theta_new + B from the common items' slopes and difficulties (mean/sigma when
// `sigma`, else mean/mean).
Result<std::pair<double, double>> moment(std::span<const double> a_old, std::span<const double> b_old,
                                         std::span<const double> a_new, std::span<const double> b_new, bool sigma);

// Two-parameter simplex search from `start`, at most 500 steps.
NelderMeadResult nelder_mead(const std::function<double(double, double)>& criterion, std::pair<double, double> start);

// Needs at least two common items in the same order in all four spans; theta and weight matter
// just for the curve methods.
Result<IrtLinkResult> irt_link(std::span<const double> a_old, std::span<const double> b_old,
                               std::span<const double> a_new, std::span<const double> b_new,
                               std::span<const double> theta, std::span<const double> weight, LinkMethod method);

struct FixedItemLinkResult {
  std::vector<double> theta;  // n_persons x n_dims, row-major
  // Logarithms of the slopes, one per item.
  std::vector<double> alpha;
  std::vector<double> b;
  // One entry per dimension, used as theta_new = shift + scale * theta.
  std::vector<double> scale;
  std::vector<double> shift;
};

Result<FixedItemLinkResult> link_fixed_item_parameters(std::span<const double> source_theta, std::size_t n_persons,
                                                       std::size_t n_dims, std::span<const double> source_alpha,
                                                       std::span<const double> source_b,
                                                       std::span<const double> target_alpha,
                                                       std::span<const double> target_b,
                                                       std::span<const std::int64_t> anchors,
                                                       std::span<const std::int64_t> factors);

}  // namespace ortavel_core::linking

// Result assembly of the confirmatory graded, partial-credit and nominal fits over the shared EM.
#include "cfa/gpcm.hpp"
#include "cfa/grm.hpp"
#include "cfa/nominal.hpp"
#include "cfa/pattern.hpp"

namespace ortavel_core {

namespace {

// Evaluates one item's objective a single time, with a fresh objective object. The gradient is
// sized to params beforehand because a non-empty span is what makes the objective compute it. The
// node count follows from counts.size() / n_cat, so nodes must have that many rows.
poly::ItemNegLL evaluate(cfa::PolyFamily family, std::size_t n_cat, std::span<const double> params,
                         std::span<const std::size_t> loaded, std::span<const double> nodes, std::size_t n_dims,
                         std::span<const double> counts) {
  cfa::PolyItemObjective objective(family, n_cat);
  objective.bind(loaded, nodes, n_dims, counts);
  poly::ItemNegLL out;
  out.grad.assign(params.size(), 0.0);
  out.value = objective(params, out.grad);
  return out;
}

// Slopes into an n_items x n_dims matrix and the other parameters into n_items x (n_cat - 1), then the
// sign convention on slopes and scores.
template <class Fit>
void assemble_slope_family(cfa::PolyEmRun& run, std::span<const std::uint8_t> pattern, std::size_t J,
                           std::size_t D, std::size_t K, Fit& fit, std::vector<double>& cat_params) {
  // Slopes the pattern leaves out are never written again, so they are reported as exact zeros.
  fit.slope.assign(J * D, 0.0);
  cat_params.assign(J * (K - 1), 0.0);
  std::size_t n_par = 0;
  for (std::size_t j = 0; j < J; ++j) {
    const std::vector<std::size_t>& F = run.free[j];
    // Spreads the packed slopes over the trait columns. For item 1 loading traits 0 and 2 of
    // three, the two slopes go to entries 3 and 5.
    for (std::size_t k = 0; k < F.size(); ++k) fit.slope[j * D + F[k]] = run.params[j][k];
    // The remaining K - 1 parameters follow the slopes, so they start at F.size().
    for (std::size_t k = 0; k + 1 < K; ++k) cat_params[j * (K - 1) + k] = run.params[j][F.size() + k];
    // Counts estimated parameters only: an item with two loaded traits and four categories adds 2
    // + 3 = 5.
    n_par += F.size() + K - 1;
  }
  // The scores must be in fit before the reflection, which works on slopes and scores together.
  // Flipping both for a trait leaves each slope-times-score product as it was, so the category
  // parameters need no change. The moves leave run without its scores, trace and reason.
  fit.theta = std::move(run.theta);
  cfa::reflect_negative_traits(pattern, J, D, fit.slope, fit.theta);
  fit.loglik_trace = std::move(run.loglik_trace);
  fit.termination_reason = std::move(run.termination_reason);
  fit.n_dims = D;
  fit.n_cat = K;
  fit.n_iter = run.n_iter;
  fit.final_loglik_change = run.final_loglik_change;
  fit.n_parameters = n_par;
  fit.converged = run.converged;
}

}  // namespace

namespace grm {

Status validate(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                std::size_t n_dims, std::size_t n_cat, const GrmConfig& config) {
  // The node count returned by the checks is not needed here; only a failure is passed on.
  OV_CHECK(cfa::validate_poly(cfa::PolyFamily::Grm, y, observed, loading_pattern, n_persons, n_items, n_dims, n_cat,
                              config));
  return {};
}

Result<GrmFit> fit_grm(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                       std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                       std::size_t n_dims, std::size_t n_cat, const GrmConfig& config) {
  // No separate call to validate is needed, as the run makes the same checks before it starts.
  OV_TRY(cfa::PolyEmRun run, cfa::run_poly_em(cfa::PolyFamily::Grm, y, observed, loading_pattern, n_persons, n_items,
                                              n_dims, n_cat, config));
  GrmFit fit;
  // The fit is passed twice on purpose: once for the common fields and once for the member that
  // takes this model's category parameters.
  assemble_slope_family(run, loading_pattern, n_items, n_dims, n_cat, fit, fit.threshold);
  return fit;
}

poly::ItemNegLL grm_item_neg_ll_grad(std::span<const double> params, std::span<const std::size_t> loaded_dims,
                                     std::span<const double> nodes, std::size_t n_dims, std::span<const double> counts) {
  // Inverts the parameter count m + K - 1: five parameters with two loaded traits mean four
  // categories. params must therefore be at least as long as loaded_dims.
  const std::size_t n_cat = params.size() - loaded_dims.size() + 1;
  return evaluate(cfa::PolyFamily::Grm, n_cat, params, loaded_dims, nodes, n_dims, counts);
}

}  // namespace grm

namespace gpcm {

Status validate(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                std::size_t n_dims, std::size_t n_cat, const GpcmConfig& config) {
  // Applies the shared checks with this family, which affects only the wording for a category that
  // is never observed.
  OV_CHECK(cfa::validate_poly(cfa::PolyFamily::Gpcm, y, observed, loading_pattern, n_persons, n_items, n_dims, n_cat,
                              config));
  return {};
}

Result<GpcmFit> fit_gpcm(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                         std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                         std::size_t n_dims, std::size_t n_cat, const GpcmConfig& config) {
  OV_TRY(cfa::PolyEmRun run, cfa::run_poly_em(cfa::PolyFamily::Gpcm, y, observed, loading_pattern, n_persons,
                                              n_items, n_dims, n_cat, config));
  GpcmFit fit;
  // Entry k - 1 of an item's steps is the intercept of category k relative to category 0, taken
  // over as estimated and not differenced between neighbouring categories.
  assemble_slope_family(run, loading_pattern, n_items, n_dims, n_cat, fit, fit.step);
  return fit;
}

// Expects params with one slope per loaded trait followed by n_cat - 1 intercepts, and counts laid
// out node by node with n_cat entries each.
poly::ItemNegLL gpcm_item_neg_ll_grad(std::span<const double> params, std::span<const std::size_t> loaded_dims,
                                      std::span<const double> nodes, std::size_t n_dims,
                                      std::span<const double> counts, std::size_t n_cat) {
  return evaluate(cfa::PolyFamily::Gpcm, n_cat, params, loaded_dims, nodes, n_dims, counts);
}

}  // namespace gpcm

namespace nominal {

Status validate(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                std::size_t n_dims, std::size_t n_cat, const NominalModelConfig& config) {
  // Stops at the first failed check and returns its message; success carries no value.
  OV_CHECK(cfa::validate_poly(cfa::PolyFamily::Nominal, y, observed, loading_pattern, n_persons, n_items, n_dims,
                              n_cat, config));
  return {};
}

Result<NominalModelFit> fit_nominal(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::span<const std::uint8_t> loading_pattern, std::size_t n_persons,
                                    std::size_t n_items, std::size_t n_dims, std::size_t n_cat,
                                    const NominalModelConfig& config) {
  OV_TRY(cfa::PolyEmRun run, cfa::run_poly_em(cfa::PolyFamily::Nominal, y, observed, loading_pattern, n_persons,
                                              n_items, n_dims, n_cat, config));
  const std::size_t J = n_items, D = n_dims, K = n_cat;
  NominalModelFit fit;
  // Both arrays have a row for every category, category 0 included. The loop below starts at 1, so
  // the reference category keeps zero slopes and a zero intercept.
  fit.slope.assign(J * K * D, 0.0);
  fit.intercept.assign(J * K, 0.0);
  std::size_t n_par = 0;
  for (std::size_t j = 0; j < J; ++j) {
    const std::vector<std::size_t>& F = run.free[j];
    const std::size_t m = F.size();
    const std::vector<double>& x = run.params[j];
    for (std::size_t k = 1; k < K; ++k) {
      // Goes from slopes packed by category to an item, category, trait layout. With K = 3 and D =
      // 2, item 1, category 2, trait 1 lands at (1 * 3 + 2) * 2 + 1 = 11.
      for (std::size_t l = 0; l < m; ++l) fit.slope[(j * K + k) * D + F[l]] = x[(k - 1) * m + l];
      // The intercepts come after all (K - 1) * m slopes, one per category from 1 on.
      fit.intercept[j * K + k] = x[(K - 1) * m + k - 1];
    }
    // The zeros of category 0 and of traits not loaded are fixed and not counted. Two traits and
    // four categories give 3 * 3 = 9.
    n_par += (K - 1) * (m + 1);
  }
  // Scores are taken over with the signs the run gave them; this model applies no reflection.
  fit.theta = std::move(run.theta);
  fit.loglik_trace = std::move(run.loglik_trace);
  fit.termination_reason = std::move(run.termination_reason);
  fit.n_dims = D;
  fit.n_cat = K;
  fit.n_iter = run.n_iter;
  fit.final_loglik_change = run.final_loglik_change;
  fit.n_parameters = n_par;
  fit.converged = run.converged;
  return fit;
}

// Expects (n_cat - 1) * (m + 1) parameters for m loaded traits, with the slopes grouped by
// category and the intercepts last. The gradient comes back in the same order.
poly::ItemNegLL nm_item_neg_ll_grad(std::span<const double> params, std::span<const std::size_t> loaded_dims,
                                    std::span<const double> nodes, std::size_t n_dims, std::span<const double> counts,
                                    std::size_t n_cat) {
  return evaluate(cfa::PolyFamily::Nominal, n_cat, params, loaded_dims, nodes, n_dims, counts);
}

}  // namespace nominal

}  // namespace ortavel_core

/*
 * Fits the marginal model by EM, from input checks and start values to posterior summaries and the
 * reported parameter count. The E-step rebuilds contexts and item tables at the current parameters
 * and yields expected counts; the M-step reads those counts and updates the parameters in place.
 * Both are closures over the same local state, handed as hooks to em::run_em, which drives the
 * iterations. After the run, the order matters: bound checks and posterior summaries use the state
 * of the last E-step, and the latent axes are rotated after that.
 */
#include "marginal/driver.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "format.hpp"
#include "gpu/runtime.hpp"
#include "lib/em_driver.hpp"
#include "lib/finite.hpp"
#include "lib/groups.hpp"
#include "lib/interrupt.hpp"
#include "marginal/estep.hpp"
#include "marginal/mstep.hpp"
#include "marginal/tables.hpp"

namespace ortavel_core::marginal {

namespace {

// Rounding of the objective, relative to |objective| + 1, where the GPU kernels run the E-step: they sum
// in single precision, and their traces stay within 1e-7 of the double-precision E-step's.
constexpr double kSinglePrecisionRounding = 1e-6;

// A length of 0 gives true, so anchors of a model without latent dimensions pass.
bool all_finite(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Returns the first failure found, or an empty status. It relies on the basic validation having
// run, because it uses factor_id as an index into per-dimension counts and multiplies sizes taken
// from spec.
Status check_anchors_and_covariate(std::span<const bool> observed, std::span<const std::size_t> factor_id,
                                   const ModelSpec& spec, const PopulationSpec& population,
                                   const std::optional<Anchors>& anchors, const std::optional<CovariateSpec>& covariate) {
  const std::size_t ni = spec.n_items, ld = spec.latent_dim;
  if (anchors) {
    const Anchors& an = *anchors;
    // latent_dim <= 6 has been validated, so n_items x latent_dim cannot overflow for real arrays.
    const bool zeta_ok = ld == 0 || ni <= SIZE_MAX / ld ? an.zeta.size() == ni * ld : false;
    // Sizes are settled before the loops below index these arrays by item.
    if (an.fixed.size() != ni || an.alpha.size() != ni || an.b.size() != ni || !zeta_ok)
      return fail("anchors arrays must match n_items (zeta: n_items * latent_dim)");
    // Any non-zero flag byte marks a fixed item.
    if (std::none_of(an.fixed.begin(), an.fixed.end(), [](std::uint8_t f) { return f != 0; }))
      return fail("anchors provided but no item is fixed");
    // Values of items that are not fixed may be anything, since the fit does not take them as
    // start values.
    for (std::size_t i = 0; i < ni; ++i)
      if (an.fixed[i] && (!std::isfinite(an.alpha[i]) || !std::isfinite(an.b[i]) ||
                          !all_finite(an.zeta.data() + i * ld, ld)))
        return fail("fixed anchor alpha/b/zeta values must be finite" +
                    bank_nonfinite(an.alpha, an.b, an.zeta, ld, nullptr, {}, an.fixed));
    if (an.tau && !std::isfinite(*an.tau)) return fail("fixed anchor tau must be finite");
  }
  // Group 0 carries the scale (trait mean 0, sd 1); without persons in it and without anchors nothing
  // ties the other groups' moments or the items to that scale. Another group without persons, or one
  // whose persons have no observed response, is refused: its moments would stay at their start and be
  // reported as fitted. Group 0 is exempt where anchors hold the scale, as it is when it has no persons.
  if (population.kind == PopulationKind::MultiGroup) {
    // Each group is classed by whether it has persons and whether those persons have an observed
    // response; the tests below tell the two cases apart so that the message names the right
    // cause.
    const std::vector<GroupData> data =
        group_data(std::optional(observed), population.ids, population.count, spec.n_items);
    if (data[0] == GroupData::kNobody && !anchors)
      return fail(
          "the reference group 0 has no persons: its trait mean 0 and sd 1 set the scale of every other group, so "
          "without persons in it (and without anchors) the scale is not identified; relabel the groups so that group "
          "0 has persons, or fix anchor items");
    // Starts at 1 because an empty group 0 has been dealt with above.
    for (std::size_t g = 1; g < population.count; ++g)
      if (data[g] == GroupData::kNobody)
        return fail(format("group {} has no persons (n_pop is {} and no pop_id is {}): nothing estimates its trait "
                           "mean and SD",
                           g, population.count, g));
    for (std::size_t g = anchors ? 1 : 0; g < population.count; ++g)
      if (data[g] == GroupData::kNothingObserved) return fail(unobserved_group_message(g));
  }
  if (population.kind == PopulationKind::SingleFree) {
    if (!anchors) return fail("PopulationSpec::SingleFree (FIPC) requires anchors for identification");
    // Fixed items are counted per trait dimension, as each dimension has its own free mean and SD.
    // Fixed items on dimensions 0, 0 and 1 give counts 2 and 1, and the fit is refused for
    // dimension 1.
    std::vector<std::size_t> per_dim(spec.n_dims, 0);
    for (std::size_t i = 0; i < ni; ++i)
      if (anchors->fixed[i]) ++per_dim[factor_id[i]];
    for (std::size_t d = 0; d < spec.n_dims; ++d)
      if (per_dim[d] < 2)
        return fail(format(
            "PopulationSpec::SingleFree requires at least two fixed anchor items per trait dimension; dimension {} "
            "has {}",
            d, per_dim[d]));
    // Without a response its mean and SD would stay at their start, reported as fitted.
    unsigned tick = 0;
    // The scan ends at the first observed cell, so it is long only when the data start with a long
    // unobserved stretch; the interrupt check covers that case.
    if (std::none_of(observed.begin(), observed.end(), [&](bool o) {
          check_interrupt_every(tick);
          return o;
        }))
      return fail("the population has no observed responses (every response is unobserved)");
  }
  if (covariate) {
    if (population.kind == PopulationKind::MultiLevel)
      return fail("item covariates with a multilevel structure are not supported");
    // The covariate has one row of n_items values per context: one per group for a multigroup
    // population, otherwise a single row.
    const std::size_t n_ctx = population.kind == PopulationKind::MultiGroup ? population.count : 1;
    // The division guards the product n_ctx * ni against overflow before it is compared with the
    // array size.
    const bool size_ok = n_ctx == 0 || ni <= SIZE_MAX / n_ctx ? covariate->w.size() == n_ctx * ni : false;
    if (!size_ok) return fail("covariate w must be n_ctx x n_items (contexts = groups)");
    // With one context, delta * w[i] is a constant shift per item, which b[i] can absorb
    // completely, so delta would have no value of its own. Fixed items or several contexts break
    // that tie.
    if (!anchors && n_ctx == 1)
      return fail("a single-context item covariate is collinear with b; use multigroup contexts (booklets) or anchors");
  }
  return {};
}

// Fills zeta with start positions: zeros for MIRT, the radius in each coordinate for BIFAC2PLM,
// and points spread over a circle otherwise, so that items do not start at the same place. The
// circle writes the first coordinate unconditionally and thus needs latent_dim of at least 1.
void start_positions(const ModelSpec& spec, double radius, std::vector<double>& zeta) {
  const std::size_t ni = spec.n_items, ld = spec.latent_dim;
  zeta.assign(ni * ld, 0.0);
  if (spec.model == ModelType::MIRT) return;
  if (spec.model == ModelType::BIFAC2PLM) {
    std::fill(zeta.begin(), zeta.end(), radius);
    return;
  }
  constexpr double kTwoPi = 6.283185307179586;
  for (std::size_t i = 0; i < ni; ++i) {
    // Four items with radius 1 start at (1, 0), (0, 1), (-1, 0) and (0, -1), up to rounding. A
    // third coordinate alternates between 0.5 and -0.5, and further ones stay 0.
    const double angle = static_cast<double>(i) * kTwoPi / static_cast<double>(ni);
    double* z = zeta.data() + i * ld;
    z[0] = radius * std::cos(angle);
    if (ld >= 2) z[1] = radius * std::sin(angle);
    if (ld >= 3) z[2] = 0.5 * radius * std::cos(2.0 * angle);
  }
}

}  // namespace

// Counts what the M-step is free to move among items, tau and population moments. MIRT with 10
// free items has 2 per item, 20 in all; three groups on 2 dimensions add 2 * 2 * (3 - 1) = 8. The
// zero-inflation share and the covariate effect are left to the caller to add.
std::size_t n_free_parameters(const ModelSpec& spec, const PopulationSpec& population,
                              const std::optional<Anchors>& anchors) {
  const std::size_t per_item = (uses_latent(spec.model) ? spec.latent_dim : 0) + (free_slopes(spec.model) ? 2 : 1);
  std::size_t free_items = spec.n_items;
  if (anchors) {
    free_items = 0;
    for (std::size_t i = 0; i < spec.n_items; ++i)
      if (!anchors->is_fixed(i)) ++free_items;
  }
  std::size_t n = per_item * free_items;
  // tau counts only where the model has a distance term and no anchor fixes it.
  if (interaction_kind(spec.model) == InteractionKind::Distance && !(anchors && anchors->tau)) n += 1;
  switch (population.kind) {
    case PopulationKind::Single: break;
    case PopulationKind::SingleFree: n += 2 * spec.n_dims; break;
    case PopulationKind::MultiGroup:
      // The reference group has no free moments, hence count - 1. The guard keeps that unsigned
      // subtraction from wrapping at 0.
      if (population.count > 0) n += 2 * spec.n_dims * (population.count - 1);
      break;
    case PopulationKind::MultiLevel: n += 1; break;
  }
  return n;
}

// Rotates item positions and person positions in place to the principal axes of the items, largest
// first, and then fixes the sign of each axis. Both arrays get the same orthogonal transform, so
// item-person distances and inner products are unchanged up to rounding. The cross-products are
// taken about the origin, without centring, because a shift would change inner products. With no
// latent dimension, or arrays shorter than the stated sizes, nothing is touched.
void pca_align(std::vector<double>& zeta, std::vector<double>& xi_eap, std::size_t n_items, std::size_t n_persons,
               std::size_t latent_dim) {
  const std::size_t L = latent_dim;
  if (L == 0 || zeta.size() < n_items * L || xi_eap.size() < n_persons * L) return;
  // Index of the first item with the largest |zeta[i][j]| (0 when there are no items).
  auto largest = [&](std::size_t j) {
    std::size_t best = 0;
    double best_abs = -1.0;
    for (std::size_t i = 0; i < n_items; ++i) {
      const double a = std::fabs(zeta[i * L + j]);
      // The strict comparison keeps the first of tied items and passes over NaN, which makes the
      // choice of sign reproducible.
      if (a > best_abs) {
        best_abs = a;
        best = i;
      }
    }
    return best;
  };
  auto orient = [&](std::size_t j) {
    if (n_items == 0) return;
    // Makes the item with the largest magnitude on axis j positive. Persons must be flipped along
    // with items, or their relative positions would change.
    if (zeta[largest(j) * L + j] < 0.0) {
      for (std::size_t i = 0; i < n_items; ++i) zeta[i * L + j] = -zeta[i * L + j];
      for (std::size_t p = 0; p < n_persons; ++p) xi_eap[p * L + j] = -xi_eap[p * L + j];
    }
  };
  // One dimension has no axes to rotate, so only its sign is settled.
  if (L == 1) {
    orient(0);
    return;
  }
  // C becomes the matrix of cross-products zeta' * zeta, and V, which starts as the identity
  // below, collects the rotations that diagonalise it. V's columns end up as the eigenvectors.
  std::vector<double> C(L * L, 0.0), V(L * L, 0.0);
  for (std::size_t i = 0; i < n_items; ++i)
    for (std::size_t r = 0; r < L; ++r)
      for (std::size_t c = 0; c < L; ++c) C[r * L + c] += zeta[i * L + r] * zeta[i * L + c];
  for (std::size_t r = 0; r < L; ++r) V[r * L + r] = 1.0;
  // Jacobi's method: each pass applies one rotation, to the pair of axes with the largest
  // off-diagonal entry. Two dimensions need a single rotation apart from rounding; the cap bounds
  // the work for more.
  for (int sweep = 0; sweep < 50; ++sweep) {
    std::size_t t = 0, u = 1;
    double big = -1.0;
    for (std::size_t r = 0; r < L; ++r)
      for (std::size_t c = r + 1; c < L; ++c)
        if (std::fabs(C[r * L + c]) > big) {
          big = std::fabs(C[r * L + c]);
          t = r;
          u = c;
        }
    // The tolerance is absolute, not relative to the size of C.
    if (big < 1e-12) break;
    // This angle makes C[t][u] vanish. For C = [[2, 1], [1, 2]] it is 0.5 * atan2(2, 0), a quarter
    // of pi, and the diagonal becomes 3 and 1. Using atan2 also covers equal diagonal entries,
    // where a plain quotient would divide by zero.
    const double angle = 0.5 * std::atan2(2.0 * C[t * L + u], C[t * L + t] - C[u * L + u]);
    const double c = std::cos(angle), s = std::sin(angle);
    // Columns t and u are combined first, then the rows of that result; together the two loops
    // form R' * C * R, which keeps C symmetric. V below takes the column step alone, as it
    // accumulates the product of the rotations.
    for (std::size_t m = 0; m < L; ++m) {
      const double a = C[m * L + t], b = C[m * L + u];
      C[m * L + t] = c * a + s * b;
      C[m * L + u] = c * b - s * a;
    }
    for (std::size_t m = 0; m < L; ++m) {
      const double a = C[t * L + m], b = C[u * L + m];
      C[t * L + m] = c * a + s * b;
      C[u * L + m] = c * b - s * a;
    }
    for (std::size_t m = 0; m < L; ++m) {
      const double a = V[m * L + t], b = V[m * L + u];
      V[m * L + t] = c * a + s * b;
      V[m * L + u] = c * b - s * a;
    }
  }
  std::vector<std::size_t> order(L);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The diagonal of C now holds the eigenvalues. Only the index list is sorted, and the rotation
  // below picks V's columns through it; the stable sort keeps tied axes in their existing order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return C[a * L + a] > C[b * L + b]; });
  // Each new coordinate needs all old coordinates of the row, so results gather in this buffer
  // before they overwrite it.
  std::vector<double> row(L);
  auto rotate = [&](std::vector<double>& m, std::size_t n_rows) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      double* x = m.data() + r * L;
      for (std::size_t j = 0; j < L; ++j) {
        double s = 0.0;
        for (std::size_t k = 0; k < L; ++k) s += x[k] * V[k * L + order[j]];
        row[j] = s;
      }
      std::copy(row.begin(), row.end(), x);
    }
  };
  rotate(zeta, n_items);
  rotate(xi_eap, n_persons);
  // Signs are settled last, because they depend on the rotated and reordered item positions.
  for (std::size_t j = 0; j < L; ++j) orient(j);
}

// Runs the whole fit and returns either the first error or the result. Hitting the iteration
// limit, a falling objective or a parameter held at its bound is not an error: the estimates are
// still returned, with the reason recorded in the fit.
Result<MarginalFit> fit_marginal_full(std::span<const double> y, std::span<const bool> observed,
                                      std::span<const std::size_t> factor_id, const ModelSpec& spec,
                                      const PopulationSpec& population, const EmConfig& config,
                                      const PenaltySpec& penalty, Device device,
                                      const std::optional<Anchors>& anchors,
                                      const std::optional<CovariateSpec>& covariate) {
  // The general validation comes first, since the anchor check builds on its guarantees.
  OV_CHECK(validate(y, observed, factor_id, spec, population, config));
  OV_CHECK(check_anchors_and_covariate(observed, factor_id, spec, population, anchors, covariate));
  OV_TRY(const Grids grids, build_grids(spec.model, spec.latent_dim, config.q_theta, config.xi_node_rule()));

  const std::size_t np = spec.n_persons, ni = spec.n_items, nd = spec.n_dims, ld = spec.latent_dim;
  const bool distance = interaction_kind(spec.model) == InteractionKind::Distance;
  // A fixed tau keeps its anchor value in the M-step and contributes no ridge.
  const bool tau_fixed = anchors && anchors->tau.has_value();

  // Start values.
  MarginalFit fit;
  fit.alpha.assign(ni, 0.0);
  fit.b.assign(ni, 0.0);
  {
    std::vector<double> sum(ni, 0.0);
    std::vector<std::size_t> count(ni, 0);
    unsigned tick = 0;
    const unsigned period = interrupt_period(ni);
    for (std::size_t p = 0; p < np; ++p) {
      check_interrupt_every(tick, period);
      for (std::size_t i = 0; i < ni; ++i)
        if (observed[p * ni + i]) {
          sum[i] += y[p * ni + i];
          ++count[i];
        }
    }
    for (std::size_t i = 0; i < ni; ++i) {
      // Each b starts at the logit of the item's observed mean response. An item without responses
      // gets 0.5 and so b = 0. The clamp keeps the logit finite: an item answered 1 by everyone
      // starts at log(0.98 / 0.02), about 3.89.
      double pr = count[i] > 0 ? sum[i] / static_cast<double>(count[i]) : 0.5;
      pr = std::min(std::max(pr, 0.02), 0.98);
      fit.b[i] = std::log(pr / (1.0 - pr));
    }
  }
  start_positions(spec, config.start_radius, fit.zeta);
  fit.tau = distance ? 0.0 : -30.0;
  const std::size_t G = population.n_free_populations();
  // All free populations start as standard normal on each trait dimension.
  fit.mu.assign(G * nd, 0.0);
  fit.sigma.assign(G * nd, 1.0);
  if (anchors) {
    // Anchor values replace the data-based starts, so this must come after them.
    for (std::size_t i = 0; i < ni; ++i)
      if (anchors->fixed[i]) {
        fit.alpha[i] = anchors->alpha[i];
        fit.b[i] = anchors->b[i];
        std::copy_n(anchors->zeta.begin() + static_cast<std::ptrdiff_t>(i * ld), ld,
                    fit.zeta.begin() + static_cast<std::ptrdiff_t>(i * ld));
      }
    if (anchors->tau) fit.tau = *anchors->tau;
  }
  fit.sigma_u = population.kind == PopulationKind::MultiLevel ? config.start_sigma_u : 0.0;
  const ResponseIndex index = index_responses(y, observed, np, ni);
  std::vector<std::uint8_t> flags;
  double pi = 0.0;
  if (config.zero_inflation) {
    flags.resize(np);
    std::size_t flagged = 0;
    for (std::size_t p = 0; p < np; ++p) {
      // Flags persons whose list of positive responses is empty, the candidates for the zero
      // class.
      flags[p] = index.positives(p).empty() ? 1 : 0;
      flagged += flags[p];
    }
    // Starts the zero class at half the flagged share: 40 flagged out of 200 persons give 0.1. The
    // lower bound keeps it off exactly 0, and the inner maximum avoids dividing by zero persons.
    pi = std::min(std::max(0.5 * static_cast<double>(flagged) / static_cast<double>(std::max<std::size_t>(np, 1)),
                           0.0001),
                  0.98);
  }
  fit.delta = covariate ? covariate->init_delta : 0.0;

  ZeroInflation zi;
  // This is a view of flags, which must therefore not be resized from here on.
  if (config.zero_inflation) zi.flags = std::span<const std::uint8_t>(flags);
  // These objects live outside the closures so that iterations share them, and so that the last
  // E-step's state is still there when the loop has ended.
  Contexts contexts;
  ItemLogProbTables tables;
  TableScratch table_scratch;
  EStepWorkspace workspace;
  EStep es;
  std::vector<double> offsets;
  // Brings all derived state in line with the current parameters. The contexts and offsets come
  // first because the item tables are computed from them.
  auto rebuild = [&] {
    contexts = build_contexts(population.kind, population.count, fit.mu, fit.sigma, nd, fit.sigma_u, config.q_u);
    if (covariate) {
      offsets.resize(covariate->w.size());
      for (std::size_t e = 0; e < offsets.size(); ++e) offsets[e] = fit.delta * covariate->w[e];
    }
    build_tables_offset_into(tables, table_scratch, fit.alpha, fit.b, fit.zeta, spec, fit.tau, factor_id, contexts,
                             grids, covariate ? std::optional<std::span<const double>>(offsets) : std::nullopt);
  };
  // The E-step at the parameters; returns the objective the M-step maximises, the observed-data
  // log-likelihood plus the ridges of the free item parameters and of a free tau.
  auto run_e_step = [&] {
    rebuild();
    // zi holds its own copy of the share, so it has to be refreshed before each E-step.
    zi.pi = pi;
    e_step_device_into(device, tables, index, factor_id, spec, population, contexts, grids, zi, workspace, es);
    double ridge = 0.0;
    // Fixed items are left out: their ridge would be a constant, with no effect on the maximum.
    for (std::size_t i = 0; i < ni; ++i)
      if (!(anchors && anchors->is_fixed(i)))
        ridge += item_ridge(spec, penalty, std::span<const double>(fit.zeta).subspan(i * ld, ld), fit.alpha[i],
                            fit.b[i]);
    if (distance && !tau_fixed) {
      const double dt = fit.tau - penalty.mu_tau;
      ridge -= 0.5 * penalty.lambda_tau * dt * dt;
    }
    return es.loglik + ridge;
  };
  // What the M-step reads: the last E-step's counts, contexts and offsets.
  auto q_inputs = [&] {
    return QInputs{es.counts, contexts, grids, spec, factor_id, penalty,
                   covariate ? std::optional<std::span<const double>>(offsets) : std::nullopt};
  };
  auto m_step = [&] {
    // Uses the zero-class responsibilities of the last E-step, as the other updates use its
    // counts.
    if (config.zero_inflation) pi = update_pi(es.zero_responsibility, np);
    const QInputs in = q_inputs();
    // The updates run in turn, each reading the parameters the earlier ones have just changed,
    // while the expected counts stay those of the last E-step. The tables are not rebuilt until
    // the next E-step.
    m_step_items(in, fit.alpha, fit.b, fit.zeta, fit.tau, config.m_steps, anchors ? &*anchors : nullptr);
    if (distance && !tau_fixed) m_step_tau(in, fit.alpha, fit.b, fit.zeta, fit.tau);
    if (covariate) {
      m_step_delta(in, fit.alpha, fit.b, fit.zeta, fit.tau, covariate->w, fit.delta);
      // The population step reads the offsets of the new delta.
      for (std::size_t e = 0; e < offsets.size(); ++e) offsets[e] = fit.delta * covariate->w[e];
    }
    m_step_population(in, population, fit.alpha, fit.b, fit.zeta, fit.tau, config.m_steps, fit.mu, fit.sigma,
                      fit.sigma_u);
  };
  // Trial points of the stop check are brought back into the M-step's box.
  auto project = [&] {
    // b, zeta and mu have no box here and pass through unchanged.
    for (double& a : fit.alpha) a = std::clamp(a, kAlphaMin, kAlphaMax);
    fit.tau = std::clamp(fit.tau, -10.0, 5.0);
    fit.delta = std::clamp(fit.delta, -10.0, 10.0);
    for (double& s : fit.sigma) s = std::clamp(s, kSdFloor, kSdCeiling);
    fit.sigma_u = std::clamp(fit.sigma_u, 0.0, kSdCeiling);
    pi = std::clamp(pi, 0.0, 0.999);
  };
  // The blocks view the live parameters, with scalars wrapped as spans of length 1, so what the
  // driver writes through them is what the hooks read next. The vectors must keep their storage
  // while the run lasts.
  std::vector<em::ParamBlock> blocks{{fit.alpha, false}, {fit.b, false},     {fit.zeta, false},
                                     {std::span<double>(&fit.tau, 1), false}, {fit.mu, false},
                                     {fit.sigma, false}, {std::span<double>(&fit.sigma_u, 1), false},
                                     {std::span<double>(&fit.delta, 1), false}};
  // Without zero inflation the share stays at 0 and takes no part in the iteration.
  if (config.zero_inflation) blocks.push_back({std::span<double>(&pi, 1), true});
  em::Hooks hooks;
  hooks.e_step = run_e_step;
  hooks.m_step = m_step;
  hooks.project = project;
  // The trace records the log-likelihood without the ridges, ignoring the penalised value passed
  // in.
  hooks.trace_value = [&](double) { return es.loglik; };
  // A NaN change never meets the test.
  hooks.stop = [&](const em::StopInput& s) { return std::fabs(s.value - s.previous_value) < config.tol; };
  em::Options options;
  options.max_iter = config.max_iter;
  // The kernels sum in single precision: a fall within their rounding is none.
  if (device != Device::Cpu && gpu::adapter_allowed(device)) options.rounding = kSinglePrecisionRounding;
  // The posterior pass and the kept responsibilities read the E-step state at the parameters left.
  OV_TRY(em::Summary run, em::run_em(hooks, std::move(blocks), options));
  fit.loglik_trace = std::move(run.trace);
  bool converged = run.converged;
  if (config.zero_inflation) fit.zero_responsibility = es.zero_responsibility;
  // A slope or a population SD held at a bound of its box while the objective still rises through it is
  // no maximum, and is what the fit reports having ended at (however the run ended).
  fit.termination_reason = converged                 ? std::string("tolerance")
                           : run.end == em::End::Fell ? std::string("loglik_decreased")
                                                      : em::with_going_on("max_iter_reached", run);
  // Slopes are tested before population SDs, and only the first finding is reported. Either one
  // overrides both the converged flag and the reason set above.
  if (const auto item = slope_held(q_inputs(), fit.alpha, fit.b, fit.zeta, fit.tau, anchors ? &*anchors : nullptr)) {
    converged = false;
    fit.termination_reason = format("slope_at_bound (item {})", *item);
  } else if (const auto sd = population_sd_held(q_inputs(), population, fit.alpha, fit.b, fit.zeta, fit.tau, fit.mu,
                                                fit.sigma, fit.sigma_u)) {
    converged = false;
    const std::string unit = population.kind == PopulationKind::MultiLevel ? std::string("cluster sd")
                             : population.kind == PopulationKind::SingleFree
                                 ? std::string("population")
                                 : format("group {}", sd->group);
    // With several trait dimensions the text names the dimension too, as in "sd_at_floor (group 2,
    // dimension 1)". The cluster SD is a single value and has none.
    fit.termination_reason = format("{} ({}{})", sd->ceiling ? "sd_at_ceiling" : "sd_at_floor", unit,
                                    nd > 1 && population.kind != PopulationKind::MultiLevel
                                        ? format(", dimension {}", sd->dim)
                                        : std::string());
  }
  // The summaries read the tables and contexts as last built, at the positions before any
  // rotation, so this pass has to precede pca_align.
  zi.pi = pi;
  PosteriorSummaries post =
      posterior_summaries(tables, index, factor_id, spec, population, contexts, grids, zi, fit.sigma_u);
  fit.theta_eap = std::move(post.theta_eap);
  fit.theta_sd = std::move(post.theta_sd);
  fit.xi_eap = std::move(post.xi_eap);
  fit.u_eap = std::move(post.u_eap);
  // Anchored items define the latent axes, and rotating would move them off their fixed values.
  // Without anchors the orientation is free, so the estimates are brought to the common form.
  if (!anchors && spec.model != ModelType::MIRT) pca_align(fit.zeta, fit.xi_eap, ni, np, ld);
  // The zero-inflation share and the covariate effect add one parameter each, which
  // n_free_parameters does not cover.
  fit.n_parameters = n_free_parameters(spec, population, anchors) + (config.zero_inflation ? 1 : 0) +
                     (covariate ? 1 : 0);
  fit.pi_zero = pi;
  fit.n_iter = run.n_iter;
  // Takes the local flag rather than run.converged, so a fit held at a bound reports false even
  // when the tolerance was met.
  fit.converged = converged;
  return fit;
}

}  // namespace ortavel_core::marginal

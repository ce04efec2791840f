/*
 * Computes standard errors for the item parameters of a fitted model by differencing the analytic
 * gradient of Q twice: once in the parameters at fixed expected counts, once through the counts
 * themselves. The parameters travel as one packed vector whose layout the packing, unpacking,
 * labelling and gradient code all share, so a change of order must reach all four. The entry point
 * checks its input, builds grids, contexts and response index once, and runs a reference E-step at
 * the given estimates. It then perturbs one coordinate at a time, adds both derivative parts into
 * one matrix, negates and symmetrises it, and inverts it for the variances.
 */
#include "marginal/oakes.hpp"

#include <cmath>
#include <optional>

#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "lib/standard_error.hpp"

namespace ortavel_core::oakes {

namespace {

using marginal::Contexts;
using marginal::EStep;
using marginal::EStepCounts;
using marginal::Grids;
using marginal::InteractionKind;
using marginal::PopulationKind;

bool all_finite(std::span<const double> v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Each branch passes exp a non-positive argument, so it cannot overflow. At eta = -800 the lower
// branch gives 0 / 1 = 0; using that same form at eta = 800 would give inf / inf, a NaN.
double logistic(double eta) {
  if (eta >= 0.0) return 1.0 / (std::exp(-eta) + 1.0);
  const double e = std::exp(eta);
  return e / (e + 1.0);
}

// Tables and CPU E-step at one packed vector; the storage of every buffer is kept across calls.
struct EStepEvaluator {
  // The reference members are borrowed and must outlive the evaluator. It is filled by positional
  // brace initialisation in observed_information_oakes, so the member order here has to match that
  // list.
  const ParamVec& layout;
  const ModelSpec& spec;
  const marginal::PopulationSpec& population;
  std::span<const std::size_t> factor_id;
  const Contexts& contexts;
  const Grids& grids;
  const marginal::ResponseIndex& index;
  ParamVec::Unpacked params;
  marginal::ItemLogProbTables tables;
  marginal::TableScratch table_scratch;
  marginal::EStepWorkspace workspace;

  // Only the item parameters and tau vary between calls; contexts and grids stay as they were
  // built, which holds the population fixed. There is no offset term, and the default
  // zero-inflation record suffices because the entry point rejects that mixture.
  void run(std::span<const double> p, EStep& out) {
    ParamVec::unpack_into(layout, p, params);
    marginal::build_tables_offset_into(tables, table_scratch, params.alpha, params.b, params.zeta, spec, params.tau,
                                       factor_id, contexts, grids, std::nullopt);
    marginal::e_step_into(tables, index, factor_id, spec, population, contexts, grids, marginal::ZeroInflation{},
                          workspace, out);
  }
};

}  // namespace

// The three flags decide which blocks exist in the packed vector, and every offset computed
// elsewhere follows from them.
ParamVec ParamVec::of(ModelType model, std::size_t n_items, std::size_t latent_dim) {
  ParamVec v;
  v.n_items = n_items;
  v.latent_dim = latent_dim;
  v.free_alpha = free_slopes(model);
  v.has_zeta = uses_latent(model);
  v.has_tau = marginal::interaction_kind(model) == InteractionKind::Distance;
  return v;
}

std::vector<double> ParamVec::pack(const ParamVec& layout, std::span<const double> alpha, std::span<const double> b,
                                   std::span<const double> zeta, double tau) {
  const std::size_t ni = layout.n_items, ld = layout.latent_dim;
  // Only arrays that the layout really packs are checked, so alpha may be empty when slopes are
  // fixed and zeta may be empty without a latent space. Longer arrays are accepted and their tails
  // ignored.
  if (b.size() < ni || (layout.free_alpha && alpha.size() < ni) || (layout.has_zeta && zeta.size() < ni * ld))
    throw InternalError("parameter arrays shorter than the packed layout");
  std::vector<double> p;
  p.reserve(layout.size());
  // With free slopes, latent_dim = 2 and a tau, each item takes 4 entries: item 1 has alpha at 4,
  // b at 5 and zeta at 6 and 7, and tau sits at 4 * n_items.
  for (std::size_t i = 0; i < ni; ++i) {
    if (layout.free_alpha) p.push_back(alpha[i]);
    p.push_back(b[i]);
    if (layout.has_zeta)
      for (std::size_t j = 0; j < ld; ++j) p.push_back(zeta[i * ld + j]);
  }
  if (layout.has_tau) p.push_back(tau);
  return p;
}

// Reads the entries in the order pack wrote them. Blocks absent from the layout are still given
// their full size and zeros, so the table build receives arrays of the same shape for every model.
void ParamVec::unpack_into(const ParamVec& layout, std::span<const double> p, Unpacked& out) {
  const std::size_t ni = layout.n_items, ld = layout.latent_dim;
  if (p.size() < layout.size()) throw InternalError("packed vector shorter than its layout");
  out.alpha.assign(ni, 0.0);
  out.b.assign(ni, 0.0);
  out.zeta.assign(ni * ld, 0.0);
  std::size_t e = 0;
  for (std::size_t i = 0; i < ni; ++i) {
    if (layout.free_alpha) out.alpha[i] = p[e++];
    out.b[i] = p[e++];
    if (layout.has_zeta)
      for (std::size_t j = 0; j < ld; ++j) out.zeta[i * ld + j] = p[e++];
  }
  // After the loop e equals n_items * per_item(), which is where tau lies. Without a tau the value
  // -30 stands in, as exp(-30) is about 1e-13 and makes a distance weight negligible.
  out.tau = layout.has_tau ? p[e] : -30.0;
}

ParamVec::Unpacked ParamVec::unpack(const ParamVec& layout, std::span<const double> p) {
  Unpacked out;
  unpack_into(layout, p, out);
  return out;
}

// Must push in the same order as pack, since a caller matches standard errors and matrix rows to
// labels by position alone.
std::vector<std::string> ParamVec::labels(const ParamVec& layout) {
  std::vector<std::string> out;
  out.reserve(layout.size());
  for (std::size_t i = 0; i < layout.n_items; ++i) {
    if (layout.free_alpha) out.push_back(format("alpha:{}", i));
    out.push_back(format("b:{}", i));
    if (layout.has_zeta)
      for (std::size_t j = 0; j < layout.latent_dim; ++j) out.push_back(format("zeta:{}:{}", i, j));
  }
  if (layout.has_tau) out.emplace_back("tau");
  return out;
}

// Sums the residual e = r - n * P over contexts and quadrature cells, times the derivative of eta
// in each parameter, then subtracts the ridge gradients. The counts stay as given even when p
// differs from the point they were computed at; both differencing passes rely on this separation.
void q_gradient_into(const ParamVec& layout, std::span<const double> p, const EStepCounts& counts,
                     const Contexts& contexts, const Grids& grids, const ModelSpec& spec,
                     std::span<const std::size_t> factor_id, const PenaltySpec& penalty, std::vector<double>& out) {
  const std::size_t ni = layout.n_items, ld = layout.latent_dim, nd = spec.n_dims;
  const std::size_t nt = grids.n_theta, nx = grids.n_xi, c = grids.cell(), n_ctx = contexts.n_ctx;
  const std::size_t stride = layout.per_item();
  const InteractionKind kind = marginal::interaction_kind(spec.model);
  if (p.size() < layout.size() || factor_id.size() < ni || counts.nbar.size() < n_ctx * nd * c ||
      counts.rbar.size() < n_ctx * ni * c || counts.mbar.size() < n_ctx * ni * c ||
      contexts.ctx_mean.size() < n_ctx * nd || contexts.ctx_sd.size() < n_ctx * nd ||
      grids.xi_points.size() < nx * ld || grids.theta_nodes.size() < nt)
    throw InternalError("Oakes gradient inputs of inconsistent sizes");
  out.assign(layout.size(), 0.0);
  const double tau = layout.has_tau ? p[layout.size() - 1] : -30.0;
  // The distance weight is stored on the log scale, so it stays positive for any finite tau, and
  // its derivative in tau is w itself.
  const double w = std::exp(tau);
  std::vector<double> dist(nx), inter(nx);
  double g_tau = 0.0;

  for (std::size_t i = 0; i < ni; ++i) {
    check_interrupt();  // an item's cells in every context
    const std::size_t base = i * stride;
    const std::size_t d = factor_id[i];
    if (d >= nd) throw InternalError("factor id outside the trait dimensions");
    const double alpha = layout.free_alpha ? p[base] : 0.0;
    const std::size_t b_at = base + (layout.free_alpha ? 1 : 0);
    const double b = p[b_at];
    // An item's zeta entries directly follow its b, so both pointers start one past b_at. They
    // stay null without a latent space and may then not be dereferenced.
    const double* zeta = layout.has_zeta ? p.data() + b_at + 1 : nullptr;
    double* g_zeta = layout.has_zeta ? out.data() + b_at + 1 : nullptr;
    const double a = layout.free_alpha ? std::exp(alpha) : 1.0;
    for (std::size_t k = 0; k < nx; ++k) {
      const double* x = grids.xi_points.data() + k * ld;
      // Starting the sum at eps_distance keeps the distance above zero when a node coincides with
      // zeta, which the division by dist[k] below needs.
      double s = spec.eps_distance, dot = 0.0;
      if (zeta != nullptr)
        for (std::size_t j = 0; j < ld; ++j) {
          const double diff = x[j] - zeta[j];
          s += diff * diff;
          dot += zeta[j] * x[j];
        }
      dist[k] = std::sqrt(s);
      // The interaction term depends on the item and the xi node but not on theta or the context,
      // so it is computed once per item and reused in every cell.
      inter[k] = kind == InteractionKind::Distance ? -w * dist[k] : kind == InteractionKind::InnerProduct ? dot : 0.0;
    }
    double g_alpha = 0.0, g_b = 0.0;
    for (std::size_t s = 0; s < n_ctx; ++s) {
      const double mean = contexts.ctx_mean[s * nd + d], sd = contexts.ctx_sd[s * nd + d];
      // nbar is indexed by trait dimension and shared by its items, while mbar and rbar are
      // indexed by item. Subtracting mbar leaves this item's own expected count in the cell.
      const double* nb = counts.nbar.data() + (s * nd + d) * c;
      const double* mb = counts.mbar.data() + (s * ni + i) * c;
      const double* rb = counts.rbar.data() + (s * ni + i) * c;
      for (std::size_t t = 0; t < nt; ++t) {
        const double theta = mean + sd * grids.theta_nodes[t];
        for (std::size_t k = 0; k < nx; ++k) {
          const std::size_t cell = t * nx + k;
          const double n = nb[cell] - mb[cell], r = rb[cell];
          // A cell with neither count above zero is skipped. The test is on both counts because
          // the residual uses both.
          if (n <= 0.0 && r <= 0.0) continue;
          const double eta = a * theta + b + inter[k];
          // With n = 10, r = 7 and eta = 0 the model expects 5, so the residual is 2 and pushes b
          // upward.
          const double e = r - n * logistic(eta);
          // The factor a comes from the chain rule, because the packed parameter is the log slope:
          // the derivative of exp(alpha) * theta in alpha is a * theta.
          g_alpha += a * theta * e;
          g_b += e;
          if (kind == InteractionKind::Distance) {
            const double* x = grids.xi_points.data() + k * ld;
            // Derivative of -w * dist in zeta_j. A positive residual moves zeta towards the node,
            // which shortens the distance and raises eta.
            for (std::size_t j = 0; j < ld; ++j) g_zeta[j] += e * w * (x[j] - zeta[j]) / dist[k];
            g_tau += -w * dist[k] * e;
          } else if (kind == InteractionKind::InnerProduct) {
            const double* x = grids.xi_points.data() + k * ld;
            for (std::size_t j = 0; j < ld; ++j) g_zeta[j] += e * x[j];
          }
        }
      }
    }
    // The gradient of a quadratic penalty centred at mu_alpha; b and zeta are shrunk towards zero
    // instead. g_zeta already points into out, so its penalty is subtracted in place.
    if (layout.free_alpha) out[base] = g_alpha - penalty.lambda_alpha * (alpha - penalty.mu_alpha);
    out[b_at] = g_b - penalty.lambda_b * b;
    if (layout.has_zeta)
      for (std::size_t j = 0; j < ld; ++j) g_zeta[j] -= penalty.lambda_zeta * zeta[j];
  }
  // tau is shared by all items, so its sum runs across the whole item loop and its penalty is
  // applied once.
  if (layout.has_tau) out[layout.size() - 1] = g_tau - penalty.lambda_tau * (tau - penalty.mu_tau);
}

std::vector<double> q_gradient(const ParamVec& layout, std::span<const double> p, const EStepCounts& counts,
                               const Contexts& contexts, const Grids& grids, const ModelSpec& spec,
                               std::span<const std::size_t> factor_id, const PenaltySpec& penalty) {
  std::vector<double> out;
  q_gradient_into(layout, p, counts, contexts, grids, spec, factor_id, penalty, out);
  return out;
}

// Applies the same row operations to a and to an identity matrix until a becomes the identity. The
// matrix is taken by value because the elimination destroys it.
Result<std::vector<double>> invert_information(std::vector<double> a, std::size_t P) {
  if (a.size() < P * P) throw InternalError("information matrix shorter than P x P");
  std::vector<double> inv = filled_checked(P * P, 0.0);
  for (std::size_t j = 0; j < P; ++j) inv[j * P + j] = 1.0;
  for (std::size_t j = 0; j < P; ++j) {
    check_interrupt();  // an elimination step costs 2 P^2
    // First row with the largest magnitude; a NaN never displaces the current choice.
    std::size_t r = j;
    double best = std::fabs(a[j * P + j]);
    for (std::size_t l = j + 1; l < P; ++l) {
      const double m = std::fabs(a[l * P + j]);
      if (m > best) {
        best = m;
        r = l;
      }
    }
    if (best < 1e-12) return fail("observed information is singular; SEs unavailable");
    // Both matrices swap the same rows, so the result needs no reordering of columns afterwards.
    if (r != j)
      for (std::size_t m = 0; m < P; ++m) {
        std::swap(a[j * P + m], a[r * P + m]);
        std::swap(inv[j * P + m], inv[r * P + m]);
      }
    // Copied first because the loop below overwrites the pivot entry with 1 when m reaches j;
    // dividing by the array entry would leave later columns unscaled. The copy f below serves the
    // same purpose.
    const double pivot = a[j * P + j];
    for (std::size_t m = 0; m < P; ++m) {
      a[j * P + m] /= pivot;
      inv[j * P + m] /= pivot;
    }
    // Clears column j above as well as below the pivot, so no back substitution follows. For rows
    // (4, 2) and (2, 3) the pivots are 4 and then 2, and the inverse has rows (0.375, -0.25) and
    // (-0.25, 0.5).
    for (std::size_t l = 0; l < P; ++l) {
      if (l == j) continue;
      const double f = a[l * P + j];
      if (f == 0.0) continue;
      for (std::size_t m = 0; m < P; ++m) {
        a[l * P + m] -= f * a[j * P + m];
        inv[l * P + m] -= f * inv[j * P + m];
      }
    }
  }
  return inv;
}

Result<OakesResult> observed_information_oakes(std::span<const double> y, std::span<const bool> observed,
                                               std::span<const std::size_t> factor_id, const ModelSpec& spec,
                                               const marginal::PopulationSpec& population, double tau,
                                               double sigma_u, double h, const marginal::EmConfig& config,
                                               const PenaltySpec& penalty, std::span<const double> alpha,
                                               std::span<const double> b, std::span<const double> zeta,
                                               std::span<const double> mu, std::span<const double> sigma) {
  // Written as a negated comparison so that a NaN step is rejected too.
  if (!(h > 0.0) || !std::isfinite(h)) return fail("Oakes finite-difference step h must be positive and finite");
  if (config.zero_inflation) return fail("Oakes SEs with the zero-inflated mixture are not supported yet");
  // The sizes first, then the P x P budget (P grows with the items), then the pass over the responses.
  OV_CHECK(marginal::check_settings(y.size(), observed.size(), factor_id, spec, population, config));
  OV_CHECK(check_information_budget(ParamVec::of(spec.model, spec.n_items, spec.latent_dim).size()));
  OV_CHECK(marginal::validate(y, observed, factor_id, spec, population, config));
  if (population.kind == PopulationKind::SingleFree)
    return fail("Oakes SEs with fixed-item anchors are not supported yet");
  OV_TRY(const std::size_t n_zeta, checked_mul_usize(spec.n_items, spec.latent_dim, "n_items * latent_dim overflows"));
  if (alpha.size() != spec.n_items || b.size() != spec.n_items || zeta.size() != n_zeta)
    return fail("alpha/b must match n_items and zeta must match n_items * latent_dim");
  // tau has to be finite even for models that do not pack it.
  if (!all_finite(alpha) || !all_finite(b) || !all_finite(zeta) || !std::isfinite(tau))
    return fail("Oakes parameters must be finite" + bank_nonfinite(alpha, b, zeta, spec.latent_dim, &tau));
  if (population.kind == PopulationKind::MultiGroup) {
    OV_TRY(const std::size_t n_mu, checked_mul_usize(population.count, spec.n_dims, "n_groups * n_dims overflows"));
    if (mu.size() != n_mu || sigma.size() != n_mu) return fail("multigroup mu/sigma must match n_groups * n_dims");
    bool ok = all_finite(mu);
    for (double s : sigma) ok = ok && s > 0.0 && std::isfinite(s);
    if (!ok) return fail("multigroup mu must be finite and sigma positive finite");
  } else if (population.kind == PopulationKind::MultiLevel) {
    if (!std::isfinite(sigma_u) || sigma_u < 0.0) return fail("multilevel sigma_u must be finite and non-negative");
  }

  const ParamVec layout = ParamVec::of(spec.model, spec.n_items, spec.latent_dim);
  const std::size_t P = layout.size();
  OV_TRY(const Grids grids,
         marginal::build_grids(spec.model, spec.latent_dim, config.q_theta, config.xi_node_rule()));
  const bool grouped = population.kind == PopulationKind::MultiGroup;
  // Built once from the given population values and reused for every perturbation, so the standard
  // errors carry no uncertainty from the population parameters.
  const Contexts contexts = marginal::build_contexts(
      population.kind, population.count, grouped ? mu : std::span<const double>{},
      grouped ? sigma : std::span<const double>{}, spec.n_dims, sigma_u, config.q_u);
  const marginal::ResponseIndex index = marginal::index_responses(y, observed, spec.n_persons, spec.n_items);
  const std::vector<double> p0 = ParamVec::pack(layout, alpha, b, zeta, tau);

  EStepEvaluator eval{layout, spec, population, factor_id, contexts, grids, index, {}, {}, {}, {}};
  EStep at_p0;
  // The counts at the estimates are the fixed posterior of the first pass and the base point of
  // the second.
  eval.run(p0, at_p0);
  const EStepCounts& counts0 = at_p0.counts;

  // J[k][j]: derivative of gradient entry j in entry k, first at a fixed posterior (central
  // differences), then through the posterior point (forward differences).
  std::vector<double> J = filled_checked(P * P, 0.0);
  std::vector<double> p = p0, g_plus, g_minus, g0;
  for (std::size_t k = 0; k < P; ++k) {
    check_interrupt();
    // The step grows with the parameter's size but never falls below h: with h = 0.0001, a value
    // of 0 moves by 0.0001 and a value of -3 by 0.0004.
    const double s = h * (std::fabs(p0[k]) + 1.0);
    p[k] = p0[k] + s;
    q_gradient_into(layout, p, counts0, contexts, grids, spec, factor_id, penalty, g_plus);
    p[k] = p0[k] - s;
    q_gradient_into(layout, p, counts0, contexts, grids, spec, factor_id, penalty, g_minus);
    // Restored from p0 rather than by adding s back, so no rounding error builds up and just one
    // coordinate is displaced at a time.
    p[k] = p0[k];
    for (std::size_t j = 0; j < P; ++j) J[k * P + j] += (g_plus[j] - g_minus[j]) / (2.0 * s);
  }
  // Must use the same point and counts as the reference E-step, so that the forward differences
  // below measure the change of posterior alone.
  q_gradient_into(layout, p0, counts0, contexts, grids, spec, factor_id, penalty, g0);
  EStep at_pk;
  for (std::size_t k = 0; k < P; ++k) {
    check_interrupt();
    const double s = h * (std::fabs(p0[k]) + 1.0);
    p[k] = p0[k] + s;
    // A table build and a full E-step for each parameter make this the costly pass; a forward
    // difference needs one such run per parameter where a central one would need two.
    eval.run(p, at_pk);
    p[k] = p0[k];
    // The gradient is taken at p0, not at the moved p: only the counts carry the perturbation
    // here, since the first pass has already covered the direct effect.
    q_gradient_into(layout, p0, at_pk.counts, contexts, grids, spec, factor_id, penalty, g_plus);
    for (std::size_t j = 0; j < P; ++j) J[k * P + j] += (g_plus[j] - g0[j]) / s;
  }

  OakesResult out;
  out.information = filled_checked(P * P, 0.0);
  for (std::size_t i = 0; i < P; ++i) {
    check_interrupt();
    // The Hessian is symmetric but finite differences reproduce that only approximately, so
    // mirrored entries are averaged. Entries of -4.02 and -3.98 both become 4.0, the sign turning
    // curvature into information.
    for (std::size_t j = 0; j < P; ++j) out.information[i * P + j] = -(J[i * P + j] + J[j * P + i]) / 2.0;
  }
  // The matrix is passed as a copy, so out.information keeps its values for the caller. A singular
  // matrix ends the routine with that failure and no partial result.
  OV_TRY(const std::vector<double> V, invert_information(out.information, P));
  out.se.resize(P);
  // The variances are the diagonal of the inverse. The gradient includes the ridge terms, so their
  // curvature is part of the information and affects these standard errors.
  for (std::size_t i = 0; i < P; ++i) out.se[i] = standard_error_from_variance(V[i * P + i]);
  out.labels = ParamVec::labels(layout);
  return out;
}

}  // namespace ortavel_core::oakes

/*
 * Fits an unrotated factor model by minimising the squared off-diagonal residuals of a correlation
 * matrix over the uniquenesses, and derives two reliability coefficients from such fits. For a
 * given set of uniquenesses the loadings follow from an eigendecomposition, so the search runs
 * over p values confined to a box. minres_fa_corr validates the matrix, starts from squared
 * multiple correlations and takes projected, backtracked steps. The greatest lower bound uses two
 * of these fits, the first to choose the factor count of the second, and omega uses one. The
 * raw-data forms first compute correlations and then call the matrix forms.
 */
#include "factor/minres.hpp"

#include <cmath>
#include <limits>

#include "eigen.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"
#include "reliability/special.hpp"

namespace ortavel_core::factor {

namespace {

// Box for every uniqueness. The lower end stays above zero, so no variable is ever fitted as free
// of unique variance.
constexpr double kLower = 0.005;
constexpr double kUpper = 1.0;
constexpr std::size_t kMaxIter = 2000;
// Each trial halves the step, so the last one tried is the first divided by 2^59.
constexpr std::size_t kTrials = 60;

using Vec = std::vector<double>;

// fmax and fmin return the other argument when one is NaN, so a NaN comes out as kLower.
double clamp_box(double v) { return std::fmin(std::fmax(v, kLower), kUpper); }

// The zero test guards the division; a product with zero cannot overflow.
bool mul_overflows(std::size_t a, std::size_t b) {
  return a != 0 && b > std::numeric_limits<std::size_t>::max() / a;
}

// One MINRES problem: R, its size and the number of factors, with a reusable work matrix.
struct Problem {
  // Only a view: the matrix must outlive the Problem.
  std::span<const double> r;
  std::size_t p, nf;
  Vec work;

  // Puts the communalities 1 - psi on the diagonal of R and scales the leading nf eigenvectors by
  // the roots of their eigenvalues. With `floor` a vanishing or negative eigenvalue still gives a
  // tiny column, as the objective uses it; without it the column is zero, as the direction and the
  // reported loadings use it.
  Result<Vec> loadings_at(const Vec& psi, bool floor) {
    // Refilled on every call, because the diagonal depends on psi; r itself is never changed.
    work.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(p * p));
    for (std::size_t i = 0; i < p; ++i) work[i * p + i] = 1.0 - psi[i];
    OV_TRY(SymmetricEigen e, symmetric_eigen_desc(work, p));
    Vec l(p * nf);
    for (std::size_t k = 0; k < nf; ++k) {
      const double lam = e.eigenvalues[k];
      double s;
      if (floor)
        s = lam < 2.220446049250313e-16 ? 1.4901161193847656e-7 : std::sqrt(lam);
      else
        s = std::sqrt(lam > 0.0 ? lam : 0.0);
      for (std::size_t i = 0; i < p; ++i) l[i * nf + k] = s * e.eigenvectors[i * p + k];
    }
    return l;
  }

  // Sums the squared residuals below the diagonal only, so each pair counts once and the diagonal
  // does not enter the value.
  Result<double> objective(const Vec& psi) {
    OV_TRY(Vec l, loadings_at(psi, true));
    double f = 0.0;
    const unsigned row_period = interrupt_period(p * nf);
    unsigned tick = 0;
    for (std::size_t i = 1; i < p; ++i) {
      check_interrupt_every(tick, row_period);
      for (std::size_t j = 0; j < i; ++j) {
        double fit = 0.0;
        for (std::size_t k = 0; k < nf; ++k) fit += l[i * nf + k] * l[j * nf + k];
        const double d = r[i * p + j] - fit;
        f += d * d;
      }
    }
    return f;
  }

  // Diagonal of LL' + Psi - R, which is zero where the model reproduces the variance. With h =
  // 0.49, psi = 0.4 and r = 1 it is -0.11, and a full step psi - d moves psi to 0.51 = 1 - h. It
  // is a cheap search direction, needing one decomposition where fd_gradient needs two for each
  // variable.
  Result<Vec> psych_direction(const Vec& psi) {
    OV_TRY(Vec l, loadings_at(psi, false));
    Vec d(p);
    for (std::size_t i = 0; i < p; ++i) {
      double h = 0.0;
      for (std::size_t k = 0; k < nf; ++k) h += l[i * nf + k] * l[i * nf + k];
      d[i] = h + psi[i] - r[i * p + i];
    }
    return d;
  }

  Result<Vec> fd_gradient(const Vec& psi) {
    Vec g(p), x = psi;
    for (std::size_t i = 0; i < p; ++i) {
      const double h = 1e-7 * std::fmax(std::fabs(psi[i]), 1.0);
      // Evaluates the objective with one coordinate replaced and then restores it, so that the
      // next coordinate is again varied from psi itself.
      auto at = [&](double v) -> Result<double> {
        x[i] = v;
        auto f = objective(x);
        x[i] = psi[i];
        return f;
      };
      // Near a bound the difference is one-sided, so the objective is never evaluated outside the
      // box: at psi = 0.005 only psi + h is used, at psi = 1 only psi - h. Elsewhere the central
      // difference applies.
      if (psi[i] - h < kLower) {
        OV_TRY(double fp, at(psi[i] + h));
        OV_TRY(double f0, at(psi[i]));
        g[i] = (fp - f0) / h;
      } else if (psi[i] + h <= kUpper) {
        OV_TRY(double fp, at(psi[i] + h));
        OV_TRY(double fm, at(psi[i] - h));
        g[i] = (fp - fm) / (2.0 * h);
      } else {
        OV_TRY(double f0, at(psi[i]));
        OV_TRY(double fm, at(psi[i] - h));
        g[i] = (f0 - fm) / h;
      }
    }
    return g;
  }

  // Largest breach of the first-order conditions for a minimum in the box. At the lower bound psi
  // can only rise, so a gradient of 0.3 is fine and counts 0, while -0.3 counts 0.3; at the upper
  // bound the signs are reversed.
  Result<double> kkt_violation(const Vec& psi) {
    OV_TRY(Vec g, fd_gradient(psi));
    double worst = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      double v;
      if (psi[i] <= 0.0050000001)
        v = std::fmax(-g[i], 0.0);
      else if (psi[i] >= 0.9999999999)
        v = std::fmax(g[i], 0.0);
      else
        v = std::fabs(g[i]);
      if (v > worst) worst = v;  // NaN never replaces
    }
    return worst;
  }
};

// Backtracking search from psi along d; accepted trial and its value, or nothing.
struct Step {
  bool accepted = false;
  Vec psi;
  double f = 0.0;
};

// Tries psi - s * d, clamped to the box, halving s until the objective falls enough. With psi =
// 0.9, d = -0.4 and s = 1 the trial 1.3 is cut to 1.0, so decrease is 0.04 and f must fall by at
// least 4e-6. Running out of trials is not an error: the step comes back with accepted false, and
// psi and f unset.
Result<Step> search(Problem& pr, const Vec& psi, double f, const Vec& d, double t) {
  Step st;
  Vec trial(pr.p);
  double s = t;
  for (std::size_t n = 0; n < kTrials; ++n, s /= 2.0) {
    double moved = 0.0, decrease = 0.0;
    for (std::size_t i = 0; i < pr.p; ++i) {
      trial[i] = clamp_box(psi[i] - s * d[i]);
      moved += std::fabs(trial[i] - psi[i]);
      decrease += d[i] * (psi[i] - trial[i]);
    }
    // Clamping can cancel the whole move when every coordinate is pushed against its bound, and
    // smaller steps would move no further.
    if (moved <= 1e-15) return st;
    OV_TRY(double ft, pr.objective(trial));
    if (ft < f && ft <= f - 1e-4 * std::fmax(decrease, 0.0)) {
      st.accepted = true;
      st.psi = trial;
      st.f = ft;
      return st;
    }
  }
  return st;
}

}  // namespace

Status validate_corr(std::span<const double> r, std::size_t p, std::string_view name) {
  if (p <= 2) return fail(format("{}: need at least 3 variables", name));
  if (mul_overflows(p, p)) return fail(format("{}: dimension overflow (p = {})", name, p));
  if (r.size() != p * p)
    return fail(format("{}: expected a {} x {} correlation matrix, got length {}", name, p, p, r.size()));
  const unsigned row_period = interrupt_period(p);
  unsigned tick = 0;
  // Finiteness is settled for the whole matrix first, since a NaN would pass every `>` comparison
  // in the next loop.
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < p; ++j)
      if (!std::isfinite(r[i * p + j])) return fail(format("{}: correlation matrix must be finite", name));
  }
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period);
    const double d = r[i * p + i];
    if (std::fabs(d - 1.0) > 1e-8)
      return fail(format("{}: diagonal must be 1 (correlation metric); got {} at {}", name, d, i));
    // The lower triangle suffices: the symmetry test ties each upper entry to the one checked
    // here.
    for (std::size_t j = 0; j < i; ++j) {
      const double v = r[i * p + j];
      if (std::fabs(v - r[j * p + i]) > 1e-8) return fail(format("{}: matrix must be symmetric", name));
      if (std::fabs(v) > 1.00000001)
        return fail(format("{}: off-diagonal {} at ({}, {}) outside [-1, 1]", name, v, i, j));
    }
  }
  return {};
}

namespace {

// The factor count against the variables, before the matrix or the data is read (fewer than 3
// variables are left to the matrix checks).
Status check_factor_count(std::size_t p, std::size_t nf) {
  if (p > 2 && (nf == 0 || nf >= p)) return fail("minres_fa: need 1 <= n_factors < n_variables");
  return {};
}

}  // namespace

Result<MinresFaResult> minres_fa_corr(std::span<const double> r, std::size_t p, std::size_t nf) {
  OV_CHECK(check_factor_count(p, nf));
  if (auto s = validate_corr(r, p, "minres_fa"); !s) return std::move(s).failure();
  auto rinv = reliability::invert_symmetric(r, p);
  if (!rinv) return fail(format("minres_fa: smc start values need an invertible matrix: {}", rinv.error()));
  Problem pr{r, p, nf, {}};
  Vec psi(p);
  for (std::size_t i = 0; i < p; ++i) {
    // The inverse's diagonal gives the squared multiple correlation: 2 gives smc 0.5 and psi 0.5,
    // while 1000 gives psi 0.001, which the box raises to 0.005.
    const double smc = std::fmin(std::fmax(1.0 - 1.0 / (*rinv)[i * p + i], 0.0), 1.0);
    psi[i] = clamp_box(1.0 - smc);
  }
  OV_TRY(double f, pr.objective(psi));
  OV_TRY(Vec g, pr.psych_direction(psi));
  double t = 1.0;
  std::size_t k = 0;
  while (k != kMaxIter) {
    check_interrupt();
    ++k;
    OV_TRY(Step st, search(pr, psi, f, g, t));
    if (!st.accepted) {
      // The cheap direction need not lower the objective, so the numerical gradient is tried
      // before giving up. If that fails too, psi is kept and the loop ends.
      OV_TRY(Vec fd, pr.fd_gradient(psi));
      OV_TRY(Step st2, search(pr, psi, f, fd, t));
      if (!st2.accepted) break;
      st = std::move(st2);
    }
    const Vec psi_prev = psi, g_prev = g;
    psi = std::move(st.psi);
    f = st.f;
    OV_TRY(Vec gn, pr.psych_direction(psi));
    g = std::move(gn);
    double ss = 0.0, sy = 0.0, change = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      const double dl = psi[i] - psi_prev[i], gm = g[i] - g_prev[i];
      ss += dl * dl;
      sy += dl * gm;
      change += std::fabs(dl);
    }
    // The next first step comes from the last change in psi and in the direction: ss = 0.04 and sy
    // = 0.02 give t = 2. The absolute value keeps it positive, and the limits stop a nearly flat
    // or erratic change from producing an unusable step.
    t = std::fabs(sy) <= 1e-300 ? 1.0 : std::fmin(std::fmax(std::fabs(ss / sy), 1e-8), 10000.0);
    if (change < 1e-13) break;
  }
  MinresFaResult out;
  // Convergence is judged from this value alone, not from how the loop ended, so reaching kMaxIter
  // does not by itself mean failure.
  OV_TRY(out.kkt_violation, pr.kkt_violation(psi));
  OV_TRY(out.loadings, pr.loadings_at(psi, false));
  // An eigenvector's sign is arbitrary, so columns are flipped to a non-negative sum.
  // Communalities and the objective do not change with the sign.
  for (std::size_t c = 0; c < nf; ++c) {
    double sum = 0.0;
    for (std::size_t i = 0; i < p; ++i) sum += out.loadings[i * nf + c];
    if (sum < 0.0)
      for (std::size_t i = 0; i < p; ++i) out.loadings[i * nf + c] = -out.loadings[i * nf + c];
  }
  out.communalities.assign(p, 0.0);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t c = 0; c < nf; ++c) out.communalities[i] += out.loadings[i * nf + c] * out.loadings[i * nf + c];
  out.uniquenesses = std::move(psi);
  out.objective = f;
  out.n_iter = k;
  out.converged = out.kkt_violation < 1e-6;
  return out;
}

Result<std::vector<double>> data_correlations(std::span<const double> data, std::size_t n, std::size_t p,
                                              std::string_view name, std::string_view finite_message) {
  if (mul_overflows(n, p)) return fail(format("{}: dimension overflow (n = {}, p = {})", name, n, p));
  if (data.size() != n * p)
    return fail(format("{}: data length {} does not match n * p = {}", name, data.size(), n * p));
  OV_CHECK(parallel::check_correlation_budget(p));
  const unsigned row_period = interrupt_period(p);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < p; ++j)
      if (!std::isfinite(data[i * p + j])) return fail(format("{}: {}", name, finite_message));
  }
  if (n <= 2) return fail(format("{}: need at least 3 observations", name));
  return parallel::correlation_matrix(data, n, p);
}

Result<MinresFaResult> minres_fa_data(std::span<const double> data, std::size_t n, std::size_t p, std::size_t nf) {
  // Repeated inside minres_fa_corr, but done here to reject a bad factor count before the data are
  // read.
  OV_CHECK(check_factor_count(p, nf));
  OV_TRY(Vec r, data_correlations(data, n, p, "minres_fa", "data must be finite (complete data required)"));
  return minres_fa_corr(r, p, nf);
}

Result<GlbFaResult> glb_fa_corr(std::span<const double> r, std::size_t p) {
  OV_TRY(MinresFaResult fit1, minres_fa_corr(r, p, 1));
  Vec rs(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(p * p));
  // The one-factor communalities replace the unit diagonal, and the positive eigenvalues of this
  // reduced matrix give the provisional factor count.
  for (std::size_t i = 0; i < p; ++i) rs[i * p + i] = fit1.communalities[i];
  OV_TRY(SymmetricEigen e, symmetric_eigen_desc(rs, p));
  std::size_t c = 0;
  for (double v : e.eigenvalues) c += v > 0.0 ? 1 : 0;
  std::size_t nf = 0;
  if (c != 0) {
    const auto pi = static_cast<long long>(p), ci = static_cast<long long>(c);
    // Degrees of freedom of a model with c factors, signed because they can be negative. For p =
    // 6, c = 3 gives 15 + 3 - 18 = 0 and stays 3, while c = 4 gives 15 + 6 - 24 = -3 and drops to
    // 3. The count is lowered by one at most.
    const long long df = pi * (pi - 1) / 2 + ci * (ci - 1) / 2 - pi * ci;
    nf = df < 0 ? c - 1 : c;
  }
  if (c == 0 || nf == 0 || nf >= p)
    return fail(format("glb_fa: adjusted factor count {} outside 1..{} (unsupported input)", nf, p));
  OV_TRY(MinresFaResult fit, minres_fa_corr(r, p, nf));
  double total = 0.0, reduced = 0.0;
  const unsigned row_period = interrupt_period(p);
  unsigned tick = 0;
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < p; ++j) {
      // Both sums share the off-diagonal entries and differ only on the diagonal. Three variables
      // correlating 0.5 with communalities 0.5 give 4.5 / 6 = 0.75.
      total += r[i * p + j];
      reduced += i == j ? fit.communalities[i] : r[i * p + j];
    }
  }
  // Negative correlations can cancel the unit diagonal, leaving nothing to divide by.
  if (std::fabs(total) <= 1e-8)
    return fail(format("glb_fa: sum(R) too close to zero ({}); reliability ratio undefined", total));
  return GlbFaResult{std::move(fit.communalities), reduced / total, nf, fit1.converged && fit.converged};
}

Result<GlbFaResult> glb_fa_data(std::span<const double> data, std::size_t n, std::size_t p) {
  OV_TRY(Vec r, data_correlations(data, n, p, "glb_fa", "data must be finite (complete data required)"));
  return glb_fa_corr(r, p);
}

Result<OmegaTotal1fResult> omega_total_1f_corr(std::span<const double> r, std::size_t p) {
  OV_TRY(MinresFaResult fit, minres_fa_corr(r, p, 1));
  double sl = 0.0, u = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    sl += fit.loadings[i];
    u += fit.uniquenesses[i];
  }
  // Squared sum of loadings over itself plus the uniquenesses: three loadings of 0.7 give 4.41 /
  // (4.41 + 1.53), about 0.742. The non-negative column sum makes no difference here because of
  // the square.
  const double s = sl * sl;
  const double omega = s + u > 1e-12 ? s / (s + u) : std::numeric_limits<double>::quiet_NaN();
  return OmegaTotal1fResult{std::move(fit), omega};
}

Result<OmegaTotal1fResult> omega_total_1f_data(std::span<const double> data, std::size_t n, std::size_t p) {
  OV_TRY(Vec r, data_correlations(data, n, p, "omega_total_1f", "data must be finite"));
  return omega_total_1f_corr(r, p);
}

}  // namespace ortavel_core::factor

/*
 * Computes the value and the gradient, with respect to the loadings, of a chosen factor rotation
 * criterion on a p x m row-major matrix. The entry point checks shape and finiteness, validates
 * the parameters of the chosen kind, dispatches to one helper and finally rejects non-finite
 * output. The helpers index without checks of their own and rely on that order. Most are built on
 * the squared loadings and their row or column sums, and they are signed so that smaller values
 * are better. Two predicates tell which kinds are accepted for orthogonal and for oblique
 * rotation.
 */
#include "rotation/criteria.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"
#include "rotation/matrix.hpp"

namespace ortavel_core::rotation {

namespace {

// Double machine epsilon, added inside logarithms so that a zero loading gives about -36 instead
// of minus infinity and its product with zero stays 0.
constexpr double kEps = 2.220446049250313e-16;
using Eval = CriterionEvaluation;
using Vec = std::vector<double>;

// Ctrl-C during the passes over a large loading matrix: checks per 2^16 entries of a flat loop or
// per rows of about as many entries.
unsigned row_period(std::size_t m) { return interrupt_period(m); }

Vec squares(const Vec& l) {
  unsigned tick = 0;
  Vec s(l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    check_interrupt_every(tick, 1u << 16);
    s[i] = l[i] * l[i];
  }
  return s;
}
Vec row_sums(const Vec& s, std::size_t p, std::size_t m) {
  unsigned tick = 0;
  Vec r(p, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) r[i] += s[i * m + j];
  }
  return r;
}
Vec col_sums(const Vec& s, std::size_t p, std::size_t m) {
  unsigned tick = 0;
  Vec c(m, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) c[j] += s[i * m + j];
  }
  return c;
}
double total(const Vec& s) {
  double t = 0.0;
  for (double v : s) t += v;
  return t;
}

// Each squared loading is multiplied by the other squares in its row (weight 1 - kappa) and in its
// column (weight kappa). A single row with loadings 1, 1 and kappa = 0 has f = 1 in both cells and
// a value of 0.25 * 2 = 0.5. The factor 0.25 makes the gradient simply l * f, as every product of
// two squares occurs twice in the sum.
Eval cf(const Vec& l, std::size_t p, std::size_t m, double kappa) {
  unsigned tick = 0;
  const Vec s = squares(l), r = row_sums(s, p, m), c = col_sums(s, p, m);
  Eval e{0.0, Vec(l.size())};
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t k = i * m + j;
      const double f = (1.0 - kappa) * (r[i] - s[k]) + kappa * (c[j] - s[k]);
      e.value += s[k] * f;
      e.gradient[k] = l[k] * f;
    }
  }
  e.value *= 0.25;
  return e;
}

// The negated sum of fourth powers, reduced by gamma / p times the squared column sums. With gamma
// = 0 it equals quartimax, and with gamma = 1 it equals varimax as computed below.
Eval orthomax(const Vec& l, std::size_t p, std::size_t m, double gamma) {
  unsigned tick = 0;
  const Vec s = squares(l), c = col_sums(s, p, m);
  const double pd = static_cast<double>(p);
  double s2 = 0.0, c2 = 0.0;
  for (double v : s) s2 += v * v;
  for (double v : c) c2 += v * v;
  Eval e{-0.25 * (s2 - (gamma / pd) * c2), Vec(l.size())};
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t k = i * m + j;
      e.gradient[k] = -l[k] * (s[k] - gamma * c[j] / pd);
    }
  }
  return e;
}

// x holds, for each cell, the sum of the other squared loadings in its row, so the value adds up
// products of squares across pairs of factors. A nonzero gamma also subtracts gamma times the
// column mean of x.
Eval oblimin(const Vec& l, std::size_t p, std::size_t m, double gamma) {
  unsigned tick = 0;
  const Vec s = squares(l), r = row_sums(s, p, m);
  Vec x(l.size());
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) x[i * m + j] = r[i] - s[i * m + j];
  }
  if (gamma != 0.0) {
    // The column sums must be complete before x is changed, since each cell is adjusted by the sum
    // of the unadjusted column.
    const Vec cx = col_sums(x, p, m);
    const double g = gamma / static_cast<double>(p);
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < m; ++j) x[i * m + j] -= g * cx[j];
  }
  Eval e{0.0, Vec(l.size())};
  for (std::size_t k = 0; k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    e.value += s[k] * x[k];
    e.gradient[k] = l[k] * x[k];
  }
  e.value *= 0.25;
  return e;
}

// Sums over rows the geometric mean of delta + l^2, which is small as soon as one loading in the
// row is near zero. With delta = 0.01, loadings 0.3 and 0 give sqrt(0.1 * 0.01), about 0.032. A
// positive delta keeps the logarithm finite and the gradient's divisor nonzero. With skip_first
// the first column is left out and its gradient stays 0.
Eval geomin(const Vec& l, std::size_t p, std::size_t m, bool skip_first, double delta) {
  unsigned tick = 0;
  const std::size_t j0 = skip_first ? 1 : 0;
  // Number of factors in the mean; skipping a column needs m > 1, which validate ensures by asking
  // for at least three factors.
  const double k = static_cast<double>(m - j0);
  Eval e{0.0, Vec(l.size(), 0.0)};
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    double sl = 0.0;
    for (std::size_t j = j0; j < m; ++j) sl += std::log(delta + l[i * m + j] * l[i * m + j]);
    const double g = std::exp(sl / k);
    e.value += g;
    for (std::size_t j = j0; j < m; ++j) {
      const std::size_t c = i * m + j;
      e.gradient[c] = 2.0 * l[c] * g / (k * (delta + l[c] * l[c]));
    }
  }
  return e;
}

Eval target(const Vec& l, const Vec& tg, const Vec& w) {
  unsigned tick = 0;
  Eval e{0.0, Vec(l.size(), 0.0)};
  for (std::size_t k = 0; k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    // A NaN target marks a free cell. It must be skipped and not multiplied by a zero weight,
    // because NaN * 0 is still NaN.
    if (std::isnan(tg[k]) || w[k] == 0.0) continue;
    const double d = l[k] - tg[k];
    e.value += w[k] * d * d;
    e.gradient[k] = 2.0 * w[k] * d;
  }
  return e;
}

// Half the entropy-like sum -s * log(s) of the squared loadings. The gradient treats s / (s +
// kEps) as 1, which is exact up to rounding unless s is itself near kEps.
Eval entropy(const Vec& l) {
  unsigned tick = 0;
  Eval e{0.0, Vec(l.size())};
  for (std::size_t k = 0; k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    const double s = l[k] * l[k];
    const double lg = std::log(s + kEps);
    e.value += s * lg;
    e.gradient[k] = -l[k] * (1.0 + lg);
  }
  e.value *= -0.5;
  return e;
}

// Treats the squared loadings as a joint distribution over rows and factors: log(m) plus the joint
// entropy minus the two marginal entropies, which is log(m) minus the mutual information. A 2 x 2
// identity gives log 2 + log 2 - log 2 - log 2 = 0, the best case. An all-zero matrix makes st
// zero, and the resulting NaN is caught by evaluate.
Eval infomax(const Vec& l, std::size_t p, std::size_t m) {
  unsigned tick = 0;
  const Vec s = squares(l), r = row_sums(s, p, m), c = col_sums(s, p, m);
  const double st = total(s);
  double f = std::log(static_cast<double>(m));
  Vec h(l.size()), hr(p), hc(m);
  double a0 = 0.0, a1 = 0.0, a2 = 0.0;
  for (std::size_t k = 0; k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    const double ek = s[k] / st, lg = std::log(ek + kEps);
    f -= ek * lg;
    h[k] = -(lg + 1.0);
    // h, hr and hc are derivatives with respect to the shares; a0, a1 and a2 become their weighted
    // means once divided by st. Subtracting those means in the gradient accounts for st itself
    // changing with every loading.
    a0 += s[k] * h[k];
  }
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    const double ei = r[i] / st, lg = std::log(ei + kEps);
    f += ei * lg;
    hr[i] = -(lg + 1.0);
    a1 += r[i] * hr[i];
  }
  for (std::size_t j = 0; j < m; ++j) {
    const double ej = c[j] / st, lg = std::log(ej + kEps);
    f += ej * lg;
    hc[j] = -(lg + 1.0);
    a2 += c[j] * hc[j];
  }
  a0 /= st;
  a1 /= st;
  a2 /= st;
  Eval e{f, Vec(l.size())};
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t k = i * m + j;
      e.gradient[k] = 2.0 * l[k] * ((h[k] - a0) - (hr[i] - a1) - (hc[j] - a2)) / st;
    }
  }
  return e;
}

// Log of the ratio between the entropy within the factors and the entropy of the factors' shares
// of the total. Both entropies must be strictly positive for the logarithms to exist, hence the
// two failure checks.
Result<Eval> mccammon(const Vec& l, std::size_t p, std::size_t m) {
  unsigned tick = 0;
  const Vec s = squares(l), c = col_sums(s, p, m);
  const double st = total(s);
  bool bad = m == 0 || !(st > 0.0);
  // Written as a negated comparison so that NaN is rejected along with zero; c[j] is a divisor
  // below.
  for (double v : c) bad = bad || !(v > 0.0);
  if (bad) return fail("mccammon requires nonzero variance in every factor");
  Vec pm(l.size()), lam(l.size()), q(m), mu(m);
  double nn = 0.0, mm = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t k = i * m + j;
      pm[k] = s[k] / c[j];
      // Uses the limit 0 * log(0) = 0. The gradient of such a cell also vanishes, because it is
      // multiplied by its zero loading.
      lam[k] = pm[k] > 0.0 ? std::log(pm[k]) : 0.0;
      nn += pm[k] * lam[k];
    }
  }
  for (std::size_t j = 0; j < m; ++j) {
    q[j] = c[j] / st;
    mu[j] = q[j] > 0.0 ? std::log(q[j]) : 0.0;
    mm += q[j] * mu[j];
  }
  // nn and mm are negated entropies. mm is 0 with a single factor, and nn is 0 when each factor
  // has just one nonzero loading.
  if (nn >= -1e-15 || mm >= -1e-15) return fail("mccammon entropy is degenerate");
  Vec phi(m, 0.0), g(m);
  double beta = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    // phi and beta are the weighted means of the entropy derivatives, needed because the column
    // sums and the total depend on the loadings too.
    for (std::size_t j = 0; j < m; ++j) phi[j] += pm[i * m + j] * -(lam[i * m + j] + 1.0);
  }
  for (std::size_t j = 0; j < m; ++j) {
    g[j] = -(mu[j] + 1.0);
    beta += q[j] * g[j];
  }
  Eval e{std::log(-nn) - std::log(-mm), Vec(l.size())};
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t k = i * m + j;
      const double ek = -(lam[k] + 1.0);
      e.gradient[k] = 2.0 * l[k] * ((g[j] - beta) / (st * mm) - (ek - phi[j]) / (c[j] * nn));
    }
  }
  return e;
}

// Sums the given number of smallest squared loadings and pulls just those toward zero. Loadings
// 0.8, 0.1, 0.2, 0.7 with zeros = 2 give 0.01 + 0.04 = 0.05. The selection can change between
// calls as the loadings move. zeros must not exceed the number of cells, which validate checks.
Eval simplimax(const Vec& l, std::size_t zeros) {
  const Vec s = squares(l);
  std::vector<std::size_t> idx(s.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  stable_sort_checked(idx, [&](std::size_t a, std::size_t b) { return s[a] < s[b]; });
  Eval e{0.0, Vec(l.size(), 0.0)};
  for (std::size_t t = 0; t < zeros; ++t) {
    e.value += s[idx[t]];
    e.gradient[idx[t]] = 2.0 * l[idx[t]];
  }
  return e;
}

// Ignores the first column and penalises rows that load on several of the others. t * t - s2 is
// twice the sum of products over pairs: squares 0.2 and 0.3 give 0.25 - 0.13 = 0.12 = 2 * 0.06.
Eval bifactor(const Vec& l, std::size_t p, std::size_t m) {
  unsigned tick = 0;
  const Vec s = squares(l);
  Eval e{0.0, Vec(l.size(), 0.0)};
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    double t = 0.0, s2 = 0.0;
    for (std::size_t j = 1; j < m; ++j) {
      t += s[i * m + j];
      s2 += s[i * m + j] * s[i * m + j];
    }
    e.value += t * t - s2;
    for (std::size_t j = 1; j < m; ++j) e.gradient[i * m + j] = 4.0 * l[i * m + j] * (t - s[i * m + j]);
  }
  return e;
}

// Weights each pair of rows by a function of their reproduced correlation b and sums the products
// of their squared loadings factor by factor. The first kind rewards sharing a factor when b^2 is
// large; the second penalises it when b^2 is small. The work matrices are p x p, so memory grows
// with the square of the number of rows.
Eval tandem(const Vec& l, std::size_t p, std::size_t m, bool first_kind) {
  unsigned tick = 0;
  const Vec s = squares(l);
  const Vec b = matmul(l, p, m, transpose(l, p, m), p);
  Vec c(b.size());
  for (std::size_t k = 0; k < b.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    c[k] = first_kind ? b[k] * b[k] : 1.0 - b[k] * b[k];
  }
  const Vec cs = matmul(c, p, p, s, m);
  const Vec sst = matmul(s, p, m, transpose(s, p, m), p);
  Vec bs(b.size());
  for (std::size_t k = 0; k < b.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    bs[k] = b[k] * sst[k];
  }
  const Vec bsl = matmul(bs, p, p, l, m);
  Eval e{0.0, Vec(l.size())};
  for (std::size_t k = 0; k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    e.value += s[k] * cs[k];
    // The cs term comes from differentiating the squared loadings, the bsl term from
    // differentiating b. The second has the opposite sign in the second kind because the weight
    // there is 1 - b^2.
    e.gradient[k] = first_kind ? -(4.0 * l[k] * cs[k] + 4.0 * bsl[k]) : 4.0 * l[k] * cs[k] - 4.0 * bsl[k];
  }
  if (first_kind) e.value = -e.value;
  return e;
}

// Minus the log of the fourth-power sum over the squared sum of squares, so rescaling all loadings
// leaves the value unchanged.
Result<Eval> oblimax(const Vec& l) {
  unsigned tick = 0;
  double q2 = 0.0, q4 = 0.0;
  for (double v : l) {
    q2 += v * v;
    q4 += v * v * v * v;
  }
  // Both sums are tested because q4 can underflow to 0 while q2 is still positive, as with
  // loadings around 1e-100.
  if (l.empty() || !(q2 > 0.0) || !(q4 > 0.0)) return fail("oblimax requires nonzero loadings");
  Eval e{-std::log(q4) + 2.0 * std::log(q2), Vec(l.size())};
  for (std::size_t k = 0; k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    e.gradient[k] = -(4.0 * l[k] * l[k] * l[k] / q4 - 4.0 * l[k] / q2);
  }
  return e;
}

// Compares the log determinant of the cross-products of squared loadings with that of their
// diagonal. The value is 0 when the columns of squares are orthogonal and grows as they overlap. A
// failure to invert the matrix is passed on to the caller.
Result<Eval> bentler(const Vec& l, std::size_t p, std::size_t m) {
  unsigned tick = 0;
  const Vec s = squares(l);
  const Vec mm = crossprod(s, s, p, m, m);
  OV_TRY(auto ldi, positive_logdet_inverse(mm, m));
  double sd = 0.0;
  Vec w = ldi.second;
  for (std::size_t j = 0; j < m; ++j) {
    sd += std::log(mm[j * m + j]);
    // Turns w into the inverse minus the inverse of the diagonal, the derivative of the two log
    // determinants taken together.
    w[j * m + j] -= 1.0 / mm[j * m + j];
  }
  const Vec sw = matmul(s, p, m, w, m);
  Eval e{-0.25 * (ldi.first - sd), Vec(l.size())};
  for (std::size_t k = 0; k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    e.gradient[k] = -l[k] * sw[k];
  }
  return e;
}

Eval quartimax(const Vec& l) {
  unsigned tick = 0;
  Eval e{0.0, Vec(l.size())};
  for (std::size_t k = 0; k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    const double s = l[k] * l[k];
    e.value += s * s;
    e.gradient[k] = -l[k] * s;
  }
  e.value *= -0.25;
  return e;
}

// Spread of the squared loadings around their column means, negated unless minimise is set, so the
// same code serves both directions. The gradient needs no term for the means, as the deviations in
// a column sum to zero.
Eval varimax(const Vec& l, std::size_t p, std::size_t m, bool minimise) {
  unsigned tick = 0;
  const Vec s = squares(l);
  const double pd = static_cast<double>(p);
  Vec mu(m, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) mu[j] += s[i * m + j] / pd;
  }
  const double sign = minimise ? 1.0 : -1.0;
  Eval e{0.0, Vec(l.size())};
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period(m));
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t k = i * m + j;
      const double d = s[k] - mu[j];
      e.value += d * d;
      e.gradient[k] = sign * l[k] * d;
    }
  }
  e.value *= sign * 0.25;
  return e;
}

// Weighted sum of squared loadings divided by the number of rows. The weights are taken as
// constants here, so the gradient holds for the weights passed in this call.
Eval lp_wls(const Vec& l, const Vec& w, std::size_t p) {
  unsigned tick = 0;
  const double pd = static_cast<double>(p);
  Eval e{0.0, Vec(l.size())};
  for (std::size_t k = 0; k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    e.value += w[k] * l[k] * l[k];
    e.gradient[k] = 2.0 * w[k] * l[k] / pd;
  }
  e.value /= pd;
  return e;
}

// Accepts a cell as specified when its weight is 1 and its target finite. Infinite targets fail
// even at weight 0, while NaN is allowed as a free cell. At least one specified cell is required,
// since otherwise the criterion would be 0 for every rotation.
Status validate_target(const RotationCriterion& c, std::size_t cells) {
  if (c.target.size() != cells || c.weights.size() != cells)
    return fail("target and weights must match the loading-matrix shape");
  std::size_t counted = 0;
  for (std::size_t k = 0; k < cells; ++k) {
    const double w = c.weights[k], t = c.target[k];
    if (!std::isfinite(w) || (w != 0.0 && w != 1.0)) return fail("target weights must be binary zero-or-one values");
    if (w == 1.0 && std::isfinite(t))
      ++counted;
    else if (std::isinf(t))
      return fail("target cells must be finite or NaN");
  }
  if (counted == 0) return fail("target rotation requires at least one specified weighted cell");
  return {};
}

}  // namespace

const char* criterion_name(CriterionKind kind) {
  // Indexed by the enumerator's value, so the order must match CriterionKind and a new kind needs
  // its name at the same position.
  static const char* const names[] = {"crawford_ferguson", "orthomax", "oblimin",  "geomin",    "target",
                                      "entropy",           "infomax",  "mccammon", "simplimax", "bifactor",
                                      "bigeomin",          "tandem_i", "tandem_ii", "oblimax",  "bentler",
                                      "quartimax",         "varimax",  "varimin",  "lp_wls"};
  return names[static_cast<unsigned>(kind)];
}

bool supports_orthogonal(CriterionKind k) {
  return k != CriterionKind::Oblimin && k != CriterionKind::Simplimax && k != CriterionKind::Oblimax;
}

// Lists the kinds that are refused; a kind added to the enum counts as oblique unless it is
// entered here.
bool supports_oblique(CriterionKind k) {
  switch (k) {
    case CriterionKind::Orthomax:
    case CriterionKind::Mccammon:
    case CriterionKind::TandemI:
    case CriterionKind::TandemII:
    case CriterionKind::Quartimax:
    case CriterionKind::Varimax:
    case CriterionKind::Varimin:
      return false;
    default:
      return true;
  }
}

// Checks just the parameters that the chosen kind reads, so unused fields may hold anything. Kinds
// without parameters succeed by default.
Status validate(const RotationCriterion& c, std::size_t p, std::size_t m) {
  switch (c.kind) {
    case CriterionKind::CrawfordFerguson:
      if (!std::isfinite(c.kappa) || c.kappa < 0.0 || c.kappa > 1.0)
        return fail("crawford_ferguson kappa must be finite and in [0, 1]");
      break;
    case CriterionKind::Orthomax:
    case CriterionKind::Oblimin:
      if (!std::isfinite(c.gamma)) return fail("rotation gamma must be finite");
      break;
    case CriterionKind::Geomin:
    case CriterionKind::Bigeomin:
      if (!std::isfinite(c.delta) || !(c.delta > 0.0)) return fail("geomin delta must be finite and positive");
      if (c.kind == CriterionKind::Bigeomin && m < 3) return fail("bifactor rotation requires at least three factors");
      break;
    case CriterionKind::Bifactor:
      // With two factors there is a single column besides the first, no pair to penalise, and the
      // criterion would be 0 everywhere.
      if (m < 3) return fail("bifactor rotation requires at least three factors");
      break;
    case CriterionKind::Simplimax:
      if (c.zeros < 1 || c.zeros > p * m) return fail("simplimax zeros must be in 1..=rows*factors");
      break;
    case CriterionKind::LpWls:
      if (c.weights.size() != p * m) return fail("lp_wls weights must match the loading-matrix shape");
      for (double w : c.weights)
        if (!std::isfinite(w) || w < 0.0) return fail("lp_wls weights must be finite and non-negative");
      break;
    case CriterionKind::Target:
      return validate_target(c, p * m);
    default:
      break;
  }
  return {};
}

Result<CriterionEvaluation> evaluate(const RotationCriterion& c, const std::vector<double>& l, std::size_t p,
                                     std::size_t m) {
  // The shape is tested first because the helpers address cells up to p * m; the scan then stops
  // at the first non-finite loading.
  bool ok = l.size() == p * m;
  unsigned tick = 0;
  for (std::size_t k = 0; ok && k < l.size(); ++k) {
    check_interrupt_every(tick, 1u << 16);
    ok = std::isfinite(l[k]);
  }
  if (!ok) return fail("criterion loadings must be a finite rows x factors matrix");
  // Must run before the dispatch: target, lp_wls and simplimax index by sizes and counts that are
  // confirmed here.
  if (auto s = validate(c, p, m); !s) return std::move(s).failure();
  Result<Eval> r = Eval{};
  switch (c.kind) {
    case CriterionKind::CrawfordFerguson: r = cf(l, p, m, c.kappa); break;
    case CriterionKind::Orthomax: r = orthomax(l, p, m, c.gamma); break;
    case CriterionKind::Oblimin: r = oblimin(l, p, m, c.gamma); break;
    case CriterionKind::Geomin: r = geomin(l, p, m, false, c.delta); break;
    case CriterionKind::Bigeomin: r = geomin(l, p, m, true, c.delta); break;
    case CriterionKind::Target: r = target(l, c.target, c.weights); break;
    case CriterionKind::Entropy: r = entropy(l); break;
    case CriterionKind::Infomax: r = infomax(l, p, m); break;
    case CriterionKind::Mccammon: r = mccammon(l, p, m); break;
    case CriterionKind::Simplimax: r = simplimax(l, c.zeros); break;
    case CriterionKind::Bifactor: r = bifactor(l, p, m); break;
    case CriterionKind::TandemI: r = tandem(l, p, m, true); break;
    case CriterionKind::TandemII: r = tandem(l, p, m, false); break;
    case CriterionKind::Oblimax: r = oblimax(l); break;
    case CriterionKind::Bentler: r = bentler(l, p, m); break;
    case CriterionKind::Quartimax: r = quartimax(l); break;
    case CriterionKind::Varimax: r = varimax(l, p, m, false); break;
    case CriterionKind::Varimin: r = varimax(l, p, m, true); break;
    case CriterionKind::LpWls: r = lp_wls(l, c.weights, p); break;
  }
  // Passes on the specific message of a helper that can fail, before the value is read.
  if (!r) return r;
  // Finite loadings can still overflow: a loading of 1e100 has a fourth power beyond the range of
  // double.
  bool finite = std::isfinite(r->value);
  for (double g : r->gradient) {
    check_interrupt_every(tick, 1u << 16);
    finite = finite && std::isfinite(g);
  }
  if (!finite) return fail(format("{} produced a non-finite value or gradient", criterion_name(c.kind)));
  return r;
}

}  // namespace ortavel_core::rotation

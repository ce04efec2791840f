#include "poly_kernels.hpp"

#include "lib/interrupt.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw InternalError(what);
}

// ln(1 - exp(g - e)) for boundary predictors e >= g. Equal infinite boundaries (a left-out item's
// thresholds) bound an empty cell, as equal finite ones do: -inf rather than the NaN of inf - inf.
inline double log1m_exp_gap(double g, double e) {
  double d = g - e;
  if (std::isnan(d) && g == e) [[unlikely]] d = 0.0;
  return std::log(-std::expm1(d));
}

// ln P_k of a middle graded category from its two boundary predictors e = base + d[k-1] and
// g = base + d[k]: sigma(e) - sigma(g) = sigma(e) (1 - sigma(g)) (1 - exp(g - e)). Shared by the
// logprob, gradient and Hessian kernels so that their values agree bit for bit.
inline double grm_mid_logprob(double e, double g) {
  return log_sigmoid(e) + log1m_sigmoid(g) + log1m_exp_gap(g, e);
}

// Boundaries (or categories) between two interrupt checks of a kernel: only a caller-sized item of
// millions of categories reaches one.
constexpr unsigned kKernelPeriod = 1u << 12;

// ln P_0 .. ln P_m of a graded item with m >= 1 boundaries into out; lw (m values, may be null)
// receives ln sigma(t_i) + ln(1 - sigma(t_i)). The values of grm_mid_logprob and its neighbours.
inline void grm_logprobs_lw(std::span<const double> intercepts, double base, double* out, double* lw) {
  const std::size_t m = intercepts.size();
  double ls_prev = 0.0, t_prev = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < m; ++i) {
    check_interrupt_every(tick, kKernelPeriod);
    const double t = base + intercepts[i];
    double ls, lm;
    log_sigmoid_pair(t, ls, lm);
    out[i] = i == 0 ? lm : ls_prev + lm + log1m_exp_gap(t, t_prev);
    if (lw != nullptr) lw[i] = ls + lm;
    ls_prev = ls;
    t_prev = t;
  }
  out[m] = ls_prev;
}

// ln P_(i+1) of a graded item with m boundaries, given t_i = base + d[i].
inline double grm_upper_logprob(std::span<const double> intercepts, double base, double ti, std::size_t i) {
  return i + 1 == intercepts.size() ? log_sigmoid(ti) : grm_mid_logprob(ti, base + intercepts[i + 1]);
}

}  // namespace

void grm_logprobs_into(std::span<const double> intercepts, double base, std::span<double> out) {
  const std::size_t m = intercepts.size();
  require(out.size() == m + 1, "grm_logprobs output length");
  if (m == 0) {
    out[0] = 0.0;
    return;
  }
  grm_logprobs_lw(intercepts, base, out.data(), nullptr);
}

std::vector<double> grm_logprobs(std::span<const double> intercepts, double base) {
  std::vector<double> out = filled_checked(intercepts.size() + 1, 0.0);  // as long as the input
  grm_logprobs_into(intercepts, base, out);
  return out;
}

void gpcm_logprobs_into(std::span<const double> scores, std::span<const double> intercepts, double base,
                        std::span<double> out) {
  const std::size_t k_cat = scores.size();
  require(intercepts.size() >= k_cat && out.size() == k_cat, "gpcm_logprobs lengths");
  double mx = -std::numeric_limits<double>::infinity();
  unsigned tick = 0;
  for (std::size_t k = 0; k < k_cat; ++k) {
    check_interrupt_every(tick, 16 * kKernelPeriod);
    const double z = base * scores[k] + intercepts[k];
    out[k] = z;
    if (z > mx) mx = z;
  }
  if (mx == std::numeric_limits<double>::infinity()) [[unlikely]] {
    // Categories at +inf share all the probability (z - mx would be inf - inf); NaN stays NaN.
    double n_top = 0.0;
    bool nan = false;
    for (std::size_t k = 0; k < k_cat; ++k) {
      n_top += out[k] == mx ? 1.0 : 0.0;
      nan |= std::isnan(out[k]);
    }
    const double top = n_top > 1.0 ? -std::log(n_top) : 0.0;
    for (std::size_t k = 0; k < k_cat; ++k)
      out[k] = nan ? std::numeric_limits<double>::quiet_NaN() : out[k] == mx ? top : -mx;
    return;
  }
  double s = 0.0;
  for (std::size_t k = 0; k < k_cat; ++k) {
    check_interrupt_every(tick, kKernelPeriod);
    s += std::exp(out[k] - mx);
  }
  const double lse = mx + std::log(s);
  for (std::size_t k = 0; k < k_cat; ++k) out[k] = out[k] - lse;
}

std::vector<double> gpcm_logprobs(std::span<const double> scores, std::span<const double> intercepts,
                                  double base) {
  std::vector<double> out = filled_checked(scores.size(), 0.0);  // as long as the input
  gpcm_logprobs_into(scores, intercepts, base, out);
  return out;
}

// The boundary loops below carry ln P_i from the previous boundary, so no scratch array is needed.
double grm_node_gradient_into(std::span<const double> intercepts, std::span<const double> counts,
                              double base, std::span<double> d_intercepts) {
  const std::size_t m = intercepts.size();
  require(counts.size() == m + 1 && d_intercepts.size() == m, "grm_node_gradient lengths");
  if (m == 0) return 0.0;
  double lp_lo = log1m_sigmoid(base + intercepts[0]);  // ln P_i
  double d_base = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double ti = base + intercepts[i];
    const double lp_hi = grm_upper_logprob(intercepts, base, ti, i);
    const double lw = log_sigmoid(ti) + log1m_sigmoid(ti);
    const double r_hi = counts[i + 1];
    const double r_lo = counts[i];
    const double a = r_hi != 0.0 ? r_hi * std::exp(lw - lp_hi) : 0.0;
    const double b = r_lo != 0.0 ? r_lo * std::exp(lw - lp_lo) : 0.0;
    d_intercepts[i] = a - b;
    lp_lo = lp_hi;
  }
  for (std::size_t i = 0; i < m; ++i) d_base += d_intercepts[i];
  return d_base;
}

GrmNodeGradient grm_node_gradient(std::span<const double> intercepts, std::span<const double> counts,
                                  double base) {
  GrmNodeGradient out;
  out.d_intercepts.resize(intercepts.size());
  out.d_base = grm_node_gradient_into(intercepts, counts, base, out.d_intercepts);
  return out;
}

double gpcm_node_gradient_into(std::span<const double> scores, std::span<const double> intercepts,
                               std::span<const double> counts, double base, std::span<double> d_intercepts,
                               std::span<double> d_scores) {
  const std::size_t k_cat = scores.size();
  require(k_cat >= 1 && intercepts.size() >= k_cat && counts.size() == k_cat &&
              d_intercepts.size() == k_cat - 1 && d_scores.size() == k_cat - 1,
          "gpcm_node_gradient lengths");
  double mx = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < k_cat; ++k) {
    const double z = base * scores[k] + intercepts[k];
    if (z > mx) mx = z;
  }
  double s = 0.0;
  for (std::size_t k = 0; k < k_cat; ++k) s += std::exp((base * scores[k] + intercepts[k]) - mx);
  const double lse = mx + std::log(s);
  double n_total = 0.0;
  for (std::size_t k = 0; k < k_cat; ++k) n_total += counts[k];
  double d_base = 0.0;
  for (std::size_t k = 0; k < k_cat; ++k) {
    const double p = std::exp((base * scores[k] + intercepts[k]) - lse);
    const double resid = counts[k] - n_total * p;
    d_base += scores[k] * resid;
    if (k > 0) {
      d_intercepts[k - 1] = resid;
      d_scores[k - 1] = base * resid;
    }
  }
  return d_base;
}

double grm_logprobs_gradient_into(std::span<const double> intercepts, std::span<const double> counts, double base,
                                  std::span<double> out, std::span<double> d_intercepts) {
  const std::size_t m = intercepts.size();
  require(out.size() == m + 1 && counts.size() == m + 1 && d_intercepts.size() == m,
          "grm_logprobs_gradient lengths");
  if (m == 0) {
    out[0] = 0.0;
    return 0.0;
  }
  // d_intercepts holds ln w_i until the derivative of boundary i replaces it.
  grm_logprobs_lw(intercepts, base, out.data(), d_intercepts.data());
  for (std::size_t i = 0; i < m; ++i) {
    const double lw = d_intercepts[i];
    const double a = counts[i + 1] != 0.0 ? counts[i + 1] * std::exp(lw - out[i + 1]) : 0.0;
    const double b = counts[i] != 0.0 ? counts[i] * std::exp(lw - out[i]) : 0.0;
    d_intercepts[i] = a - b;
  }
  double d_base = 0.0;
  for (std::size_t i = 0; i < m; ++i) d_base += d_intercepts[i];
  return d_base;
}

double gpcm_logprobs_gradient_into(std::span<const double> scores, std::span<const double> intercepts,
                                   std::span<const double> counts, double base, std::span<double> out,
                                   std::span<double> d_intercepts, std::span<double> d_scores) {
  const std::size_t k_cat = scores.size();
  require(k_cat >= 1 && counts.size() == k_cat && d_intercepts.size() == k_cat - 1 && d_scores.size() == k_cat - 1,
          "gpcm_logprobs_gradient lengths");
  gpcm_logprobs_into(scores, intercepts, base, out);
  double n_total = 0.0;
  for (std::size_t k = 0; k < k_cat; ++k) n_total += counts[k];
  double d_base = 0.0;
  for (std::size_t k = 0; k < k_cat; ++k) {
    const double resid = counts[k] - n_total * std::exp(out[k]);
    d_base += scores[k] * resid;
    if (k > 0) {
      d_intercepts[k - 1] = resid;
      d_scores[k - 1] = base * resid;
    }
  }
  return d_base;
}

GpcmNodeGradient gpcm_node_gradient(std::span<const double> scores, std::span<const double> intercepts,
                                    std::span<const double> counts, double base) {
  GpcmNodeGradient out;
  const std::size_t m = scores.empty() ? 0 : scores.size() - 1;
  out.d_intercepts.resize(m);
  out.d_scores.resize(m);
  out.d_base = gpcm_node_gradient_into(scores, intercepts, counts, base, out.d_intercepts, out.d_scores);
  return out;
}

double grm_node_hessian_into(std::span<const double> intercepts, std::span<const double> counts, double base,
                             std::span<double> cross, std::span<double> d2_intercepts) {
  const std::size_t m = intercepts.size();
  require(counts.size() == m + 1 && cross.size() == m && d2_intercepts.size() == m * m,
          "grm_node_hessian lengths");
  if (m == 0) return 0.0;
  for (double& v : d2_intercepts) v = 0.0;
  double lp_lo = log1m_sigmoid(base + intercepts[0]);  // ln P_i
  double prev_lw = 0.0;                                // ln w_(i-1)
  for (std::size_t i = 0; i < m; ++i) {
    const double ti = base + intercepts[i];
    const double lp_hi = grm_upper_logprob(intercepts, base, ti, i);
    const double lw = log_sigmoid(ti) + log1m_sigmoid(ti);
    const double u = ti >= 0.0 ? 1.0 - 2.0 / (std::exp(-ti) + 1.0)
                               : 1.0 - 2.0 * std::exp(ti) / (std::exp(ti) + 1.0);
    const double r_hi = counts[i + 1];
    const double r_lo = counts[i];
    const double alpha = r_hi != 0.0 ? std::exp(lw - lp_hi) : 0.0;
    const double beta = r_lo != 0.0 ? std::exp(lw - lp_lo) : 0.0;
    d2_intercepts[i * m + i] = (r_hi * alpha - r_lo * beta) * u - (r_hi * alpha * alpha + r_lo * beta * beta);
    // Off-diagonal (i-1, i): shares category i, whose count is r_lo here.
    if (i > 0 && r_lo != 0.0) {
      const double h = r_lo * std::exp(prev_lw + lw - 2.0 * lp_lo);
      d2_intercepts[(i - 1) * m + i] = h;
      d2_intercepts[i * m + (i - 1)] = h;
    }
    prev_lw = lw;
    lp_lo = lp_hi;
  }
  double d2_base = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    // Row sum in column order; the skipped entries are exact zeros.
    double s = 0.0;
    if (i > 0) s += d2_intercepts[i * m + i - 1];
    s += d2_intercepts[i * m + i];
    if (i + 1 < m) s += d2_intercepts[i * m + i + 1];
    cross[i] = s;
    d2_base += s;
  }
  return d2_base;
}

GrmNodeHessian grm_node_hessian(std::span<const double> intercepts, std::span<const double> counts,
                                double base) {
  const std::size_t m = intercepts.size();
  GrmNodeHessian out;
  out.cross.resize(m);
  std::vector<double> flat(m * m);
  out.d2_base = grm_node_hessian_into(intercepts, counts, base, out.cross, flat);
  out.d2_intercepts.assign(m, std::vector<double>(m));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) out.d2_intercepts[i][j] = flat[i * m + j];
  return out;
}

namespace {

// Shared elimination over row pointers; rows[r] holds at least n values. False when a small pivot
// stopped it.
bool gauss_jordan(double** rows, std::size_t n, double* b) {
  for (std::size_t i = 0; i < n; ++i) {
    if (n >= 64) check_interrupt();  // a pivot step costs n^2: only large systems take long
    std::size_t p = i;
    double best = std::fabs(rows[i][i]);
    for (std::size_t r = i + 1; r < n; ++r) {
      const double v = std::fabs(rows[r][i]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    if (best < 1e-12) return false;  // singular or nearly so: hand back b as reduced so far
    std::swap(rows[i], rows[p]);
    std::swap(b[i], b[p]);
    const double* piv = rows[i];
    for (std::size_t r = 0; r < n; ++r) {
      if (r == i) continue;
      double* row = rows[r];
      const double f = row[i] / piv[i];
      for (std::size_t c = i; c < n; ++c) row[c] -= f * piv[c];
      b[r] -= f * b[i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) b[i] = b[i] / rows[i][i];
  return true;
}

}  // namespace

bool solve_small_inplace(std::span<double> a, std::span<double> b) {
  const std::size_t n = b.size();
  require(a.size() == n * n, "solve_small matrix size");
  constexpr std::size_t kStackRows = 64;
  double* stack_rows[kStackRows];
  std::vector<double*> heap_rows;
  double** rows = stack_rows;
  if (n > kStackRows) {
    heap_rows.resize(n);
    rows = heap_rows.data();
  }
  for (std::size_t r = 0; r < n; ++r) rows[r] = a.data() + r * n;
  return gauss_jordan(rows, n, b.data());
}

std::vector<double> solve_small(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  require(a.size() >= n, "solve_small matrix rows");
  std::vector<double*> rows(n);
  for (std::size_t r = 0; r < n; ++r) {
    require(a[r].size() >= n, "solve_small matrix row length");
    rows[r] = a[r].data();
  }
  gauss_jordan(rows.data(), n, b.data());
  return b;
}

}  // namespace ortavel_core::poly

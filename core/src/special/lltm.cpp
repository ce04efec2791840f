#include "special/lltm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::lltm {

namespace {

constexpr std::size_t kNodes = 41;
constexpr std::size_t kMaxIter = 100000;

// Pivot row of column k among rows k..n-1: the first of the largest magnitude.
std::size_t pivot_row(const std::vector<std::vector<double>>& a, std::size_t k, std::size_t n) {
  std::size_t p = k;
  double best = std::fabs(a[k][k]);
  for (std::size_t r = k + 1; r < n; ++r) {
    const double m = std::fabs(a[r][k]);
    if (m > best) {
      best = m;
      p = r;
    }
  }
  return p;
}

void check_rows(const std::vector<std::vector<double>>& a, std::size_t n) {
  if (a.size() < n) throw InternalError("small dense matrix has fewer rows than its order");
  for (std::size_t r = 0; r < n; ++r) {
    if (a[r].size() < n) throw InternalError("small dense matrix row is shorter than its order");
  }
}

double logistic(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

struct Rule {
  std::span<const double> nodes;
  std::vector<double> log_w;
};

Rule fixed_rule() {
  auto r = quadrature::resolve_gh_rule(kNodes);
  if (!r) throw InternalError("built-in 41-node Gauss-Hermite rule unavailable");
  Rule out{r.value().nodes, std::vector<double>(kNodes)};
  for (std::size_t q = 0; q < kNodes; ++q) out.log_w[q] = std::log(r.value().weights[q]);
  return out;
}

std::vector<double> induced_b(std::span<const double> coef, std::span<const double> design, std::size_t n_cols) {
  const std::size_t n_items = n_cols == 0 ? 0 : design.size() / n_cols;
  std::vector<double> b(n_items, 0.0);
  for (std::size_t j = 0; j < n_items; ++j) {
    double s = 0.0;
    for (std::size_t c = 0; c < n_cols; ++c) s += design[j * n_cols + c] * coef[c];
    b[j] = s;
  }
  return b;
}

void build_log_tables(const Rule& rule, std::span<const double> b, std::vector<double>& logp1,
                      std::vector<double>& logp0) {
  const std::size_t n_items = b.size();
  for (std::size_t q = 0; q < kNodes; ++q) {
    for (std::size_t j = 0; j < n_items; ++j) {
      const double x = rule.nodes[q] + b[j];
      logp1[q * n_items + j] = poly::log_sigmoid(x);
      logp0[q * n_items + j] = poly::log1m_sigmoid(x);
    }
  }
}

// Normalised posterior of person i over the nodes in `post`; returns the log marginal likelihood.
double person_posterior(std::size_t i, std::span<const double> y, std::span<const bool> observed,
                        std::size_t n_items, const Rule& rule, const std::vector<double>& logp1,
                        const std::vector<double>& logp0, double* post) {
  const double* yi = y.data() + i * n_items;
  const bool* oi = observed.data() + i * n_items;
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t q = 0; q < kNodes; ++q) {
    double s = rule.log_w[q];
    const double* l1 = logp1.data() + q * n_items;
    const double* l0 = logp0.data() + q * n_items;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (oi[j]) s += yi[j] * l1[j] + (1.0 - yi[j]) * l0[j];
    }
    post[q] = s;
    m = std::max(m, s);
  }
  double sum = 0.0;
  for (std::size_t q = 0; q < kNodes; ++q) {
    post[q] = std::exp(post[q] - m);
    sum += post[q];
  }
  for (std::size_t q = 0; q < kNodes; ++q) post[q] /= sum;
  return m + std::log(sum);
}

constexpr std::size_t kHeld = std::numeric_limits<std::size_t>::max();

// A z maximising c.z over the box |z_i| <= 1 subject to W z >= 0 (W row-major m x k), by the simplex method
// with Bland's rule on z = z+ - z- (the origin is a vertex, so no first phase); nothing when the pivots do
// not end within the cap.
std::optional<std::vector<double>> max_on_cone(std::span<const double> w, std::size_t m, std::size_t k,
                                               std::span<const double> c) {
  constexpr double kEps = 1e-12;
  const std::size_t rows = m + 2 * k, vars = 2 * k, cols = vars + rows + 1;
  std::vector<double> t((rows + 1) * cols, 0.0);  // the last row is the objective
  std::vector<std::size_t> basis(rows);
  const auto at = [&](std::size_t r, std::size_t j) -> double& { return t[r * cols + j]; };
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t i = 0; i < k; ++i) {
      at(r, i) = -w[r * k + i];
      at(r, k + i) = w[r * k + i];
    }
  for (std::size_t i = 0; i < 2 * k; ++i) {
    at(m + i, i) = 1.0;
    at(m + i, cols - 1) = 1.0;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    at(r, vars + r) = 1.0;
    basis[r] = vars + r;
  }
  for (std::size_t i = 0; i < k; ++i) {
    at(rows, i) = -c[i];
    at(rows, k + i) = c[i];
  }
  const std::size_t cap = 50 * (rows + cols);
  for (std::size_t step = 0; step < cap; ++step) {
    check_interrupt();  // a pivot costs rows x cols
    std::size_t enter = cols;
    for (std::size_t j = 0; j + 1 < cols && enter == cols; ++j)
      if (at(rows, j) < -kEps) enter = j;
    if (enter == cols) {
      std::vector<double> z(k, 0.0);
      for (std::size_t r = 0; r < rows; ++r) {
        if (basis[r] < k) z[basis[r]] += at(r, cols - 1);
        else if (basis[r] < vars) z[basis[r] - k] -= at(r, cols - 1);
      }
      return z;
    }
    std::size_t leave = rows;
    double best = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
      const double a = at(r, enter);
      if (!(a > kEps)) continue;
      const double ratio = at(r, cols - 1) / a;
      if (leave == rows || ratio < best - kEps || (ratio <= best + kEps && basis[r] < basis[leave])) {
        leave = r;
        best = ratio;
      }
    }
    if (leave == rows) return std::nullopt;  // unbounded cannot happen inside the box
    const double piv = at(leave, enter);
    for (std::size_t j = 0; j < cols; ++j) at(leave, j) /= piv;
    for (std::size_t r = 0; r <= rows; ++r) {
      const double f = at(r, enter);
      if (r == leave || f == 0.0) continue;
      for (std::size_t j = 0; j < cols; ++j) at(r, j) -= f * at(leave, j);
    }
    basis[leave] = enter;
  }
  return std::nullopt;
}

// An item answered alike (`extreme`, ascending; `seen` 2 all right, 1 all wrong) whose easiness the
// likelihood can push to infinity (the first one the solver's optimal move shifts; some item moves
// exactly when the optimum is above 0): there is a move of the coefficients that keeps every other item's
// easiness where it is bounded (fixed for items answered both ways, not against the item's side for items
// answered alike) and moves this item's towards its side. kHeld when the design holds every such item.
Result<std::size_t> first_unheld_item(std::span<const double> d, std::size_t n_items, std::size_t n_cols,
                                      std::span<const std::uint8_t> seen, std::span<const std::size_t> extreme) {
  // Null space of the rows answered both ways, by reduced row echelon form.
  std::vector<double> a;
  std::size_t n_rows = 0;
  double largest = 0.0;
  for (std::size_t j = 0; j < n_items; ++j) {
    if (seen[j] != 3) continue;
    a.insert(a.end(), d.begin() + static_cast<std::ptrdiff_t>(j * n_cols),
             d.begin() + static_cast<std::ptrdiff_t>((j + 1) * n_cols));
    ++n_rows;
  }
  for (double v : d) largest = std::max(largest, std::fabs(v));
  const double tol = 1e-9 * std::max(largest, 1e-300);
  std::vector<std::size_t> pivot_col;
  for (std::size_t col = 0, row = 0; col < n_cols && row < n_rows; ++col) {
    check_interrupt();  // an elimination step costs rows x cols
    std::size_t p = row;
    for (std::size_t r = row + 1; r < n_rows; ++r)
      if (std::fabs(a[r * n_cols + col]) > std::fabs(a[p * n_cols + col])) p = r;
    if (!(std::fabs(a[p * n_cols + col]) > tol)) continue;
    for (std::size_t c = 0; c < n_cols; ++c) std::swap(a[p * n_cols + c], a[row * n_cols + c]);
    const double piv = a[row * n_cols + col];
    for (std::size_t c = 0; c < n_cols; ++c) a[row * n_cols + c] /= piv;
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double f = a[r * n_cols + col];
      if (r == row || f == 0.0) continue;
      for (std::size_t c = 0; c < n_cols; ++c) a[r * n_cols + c] -= f * a[row * n_cols + c];
    }
    pivot_col.push_back(col);
    ++row;
  }
  const std::size_t k = n_cols - pivot_col.size();
  if (k == 0) return kHeld;
  std::vector<double> basis(n_cols * k, 0.0);  // n_cols x k
  std::vector<char> is_pivot(n_cols, 0);
  for (std::size_t c : pivot_col) is_pivot[c] = 1;
  for (std::size_t f = 0, col = 0; col < n_cols; ++col) {
    if (is_pivot[col]) continue;
    basis[col * k + f] = 1.0;
    for (std::size_t i = 0; i < pivot_col.size(); ++i) basis[pivot_col[i] * k + f] = -a[i * n_cols + col];
    ++f;
  }
  // Each alike item's easiness along the null space, signed towards its side and scaled to unit size.
  const std::size_t m = extreme.size();
  OV_CHECK(check_cell_budget(kTableCellBudget, "LLTM design check tables of {} rows x {} columns", m + 2 * k + 1,
                             m + 4 * k + 1));
  std::vector<double> w(m * k, 0.0);
  for (std::size_t e = 0; e < m; ++e) {
    const std::size_t j = extreme[e];
    const double side = seen[j] == 2 ? 1.0 : -1.0;
    double size = 0.0;
    for (std::size_t f = 0; f < k; ++f) {
      double s = 0.0;
      for (std::size_t c = 0; c < n_cols; ++c) s += d[j * n_cols + c] * basis[c * k + f];
      w[e * k + f] = side * s;
      size = std::max(size, std::fabs(s));
    }
    for (std::size_t f = 0; f < k; ++f) w[e * k + f] = size > tol ? w[e * k + f] / size : 0.0;
  }
  // Every move in the cone raises the sum of these easinesses unless it moves none of them, so one program
  // finds whether any can run off, and its solution one that does.
  std::vector<double> sum(k, 0.0);
  for (std::size_t e = 0; e < m; ++e)
    for (std::size_t f = 0; f < k; ++f) sum[f] += w[e * k + f];
  const std::optional<std::vector<double>> z = max_on_cone(w, m, k, sum);
  if (!z) return extreme[0];  // undecided within the cap: refuse rather than fit a doubtful maximum
  for (std::size_t e = 0; e < m; ++e) {
    double move = 0.0;
    for (std::size_t f = 0; f < k; ++f) move += w[e * k + f] * (*z)[f];
    if (move > 1e-9) return extreme[e];
  }
  return kHeld;
}

}  // namespace

bool gram_full_rank(std::vector<std::vector<double>>& rows, std::size_t n, double tol) {
  check_rows(rows, n);
  for (std::size_t k = 0; k < n; ++k) {
    check_interrupt();  // an elimination step costs (n - k)^2
    const std::size_t p = pivot_row(rows, k, n);
    if (std::fabs(rows[p][k]) < tol) return false;
    std::swap(rows[k], rows[p]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double f = rows[r][k] / rows[k][k];
      for (std::size_t c = k; c < n; ++c) rows[r][c] -= f * rows[k][c];
    }
  }
  return true;
}

std::optional<std::vector<double>> solve_small_checked(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  check_rows(a, n);
  for (std::size_t k = 0; k < n; ++k) {
    check_interrupt();  // an elimination step costs n (n - k)
    const std::size_t p = pivot_row(a, k, n);
    if (std::fabs(a[p][k]) < 1e-12) return std::nullopt;
    std::swap(a[k], a[p]);
    std::swap(b[k], b[p]);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == k) continue;
      const double f = a[r][k] / a[k][k];
      for (std::size_t c = k; c < n; ++c) a[r][c] -= f * a[k][c];
      b[r] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = b[i] / a[i][i];
  return x;
}

std::vector<double> build_design(std::span<const double> q_design, std::size_t n_items, std::size_t n_basic,
                                 bool fit_intercept, std::size_t& n_cols) {
  n_cols = n_basic + (fit_intercept ? 1 : 0);
  const std::size_t off = fit_intercept ? 1 : 0;
  std::vector<double> d(n_items * n_cols, 0.0);
  for (std::size_t j = 0; j < n_items; ++j) {
    if (fit_intercept) d[j * n_cols] = 1.0;
    for (std::size_t k = 0; k < n_basic; ++k) d[j * n_cols + off + k] = q_design[j * n_basic + k];
  }
  return d;
}

Status validate(std::span<const double> y, std::span<const bool> observed, std::span<const double> q_design,
                std::size_t n_persons, std::size_t n_items, std::size_t n_basic, const LltmConfig& cfg) {
  if (n_persons == 0 || n_items == 0 || n_basic == 0) return fail("n_persons, n_items and n_basic must be >= 1");
  if (cfg.max_iter == 0) return fail("max_iter must be positive");
  if (cfg.max_iter > kMaxIter) return fail(format("max_iter must be in 1..={}", kMaxIter));
  if (cfg.newton_iter == 0) return fail("newton_iter must be positive");
  if (!std::isfinite(cfg.tol) || cfg.tol < 0.0) return fail("tol must be finite and non-negative");
  if (!std::isfinite(cfg.ridge) || cfg.ridge < 0.0) return fail("ridge must be finite and non-negative");
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != n_cells || observed.size() != n_cells) {
    return fail("y and observed must have length n_persons * n_items");
  }
  OV_TRY(const std::size_t n_q, checked_mul_usize(n_items, n_basic, "n_items * n_basic overflows usize"));
  if (q_design.size() != n_q) return fail("q_design must have length n_items * n_basic");
  // The Rasch reference of the likelihood-ratio test has one design column per item: items x items
  // cells, which one person's responses can ask for.
  if (cfg.compute_lr)
    OV_CHECK(check_cell_budget(kTableCellBudget, "LLTM Rasch reference designs of {} items x {} items", n_items,
                               n_items));
  unsigned tick = 0;
  std::vector<std::uint8_t> seen(n_items, 0);  // per item: bit 0 a 0 observed, bit 1 a 1 observed
  for (std::size_t c = 0, j = 0; c < n_cells; ++c, j = j + 1 == n_items ? 0 : j + 1) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!observed[c]) continue;
    if (y[c] != 0.0 && y[c] != 1.0) return fail(format("y[{}] must be 0 or 1 where observed; got {}", c, y[c]));
    seen[j] |= y[c] == 1.0 ? 2 : 1;
  }
  for (double v : q_design) {
    if (!std::isfinite(v)) return fail("q_design entries must be finite");
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    if (seen[j] == 0) return fail(format("item {} has no observed responses", j));
  }
  std::size_t n_cols = 0;
  const std::vector<double> d = build_design(q_design, n_items, n_basic, cfg.fit_intercept, n_cols);
  if (n_cols > n_items) {
    return fail(format("design has more columns ({}) than items ({}); eta not identified", n_cols, n_items));
  }
  for (std::size_t c = 0; c < n_cols; ++c) {
    bool nonzero = false;
    for (std::size_t j = 0; j < n_items && !nonzero; ++j) nonzero = d[j * n_cols + c] != 0.0;
    if (!nonzero) return fail(format("design column {} is all-zero", c));
  }
  std::vector<std::vector<double>> g(n_cols, std::vector<double>(n_cols, 0.0));
  double largest = 0.0;
  for (std::size_t a = 0; a < n_cols; ++a) {
    for (std::size_t b = 0; b < n_cols; ++b) {
      check_interrupt_every(tick, interrupt_period(n_items));
      double s = 0.0;
      for (std::size_t j = 0; j < n_items; ++j) s += d[j * n_cols + a] * d[j * n_cols + b];
      g[a][b] = s;
      if (std::fabs(s) > largest) largest = std::fabs(s);  // NaN entries never win
    }
  }
  if (!gram_full_rank(g, n_cols, 1e-9 * std::max(largest, 1e-300))) {
    return fail("design matrix (with intercept) is column-rank-deficient; eta is not identified");
  }
  // An item answered alike has an infinite free easiness, but the design may tie it to items answered both
  // ways: the fit goes ahead where the maximum is finite. Leaving the item out would change what the
  // design means, so where it is not held the caller decides.
  std::vector<std::size_t> extreme;
  for (std::size_t j = 0; j < n_items; ++j)
    if (seen[j] != 3) extreme.push_back(j);
  if (extreme.empty()) return {};
  OV_TRY(const std::size_t unheld, first_unheld_item(d, n_items, n_cols, seen, extreme));
  const auto side = [&](std::size_t j) { return seen[j] == 2 ? "right" : "wrong"; };
  if (unheld != kHeld)
    return fail(format("item {} is answered {} by every person who answered it: its easiness has no finite "
                       "estimate (leave the item out)",
                       unheld, side(unheld)));
  if (cfg.compute_lr)
    return fail(format("item {} is answered {} by every person who answered it: its easiness has no finite "
                       "estimate in the Rasch model of the likelihood-ratio test (pass compute_lr=False, or leave "
                       "the item out)",
                       extreme[0], side(extreme[0])));
  return {};
}

Result<LltmEmResult> run_em_lltm(std::span<const double> y, std::span<const bool> observed,
                                 std::span<const double> design, std::size_t n_persons, std::size_t n_items,
                                 std::size_t n_cols, const LltmConfig& cfg) {
  const Rule rule = fixed_rule();
  LltmEmResult res;

  // Least-squares start from the clamped item logits.
  std::vector<double> b0(n_items, 0.0);
  unsigned tick = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(n_persons));
    double sum = 0.0, cnt = 0.0;
    for (std::size_t i = 0; i < n_persons; ++i) {
      if (observed[i * n_items + j]) {
        sum += y[i * n_items + j];
        cnt += 1.0;
      }
    }
    const double p = cnt > 0.0 ? std::clamp(sum / cnt, 0.02, 0.98) : 0.5;
    b0[j] = std::log(p / (1.0 - p));
  }
  {
    std::vector<std::vector<double>> dtd(n_cols, std::vector<double>(n_cols, 0.0));
    std::vector<double> dtb(n_cols, 0.0);
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick, interrupt_period(n_cols * n_cols));
      const double* row = design.data() + j * n_cols;
      for (std::size_t a = 0; a < n_cols; ++a) {
        dtb[a] += row[a] * b0[j];
        for (std::size_t c = 0; c < n_cols; ++c) dtd[a][c] += row[a] * row[c];
      }
    }
    auto start = solve_small_checked(std::move(dtd), std::move(dtb));
    // Tiny Gram entries can defeat the absolute pivot guard: start from zero coefficients then.
    res.coef = start ? std::move(*start) : std::vector<double>(n_cols, 0.0);
  }

  const std::size_t nq = kNodes * n_items;
  std::vector<double> logp1(nq), logp0(nq), n_tab(nq), r_tab(nq);  // count tables item-major: j*41 + q
  std::vector<double> post(kNodes);
  std::vector<double> g(n_items), h(n_items);
  const unsigned person_period = interrupt_period(2 * n_items * kNodes);

  // The E-step fills the count tables and returns the objective the M-step climbs (the log-likelihood less
  // the ridge on the coefficients); `ll` keeps its log-likelihood for the trace.
  double ll = 0.0;
  auto e_step = [&] {
    const std::vector<double> b = induced_b(res.coef, design, n_cols);
    build_log_tables(rule, b, logp1, logp0);
    std::fill(n_tab.begin(), n_tab.end(), 0.0);
    std::fill(r_tab.begin(), r_tab.end(), 0.0);
    // The loops read locals: the closure's members are not kept in registers across the stores.
    const std::size_t N = n_persons, J = n_items;
    const bool* obs = observed.data();
    const double* resp = y.data();
    double* counts = n_tab.data();
    double* rights = r_tab.data();
    double* pq = post.data();
    double total = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      check_interrupt_every(tick, person_period);
      total += person_posterior(i, y, observed, J, rule, logp1, logp0, pq);
      for (std::size_t j = 0; j < J; ++j) {
        if (!obs[i * J + j]) continue;
        const double yij = resp[i * J + j];
        double* nj = counts + j * kNodes;
        double* rj = rights + j * kNodes;
        for (std::size_t q = 0; q < kNodes; ++q) {
          nj[q] += pq[q];
          rj[q] += yij * pq[q];
        }
      }
    }
    ll = total;
    double penalty = 0.0;
    for (double c : res.coef) penalty += c * c;
    return ll - 0.5 * cfg.ridge * penalty;
  };
  auto m_step = [&] {
    for (std::size_t step = 0; step < cfg.newton_iter; ++step) {
      const std::vector<double> b = induced_b(res.coef, design, n_cols);
      for (std::size_t j = 0; j < n_items; ++j) {
        const double* nj = n_tab.data() + j * kNodes;
        const double* rj = r_tab.data() + j * kNodes;
        double gj = 0.0, hj = 0.0;
        for (std::size_t q = 0; q < kNodes; ++q) {
          const double p = logistic(rule.nodes[q] + b[j]);
          gj += rj[q] - nj[q] * p;
          hj -= nj[q] * p * (1.0 - p);
        }
        g[j] = gj;
        h[j] = hj;
      }
      std::vector<double> grad(n_cols, 0.0);
      std::vector<std::vector<double>> hess(n_cols, std::vector<double>(n_cols, 0.0));
      for (std::size_t j = 0; j < n_items; ++j) {
        check_interrupt_every(tick, interrupt_period(n_cols * n_cols));
        const double* row = design.data() + j * n_cols;
        for (std::size_t a = 0; a < n_cols; ++a) {
          grad[a] += row[a] * g[j];
          for (std::size_t c = 0; c < n_cols; ++c) hess[a][c] += row[a] * row[c] * h[j];
        }
      }
      for (std::size_t a = 0; a < n_cols; ++a) {
        grad[a] -= cfg.ridge * res.coef[a];
        hess[a][a] -= cfg.ridge;
      }
      auto delta = solve_small_checked(std::move(hess), std::move(grad));
      if (!delta) return;
      double largest = 0.0;
      for (std::size_t a = 0; a < n_cols; ++a) {
        res.coef[a] -= (*delta)[a];
        largest = std::max(largest, std::fabs((*delta)[a]));
      }
      if (largest < 1e-8) return;
    }
  };
  em::Hooks hooks;
  hooks.e_step = e_step;
  hooks.m_step = m_step;
  hooks.trace_value = [&](double) { return ll; };
  hooks.stop = [&](const em::StopInput& s) { return std::fabs(s.value - s.previous_value) < cfg.tol; };
  em::Options options;
  options.max_iter = cfg.max_iter;
  options.final_e_step = false;  // the scoring pass below runs the last E-step
  // The coefficients are free: a trial needs no projection.
  OV_TRY(em::Summary run, em::run_em(hooks, {{res.coef, false}}, options));
  res.loglik_trace = std::move(run.trace);
  res.n_iter = run.n_iter;
  res.converged = run.converged;

  res.b = induced_b(res.coef, design, n_cols);
  build_log_tables(rule, res.b, logp1, logp0);
  res.theta.assign(n_persons, 0.0);
  for (std::size_t i = 0; i < n_persons; ++i) {
    check_interrupt_every(tick, person_period);
    person_posterior(i, y, observed, n_items, rule, logp1, logp0, post.data());
    double m = 0.0;
    for (std::size_t q = 0; q < kNodes; ++q) m += post[q] * rule.nodes[q];
    res.theta[i] = m;
  }
  return res;
}

Result<LltmFit> fit_lltm(std::span<const double> y, std::span<const bool> observed, std::span<const double> q_design,
                         std::size_t n_persons, std::size_t n_items, std::size_t n_basic, const LltmConfig& cfg) {
  OV_CHECK(validate(y, observed, q_design, n_persons, n_items, n_basic, cfg));
  std::size_t n_cols = 0;
  const std::vector<double> d = build_design(q_design, n_items, n_basic, cfg.fit_intercept, n_cols);
  OV_TRY(LltmEmResult em, run_em_lltm(y, observed, d, n_persons, n_items, n_cols, cfg));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  LltmFit f;
  const double ll_lltm = em.loglik_trace.back();
  const std::size_t off = cfg.fit_intercept ? 1 : 0;
  f.intercept = cfg.fit_intercept ? em.coef[0] : nan;
  f.eta.assign(em.coef.begin() + static_cast<std::ptrdiff_t>(off), em.coef.end());
  f.b = std::move(em.b);
  f.theta = std::move(em.theta);
  f.loglik_trace = std::move(em.loglik_trace);
  f.n_iter = em.n_iter;
  f.converged = em.converged;
  f.n_parameters = n_cols;
  f.lr_df = n_items - n_cols;
  f.loglik_rasch = nan;
  f.lr_stat = nan;
  f.lr_p = nan;
  if (cfg.compute_lr) {
    std::vector<double> eye = filled_checked(n_items * n_items, 0.0);
    for (std::size_t j = 0; j < n_items; ++j) eye[j * n_items + j] = 1.0;
    OV_TRY(const LltmEmResult ref, run_em_lltm(y, observed, eye, n_persons, n_items, n_items, cfg));
    f.loglik_rasch = ref.loglik_trace.back();
    const double diff = 2.0 * (f.loglik_rasch - ll_lltm);
    f.lr_stat = std::isnan(diff) ? 0.0 : std::max(diff, 0.0);
    f.lr_p = f.lr_df == 0 ? nan : fitstats::chi2_sf(f.lr_stat, static_cast<double>(f.lr_df));
  }
  return f;
}

}  // namespace ortavel_core::lltm

/*
 * Finds the mode of each person's posterior by Newton steps with step halving, then inverts the
 * information matrix there for the trait standard errors. score_map validates the input, builds
 * one MapObjective for the bank and moves it from person to person with set_person, which must
 * come before eval. eval sums item log-likelihoods and log priors and supplies the gradient and
 * matrix that the in-place solver turns into a step. Persons run one after another on shared
 * scratch vectors, each starting again from x = 0.
 */
#include "scoring/map.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lib/interrupt.hpp"
#include "lib/standard_error.hpp"
#include "marginal/tables.hpp"

namespace ortavel_core::scoring {

namespace {

// solve_sym on caller storage: a (n x n) and rhs are overwritten; rhs holds the solution on success.
bool solve_sym_inplace(double* a, double* rhs, std::size_t n) {
  // After step k, column k is zero outside the pivot row, so the finished elimination leaves the
  // solution in rhs without back substitution.
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t piv = k;
    double best = std::fabs(a[k * n + k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double v = std::fabs(a[r * n + k]);
      if (v > best) {
        best = v;
        piv = r;
      }
    }
    if (piv != k) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a[k * n + c], a[piv * n + c]);
      std::swap(rhs[k], rhs[piv]);
    }
    // Copied first, because the division overwrites a[k * n + k] when c reaches k while the later
    // columns and rhs[k] still need the old pivot.
    const double diag = a[k * n + k];
    if (std::fabs(diag) < 1e-12) return false;
    for (std::size_t c = 0; c < n; ++c) a[k * n + c] /= diag;
    rhs[k] /= diag;
    for (std::size_t m = 0; m < n; ++m) {
      if (m == k) continue;
      const double f = a[m * n + k];
      if (f == 0.0) continue;
      for (std::size_t c = 0; c < n; ++c) a[m * n + c] -= f * a[k * n + c];
      rhs[m] -= f * rhs[k];
    }
  }
  return true;
}

}  // namespace

// Takes both arguments by value, so elimination never touches the caller's data. Entries beyond n
// x n or n are ignored, and the returned vector is cut to n.
std::optional<std::vector<double>> solve_sym(std::vector<double> a, std::vector<double> rhs, std::size_t n) {
  if (a.size() < n * n || rhs.size() < n) throw InternalError("solve_sym system shorter than n");
  if (!solve_sym_inplace(a.data(), rhs.data(), n)) return std::nullopt;
  rhs.resize(n);
  return rhs;
}

namespace {

// Each branch passes exp a non-positive argument, so it cannot overflow: at eta = 800 the first
// form gives 1 / (1 + 0) = 1, where the second would be inf / inf.
double logistic(double eta) {
  if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
  const double e = std::exp(eta);
  return e / (1.0 + e);
}

// One person's log posterior and, on request, its gradient and information matrix.
class MapObjective {
 public:
  // Keeps references to bank and prior and a view of slopes, so all three must outlive the object.
  MapObjective(const BankView& bank, const PriorSpec& prior, std::span<const double> slopes)
      : bank_(bank),
        prior_(prior),
        slopes_(slopes),
        kind_(marginal::interaction_kind(bank.model)),
        gamma_(std::exp(bank.tau)),
        nd_(bank.n_dims),
        nl_(uses_latent(bank.model) ? bank.latent_dim : 0),
        e_(nl_) {}

  std::size_t n_par() const { return nd_ + nl_; }

  void set_person(std::span<const double> y, std::span<const bool> observed) {
    y_ = y;
    observed_ = observed;
  }

  // Value at x; with g and h (sized n_par and n_par^2) also the gradient and the information
  // matrix, whose latent block carries the observed-curvature term of the distance when `exact`.
  double eval(const std::vector<double>& x, std::vector<double>* g, std::vector<double>* h, bool exact) {
    const std::size_t np = n_par();
    if (g) g->assign(np, 0.0);
    if (h) h->assign(np * np, 0.0);
    const double* xi = x.data() + nd_;
    double value = 0.0;
    unsigned tick = 0;
    const unsigned period = interrupt_period(16 + nl_ * (nl_ + 4));
    for (std::size_t i = 0; i < y_.size(); ++i) {
      check_interrupt_every(tick, period);
      if (!observed_[i]) continue;
      const std::size_t d = bank_.factor_id[i];
      const double a = slopes_[i];
      // Rows of zeta are latent_dim apart even when nl_ is 0 for a model that does not use them.
      const double* z = bank_.zeta.data() + i * bank_.latent_dim;
      double eta = a * x[d] + bank_.b[i];
      double r = 0.0;
      if (kind_ == marginal::InteractionKind::InnerProduct) {
        for (std::size_t k = 0; k < nl_; ++k) eta += z[k] * xi[k];
      } else if (kind_ == marginal::InteractionKind::Distance) {
        // eps_distance goes under the root, so a positive value keeps r above 0 when xi sits
        // exactly on z; the derivatives below divide by r.
        double s = bank_.eps_distance;
        for (std::size_t k = 0; k < nl_; ++k) s += (xi[k] - z[k]) * (xi[k] - z[k]);
        r = std::sqrt(s);
        eta -= gamma_ * r;
      }
      const double yi = y_[i];
      value += yi * marginal::log_p1(eta) + (1.0 - yi) * marginal::log_p0(eta);
      // g alone decides whether derivatives are formed, so a caller that passes g must pass h too.
      // Line-search calls pass neither and pay only for the value.
      if (!g) continue;
      const double p = logistic(eta);
      const double w = p * (1.0 - p);
      const double resid = yi - p;
      (*g)[d] += a * resid;
      (*h)[d * np + d] += a * a * w;
      if (nl_ == 0) continue;
      // e_ holds the derivative of eta in each latent coordinate. For a distance with eps_distance
      // 16 and one coordinate 3 away from z, r = 5 and the entry is -0.6 gamma_.
      for (std::size_t k = 0; k < nl_; ++k)
        e_[k] = kind_ == marginal::InteractionKind::InnerProduct ? z[k] : -gamma_ * (xi[k] - z[k]) / r;
      for (std::size_t j = 0; j < nl_; ++j) {
        const std::size_t jp = nd_ + j;
        (*g)[jp] += resid * e_[j];
        (*h)[d * np + jp] += a * w * e_[j];
        (*h)[jp * np + d] += a * w * e_[j];
        for (std::size_t k = 0; k < nl_; ++k) {
          double v = w * e_[j] * e_[k];
          // Minus resid times the second derivative of eta, which is zero for the inner product.
          // In the same example it adds resid * gamma_ * (1/5 - 9/125) = 0.128 resid * gamma_. It
          // can be negative, so the Newton steps leave it out to keep the matrix positive
          // definite.
          if (exact && kind_ == marginal::InteractionKind::Distance)
            v += resid * gamma_ * ((j == k ? 1.0 / r : 0.0) - (xi[j] - z[j]) * (xi[k] - z[k]) / (r * r * r));
          (*h)[jp * np + nd_ + k] += v;
        }
      }
    }
    // Constants of the normal densities are dropped, so the value, and with it log_posterior, is
    // known only up to an additive constant. The precision added to the diagonal keeps h
    // invertible for a person with no observed items: from x = 0 with mean 1 and sd 2, gradient
    // and information are both 0.25 and one full step lands on the mean.
    for (std::size_t d = 0; d < nd_; ++d) {
      const double sd = prior_.sd[d];
      const double zs = (x[d] - prior_.mean[d]) / sd;
      value -= zs * zs / 2.0;
      if (g) {
        (*g)[d] -= zs / sd;
        (*h)[d * np + d] += 1.0 / (sd * sd);
      }
    }
    for (std::size_t j = 0; j < nl_; ++j) {
      value -= xi[j] * xi[j] / 2.0;
      if (g) {
        (*g)[nd_ + j] -= xi[j];
        (*h)[(nd_ + j) * np + nd_ + j] += 1.0;
      }
    }
    return value;
  }

 private:
  const BankView& bank_;
  const PriorSpec& prior_;
  std::span<const double> slopes_;
  marginal::InteractionKind kind_;
  double gamma_;
  std::size_t nd_, nl_;
  std::vector<double> e_;
  std::span<const double> y_;
  std::span<const bool> observed_;
};

}  // namespace

Result<MapScores> score_map(const BankView& bank, std::span<const double> y, std::span<const bool> observed,
                            std::size_t n_persons, const PriorSpec& prior, std::size_t max_iter, double tol) {
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  OV_CHECK(validate_prior(prior, bank.n_dims));
  OV_CHECK(validate_dichotomous_responses(y, observed, n_persons, n_items));
  if (max_iter == 0) return fail("max_iter must be positive");
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be positive and finite");

  const std::size_t nd = bank.n_dims, ld = bank.latent_dim;
  MapScores out;
  out.theta_map.assign(person_rows(n_persons, nd), 0.0);
  out.theta_se.assign(person_rows(n_persons, nd), 0.0);
  out.xi_map.assign(person_rows(n_persons, ld), 0.0);
  out.log_posterior.assign(n_persons, 0.0);
  out.converged.assign(n_persons, 0);

  const std::vector<double> slopes = bank_slopes(bank);
  MapObjective obj(bank, prior, slopes);
  const std::size_t np = obj.n_par();
  std::vector<double> x(np), x_new(np), g, h, a(np * np), z(np);
  // Solves h z = rhs on the scratch copy `a`; false when singular.
  auto solve = [&](const std::vector<double>& rhs) {
    // Elimination destroys its matrix, so h is kept intact for the standard-error loop, which
    // solves with it once per trait dimension.
    std::copy(h.begin(), h.end(), a.begin());
    std::copy(rhs.begin(), rhs.end(), z.begin());
    return solve_sym_inplace(a.data(), z.data(), np);
  };
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt();
    obj.set_person(y.subspan(p * n_items, n_items), observed.subspan(p * n_items, n_items));
    x.assign(np, 0.0);
    double f = obj.eval(x, nullptr, nullptr, false);
    double gnorm = 0.0;
    std::size_t iterations = 0;
    while (true) {
      obj.eval(x, &g, &h, false);
      double ss = 0.0;
      for (double v : g) ss += v * v;
      gnorm = std::sqrt(ss);
      // The gradient is tested before a step is taken, so convergence is declared only at a point
      // where the norm itself was computed.
      if (gnorm < tol) break;
      if (!solve(g)) break;
      ++iterations;
      bool accepted = false;
      double len = 1.0;
      // Tries the full step, then halves it down to 2^-24 of its length.
      for (int trial = 0; trial < 25; ++trial, len *= 0.5) {
        for (std::size_t k = 0; k < np; ++k) x_new[k] = x[k] + len * z[k];
        const double f_new = obj.eval(x_new, nullptr, nullptr, false);
        // Strict increase is required, so f never falls from one accepted step to the next; a NaN
        // value also fails the comparison and shortens the step.
        if (f_new > f) {
          x.swap(x_new);
          f = f_new;
          accepted = true;
          break;
        }
      }
      if (!accepted || iterations == max_iter) break;
    }
    obj.eval(x, &g, &h, true);
    for (std::size_t d = 0; d < nd; ++d) {
      // Solving against the d-th unit vector puts the d-th diagonal element of the inverse in
      // z[d]. Unlike 1 / h[d][d], it includes the uncertainty shared with the other coordinates:
      // for rows (2, 1) and (1, 2) it is 2/3, not 1/2. A singular matrix leaves NaN.
      x_new.assign(np, 0.0);
      x_new[d] = 1.0;
      double se = std::nan("");
      if (solve(x_new)) se = standard_error_from_variance(z[d]);
      out.theta_se[p * nd + d] = se;
      out.theta_map[p * nd + d] = x[d];
    }
    // np - nd is 0 for a model without latent coordinates, whose xi_map row keeps its zeros.
    for (std::size_t k = 0; k < np - nd; ++k) out.xi_map[p * ld + k] = x[nd + k];
    out.log_posterior[p] = f;
    out.converged[p] = gnorm < tol ? 1 : 0;
  }
  return out;
}

}  // namespace ortavel_core::scoring

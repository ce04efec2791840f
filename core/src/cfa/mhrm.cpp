/*
 * Estimates item loadings with intercepts or steps, and optionally trait correlations, by
 * alternating Metropolis draws of the persons' traits with damped Newton steps on the score those
 * draws give. fit_mhrm validates first, then repeats a cycle: person_steps moves theta under the
 * current parameters, the item steps read theta and update ItemStates, signs are fixed by the
 * anchors, and the correlations follow. After burn-in the gain shrinks, and draws and information
 * are averaged for the trait estimates and standard errors. The draws share one random generator
 * and run in person order; the item steps use no random numbers and are split among workers.
 */
#include "cfa/mhrm.hpp"

#include <cmath>
#include <algorithm>
#include <deque>
#include <limits>

#include "cfa/corr.hpp"
#include "cfa/estep.hpp"
#include "cfa/pattern.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"
#include "rng.hpp"

namespace ortavel_core::mhrm {

namespace {

constexpr std::size_t kMaxDims = 64;
constexpr std::size_t kCellCap = 200000000;
constexpr std::size_t kMaxCat = 64;
constexpr double kLoadingBound = 10.0;

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Each branch takes the exponential of a non-positive number only, so it cannot overflow for large
// |z|.
double logistic(double z) {
  if (z >= 0.0) return 1.0 / (1.0 + std::exp(-z));
  const double e = std::exp(z);
  return e / (1.0 + e);
}

// Without a mask every cell counts as observed.
bool is_observed(const std::optional<std::span<const bool>>& observed, std::size_t cell) {
  return !observed || (*observed)[cell];
}

// Running state of the stochastic approximation, every item's in one flat array per kind so that the
// state of many small items costs no allocation each: item j holds P_j = L_j + E parameters.
struct ItemStates {
  std::vector<std::size_t> dims;    // the free-dimension lists, item after item
  std::vector<std::size_t> dim_at;  // J + 1 offsets into dims
  std::vector<std::size_t> par_at;  // J + 1 offsets into params and score (and the cycle's moves)
  // Example with E = 1 and two items that load 2 and 1 dimensions: P is 3 and 2, so dim_at is 0,
  // 2, 3, par_at is 0, 3, 5 and mat_at is 0, 9, 13.
  std::vector<std::size_t> mat_at;  // J + 1 offsets into gamma and lambda
  std::vector<double> params;       // loadings (free-dimension order), then intercept or steps
  // This mean and lambda change only after burn-in and when standard errors are requested;
  // otherwise both stay zero.
  std::vector<double> score;        // P running mean of g (g: the item's summed score)
  std::vector<double> gamma;        // P x P running information
  std::vector<double> lambda;       // P x P running mean of I - g g^T

  std::span<const std::size_t> free(std::size_t j) const { return {dims.data() + dim_at[j], dim_at[j + 1] - dim_at[j]}; }
  std::size_t size(std::size_t j) const { return par_at[j + 1] - par_at[j]; }
  double* par(std::size_t j) { return params.data() + par_at[j]; }
  const double* par(std::size_t j) const { return params.data() + par_at[j]; }
  double* sc(std::size_t j) { return score.data() + par_at[j]; }
  double* gam(std::size_t j) { return gamma.data() + mat_at[j]; }
  double* lam(std::size_t j) { return lambda.data() + mat_at[j]; }
};

// The free-dimension lists and offsets of every item (E non-loading parameters each) and its state
// arrays, zero, every pass and first touch checked.
ItemStates item_states(std::span<const std::uint8_t> pattern, std::size_t J, std::size_t D, std::size_t E) {
  // Two passes: the first counts loadings to fix the offsets, the second fills the lists, whose
  // total length is known only then.
  ItemStates st;
  st.dim_at = filled_checked<std::size_t>(J + 1, 0);
  st.par_at = filled_checked<std::size_t>(J + 1, 0);
  st.mat_at = filled_checked<std::size_t>(J + 1, 0);
  unsigned tick = 0;
  const unsigned period = interrupt_period(D);
  for (std::size_t j = 0; j < J; ++j) {
    check_interrupt_every(tick, period);
    std::size_t L = 0;
    for (std::size_t d = 0; d < D; ++d) L += pattern[j * D + d] == 1 ? 1 : 0;
    const std::size_t P = L + E;
    st.dim_at[j + 1] = st.dim_at[j] + L;
    st.par_at[j + 1] = st.par_at[j] + P;
    st.mat_at[j + 1] = st.mat_at[j] + P * P;
  }
  st.dims = filled_checked<std::size_t>(st.dim_at[J], 0);
  for (std::size_t j = 0; j < J; ++j) {
    check_interrupt_every(tick, period);
    std::size_t at = st.dim_at[j];
    for (std::size_t d = 0; d < D; ++d)
      if (pattern[j * D + d] == 1) st.dims[at++] = d;
  }
  st.params = filled_checked(st.par_at[J], 0.0);
  st.score = filled_checked(st.par_at[J], 0.0);
  st.gamma = filled_checked(st.mat_at[J], 0.0);
  st.lambda = filled_checked(st.mat_at[J], 0.0);
  return st;
}

// Complete-data score g and information I of one item over the persons, response by response.
struct ItemAccum {
  // g and info add up over persons; s, x and probs are scratch, overwritten for each response. s
  // holds one response's score, and x its design row (2PL) or the mean design row (GPCM).
  std::vector<double> g, info, s, x, probs;
  // Only the sums need zeroing. Call it before each item, since P differs between items and info
  // is laid out with row length P.
  void reset(std::size_t P, std::size_t K) {
    g.assign(P, 0.0);
    info.assign(P * P, 0.0);
    s.resize(P);
    x.resize(P);
    probs.resize(K);
  }
};

// Adds (y - p) x to the score and p (1 - p) x x^T to the information, where x is the loaded traits
// followed by 1. With slope 1, intercept -1, theta 1 and y = 1, p is 0.5, so both score entries
// grow by 0.5 and all four information cells by 0.25.
void add_two_pl(ItemAccum& acc, std::span<const double> params, std::span<const std::size_t> F,
                const double* theta, std::size_t y) {
  const std::size_t L = F.size(), P = L + 1;
  double sum = 0.0;
  for (std::size_t k = 0; k < L; ++k) sum += params[k] * theta[F[k]];
  const double p = logistic(params[L] + sum);
  for (std::size_t k = 0; k < L; ++k) acc.x[k] = theta[F[k]];
  acc.x[L] = 1.0;
  const double res = static_cast<double>(y == 1 ? 1 : 0) - p;
  const double w = p * (1.0 - p);
  for (std::size_t m = 0; m < P; ++m) acc.s[m] = res * acc.x[m];
  for (std::size_t m = 0; m < P; ++m) {
    acc.g[m] += acc.s[m];
    for (std::size_t l = 0; l < P; ++l) acc.info[m * P + l] += w * acc.x[m] * acc.x[l];
  }
}

// Adds X_y - mu to the score and the covariance of the design row to the information. The row X_c
// holds c times each loaded trait, then an indicator of step c. With K = 3, slope and steps 0,
// theta 2 and y = 2, each probability is 1/3, e1 = 1 and e2 = 5/3, so the slope's score is 4 - 2 =
// 2 and its information 4 * 5/3 - 4 = 8/3.
void add_gpcm(ItemAccum& acc, std::span<const double> params, std::span<const std::size_t> F, std::size_t K,
              const double* theta, std::size_t y) {
  const std::size_t L = F.size(), P = L + K - 1;
  double base = 0.0;
  for (std::size_t k = 0; k < L; ++k) base += params[k] * theta[F[k]];
  // Starting at 0 includes category 0 in the maximum. Subtracting the maximum keeps each
  // exponential at or below 1, so z cannot overflow.
  double mx = 0.0;  // eta_0
  acc.probs[0] = 0.0;
  for (std::size_t c = 1; c < K; ++c) {
    acc.probs[c] = static_cast<double>(c) * base + params[L + c - 1];
    if (acc.probs[c] > mx) mx = acc.probs[c];
  }
  double z = 0.0;
  for (std::size_t c = 0; c < K; ++c) {
    acc.probs[c] = std::exp(acc.probs[c] - mx);
    z += acc.probs[c];
  }
  // First and second moments of the category number, the only sums over categories that the
  // loading cells need.
  double e1 = 0.0, e2 = 0.0;
  for (std::size_t c = 0; c < K; ++c) {
    acc.probs[c] /= z;
    const double cc = static_cast<double>(c);
    e1 += cc * acc.probs[c];
    e2 += cc * cc * acc.probs[c];
  }
  // x: the mean design row mu; s = X_y - mu.
  const double yc = static_cast<double>(y);
  for (std::size_t k = 0; k < L; ++k) {
    const double th = theta[F[k]];
    acc.x[k] = th * e1;
    acc.s[k] = yc * th - acc.x[k];
  }
  for (std::size_t c = 1; c < K; ++c) {
    acc.x[L + c - 1] = acc.probs[c];
    acc.s[L + c - 1] = (y == c ? 1.0 : 0.0) - acc.probs[c];
  }
  for (std::size_t m = 0; m < P; ++m) {
    acc.g[m] += acc.s[m];
    for (std::size_t l = 0; l < P; ++l) {
      double exx;  // sum_c p_c X_c[m] X_c[l]
      if (m < L && l < L) {
        exx = theta[F[m]] * theta[F[l]] * e2;
      } else if (m < L) {
        // Parameter index L is the step of category 1, so this maps an index back to its category.
        // Only that category's row has this indicator set, hence a single term and no sum.
        const std::size_t c = l - L + 1;
        exx = static_cast<double>(c) * acc.probs[c] * theta[F[m]];
      } else if (l < L) {
        const std::size_t c = m - L + 1;
        exx = static_cast<double>(c) * acc.probs[c] * theta[F[l]];
      } else {
        // No design row has two step indicators set, so the expected product of different steps is
        // 0, and a step with itself gives its probability.
        exx = m == l ? acc.probs[m - L + 1] : 0.0;
      }
      acc.info[m * P + l] += exx - acc.x[m] * acc.x[l];
    }
  }
}

// item_logp of each model.
inline double two_pl_logp(const double* params, std::span<const std::size_t> F, const double* theta, std::size_t c) {
  // Category 1 takes the log of the success probability and any other value that of its
  // complement.
  const std::size_t L = F.size();
  double sum = 0.0;
  for (std::size_t k = 0; k < L; ++k) sum += params[k] * theta[F[k]];
  const double z = params[L] + sum;
  return c == 1 ? poly::log_sigmoid(z) : poly::log1m_sigmoid(z);
}

// Recomputes the category terms in the second loop instead of storing them, so a call needs no
// scratch memory. The largest term contributes exp(0) = 1, hence z >= 1 and its log is finite.
// With K = 3, base 1 and steps 0 the terms are 0, 1, 2, log_z is 2.408 and category 2 gets -0.408.
inline double gpcm_logp(const double* params, std::span<const std::size_t> F, std::size_t n_cat,
                        const double* theta, std::size_t c) {
  const std::size_t L = F.size();
  double base = 0.0;
  for (std::size_t k = 0; k < L; ++k) base += params[k] * theta[F[k]];
  double mx = 0.0;
  for (std::size_t k = 1; k < n_cat; ++k) {
    const double eta = static_cast<double>(k) * base + params[L + k - 1];
    if (eta > mx) mx = eta;
  }
  double z = std::exp(0.0 - mx);
  for (std::size_t k = 1; k < n_cat; ++k) z += std::exp(static_cast<double>(k) * base + params[L + k - 1] - mx);
  const double log_z = mx + std::log(z);
  const double eta_c = c == 0 ? 0.0 : static_cast<double>(c) * base + params[L + c - 1];
  return eta_c - log_z;
}

// Metropolis steps of one person, whose responses are y[0..J) (observed where `seen` is null or
// true): log-likelihood differences over the observed items, in item order. `tick` counts item
// evaluations, with a check every `period` of them (a person may answer 1e8 items).
template <bool Gpcm>
std::size_t person_steps(const ItemStates& items, std::size_t K, const std::size_t* y, const bool* seen, std::size_t J, double* th,
                         std::size_t D, const MhrmConfig& config, double sigma, bool corr_on,
                         const std::vector<double>& omega, Lcg64& rng, double* proposal, double* cur_lp,
                         double* new_lp, unsigned& tick, unsigned period) {
  // Call this for observed cells only: validate does not range-check y where it is masked out.
  auto logp = [&](std::size_t j, const double* at) {
    if constexpr (Gpcm) return gpcm_logp(items.par(j), items.free(j), K, at, y[j]);
    return two_pl_logp(items.par(j), items.free(j), at, y[j]);
  };
  // Rebuilt for each person and cycle, because the buffer is shared by all persons and the item
  // parameters have moved since the last sweep. Entries of unobserved items keep old values, which
  // nothing reads.
  for (std::size_t j = 0; j < J; ++j) {
    check_interrupt_every(tick, period);
    if (seen == nullptr || seen[j]) cur_lp[j] = logp(j, th);
  }
  std::size_t accepted = 0;
  for (std::size_t s = 0; s < config.mh_steps; ++s) {
    // The normal random walk is symmetric, so the acceptance ratio needs no proposal density.
    for (std::size_t d = 0; d < D; ++d) proposal[d] = th[d] + sigma * rng.normal();
    double prior;
    // Log ratio of the normal prior at the two points, in which the normalising constants cancel.
    // Moving a single trait from 0 to 1 under the identity gives -0.5. The other branch is the
    // same quadratic form with the inverse correlation matrix omega.
    if (!corr_on) {
      double q = 0.0;
      for (std::size_t d = 0; d < D; ++d) q += proposal[d] * proposal[d] - th[d] * th[d];
      prior = -0.5 * q;
    } else {
      double q = 0.0;
      for (std::size_t a = 0; a < D; ++a)
        for (std::size_t b = 0; b < D; ++b) q += omega[a * D + b] * (proposal[a] * proposal[b] - th[a] * th[b]);
      prior = -0.5 * q;
    }
    double lik = 0.0;
    for (std::size_t j = 0; j < J; ++j) {
      check_interrupt_every(tick, period);
      if (seen != nullptr && !seen[j]) continue;
      new_lp[j] = logp(j, proposal);
      lik += new_lp[j] - cur_lp[j];
    }
    const double r = prior + lik;
    bool accept = r >= 0.0;
    // A uniform is drawn only when the ratio is below 1, so the number of random values used
    // depends on the path; drawing it unconditionally would change the chain for a given seed. A
    // NaN ratio fails both comparisons and is rejected.
    if (!accept) accept = rng.uniform() < std::exp(r);
    if (accept) {
      for (std::size_t d = 0; d < D; ++d) th[d] = proposal[d];
      // The accepted point's terms become the current ones, so each later step evaluates the items
      // only at its proposal.
      std::copy(new_lp, new_lp + J, cur_lp);
      ++accepted;
    }
  }
  return accepted;
}

// Negate row k and column k of a P x P matrix except their shared diagonal entry.
void reflect_row_col(double* m, std::size_t P, std::size_t k) {
  // This is what the matrix becomes when parameter k changes sign: [[2, 1], [1, 3]] with k = 0
  // turns into [[2, -1], [-1, 3]].
  for (std::size_t l = 0; l < P; ++l) {
    if (l == k) continue;
    m[k * P + l] = -m[k * P + l];
    m[l * P + k] = -m[l * P + k];
  }
}

// Diagonal of (M + ridge I)^-1 by unit right-hand sides.
std::vector<double> inverse_diagonal(const std::vector<double>& m, std::size_t P, double ridge) {
  // Column col of the inverse solves the system for unit vector col, and only its own entry is
  // kept. The matrix is copied afresh for every column because the solve works in place.
  std::vector<double> out(P), a(P * P), b(P);
  for (std::size_t col = 0; col < P; ++col) {
    a = m;
    for (std::size_t i = 0; i < P; ++i) a[i * P + i] += ridge;
    std::fill(b.begin(), b.end(), 0.0);
    b[col] = 1.0;
    poly::solve_small_inplace(a, b);
    out[col] = b[col];
  }
  return out;
}

}  // namespace

// params must hold the loadings in free_dims order, then the intercept or the steps. n_cat matters
// only to the GPCM branch.
double item_logp(const MhrmModel& model, std::size_t n_cat, std::span<const double> params,
                 std::span<const std::size_t> free_dims, std::span<const double> theta, std::size_t c) {
  if (model.kind == MhrmModel::Kind::TwoPl) return two_pl_logp(params.data(), free_dims, theta.data(), c);
  return gpcm_logp(params.data(), free_dims, n_cat, theta.data(), c);
}

// Halves the step until the candidate matrix has a Cholesky factor, trying scales 1 down to
// 1/2048, and returns rho unchanged if none works. For two traits with rho 0.9, direction 0.5 and
// step 1 the tries are 1.4, 1.15, 1.025 and then 0.9625, which is taken.
std::vector<double> backtracked_corr_step(std::span<const double> rho, std::span<const double> direction,
                                          std::size_t n_dims, double step) {
  const std::size_t n = std::min(rho.size(), direction.size());
  std::vector<double> cand(rho.begin(), rho.end());
  double scale = 1.0;
  for (int k = 0; k < 12; ++k, scale *= 0.5) {
    const double s = step * scale;
    for (std::size_t p = 0; p < n; ++p) cand[p] = rho[p] + s * direction[p];
    if (twopl::chol_lower(twopl::build_corr(cand, n_dims), n_dims)) return cand;
  }
  return std::vector<double>(rho.begin(), rho.end());
}

namespace {

// The parameters of an item besides its loadings: its intercept, or its K - 1 steps.
std::size_t mhrm_extra_parameters(const MhrmModel& model) {
  return model.kind == MhrmModel::Kind::Gpcm ? model.categories() - 1 : 1;
}

// The two running matrices of every item, (loadings + extra)^2 cells each, against the budget.
Status check_item_state_budget(std::span<const std::uint8_t> pattern, std::size_t J, std::size_t D, std::size_t E) {
  std::size_t cells = 0;
  unsigned tick = 0;
  const unsigned period = interrupt_period(D);
  for (std::size_t j = 0; j < J; ++j) {
    check_interrupt_every(tick, period);
    std::size_t P = E;
    // Each loading adds a parameter: 2 loadings and 3 steps give P = 5 and 25 cells in each
    // matrix.
    for (std::size_t d = 0; d < D; ++d) P += pattern[j * D + d] == 1 ? 1 : 0;
    cells += P * P;  // P is at most n_dims + n_cat, so no sum of J terms wraps
  }
  if (cells <= kTableCellBudget) return {};
  return fail(format("MH-RM item information matrices of {} items and {} cells in all exceed the {}-cell budget", J,
                     cells, kTableCellBudget));
}

}  // namespace

// Works from sizes alone, so oversized requests are refused before any data is read. The order
// matters: the ranges of the counts are settled before products are formed from them.
Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t pattern_size,
                   std::size_t n_persons, std::size_t n_items, std::size_t n_dims, const MhrmConfig& config) {
  const std::size_t N = n_persons, J = n_items, D = n_dims;
  if (N < 1 || J < 1) return fail("n_persons and n_items must be >= 1");
  if (D < 1 || D > kMaxDims) return fail(format("n_dims must be in 1..={}; got {}", kMaxDims, D));
  OV_TRY(const std::size_t nj, checked_mul_usize(N, J, "n_persons * n_items overflow"));
  if (nj > kCellCap) return fail(format("n_persons * n_items = {} exceeds the cap {}", nj, kCellCap));
  if (y_size != nj) return fail(format("y has {} entries; expected {}", y_size, nj));
  if (observed_size && *observed_size != nj)
    return fail(format("observed has {} entries; expected {}", *observed_size, nj));
  // No overflow check is needed: J is at most the cell cap because N >= 1, and D is at most 64, so
  // the product stays within 1.28e10.
  const std::size_t jd = J * D;
  if (pattern_size != jd) return fail(format("loading_pattern has {} entries; expected {}", pattern_size, jd));
  const std::size_t K = config.model.categories();
  if (K < 2 || K > kMaxCat) return fail(format("model n_cat must be in 2..={}; got {}", kMaxCat, K));
  // Every item keeps two P x P running matrices, P its loadings (at least one) and its intercept or
  // steps: sizes the responses do not bound (two persons may bring 1e8 items). The least P here; the
  // pattern's own total once its entries are read.
  const std::size_t P = 1 + mhrm_extra_parameters(config.model);
  OV_CHECK(check_cell_budget(kTableCellBudget, "MH-RM item information matrices of {} items x {} x {} parameters", J,
                             P, P));
  // burn_in below max_cycles guarantees at least one averaging cycle, so the trait means have a
  // draw to average.
  if (config.burn_in < 1 || config.burn_in >= config.max_cycles) return fail("require 0 < burn_in < max_cycles");
  if (config.mh_steps < 1) return fail("mh_steps must be positive");
  // Each cycle costs mh_steps sweeps over the persons; both counts are capped, not bounded by the data.
  OV_CHECK(check_cap(config.max_cycles, 100000, "max_cycles"));
  return check_cap(config.mh_steps, 1000, "mh_steps");
}

// Sizes come first because the later loops index the spans by them without further checks.
// Response values come next, since the category check uses them as indices.
Status validate(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                std::size_t n_dims, const MhrmConfig& config) {
  OV_CHECK(check_sizes(y.size(), observed ? std::optional(observed->size()) : std::nullopt, loading_pattern.size(),
                       n_persons, n_items, n_dims, config));
  const std::size_t N = n_persons, J = n_items, D = n_dims, nj = y.size(), K = config.model.categories();
  for (std::uint8_t v : loading_pattern)
    if (v > 1) return fail("loading_pattern entries must be 0 or 1");
  OV_CHECK(check_item_state_budget(loading_pattern, J, D, mhrm_extra_parameters(config.model)));
  unsigned tick = 0;
  for (std::size_t c = 0; c < nj; ++c) {
    check_interrupt_every(tick);
    // Only observed cells are tested; a masked cell may hold any value.
    if (is_observed(observed, c) && y[c] >= K)
      return fail(format("responses must be in 0..{} where observed; found {}", K, y[c]));
  }
  // A category nobody chose leaves a GPCM step, or a 2PL intercept, without a finite estimate: the
  // chain would carry it off while the other estimates were reported as converged.
  {
    const bool gpcm = config.model.kind == MhrmModel::Kind::Gpcm;
    std::vector<char> seen(K);
    for (std::size_t j = 0; j < J; ++j) {
      check_interrupt();
      std::fill(seen.begin(), seen.end(), 0);
      bool any = false;
      for (std::size_t i = 0; i < N; ++i)
        if (is_observed(observed, i * J + j)) {
          any = true;
          seen[y[i * J + j]] = 1;
        }
      // An item nobody answered has nothing to estimate: its start values would be reported as estimates.
      if (observed && !any) return fail(format("item {} has no observed responses", j));
      // All K categories must occur among an item's observed responses: with K = 3, an item
      // answered only with 0 and 2 is refused for category 1. Each item therefore needs at least K
      // answers.
      for (std::size_t k = 0; k < K; ++k)
        if (!seen[k])
          return fail(format("item {} category {} is never observed ({}); every declared category must be observed",
                             j, k, gpcm ? "unidentified GPCM step" : "unidentified 2PL intercept"));
    }
  }
  for (std::size_t j = 0; j < J; ++j) {
    bool loads = false;
    for (std::size_t d = 0; d < D; ++d) loads = loads || loading_pattern[j * D + d] == 1;
    if (!loads) return fail(format("item {} loads no dimension (all-zero pattern row)", j));
  }
  // An anchor loads exactly one trait. fit_mhrm also relies on them to fix each trait's sign, so
  // every trait must have one.
  const std::size_t missing = cfa::first_trait_without_anchor(loading_pattern, J, D);
  if (missing < D)
    return fail(format("dimension {} has no pure single-dimension anchor item (rotation not identified)", missing));
  if (!std::isfinite(config.proposal_sd) || !(config.proposal_sd > 0.0))
    return fail("proposal_sd must be finite and positive");
  // The negated form of this range test, and of the one for gain_exponent, makes NaN fail as well.
  if (!(config.target_accept >= 0.0 && config.target_accept <= 1.0)) return fail("target_accept must be in [0, 1]");
  if (!std::isfinite(config.burn_in_gain) || !(config.burn_in_gain > 0.0))
    return fail("burn_in_gain must be finite and positive");
  if (!(config.gain_exponent >= 0.5 && config.gain_exponent <= 1.0))
    return fail("gain_exponent must be in [0.5, 1.0] (Robbins-Monro)");
  if (config.window < 1) return fail("window must be positive");
  if (!std::isfinite(config.tol) || !(config.tol > 0.0)) return fail("tol must be finite and positive");
  if (!std::isfinite(config.ridge) || !(config.ridge > 0.0)) return fail("ridge must be finite and positive");
  return {};
}

Result<MhrmFit> fit_mhrm(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                         std::span<const std::uint8_t> loading_pattern, std::size_t n_persons, std::size_t n_items,
                         std::size_t n_dims, const MhrmConfig& config) {
  OV_CHECK(validate(y, observed, loading_pattern, n_persons, n_items, n_dims, config));
  const std::size_t N = n_persons, J = n_items, D = n_dims;
  const MhrmModel& model = config.model;
  const bool gpcm = model.kind == MhrmModel::Kind::Gpcm;
  const std::size_t K = model.categories(), E = gpcm ? K - 1 : 1;
  const std::size_t B = config.burn_in;
  const bool corr_on = config.estimate_corr;
  const std::size_t n_pairs = D * (D - 1) / 2;
  ItemStates items = item_states(loading_pattern, J, D, E);

  // Pure anchors per trait, items ascending, and each item's position of trait d in its free list (or npos).
  std::vector<std::vector<std::size_t>> anchors(D);
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Inverse of the free lists: an item with list {0, 2} among three traits gets 0, npos, 1. The
  // sign step uses it to find a trait's parameter without searching.
  std::vector<std::size_t> position = filled_checked(J * D, npos);
  unsigned tick = 0;
  for (std::size_t j = 0; j < J; ++j) {
    check_interrupt_every(tick, interrupt_period(D));
    const auto F = items.free(j);
    for (std::size_t k = 0; k < F.size(); ++k) position[j * D + F[k]] = k;
    if (F.size() == 1) anchors[F[0]].push_back(j);
  }

  // Start values.
  std::vector<double> n_c(gpcm ? K : 0);
  for (std::size_t j = 0; j < J; ++j) {
    const std::size_t L = items.free(j).size(), P = L + E;
    double* params = items.par(j);
    double* gamma = items.gam(j);
    check_interrupt_every(tick, interrupt_period(N));  // an item's column may hold hundreds of millions of persons
    // Loadings start at 1, so every trait begins with the positive orientation that the sign step
    // later maintains.
    for (std::size_t k = 0; k < L; ++k) params[k] = 1.0;
    if (!gpcm) {
      double n_obs = 0.0, n_1 = 0.0;
      for (std::size_t i = 0; i < N; ++i) {
        check_interrupt_every(tick);
        if (is_observed(observed, i * J + j)) {
          n_obs += 1.0;
          if (y[i * J + j] == 1) n_1 += 1.0;
        }
      }
      if (n_obs > 0.0) {
        // The added halves keep the logit finite when all answers agree. Three correct out of four
        // give 3.5 / 5 = 0.7 and a start of ln(0.7 / 0.3) = 0.847.
        const double p = (n_1 + 0.5) / (n_obs + 1.0);
        params[L] = std::log(p / (1.0 - p));
      }
    } else {
      std::fill(n_c.begin(), n_c.end(), 0.0);
      for (std::size_t i = 0; i < N; ++i) {
        check_interrupt_every(tick);
        if (is_observed(observed, i * J + j)) n_c[y[i * J + j]] += 1.0;
      }
      // At theta = 0 a step is the log ratio of its category's probability to that of category 0.
      // Counts 2 against 4 give ln(2.5 / 4.5) = -0.588.
      for (std::size_t c = 1; c < K; ++c) params[L + c - 1] = std::log((n_c[c] + 0.5) / (n_c[0] + 0.5));
    }
    // The identity makes the running information positive definite from the start; its weight
    // shrinks by the factor 1 - gain each cycle.
    for (std::size_t m = 0; m < P; ++m) gamma[m * P + m] = 1.0;
  }
  // theta carries each person's chain from one cycle to the next, while theta_sum collects draws
  // only after burn-in.
  std::vector<double> theta = filled_checked(N * D, 0.0), theta_sum = filled_checked(N * D, 0.0);
  std::size_t n_post = 0;
  double sigma = config.proposal_sd;
  std::vector<double> rho(n_pairs, 0.0);
  // omega is the inverse of the correlation matrix that rho describes; zero correlations and the
  // identity agree at the start.
  std::vector<double> omega(D * D, 0.0);
  for (std::size_t d = 0; d < D; ++d) omega[d * D + d] = 1.0;
  // Setting the lowest bit makes the seed odd, so seeds 6 and 7 produce the same chain.
  Lcg64 rng(config.seed | 1ULL);
  std::deque<double> window;

  // Each item's moves of the current cycle, at its parameters' offset.
  std::vector<double> moves = filled_checked(items.par_at[J], 0.0);

  std::vector<double> proposal(D), cur_lp = filled_checked(J, 0.0), new_lp = filled_checked(J, 0.0), T(D * D);
  double rate = 0.0, change = 0.0;
  bool converged = false;
  std::size_t t = 0;
  for (t = 1; t <= config.max_cycles; ++t) {
    check_interrupt();
    // 1. Metropolis sweep, person by person.
    // One check per about 2^16 steps of item evaluations.
    std::size_t accepted = 0;
    unsigned tick = 0;
    const unsigned step_period = interrupt_period(D + K);
    for (std::size_t i = 0; i < N; ++i) {
      // The model is chosen once per person, which spares the inner loops a branch for every
      // response.
      const auto steps = gpcm ? person_steps<true> : person_steps<false>;
      // The sweep stays serial: all persons draw from the same generator and share the proposal
      // and likelihood buffers, so their order is part of the result.
      accepted += steps(items, K, y.data() + i * J, observed ? observed->data() + i * J : nullptr, J,
                        theta.data() + i * D, D, config, sigma, corr_on, omega, rng, proposal.data(), cur_lp.data(),
                        new_lp.data(), tick, step_period);
    }
    // 2-4. Acceptance rate, proposal adaptation during burn-in, gain.
    const std::size_t steps_total = config.mh_steps * N;
    rate = static_cast<double>(accepted) / static_cast<double>(steps_total < 1 ? 1 : steps_total);
    // Accepting too often widens the proposal and too rarely narrows it: a rate of 0.5 against a
    // target of 0.3 gives a factor of 1.1. The width is frozen after burn-in, so the averaged
    // draws share one proposal.
    if (config.adapt_proposal && t <= B) {
      const double f = clamp(1.0 + (rate - config.target_accept) / 2.0, 0.7, 1.4);
      sigma = clamp(sigma * f, 0.001, 20.0);
    }
    // Constant during burn-in, then decreasing from 1: with exponent 1 the cycles after burn-in
    // use 1, 1/2, 1/3 and so on, which makes the running means plain averages.
    const double gain =
        t <= B ? config.burn_in_gain : 1.0 / std::pow(static_cast<double>(t - B), config.gain_exponent);

    // 5. Robbins-Monro item steps; items are independent and run on the workers.
    cfa::for_units_by_work(
        J, 16 * N,
        [&](std::size_t j0, std::size_t j1) {
          // Each chunk has its own scratch and its own tick. It writes only the state and moves of
          // its items and reads theta, which no worker changes, so no locking is needed.
          ItemAccum acc;
          std::vector<double> step, mat;
          unsigned tick = 0;  // counts persons over the items of the chunk, which may have few persons each
          for (std::size_t j = j0; j < j1; ++j) {
            const auto F = items.free(j);
            const std::size_t L = F.size(), P = L + E;
            // A view into the shared state, not a copy. It is changed only after the person loop,
            // so all responses are scored at the same parameters.
            const std::span<double> params(items.par(j), P);
            double* gamma = items.gam(j);
            double* lambda = items.lam(j);
            double* score = items.sc(j);
            double* move = moves.data() + items.par_at[j];
            acc.reset(P, K);
            check_interrupt_every(tick, interrupt_period(P * P * P));  // the step's solve
            const unsigned period = interrupt_period(P * (P + K));
            for (std::size_t i = 0; i < N; ++i) {
              check_interrupt_every(tick, period);
              const std::size_t cell = i * J + j;
              if (!is_observed(observed, cell)) continue;
              if (gpcm)
                add_gpcm(acc, params, F, K, theta.data() + i * D, y[cell]);
              else
                add_two_pl(acc, params, F, theta.data() + i * D, y[cell]);
            }
            // The running information takes in this cycle's value before the solve. A gain of 1,
            // as in the first cycle after burn-in, replaces the earlier mean entirely.
            for (std::size_t m = 0; m < P * P; ++m) gamma[m] += gain * (acc.info[m] - gamma[m]);
            mat.assign(gamma, gamma + P * P);
            // The ridge goes on the working copy only, so it does not build up in gamma from cycle
            // to cycle.
            for (std::size_t m = 0; m < P; ++m) mat[m * P + m] += config.ridge;
            // step enters the solve as the summed score and leaves it as the Newton direction.
            step = acc.g;
            poly::solve_small_inplace(mat, step);
            for (std::size_t m = 0; m < P; ++m) {
              // The recorded move is the step before the loadings are clamped, and the convergence
              // rule is based on it.
              move[m] = gain * step[m];
              params[m] += move[m];
            }
            // Only loadings are bounded; the intercept or steps after them move freely.
            for (std::size_t k = 0; k < L; ++k) params[k] = clamp(params[k], -kLoadingBound, kLoadingBound);
            // The first averaging cycle has gain 1, so these means start from its values rather
            // than from zero. info and g belong to the parameters before this cycle's step.
            if (t > B && config.estimate_se) {
              for (std::size_t m = 0; m < P; ++m) {
                score[m] += gain * (acc.g[m] - score[m]);
                for (std::size_t l = 0; l < P; ++l) {
                  const double louis = acc.info[m * P + l] - acc.g[m] * acc.g[l];
                  lambda[m * P + l] += gain * (louis - lambda[m * P + l]);
                }
              }
            }
          }
        },
        "MH-RM item step worker failed");
    // Summed serially in parameter order once the workers are done, so the rounding does not
    // depend on how the items were split.
    double step_sum = 0.0;
    for (std::size_t m = 0; m < moves.size(); ++m) {
      check_interrupt_every(tick);
      step_sum += moves[m] * moves[m];
    }

    // 6. Sign canonicalization against the largest positive-magnitude pure anchor.
    for (std::size_t d = 0; d < D; ++d) {
      double best = 0.0, ref = 0.0;
      for (std::size_t j : anchors[d]) {
        // A pure anchor has a single free dimension, so its loading is always at index 0, whatever
        // d is.
        const double v = items.par(j)[0];
        if (std::fabs(v) > best) {
          best = std::fabs(v);
          ref = v;
        }
      }
      if (!(ref < 0.0)) continue;
      for (std::size_t j = 0; j < J; ++j) {
        check_interrupt_every(tick, interrupt_period(D + E));
        const std::size_t k = position[j * D + d];
        if (k == npos) continue;
        const std::size_t P = items.size(j);
        // Loading and trait change sign together, so a . theta is unchanged: -1.2 * 0.5 and 1.2 *
        // -0.5 are both -0.6. The running means and matrices must follow, or later cycles would
        // average values of opposite orientation.
        items.par(j)[k] = -items.par(j)[k];
        items.sc(j)[k] = -items.sc(j)[k];
        reflect_row_col(items.gam(j), P, k);
        reflect_row_col(items.lam(j), P, k);
      }
      for (std::size_t i = 0; i < N; ++i) {
        check_interrupt_every(tick);
        theta[i * D + d] = -theta[i * D + d];
        // The accumulated sum flips with the draws; otherwise earlier and later draws would cancel
        // in the mean.
        theta_sum[i * D + d] = -theta_sum[i * D + d];
      }
      if (corr_on) {
        // Every correlation of trait d changes sign too. omega is not touched here because step 7
        // rebuilds it from rho in the same cycle.
        std::vector<bool> flag(D, false);
        flag[d] = true;
        cfa::reflect_correlations(rho, flag, D);
      }
    }

    // 7. Correlation step on the current draws.
    if (corr_on && D >= 2) {
      // T becomes the mean cross-product of the draws. They are not centred, since the trait means
      // are fixed at 0.
      std::fill(T.begin(), T.end(), 0.0);
      unsigned tick = 0;
      for (std::size_t i = 0; i < N; ++i) {
        check_interrupt_every(tick, interrupt_period(D * D));
        const double* th = theta.data() + i * D;
        for (std::size_t a = 0; a < D; ++a)
          for (std::size_t b = 0; b < D; ++b) T[a * D + b] += th[a] * th[b];
      }
      const double inv_n = 1.0 / static_cast<double>(N);
      for (double& v : T) v *= inv_n;
      const auto G = twopl::sigma_grad(twopl::build_corr(rho, D), T, D);
      // rho moves along the gradient with the same gain as the items, shortened where needed to
      // stay a valid correlation matrix. Without a gradient it stays as it is.
      if (G) rho = backtracked_corr_step(rho, *G, D, gain);
      // omega must follow rho, as the next sweep's prior uses it; if the inversion gives no result
      // the previous omega stays in use.
      if (auto inv = twopl::sym_inv_logdet(twopl::build_corr(rho, D), D)) omega = std::move(inv->inverse);
    }

    // 8. Post-burn-in averaging of the draws.
    if (t > B) {
      for (std::size_t c = 0; c < N * D; ++c) {
        check_interrupt_every(tick);
        theta_sum[c] += theta[c];
      }
      ++n_post;
    }

    // 9. Window rule on the parameter step norms.
    window.push_back(std::sqrt(step_sum));
    // The window takes one norm per cycle, burn-in included, and covers item parameters only;
    // correlation changes do not enter.
    if (window.size() > config.window) window.pop_front();
    double total = 0.0;
    for (double v : window) total += v;
    change = total / static_cast<double>(window.size());
    // A full window past burn-in is required, so a few small steps at the start cannot end the
    // run. With window 3, norms 0.01, 0.02 and 0.03 give 0.02 to compare with tol.
    if (t > B && window.size() == config.window && change < config.tol) {
      converged = true;
      break;
    }
    // Leaving here, before the increment, keeps t equal to the number of cycles run when it is
    // reported below.
    if (t == config.max_cycles) break;
  }

  MhrmFit fit;
  // Entries off the pattern are never written and stay 0.
  fit.loading = filled_checked(J * D, 0.0);
  if (gpcm)
    fit.step = filled_checked(J * (K - 1), 0.0);
  else
    fit.intercept = filled_checked(J, 0.0);
  for (std::size_t j = 0; j < J; ++j) {
    check_interrupt_every(tick, interrupt_period(D + K));
    const auto F = items.free(j);
    const std::size_t L = F.size();
    const double* params = items.par(j);
    for (std::size_t k = 0; k < L; ++k) fit.loading[j * D + F[k]] = params[k];
    if (gpcm)
      for (std::size_t c = 1; c < K; ++c) fit.step[j * (K - 1) + c - 1] = params[L + c - 1];
    else
      fit.intercept[j] = params[L];
  }
  const double n_avg = static_cast<double>(n_post < 1 ? 1 : n_post);
  fit.theta = filled_checked(N * D, 0.0);
  for (std::size_t c = 0; c < N * D; ++c) {
    check_interrupt_every(tick);
    // The trait estimate is the mean of the draws after burn-in, not the last draw.
    fit.theta[c] = theta_sum[c] / n_avg;
  }

  // Final orientation: the largest-magnitude pure anchor (the last one on ties) decides.
  for (std::size_t d = 0; d < D; ++d) {
    // Step 6 settles ties on the first anchor and this pass on the last, so a flip can still occur
    // here. It changes the reported loadings, traits and correlations but not the item state.
    double best = -std::numeric_limits<double>::infinity();
    double ref = 0.0;
    for (std::size_t j : anchors[d]) {
      const double v = fit.loading[j * D + d];
      if (std::fabs(v) >= best) {
        best = std::fabs(v);
        ref = v;
      }
    }
    if (!(ref < 0.0)) continue;
    for (std::size_t j = 0; j < J; ++j) {
      check_interrupt_every(tick);
      fit.loading[j * D + d] = -fit.loading[j * D + d];
    }
    for (std::size_t i = 0; i < N; ++i) {
      check_interrupt_every(tick);
      fit.theta[i * D + d] = -fit.theta[i * D + d];
    }
    if (corr_on) {
      std::vector<bool> flag(D, false);
      flag[d] = true;
      cfa::reflect_correlations(rho, flag, D);
    }
  }
  // rho is still all zero when correlations are not estimated, which describes uncorrelated
  // traits.
  fit.corr = twopl::build_corr(rho, D);

  if (config.estimate_se) {
    fit.se_loading = filled_checked(J * D, 0.0);
    if (gpcm)
      fit.se_step = filled_checked(J * (K - 1), 0.0);
    else
      fit.se_intercept = filled_checked(J, 0.0);
    // The unflipped item state can be used here, because changing a parameter's sign leaves the
    // diagonal of the inverse as it was.
    std::vector<double> louis, gamma;
    for (std::size_t j = 0; j < J; ++j) {
      const auto F = items.free(j);
      const std::size_t L = F.size(), P = L + E;
      // P unit solves of P^3 each.
      check_interrupt_every(tick, interrupt_period(P * P * P * P));
      // Louis: observed information = E[I] - E[g g^T] + E[g] E[g]^T.
      const double* score = items.sc(j);
      // lambda already holds the mean of I - g g^T, so only the product of the mean scores is
      // added. For one parameter with lambda -1 and mean score 1.5 this gives 1.25, and with a
      // negligible ridge an error of sqrt(0.8) = 0.894.
      louis.assign(items.lam(j), items.lam(j) + P * P);
      for (std::size_t m = 0; m < P; ++m)
        for (std::size_t l = 0; l < P; ++l) louis[m * P + l] += score[m] * score[l];
      std::vector<double> v = inverse_diagonal(louis, P, config.ridge);
      bool usable = true;
      for (double x : v) usable = usable && std::isfinite(x) && x > 0.0;
      // Sampling noise can leave this matrix without positive variances. The whole item then uses
      // its running complete-data information, which makes no deduction for the traits being
      // unobserved.
      if (!usable) {
        gamma.assign(items.gam(j), items.gam(j) + P * P);
        v = inverse_diagonal(gamma, P, config.ridge);
      }
      for (std::size_t k = 0; k < L; ++k) fit.se_loading[j * D + F[k]] = std::sqrt(v[k]);
      if (gpcm)
        for (std::size_t c = 1; c < K; ++c) fit.se_step[j * (K - 1) + c - 1] = std::sqrt(v[L + c - 1]);
      else
        fit.se_intercept[j] = std::sqrt(v[L]);
    }
  }
  fit.n_cat = K;
  fit.n_dims = D;
  // The rate of the last cycle, not a mean over the run.
  fit.acceptance_rate = rate;
  fit.n_cycles = t;
  fit.converged = converged;
  fit.termination_reason = converged ? "converged" : "max_cycles_reached";
  fit.final_param_change = change;
  // Example: 10 items with one loading each, K = 3 under GPCM and two correlated traits give 10 +
  // 20 + 1 = 31.
  fit.n_parameters = cfa::count_free(loading_pattern) + J * E + (corr_on ? n_pairs : 0);
  return fit;
}

}  // namespace ortavel_core::mhrm

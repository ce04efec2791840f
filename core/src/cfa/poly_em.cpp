/*
 * Estimates item parameters by EM over a fixed set of trait nodes and then scores the persons.
 * Sizes and settings are checked before any data, and the data before nodes and start values are
 * made. Each E-step turns the current item parameters into a table of category log-probabilities
 * and the table into expected counts; the M-step then minimises each item's objective over its own
 * counts, with the slopes kept in a box. The parameter vectors in the run are shared by the table
 * filler, the M-step and the projection, so expected counts describe the parameters of the last
 * E-step. In all three families an item's vector holds its slopes first and its K - 1 intercepts
 * last.
 */
#include "cfa/poly_em.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "cfa/estep.hpp"
#include "cfa/pattern.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "nodes.hpp"
#include "poly/item_mstep.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::cfa {

namespace {

// Also the length of the stack buffers in poly_item_logprobs, so raising it enlarges those buffers
// as well as the accepted input.
constexpr std::size_t kMaxCat = 64;
constexpr std::size_t kMaxIter = 100000;
constexpr std::size_t kMaxGhDims = 3;
constexpr std::size_t kMaxRandomDims = 6;
constexpr std::size_t kMaxXiPoints = 200000;
// Limits nodes * items * categories. With q = 21 and three traits there are 9261 nodes, so five
// categories leave room for 1295 items; a table of doubles at the cap takes 480 MB.
constexpr std::size_t kCellCap = 60000000;
constexpr double kStartGap = 1e-3;  // least spacing of the graded start intercepts
constexpr double kSlopeBound = 10.0;

// Without a mask every cell counts. The response stored in an unobserved cell is not
// range-checked, so y must be read only after this test.
bool counts_cell(const std::optional<std::span<const bool>>& observed, std::size_t cell) {
  return !observed || (*observed)[cell];
}

// The two placeholders take the item and the category, in that order, both counted from 0.
const char* category_message(PolyFamily family) {
  switch (family) {
    case PolyFamily::Grm:
      return "item {} category {} is never observed (unidentified GRM boundary); every declared category must be "
             "observed";
    case PolyFamily::Gpcm:
      return "item {} category {} is never observed (unidentified GPCM step); every declared category must be "
             "observed";
    case PolyFamily::Nominal:
      return "item {} category {} is never observed (under-identified nominal category); every declared category "
             "must be observed";
  }
  return "";
}

// The slopes a are packed over the loaded traits while the node has a coordinate for every trait.
// With loaded = {0, 2}, a = {1.2, 0.5} and node = {1, 9, -2} the sum is 1.2 - 1.0 = 0.2. Entries
// of a past the loaded count are ignored, so callers may pass an item's whole parameter vector.
double dot_loaded(std::span<const double> a, std::span<const std::size_t> loaded, const double* node) {
  double s = 0.0;
  for (std::size_t j = 0; j < loaded.size(); ++j) s += a[j] * node[loaded[j]];
  return s;
}

// Smoothed category proportions of one item: 0.001 per category plus one per observed response.
std::vector<double> category_proportions(std::span<const std::size_t> y,
                                         const std::optional<std::span<const bool>>& observed, std::size_t N,
                                         std::size_t J, std::size_t K, std::size_t item) {
  check_interrupt();
  // The small start count keeps every proportion above zero, which the logarithms in start_values
  // need. Counts 5, 3 and 2 give 5.001 / 10.003 for category 0.
  std::vector<double> p(K, 0.001);
  for (std::size_t i = 0; i < N; ++i)
    if (counts_cell(observed, i * J + item)) p[y[i * J + item]] += 1.0;
  double total = 0.0;
  for (double v : p) total += v;
  for (double& v : p) v /= total;
  return p;
}

// Only the first loaded trait starts with a nonzero slope; the intercepts are set to match the
// observed proportions p.
std::vector<double> start_values(PolyFamily family, std::size_t m, std::size_t K, const std::vector<double>& p) {
  std::vector<double> x(poly_param_count(family, m, K), 0.0);
  switch (family) {
    case PolyFamily::Grm: {
      // Entry 0 is a slope because validate_poly refuses an item that loads no trait; with m = 0
      // this would overwrite an intercept.
      x[0] = 1.0;
      double upper = 0.0;
      // Sums the proportions from the top, so upper is the share of responses in category k or
      // higher. For p = {0.2, 0.5, 0.3} it is 0.3 at k = 2 and 0.8 at k = 1, giving intercepts
      // -0.85 and 1.39. Category 0 is left out because its share is always 1.
      for (std::size_t k = K - 1; k >= 1; --k) {
        upper += p[k];
        double c = upper;
        // Keeps the logit finite and within about 9.21 of zero.
        if (c < 1e-4) c = 1e-4;
        if (c > 0.9999) c = 0.9999;
        x[m + k - 1] = std::log(c / (1.0 - c));
      }
      // The clamp can tie neighbouring intercepts (rare extreme categories); the model needs them
      // strictly decreasing, so a tie moves the later one down by a small gap.
      for (std::size_t k = 2; k < K; ++k)
        if (!(x[m + k - 1] < x[m + k - 2])) x[m + k - 1] = x[m + k - 2] - kStartGap;
      break;
    }
    case PolyFamily::Gpcm:
      x[0] = 1.0;
      // Category 0 is the reference with an implied intercept of 0, so each start value is a log
      // ratio to it.
      for (std::size_t k = 1; k < K; ++k) x[m + k - 1] = std::log(p[k] / p[0]);
      break;
    case PolyFamily::Nominal:
      for (std::size_t k = 1; k < K; ++k) {
        // Slope k for category k is the partial-credit model with slope 1, written in nominal
        // parameters; slopes on further traits start at 0.
        x[(k - 1) * m] = static_cast<double>(k);
        x[(K - 1) * m + k - 1] = std::log(p[k] / p[0]);
      }
      break;
  }
  return x;
}

// The box of the slopes: |a| <= 10 for a graded or partial-credit item, and for a nominal category's
// slope (k a in the partial-credit model) 10 (K - 1). An item's slopes are its first parameters.
struct SlopeBox {
  // With four categories the nominal bound is 30, which is the slope of category 3 when the
  // partial-credit slope is 10.
  SlopeBox(PolyFamily family, std::size_t n_cat)
      : nominal(family == PolyFamily::Nominal),
        n_cat(n_cat),
        bound(nominal ? kSlopeBound * static_cast<double>(n_cat - 1) : kSlopeBound) {}
  // The number of slopes of an item with m loaded traits.
  std::size_t slopes(std::size_t m) const { return nominal ? (n_cat - 1) * m : m; }
  // The first of the n slopes of x at the bound with the item objective F (gradient grad) falling
  // outwards, x.size() where none is.
  std::size_t held(std::span<const double> x, std::size_t n, std::span<const double> grad) const {
    // The product is negative when F falls as the slope moves away from zero: x = 10 with gradient
    // -0.3, or x = -10 with gradient 0.3. A slope at the bound with the opposite sign is pulled
    // back inside and does not count as held.
    for (std::size_t i = 0; i < n; ++i)
      if (std::fabs(x[i]) >= bound && grad[i] * x[i] < 0.0) return i;
    return x.size();
  }
  // Must stay declared before bound: members are initialised in declaration order and the
  // initialiser of bound reads this one.
  bool nominal;
  std::size_t n_cat;
  double bound;
};

// The damped Newton M-step of one item with its slopes in [-bound, bound]. A slope at the bound whose
// objective falls outwards is held there and the other parameters move. Where a Newton run leaves the
// box, the item goes back along it to where the first slope meets the bound (the item objective is
// convex, so no point of the run's segment is worse than where it began); that slope is held and the
// others go on. An item whose run stays in the box moves exactly as without one.
class BoxedNewton {
 public:
  // x is both the start and the result. One instance can serve many items in turn, since the held
  // flags are reset on each call, but its work buffers rule out sharing it between threads.
  void minimize(std::vector<double>& x, std::size_t n_slopes, double bound, PolyItemObjective& objective,
                const poly::NewtonSettings& settings);

 private:
  // Newton over the parameters not held.
  void run_free(std::vector<double>& x, PolyItemObjective& objective, const poly::NewtonSettings& settings);

  poly::NewtonScratch scratch_;
  // start_ is the point where the current round began, full_ the complete parameter vector seen by
  // the objective, and z_ the packed parameters that are still free.
  std::vector<double> start_, grad_, full_, z_;
  std::vector<std::size_t> free_;
  // One flag per parameter, intercepts included, though only slopes are ever flagged.
  std::vector<char> held_;
  bool any_held_ = false;
};

void BoxedNewton::run_free(std::vector<double>& x, PolyItemObjective& objective,
                           const poly::NewtonSettings& settings) {
  // With nothing held Newton works on x directly and no packing is needed.
  if (!any_held_) {
    poly::damped_newton_minimize(std::span<double>(x), objective, settings, scratch_);
    return;
  }
  const std::size_t n = x.size();
  free_.clear();
  z_.clear();
  for (std::size_t i = 0; i < n; ++i)
    if (!held_[i]) {
      // free_ maps a packed position to its place in x. With four parameters and the second one
      // held it is {0, 2, 3}.
      free_.push_back(i);
      z_.push_back(x[i]);
    }
  // Carries the held values into every evaluation; the reduced objective overwrites only the free
  // entries.
  full_ = x;
  grad_.resize(n);
  auto reduced = [&](std::span<const double> z, std::span<double> g) {
    for (std::size_t k = 0; k < free_.size(); ++k) full_[free_[k]] = z[k];
    // An empty gradient asks for the value alone, and passing that on spares the objective its
    // derivative work.
    if (g.empty()) return objective(full_, {});
    const double v = objective(full_, grad_);
    // Derivatives of held slopes are dropped, so Newton sees a smaller problem in which they are
    // constants.
    for (std::size_t k = 0; k < free_.size(); ++k) g[k] = grad_[free_[k]];
    return v;
  };
  poly::damped_newton_minimize(std::span<double>(z_), reduced, settings, scratch_);
  // Held entries of x are not touched and stay exactly at the bound.
  for (std::size_t k = 0; k < free_.size(); ++k) x[free_[k]] = z_[k];
}

void BoxedNewton::minimize(std::vector<double>& x, std::size_t n_slopes, double bound,
                           PolyItemObjective& objective, const poly::NewtonSettings& settings) {
  const std::size_t n = x.size();
  held_.assign(n, 0);
  any_held_ = false;
  bool at_bound = false;
  // A plain scan first, so that the extra gradient evaluation below is paid only by items with a
  // slope at the bound.
  for (std::size_t i = 0; i < n_slopes; ++i) at_bound = at_bound || std::fabs(x[i]) >= bound;
  if (at_bound) {
    grad_.assign(n, 0.0);
    // The sign of the gradient decides between holding and freeing. Held flags are not carried
    // over from the last M-step, so a slope can leave the bound once the new counts pull it
    // inwards.
    objective(x, grad_);
    for (std::size_t i = 0; i < n_slopes; ++i)
      if (std::fabs(x[i]) >= bound && grad_[i] * x[i] < 0.0) held_[i] = any_held_ = true;
  }
  // Every round that leaves the box holds one more slope.
  for (std::size_t round = 0; round <= n_slopes; ++round) {
    // Saved before the run because the cut below measures the whole move from this point.
    start_ = x;
    run_free(x, objective, settings);
    // s is the part of the move that can be kept, and the slope that meets the bound first decides
    // it. With bound 10, a slope going from 8 to 13 gives s = (10 - 8) / (13 - 8) = 0.4.
    double s = 1.0;
    for (std::size_t i = 0; i < n_slopes; ++i)
      if (!held_[i] && std::fabs(x[i]) > bound)
        s = std::min(s, (std::copysign(bound, x[i]) - start_[i]) / (x[i] - start_[i]));
    // No free slope ended outside the box, so the Newton result stands.
    if (s == 1.0) return;
    // Every parameter is cut back by the same fraction, intercepts too, because the convexity
    // argument holds only on the straight segment. At s = 0.4 a parameter that went from 1 to 2
    // ends at 1.4.
    for (std::size_t k = 0; k < n; ++k) x[k] = start_[k] + s * (x[k] - start_[k]);
    // The slope that met the bound (and any within rounding of it) is held there.
    for (std::size_t i = 0; i < n_slopes; ++i)
      if (!held_[i] && std::fabs(x[i]) >= bound * (1.0 - 1e-12)) {
        // Sets the exact bound, since interpolation can land a rounding error short of it and the
        // later tests compare with >= bound.
        x[i] = std::copysign(bound, x[i]);
        held_[i] = any_held_ = true;
      }
  }
}

}  // namespace

// Category 0 has no parameters of its own. With two traits and four categories an item has 2 + 3 =
// 5 parameters, or 3 * 3 = 9 in the nominal model.
std::size_t poly_param_count(PolyFamily family, std::size_t m, std::size_t n_cat) {
  return family == PolyFamily::Nominal ? (n_cat - 1) * (m + 1) : m + n_cat - 1;
}

void poly_item_logprobs(PolyFamily family, std::span<const double> params, std::span<const std::size_t> loaded,
                        std::span<const double> nodes, std::size_t n_dims, std::size_t n_cat, std::span<double> out) {
  // The node count comes from the length of out, so nodes must hold that many rows of n_dims
  // coordinates.
  const std::size_t K = n_cat, m = loaded.size(), Q = out.size() / K;
  // Must come before the spans below, which would otherwise reach past the fixed buffers.
  if (K > kMaxCat) throw InternalError("confirmatory item tables: more categories than the kernel holds");
  // The zeros matter: ints[0] is the reference category's intercept and is never written, and the
  // nominal branch relies on all scores being 0.
  std::array<double, kMaxCat> score_buf{}, int_buf{};
  const std::span<double> scores(score_buf.data(), K), ints(int_buf.data(), K);
  if (family == PolyFamily::Gpcm) {
    // Scores and intercepts do not depend on the node in this family, so they are filled once
    // outside the node loop.
    for (std::size_t k = 0; k < K; ++k) scores[k] = static_cast<double>(k);
    for (std::size_t k = 1; k < K; ++k) ints[k] = params[m + k - 1];
  }
  for (std::size_t g = 0; g < Q; ++g) {
    const double* node = nodes.data() + g * n_dims;
    const std::span<double> lp = out.subspan(g * K, K);
    switch (family) {
      case PolyFamily::Grm:
        poly::grm_logprobs_into(params.subspan(m, K - 1), dot_loaded(params, loaded, node), lp);
        break;
      case PolyFamily::Gpcm:
        poly::gpcm_logprobs_into(scores, ints, dot_loaded(params, loaded, node), lp);
        break;
      case PolyFamily::Nominal:
        // The whole linear predictor goes into the intercepts, so the kernel is called with zero
        // scores and eta 0. With K = 3 and m = 2, category 2 has its slopes at entries 2 and 3 and
        // its intercept at entry 5.
        for (std::size_t k = 1; k < K; ++k)
          ints[k] = params[(K - 1) * m + k - 1] + dot_loaded(params.subspan((k - 1) * m, m), loaded, node);
        poly::gpcm_logprobs_into(scores, ints, 0.0, lp);
        break;
    }
  }
}

// Sums the count-weighted log-probabilities over the nodes and, if asked, their derivatives, and
// negates both at the end. bind must have been called first; the node count follows from the
// length of the counts.
double PolyItemObjective::operator()(std::span<const double> x, std::span<double> grad) {
  const std::size_t K = n_cat_, D = n_dims_, m = loaded_.size(), Q = counts_.size() / K;
  // ticks_ lives across calls, so the interrupt is polled at a rate set by the work of one
  // evaluation.
  check_interrupt_every(ticks_, interrupt_period(Q * K * (m + 1)));
  logp_.resize(K);
  d_int_.resize(K);
  d_score_.resize(K);
  // Both are reset on every call because entry 0 of the intercepts, and all nominal scores, must
  // be 0.
  scores_.assign(K, 0.0);
  ints_.assign(K, 0.0);
  const bool want = !grad.empty();
  if (want) std::fill(grad.begin(), grad.end(), 0.0);
  if (family_ == PolyFamily::Gpcm) {
    for (std::size_t k = 0; k < K; ++k) scores_[k] = static_cast<double>(k);
    for (std::size_t k = 1; k < K; ++k) ints_[k] = x[m + k - 1];
  }
  // One entry fewer than there are categories, as category 0 has nothing to differentiate. The
  // score derivatives are only an output the kernel requires; scores are constants here.
  const std::span<double> d_int(d_int_.data(), K - 1), d_score(d_score_.data(), K - 1);
  double sum = 0.0;
  for (std::size_t g = 0; g < Q; ++g) {
    const double* node = nodes_.data() + g * D;
    const std::span<const double> r = counts_.subspan(g * K, K);
    double eta = 0.0;
    switch (family_) {
      case PolyFamily::Grm:
        eta = dot_loaded(x, loaded_, node);
        poly::grm_logprobs_into(x.subspan(m, K - 1), eta, logp_);
        break;
      case PolyFamily::Gpcm:
        eta = dot_loaded(x, loaded_, node);
        poly::gpcm_logprobs_into(scores_, ints_, eta, logp_);
        break;
      case PolyFamily::Nominal:
        for (std::size_t k = 1; k < K; ++k)
          ints_[k] = x[(K - 1) * m + k - 1] + dot_loaded(x.subspan((k - 1) * m, m), loaded_, node);
        poly::gpcm_logprobs_into(scores_, ints_, 0.0, logp_);
        break;
    }
    double node_sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) node_sum += r[k] * logp_[k];
    sum += node_sum;
    if (!want) continue;
    switch (family_) {
      case PolyFamily::Grm: {
        // The kernel gives the derivative in eta, and the chain rule turns it into one per slope
        // by multiplying with the node's coordinate on that trait.
        const double d_eta = poly::grm_node_gradient_into(x.subspan(m, K - 1), r, eta, d_int);
        for (std::size_t j = 0; j < m; ++j) grad[j] += d_eta * node[loaded_[j]];
        // Entry k of d_int belongs to category k + 1, whose intercept sits at m + k.
        for (std::size_t k = 0; k + 1 < K; ++k) grad[m + k] += d_int[k];
        break;
      }
      case PolyFamily::Gpcm: {
        const double d_eta = poly::gpcm_node_gradient_into(scores_, ints_, r, eta, d_int, d_score);
        for (std::size_t j = 0; j < m; ++j) grad[j] += d_eta * node[loaded_[j]];
        for (std::size_t k = 0; k + 1 < K; ++k) grad[m + k] += d_int[k];
        break;
      }
      case PolyFamily::Nominal: {
        double total = 0.0;
        for (std::size_t k = 0; k < K; ++k) total += r[k];
        for (std::size_t k = 1; k < K; ++k) {
          // Observed minus expected count at this node. With 10 responses in total, probability
          // 0.4 and count 5 it is 1; the intercept takes it as it is and each slope takes it times
          // the node coordinate.
          const double e = r[k] - total * std::exp(logp_[k]);
          grad[(K - 1) * m + k - 1] += e;
          for (std::size_t j = 0; j < m; ++j) grad[(k - 1) * m + j] += e * node[loaded_[j]];
        }
        break;
      }
    }
  }
  // Up to here sum and gradient belong to the log-likelihood. Both change sign because Newton
  // minimises.
  if (want)
    for (double& v : grad) v = -v;
  return -sum;
}

Result<std::size_t> check_poly_sizes(std::size_t y_size, std::optional<std::size_t> observed_size,
                                     std::size_t pattern_size, std::size_t n_persons, std::size_t n_items,
                                     std::size_t n_dims, std::size_t n_cat, const PolyEmConfig& config) {
  const std::size_t N = n_persons, J = n_items, D = n_dims, K = n_cat;
  if (N == 0 || J == 0) return fail("n_persons and n_items must be >= 1");
  if (K < 2 || K > kMaxCat) return fail(format("n_cat must be in 2..={}; got {}", kMaxCat, K));
  if (config.max_iter < 1 || config.max_iter > kMaxIter) return fail(format("max_iter must be in 1..={}", kMaxIter));
  // The finiteness test refuses NaN and infinity, and the comparison refuses zero and negative
  // values.
  if (!std::isfinite(config.tol) || !(config.tol > 0.0)) return fail("tol must be finite and positive");
  if (!std::isfinite(config.ridge) || !(config.ridge > 0.0)) return fail("ridge must be finite and positive");
  std::size_t Q = 0;
  if (config.node_rule == marginal::XiRuleKind::GaussHermite) {
    if (D < 1 || D > kMaxGhDims)
      return fail(format("n_dims must be in 1..={} for the Gauss-Hermite grid; use node_rule qmc/mc for D up to {}",
                         kMaxGhDims, kMaxRandomDims));
    if (config.q == 0) return fail(format("q must be >= 1; got {}", config.q));
    // The grid has q points per trait, so q = 21 gives 21, 441 and 9261 nodes for one, two and
    // three traits. Each multiplication is checked, so a wrapped product cannot slip under the cap
    // below.
    Q = 1;
    const std::string overflow = format("q^n_dims overflows usize (q={}, n_dims={})", config.q, D);
    for (std::size_t d = 0; d < D; ++d) {
      OV_TRY(Q, checked_mul_usize(Q, config.q, overflow));
    }
  } else {
    if (D < 1 || D > kMaxRandomDims)
      return fail(format("n_dims must be in 1..={} for the Halton/MonteCarlo rules", kMaxRandomDims));
    if (config.xi_points < 1 || config.xi_points > kMaxXiPoints)
      return fail(format("xi_points must be in 1..={}; got {}", kMaxXiPoints, config.xi_points));
    // For these rules the point count is the total, whatever the number of traits.
    Q = config.xi_points;
  }
  const std::string table_overflow = "node * item * category count-table size overflows usize";
  OV_TRY(const std::size_t qj, checked_mul_usize(Q, J, table_overflow));
  OV_TRY(const std::size_t cells, checked_mul_usize(qj, K, table_overflow));
  if (cells > kCellCap)
    return fail(format("count table {} cells exceeds the cap {}; reduce nodes/items/categories", cells, kCellCap));
  OV_TRY(const std::size_t nj, checked_mul_usize(N, J, "n_persons * n_items overflows usize"));
  if (y_size != nj) return fail("y must have length n_persons * n_items");
  if (observed_size && *observed_size != nj) return fail("observed must have length n_persons * n_items");
  // J * D needs no overflow check: the cell cap has already limited J, and D is at most 6.
  if (pattern_size != J * D) return fail("loading_pattern must have length n_items * n_dims");
  // The computed Gauss-Hermite rule has a cap of its own.
  if (config.node_rule == marginal::XiRuleKind::GaussHermite) OV_CHECK(quadrature::check_node_cap(config.q, "q"));
  return Q;
}

Result<std::size_t> validate_poly(PolyFamily family, std::span<const std::size_t> y,
                                  std::optional<std::span<const bool>> observed,
                                  std::span<const std::uint8_t> loading_pattern, std::size_t n_persons,
                                  std::size_t n_items, std::size_t n_dims, std::size_t n_cat,
                                  const PolyEmConfig& config) {
  // Runs first because the loops below index y, the mask and the pattern by the lengths it
  // confirms.
  OV_TRY(const std::size_t Q, check_poly_sizes(y.size(), observed ? std::optional(observed->size()) : std::nullopt,
                                               loading_pattern.size(), n_persons, n_items, n_dims, n_cat, config));
  const std::size_t N = n_persons, J = n_items, D = n_dims, K = n_cat, nj = y.size();
  for (std::size_t c = 0; c < loading_pattern.size(); ++c)
    if (loading_pattern[c] > 1)
      return fail(format("loading_pattern[{}] must be 0 or 1; got {}", c, static_cast<unsigned>(loading_pattern[c])));
  unsigned tick = 0;
  for (std::size_t c = 0; c < nj; ++c) {
    check_interrupt_every(tick, interrupt_period(1));
    // The range check has to finish before the loop over items, which uses responses as indexes
    // into seen.
    if (counts_cell(observed, c) && y[c] >= K) return fail("observed response categories must be < n_cat");
  }
  std::vector<char> seen(K);
  for (std::size_t j = 0; j < J; ++j) {
    check_interrupt();
    bool loads = false;
    for (std::size_t d = 0; d < D; ++d) loads = loads || loading_pattern[j * D + d] == 1;
    if (!loads) return fail(format("item {} loads no dimension (all-zero loading_pattern row)", j));
    std::fill(seen.begin(), seen.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < N; ++i)
      if (counts_cell(observed, i * J + j)) {
        any = true;
        seen[y[i * J + j]] = 1;
      }
    // Comes before the category check so that an empty item gets this message and not one about
    // category 0. Without a mask each item has N responses.
    if (observed && !any) return fail(format("item {} has no observed responses", j));
    for (std::size_t k = 0; k < K; ++k)
      if (!seen[k]) return fail(format(category_message(family), j, k));
  }
  // A result below D names a trait that has no anchor.
  const std::size_t missing = first_trait_without_anchor(loading_pattern, J, D);
  if (missing < D)
    return fail(format("dimension {} has no pure single-loading anchor item (needed for identification)", missing));
  return Q;
}

Result<PolyEmRun> run_poly_em(PolyFamily family, std::span<const std::size_t> y,
                              std::optional<std::span<const bool>> observed,
                              std::span<const std::uint8_t> loading_pattern, std::size_t n_persons,
                              std::size_t n_items, std::size_t n_dims, std::size_t n_cat,
                              const PolyEmConfig& config) {
  OV_TRY(const std::size_t Q,
         validate_poly(family, y, observed, loading_pattern, n_persons, n_items, n_dims, n_cat, config));
  OV_TRY(const nodes::NodeSet node_set,
         nodes::build_xi_nodes(XiRule::from_kind(config.node_rule, config.q, config.xi_points, config.xi_seed),
                               n_dims));
  // The tables below are sized with Q and indexed by node, so a different number of points would
  // read or write out of range.
  if (node_set.n_points() != Q) throw InternalError("confirmatory node set does not match its checks");
  const std::size_t N = n_persons, J = n_items, D = n_dims, K = n_cat;
  // Views into node_set, which therefore has to outlive every use of them in this function.
  const std::span<const double> nodes = node_set.points, log_w = node_set.log_weights;

  PolyEmRun run;
  run.free = free_dims(loading_pattern, J, D);
  run.params.resize(J);
  for (std::size_t j = 0; j < J; ++j)
    run.params[j] =
        start_values(family, run.free[j].size(), K, category_proportions(y, observed, N, J, K, j));

  // Category-major tables and counts: entry (j * K + k) * Q + g. fill_tables writes the rows for the
  // nodes [g0, g1).
  std::vector<double> table(J * K * Q);
  // Each call has its own buffer and writes only its own node columns, so calls on disjoint ranges
  // touch different entries. It reads run.params at the time of the call.
  auto fill_tables = [&](std::size_t g0, std::size_t g1) {
    std::vector<double> node_major((g1 - g0) * K);
    const std::span<const double> range = nodes.subspan(g0 * D, (g1 - g0) * D);
    for (std::size_t j = 0; j < J; ++j) {
      poly_item_logprobs(family, run.params[j], run.free[j], range, D, K, node_major);
      double* tj = table.data() + j * K * Q;
      // Turns node-major rows into the table's category-major order. With K = 3 and Q = 21, item
      // 2, category 1, node 4 goes to (2 * 3 + 1) * 21 + 4 = 151.
      for (std::size_t g = g0; g < g1; ++g)
        for (std::size_t k = 0; k < K; ++k) tj[k * Q + g] = node_major[(g - g0) * K + k];
    }
  };
  // An unobserved cell becomes K, a code that no valid response has.
  auto category = [&](std::size_t cell) -> std::size_t { return counts_cell(observed, cell) ? y[cell] : K; };
  EStep estep({N, J, K, Q, CountLayout::PerCategory}, CellRows::build(N, J, K, category), log_w);
  EStepSums sums;

  const poly::NewtonSettings settings{config.newton_iter, config.ridge};
  const SlopeBox box{family, K};
  auto e_step = [&] { return estep.counts(table, fill_tables, sums); };
  // Item j's expected counts of the last E-step, node-major, bound to its objective.
  auto bind_counts = [&](std::size_t j, PolyItemObjective& objective, std::vector<double>& node_major) {
    const double* cj = sums.row(j * K);
    for (std::size_t g = 0; g < Q; ++g)
      for (std::size_t k = 0; k < K; ++k) node_major[g * K + k] = cj[k * Q + g];
    objective.bind(run.free[j], nodes, D, node_major);
  };
  auto m_step = [&] {
    // Each worker range builds its own objective, Newton state and buffer and writes only the
    // parameters of its own items; the expected counts are only read.
    for_units_by_work(
        J, 256 * Q * K,
        [&](std::size_t j0, std::size_t j1) {
          PolyItemObjective objective(family, K);
          BoxedNewton newton;
          std::vector<double> node_major(Q * K);
          for (std::size_t j = j0; j < j1; ++j) {
            bind_counts(j, objective, node_major);
            newton.minimize(run.params[j], box.slopes(run.free[j].size()), box.bound, objective, settings);
          }
        },
        "confirmatory M-step worker failed");
  };
  // A trial keeps the slopes in their box and the graded intercepts strictly decreasing, as the model
  // needs them.
  auto project = [&] {
    for (std::size_t j = 0; j < J; ++j) {
      std::vector<double>& x = run.params[j];
      const std::size_t m = run.free[j].size();
      for (std::size_t i = 0; i < box.slopes(m); ++i) x[i] = std::clamp(x[i], -box.bound, box.bound);
      if (family != PolyFamily::Grm) continue;
      // Going upwards compares each intercept with one already corrected: 1.0, 1.2, 1.1 becomes
      // 1.0, 0.999, 0.998.
      for (std::size_t k = 2; k < K; ++k)
        if (!(x[m + k - 1] < x[m + k - 2])) x[m + k - 1] = x[m + k - 2] - kStartGap;
    }
  };
  std::vector<em::ParamBlock> blocks;
  blocks.reserve(J);
  for (std::vector<double>& x : run.params) blocks.push_back({x, false});
  em::Hooks hooks;
  hooks.e_step = e_step;
  hooks.m_step = m_step;
  hooks.project = project;
  // The gain is measured against the size of the previous value: with tol = 1e-6 and -5000 before,
  // a gain of 0.005001 or less stops the run. Adding 1 keeps the limit above zero when the
  // log-likelihood is near 0.
  hooks.stop = [&](const em::StopInput& s) {
    return s.value - s.previous_value <= config.tol * (std::fabs(s.previous_value) + 1.0);
  };
  em::Options options;
  options.max_iter = config.max_iter;
  options.final_e_step = false;  // the scoring pass below runs the last E-step
  // The hooks refer to locals of this function, so they are usable only while it runs.
  OV_TRY(em::Summary em_run, em::run_em(hooks, std::move(blocks), options));
  run.loglik_trace = std::move(em_run.trace);
  run.n_iter = em_run.n_iter;
  run.converged = em_run.converged;
  // A change needs two trace entries; with fewer it is reported as NaN and not as 0, which would
  // look like convergence.
  const std::size_t len = run.loglik_trace.size();
  run.final_loglik_change =
      len >= 2 ? run.loglik_trace[len - 1] - run.loglik_trace[len - 2] : std::numeric_limits<double>::quiet_NaN();
  switch (em_run.end) {
    case em::End::Converged:
      run.termination_reason = "tolerance_met";
      break;
    case em::End::Fell:
      run.termination_reason = "loglik_decreased";
      break;
    default:
      run.termination_reason = em::with_going_on("max_iter_reached", em_run);
  }
  // A slope held at its bound while the likelihood still rises past it: no maximum.
  bool at_bound = false;
  // Only screens for slopes at the bound. Whether the objective still falls outwards takes fresh
  // counts and a gradient, which are computed only when this finds something.
  for (std::size_t j = 0; j < J && !at_bound; ++j)
    for (std::size_t i = 0; i < box.slopes(run.free[j].size()); ++i)
      at_bound = at_bound || std::fabs(run.params[j][i]) >= box.bound;
  if (at_bound) {
    e_step();  // the posteriors at the parameters left
    PolyItemObjective objective(family, K);
    std::vector<double> node_major(Q * K), grad;
    for (std::size_t j = 0; j < J; ++j) {
      const std::vector<double>& x = run.params[j];
      bind_counts(j, objective, node_major);
      grad.assign(x.size(), 0.0);
      objective(x, grad);
      // Overrides the reason given by the driver, even a met tolerance. The first such item is
      // reported and the search ends.
      if (box.held(x, box.slopes(run.free[j].size()), grad) < x.size()) {
        run.converged = false;
        run.termination_reason = format("slope_at_bound (item {})", j);
        break;
      }
    }
  }
  run.theta.assign(N * D, 0.0);
  // Passes the table filler again so that the scores rest on the final parameters.
  estep.scores(table, fill_tables, nodes, D, run.theta);
  return run;
}

}  // namespace ortavel_core::cfa

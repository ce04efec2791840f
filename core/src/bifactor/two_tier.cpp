/*
 * Fits a graded response model with correlated primary dimensions and at most one specific factor
 * per item, by EM from several starts. The input is checked and turned into item lists, then one
 * product grid over the primaries is built and shared by every start; the correlations act only
 * through the log weights placed on that grid. Each E-step fills category tables at the current
 * parameters and hands them to the reduced pass, which returns expected counts and node masses.
 * The M-step moves the correlations by the second moment of those masses and each item by its own
 * counts, so it needs a preceding E-step. The start with the highest last log-likelihood is scored
 * per person, and its signs are then turned so that the strongest loading of each dimension is not
 * negative.
 */
#include "bifactor/two_tier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bifactor/climb.hpp"
#include "bifactor/graded_item.hpp"
#include "bifactor/reduced_pass.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "poly/item_mstep.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::two_tier_grm {

namespace bg = bifactor_grm;
using bg::counted;

namespace {

// Largest number of values in one table (the item tables, and the E-step counts beside them): the common
// budget, so that a call at the limit also returns its memory promptly after Ctrl-C.
constexpr std::size_t kMaxValues = kTableCellBudget;
// Nodes of the primary product grid times the specific rule: sets the E-step cost per person and item.
constexpr std::size_t kMaxGridNodes = 100000;
// Primary dimensions: a two-node primary rule already reaches the grid cap at 17 of them.
constexpr std::size_t kMaxPrimary = 16;

// Maps z to a unit-diagonal symmetric matrix with tanh(z) off the diagonal, reading z along the
// upper triangle row by row: for p = 3 the order is (0,1), (0,2), (1,2). With p = 2, z = 0.5 gives
// a correlation of 0.462. Each entry stays within [-1, 1], but for p >= 3 the entries together
// need not be positive definite, so callers factor the result before they use it.
std::vector<double> phi_from_z(std::span<const double> z, std::size_t p) {
  std::vector<double> phi(p * p, 0.0);
  for (std::size_t i = 0; i < p; ++i) phi[i * p + i] = 1.0;
  std::size_t k = 0;
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = a + 1; b < p; ++b) {
      phi[a * p + b] = phi[b * p + a] = std::tanh(z[k++]);
    }
  }
  return phi;
}

// l is the p x p lower factor, row-major with zeros above the diagonal; log_det belongs to the
// factored matrix, not to l.
struct Chol {
  std::vector<double> l;
  double log_det = 0.0;
};

std::optional<Chol> cholesky_lower(std::span<const double> a, std::size_t p) {
  Chol c;
  c.l.assign(p * p, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double f = a[i * p + j];
      for (std::size_t k = 0; k < j; ++k) f -= c.l[i * p + k] * c.l[j * p + k];
      if (j == i) {
        // f is what is left of the diagonal after the earlier columns. It is 1 - 1 = 0 for a
        // perfect correlation, and the test turns that away along with negative, infinite and NaN
        // values before the square root and the later divisions by this entry.
        if (!std::isfinite(f) || !(f > 0.0)) return std::nullopt;
        c.l[i * p + i] = std::sqrt(f);
      } else {
        c.l[i * p + j] = f / c.l[j * p + j];
      }
    }
  }
  double s = 0.0;
  for (std::size_t i = 0; i < p; ++i) s += std::log(c.l[i * p + i]);
  c.log_det = 2.0 * s;
  if (!std::isfinite(c.log_det)) return std::nullopt;
  return c;
}

// Inverse of L L' from its factor: forward substitution gives X = L^-1 column by column, and the
// inverse is then X'X. For the factor of correlation 0.6, X has the rows (1, 0) and (-0.75, 1.25),
// so the result has 1.5625 on the diagonal and -0.9375 off it. The diagonal of l must be non-zero,
// which cholesky_lower ensures.
std::vector<double> chol_inverse(std::span<const double> l, std::size_t p) {
  std::vector<double> x(p * p, 0.0), inv(p * p, 0.0);
  for (std::size_t c = 0; c < p; ++c) {
    for (std::size_t j = 0; j < p; ++j) {
      double s = (j == c) ? 1.0 : 0.0;
      for (std::size_t k = 0; k < j; ++k) s -= l[j * p + k] * x[k * p + c];
      x[j * p + c] = s / l[j * p + j];
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t k = 0; k < p; ++k) {
      double s = 0.0;
      for (std::size_t r = 0; r < p; ++r) s += x[r * p + j] * x[r * p + k];
      inv[j * p + k] = s;
    }
  }
  return inv;
}

// The fixed primary grid: points has one row of P coordinates per node, and base holds the log of
// the node's product weight. Neither depends on the correlations, so one grid serves all starts
// and iterations.
struct Grid {
  std::vector<double> points;  // G x P
  std::vector<double> base;    // G
};

// Reads the node number i as p digits in base q, dimension 0 changing fastest. With q = 3 and p =
// 2, node 5 takes index 2 in dimension 0 and index 1 in dimension 1. The caller must pass g = q^p,
// or the grid would miss or repeat nodes.
Grid build_primary_grid(std::span<const double> nodes, std::span<const double> weights, std::size_t p, std::size_t g) {
  Grid grid;
  grid.points.resize(g * p);
  grid.base.resize(g);
  const std::size_t q = nodes.size();
  for (std::size_t i = 0; i < g; ++i) {
    std::size_t rest = i;
    double lw = 0.0;
    for (std::size_t d = 0; d < p; ++d) {
      const std::size_t idx = rest % q;
      rest /= q;
      grid.points[i * p + d] = nodes[idx];
      lw += std::log(weights[idx]);
    }
    grid.base[i] = lw;
  }
  return grid;
}

// Log of exp(-x' (Phi^-1 - I) x / 2) at every grid point: the density ratio of N(0, Phi) to N(0, I)
// up to its constant.
void log_ratio(const Grid& grid, std::span<const double> phi_inv, std::size_t p, std::vector<double>& out) {
  const std::size_t g = grid.base.size();
  out.resize(g);
  for (std::size_t i = 0; i < g; ++i) {
    const double* x = grid.points.data() + i * p;
    double quad = 0.0;
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) quad += x[a] * (phi_inv[a * p + b] - (a == b ? 1.0 : 0.0)) * x[b];
    }
    // The product rule's log weight is added in here, so out holds unnormalised log weights and
    // not the bare ratio. At correlation 0.6 the point (1, 1) has quad = -0.75 and gains 0.375,
    // while (1, -1) has quad = 3 and loses 1.5.
    out[i] = grid.base[i] - 0.5 * quad;
  }
}

// The primary log-weights at Phi: the product rule reweighted by the density ratio and renormalised, so
// that the grid stays a proper distribution. Without the renormalisation the weights grow without bound
// as a correlation goes to 1 (the ratio's constant is the continuous one, not the grid's) and so does
// the likelihood.
std::vector<double> reweighted_log_weights(const Grid& grid, std::span<const double> phi_inv, std::size_t p) {
  std::vector<double> out;
  log_ratio(grid, phi_inv, p, out);
  const double lz = bg::log_sum_exp(out);
  for (double& w : out) w -= lz;
  return out;
}

using Tables = reduced_pass::Tables;

// Category-major tables of every item over the primary grid (and the specific nodes).
Tables fill_tables(const Validated& v, std::span<const ItemParams> items, const Grid& grid,
                   std::span<const double> snodes) {
  const std::size_t g = v.grid_size, p = v.n_primary, k = v.n_cat;
  Tables t(v.n_items);
  bg::detail::for_each_item(v.n_items, [&](std::size_t i) {
    check_interrupt();  // an item fills grid x q_specific x n_cat entries
    const ItemParams& it = items[i];
    std::vector<double> bases;
    bases.reserve(it.a_specific ? g * snodes.size() : g);
    for (std::size_t gi = 0; gi < g; ++gi) {
      double eta = 0.0;
      // Only the loaded primaries enter, in the same way as the columns of node_design; the M-step
      // and the tables would otherwise describe different models.
      for (std::size_t d : v.item_primaries[i]) eta += it.a_primary[d] * grid.points[gi * p + d];
      if (it.a_specific) {
        // The specific node runs fastest, so grid node g and specific node h land at g * Q + h,
        // the order the reduced pass assumes: with Q = 5, g = 2 and h = 3 it is position 13.
        for (double sn : snodes) bases.push_back(eta + *it.a_specific * sn);
      } else {
        bases.push_back(eta);
      }
    }
    t[i].resize(bases.size() * k);
    bg::graded_logprobs(it.thresholds, bases, t[i]);
  });
  return t;
}

// Bundles the arguments without copying the data: the result holds views of v, y, tables and both
// weight vectors, which must outlive its use. group_id stays empty, which puts everyone in
// population 0.
reduced_pass::Inputs pass_inputs(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                 const Tables& tables, std::span<const double> lw, std::span<const double> lws) {
  reduced_pass::Inputs in;
  in.design.n_persons = v.n_persons;
  in.design.n_items = v.n_items;
  in.design.n_cat = v.n_cat;
  in.design.n_general = v.grid_size;
  // This is the number of nodes of the specific rule, not the number of specific factors that
  // v.n_specific holds.
  in.design.n_specific = lws.size();
  in.design.blocks = v.blocks;
  in.design.general_only = v.free_items;
  in.design.item_block = v.item_specific;
  in.y = y;
  in.observed = observed;
  in.tables = std::span<const Tables>(&tables, 1);
  in.log_wg = lw;
  in.log_ws = lws;
  return in;
}

// What the M-step and the climb need from one E-step. counts has one node-major table per item,
// and second_moment is a sum over persons that its users divide by the number of persons.
struct EStep {
  std::vector<std::vector<double>> counts;
  double loglik = 0.0;
  std::vector<double> second_moment;  // P x P
};

// The reduced pass over the primary grid; the primary second moment from its node masses.
EStep e_step(const Validated& v, std::span<const std::size_t> y, const Mask& observed, const Tables& tables,
             std::span<const double> lw, std::span<const double> lws, const Grid& grid, reduced_pass::Workspace& ws) {
  const std::size_t p = v.n_primary;
  auto out = reduced_pass::e_step(pass_inputs(v, y, observed, tables, lw, lws), ws);
  EStep es;
  es.loglik = out.loglik;
  // The pass was given a single population, so index 0 is the whole sample here and in the node
  // masses below.
  es.counts = std::move(out.counts[0]);
  es.second_moment.assign(p * p, 0.0);
  for (std::size_t gi = 0; gi < v.grid_size; ++gi) {
    // w is the posterior mass of this node summed over persons, so the loop below adds up E[x x']
    // of every person without a second pass over the data.
    const double w = out.general_mass[0][gi];
    const double* x = grid.points.data() + gi * p;
    for (std::size_t r = 0; r < p; ++r) {
      for (std::size_t c = 0; c < p; ++c) es.second_moment[r * p + c] += w * x[r] * x[c];
    }
  }
  return es;
}

// Beyond this |z| (a correlation within 2e-6 of +-1) the grid weights sit on its diagonal: the
// correlation is held there, and a fit that ends there reports it.
constexpr double kMaxCorrelationZ = 7.0;

// The correlation part of the M-step objective (negated, per person) on the renormalised grid:
// tr(Phi^-1 S-bar) / 2 + log of the grid's normalising sum.
double phi_neg_ll(std::span<const double> z, std::size_t p, std::span<const double> sbar, double n, const Grid& grid,
                  std::vector<double>& scratch) {
  const auto phi = phi_from_z(z, p);
  const auto ch = cholesky_lower(phi, p);
  // Infinity marks a z whose matrix is not positive definite: the line search rejects it, and the
  // derivative code falls back to the other side or stops.
  if (!ch) return std::numeric_limits<double>::infinity();
  const auto inv = chol_inverse(ch->l, p);
  double tr = 0.0;
  for (std::size_t i = 0; i < p * p; ++i) tr += inv[i] * sbar[i];
  log_ratio(grid, inv, p, scratch);
  // The expected log weight also contains the base weights and the identity half of the quadratic
  // form, but these do not depend on Phi and are left out. The value is therefore only meaningful
  // in comparisons and derivatives. log_sum_exp takes the place of the log determinant term of a
  // continuous normal density, matching the renormalised weights of the E-step.
  return n * (tr / 2.0 + bg::log_sum_exp(scratch));
}

// Damped Newton on z with numerical derivatives of phi_neg_ll.
void correlation_update(std::vector<double>& z, std::size_t p, std::span<const double> sbar, double n,
                        const Grid& grid, const TwoTierConfig& c) {
  // z is changed in place and only by accepted steps, so each early return leaves the best point
  // reached so far. sbar must already be divided by the number of persons; n only scales the
  // objective.
  const std::size_t m = z.size();
  constexpr double h = 1e-5;
  std::vector<double> ratio;
  auto f = [&](std::span<const double> zz) {
    for (double x : zz) {
      // Written as a negated <= so that a NaN coordinate is refused as well. The bound itself is
      // allowed, which lets z rest at exactly 7.
      if (!(std::fabs(x) <= kMaxCorrelationZ)) return std::numeric_limits<double>::infinity();
    }
    return phi_neg_ll(zz, p, sbar, n, grid, ratio);
  };
  std::vector<double> probe(m), g(m), gc(m), hess(m * m), zc(m);
  // Central-difference gradient at a point other than z, for the Hessian columns. It reports false
  // as soon as one probe has no finite value, since a one-sided slope would not be comparable with
  // the others.
  auto central = [&](std::span<const double> at, std::vector<double>& out) {
    for (std::size_t r = 0; r < m; ++r) {
      std::copy(at.begin(), at.end(), probe.begin());
      probe[r] = at[r] + h;
      const double fp = f(probe);
      probe[r] = at[r] - h;
      const double fm = f(probe);
      if (!std::isfinite(fp) || !std::isfinite(fm)) return false;
      out[r] = (fp - fm) / (2.0 * h);
    }
    return true;
  };
  for (std::size_t iter = 0; iter < c.newton_iter; ++iter) {
    const double f0 = f(z);
    if (!std::isfinite(f0)) return;
    for (std::size_t r = 0; r < m; ++r) {
      std::copy(z.begin(), z.end(), probe.begin());
      probe[r] = z[r] + h;
      const double fp = f(probe);
      probe[r] = z[r] - h;
      const double fm = f(probe);
      const bool okp = std::isfinite(fp), okm = std::isfinite(fm);
      // Falls back to a one-sided difference where one probe is outside the region. At z = 7 the
      // probe 7.00001 is infinite, so the slope comes from f0 and the probe below. If both sides
      // fail the NaN reaches norm and ends the update.
      g[r] = okp && okm ? (fp - fm) / (2.0 * h)
             : okm      ? (f0 - fm) / h
             : okp      ? (fp - f0) / h
                        : std::numeric_limits<double>::quiet_NaN();
    }
    double norm = 0.0;
    for (double x : g) norm += x * x;
    norm = std::sqrt(norm);
    // The negated comparison is true for a vanishing gradient and for a NaN norm alike; the second
    // test catches an infinite one.
    if (!(norm >= 1e-9) || !std::isfinite(norm)) return;
    // Builds the Hessian a column at a time as the change of the gradient when one coordinate
    // moves by h. Each column costs 2m evaluations of the objective over the whole grid, hence the
    // interrupt check in this loop.
    for (std::size_t col = 0; col < m; ++col) {
      check_interrupt();
      std::copy(z.begin(), z.end(), zc.begin());
      zc[col] += h;
      // A column that cannot be evaluated ends the update with z as it stands, rather than solving
      // with a partly filled Hessian.
      if (!central(zc, gc)) return;
      for (std::size_t r = 0; r < m; ++r) hess[r * m + col] = (gc[r] - g[r]) / h;
    }
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t col = r + 1; col < m; ++col) {
        // Differencing noise makes the two halves of the matrix disagree slightly; averaging
        // restores the symmetry a Hessian must have before the ridge is added and the system is
        // solved.
        const double avg = (hess[r * m + col] + hess[col * m + r]) / 2.0;
        hess[r * m + col] = hess[col * m + r] = avg;
      }
      hess[r * m + r] += c.ridge;
    }
    // delta starts as the gradient and is overwritten by the solution of the Newton system; the
    // trial points subtract it, since the objective is minimised.
    std::vector<double> delta = g;
    poly::solve_small_inplace(hess, delta);
    double slope = 0.0, max_abs = 0.0;
    poly::stabilize_newton_step_inplace(delta, g, norm, slope, max_abs);
    double t = 1.0;
    bool accepted = false;
    for (int trial = 0; trial < 25; ++trial) {
      for (std::size_t r = 0; r < m; ++r) probe[r] = z[r] - t * delta[r];
      const double ft = f(probe);
      // Accepts a trial only if it lowers the objective by a small share of the decrease predicted
      // by slope. An infinite value outside the bound or at an indefinite matrix fails too, so
      // halving t also brings the step back into the region. The 25th and last trial uses t =
      // 2^-24.
      if (std::isfinite(ft) && ft <= f0 - 1e-4 * t * slope) {
        accepted = true;
        break;
      }
      t *= 0.5;
    }
    if (!accepted) return;
    // The loop broke at the accepted trial, so probe still holds that point.
    std::copy(probe.begin(), probe.end(), z.begin());
    if (max_abs * t < 1e-9) return;
  }
}

// The correlation part of the M-step objective at the E-step's primary second moment (phi_neg_ll), with
// its gradient by central differences: the climb's view of the correlations.
class CorrelationObjective {
 public:
  // Takes the second moment as summed over persons and divides its own copy by n; passing an
  // already divided matrix, as correlation_update expects, would scale it twice. The grid is held
  // by reference and must outlive the object.
  CorrelationObjective(std::size_t p, std::span<const double> second_moment, double n, const Grid& grid)
      : p_(p), sbar_(second_moment.begin(), second_moment.end()), n_(n), grid_(grid) {
    for (double& x : sbar_) x /= n;
  }
  // Writes the gradient of the minimised objective and returns its value, at a cost of 2m + 1
  // evaluations for m correlations. The value is computed last, at z itself.
  double operator()(std::span<const double> z, std::span<double> grad) {
    constexpr double h = 1e-5;
    probe_.assign(z.begin(), z.end());
    for (std::size_t r = 0; r < grad.size(); ++r) {
      probe_[r] = z[r] + h;
      const double fp = phi_neg_ll(probe_, p_, sbar_, n_, grid_, scratch_);
      probe_[r] = z[r] - h;
      const double fm = phi_neg_ll(probe_, p_, sbar_, n_, grid_, scratch_);
      // Puts the coordinate back so that the next difference moves one coordinate only.
      probe_[r] = z[r];
      grad[r] = (fp - fm) / (2.0 * h);
    }
    return phi_neg_ll(z, p_, sbar_, n_, grid_, scratch_);
  }

 private:
  std::size_t p_;
  std::vector<double> sbar_, probe_, scratch_;
  double n_;
  const Grid& grid_;
};

// Slope coordinates of every item's count rows: one column per loaded primary (in order), then the
// specific nodes for an item with a specific factor.
struct NodeDesign {
  // Indexed [item][column][node]. The nodes follow the row order of the item's count table, so
  // entry n of each column belongs to row n of the counts.
  std::vector<std::vector<std::vector<double>>> cols;
};

// Expands the grid into the regressors of each item. Column c here must belong to slope c of
// pack(), because the item objective is given the two side by side.
NodeDesign node_design(const Validated& v, const Grid& grid, std::span<const double> snodes) {
  NodeDesign nd;
  nd.cols.resize(v.n_items);
  const std::size_t p = v.n_primary;
  for (std::size_t i = 0; i < v.n_items; ++i) {
    check_interrupt();
    const auto& dims = v.item_primaries[i];
    auto& cols = nd.cols[i];
    cols.assign(dims.size() + (v.item_specific[i] ? 1 : 0), {});
    // A grid node is repeated once per specific node for an item with a specific factor, which
    // gives the same g * Q + h order as fill_tables; other items have a single row per grid node.
    const std::size_t reps = v.item_specific[i] ? snodes.size() : 1;
    for (std::size_t gi = 0; gi < v.grid_size; ++gi) {
      for (std::size_t r = 0; r < reps; ++r) {
        for (std::size_t c = 0; c < dims.size(); ++c) cols[c].push_back(grid.points[gi * p + dims[c]]);
        if (v.item_specific[i]) cols.back().push_back(snodes[r]);
      }
    }
  }
  return nd;
}

// Flattens an item's free parameters: loaded primary slopes, then the specific slope if there is
// one, then the thresholds. An item that loads primaries 0 and 2 of three, has a specific factor
// and four categories gives 2 + 1 + 3 = 6 values. Fixed zero slopes are left out, so the optimiser
// cannot move them.
std::vector<double> pack(const Validated& v, std::size_t i, const ItemParams& it) {
  std::vector<double> x;
  for (std::size_t d : v.item_primaries[i]) x.push_back(it.a_primary[d]);
  if (it.a_specific) x.push_back(*it.a_specific);
  x.insert(x.end(), it.thresholds.begin(), it.thresholds.end());
  return x;
}

// Inverse of pack(), reading in the same order. Slopes of primaries the item does not load are not
// touched and keep their zero, and whether a specific slope is read depends on it already being
// set.
void unpack(const Validated& v, std::size_t i, ItemParams& it, std::span<const double> x) {
  std::size_t k = 0;
  for (std::size_t d : v.item_primaries[i]) it.a_primary[d] = x[k++];
  if (it.a_specific) it.a_specific = x[k++];
  it.thresholds.assign(x.begin() + static_cast<std::ptrdiff_t>(k), x.end());
}

// State and result of one start. The EM driver works on items and z in place, and the last entry
// of loglik_trace is what ranks the starts against each other.
struct SingleStartOutcome {
  std::vector<ItemParams> items;
  std::vector<double> z;
  std::vector<double> loglik_trace;
  std::string termination_reason;
  std::size_t n_iter = 0;
  double final_loglik_change = std::numeric_limits<double>::quiet_NaN();
  bool converged = false;
};

// Inputs that all starts share, held as references and spans into locals and arguments of
// fit_two_tier_grm, which must stay alive while a start runs. It is built by position, so the
// member order matters.
struct Common {
  const Validated& v;
  std::span<const std::size_t> y;
  const Mask& observed;
  const TwoTierConfig& c;
  const Grid& grid;
  std::span<const double> snodes, lws;
  const NodeDesign& nd;
};

// Runs EM from start s. The random stream is seeded by the configured seed and s, so a start's
// draws do not depend on the starts before it. Start 0 uses no draws: its slopes are unperturbed
// and its correlations are zero.
Result<SingleStartOutcome> run_single_start(const Common& in, std::size_t s) {
  const Validated& v = in.v;
  const std::size_t p = v.n_primary, m = p * (p - 1) / 2;
  bg::detail::StartStream rng(in.c.seed, s);
  SingleStartOutcome out;
  out.items = initial_params(v, in.y, in.observed, s, rng);
  out.z.assign(m, 0.0);
  if (s >= 1) {
    for (double& zz : out.z) zz = 0.25 * rng.normal();
  }
  // With three or more primaries, random correlations can be jointly impossible. Halving every z
  // pulls the matrix towards the identity, which is positive definite, until it can be factored;
  // the count of 64 only keeps the loop finite.
  for (int halving = 0; halving < 64 && !cholesky_lower(phi_from_z(out.z, p), p); ++halving) {
    for (double& zz : out.z) zz *= 0.5;
  }
  reduced_pass::Workspace workspace;
  // Shared by the hooks below: the E-step replaces it, and the M-step, the gradient and the
  // inverse curvature read it. These are therefore meaningful only after an E-step has run.
  EStep es;
  em::Hooks hooks;
  // The E-step at the current parameters; -inf where Phi is not positive definite.
  hooks.e_step = [&] {
    const auto ch = cholesky_lower(phi_from_z(out.z, p), p);
    if (!ch) return -std::numeric_limits<double>::infinity();
    const auto lw = reweighted_log_weights(in.grid, chol_inverse(ch->l, p), p);
    const auto tables = fill_tables(v, out.items, in.grid, in.snodes);
    es = e_step(v, in.y, in.observed, tables, lw, in.lws, in.grid, workspace);
    return es.loglik;
  };
  hooks.m_step = [&] {
    // A single primary has no correlation to estimate.
    if (p >= 2) {
      std::vector<double> sbar(es.second_moment);
      for (double& x : sbar) x /= static_cast<double>(v.n_persons);
      correlation_update(out.z, p, sbar, static_cast<double>(v.n_persons), in.grid, in.c);
    }
    // Given the counts, the items separate: each call reads its own count table and writes its own
    // parameters, so they can be worked on independently.
    bg::detail::for_each_item(v.n_items, [&](std::size_t i) {
      ItemParams& it = out.items[i];
      auto x = pack(v, i, it);
      const std::vector<std::span<const double>> cols(in.nd.cols[i].begin(), in.nd.cols[i].end());
      bg::GradedItemObjective obj(cols, es.counts[i], v.n_cat);
      poly::NewtonScratch scratch;
      // x holds the current parameters on entry and the minimiser's result afterwards, which
      // unpack() then writes back.
      poly::damped_newton_minimize(std::span<double>(x), obj, {.max_iter = in.c.newton_iter, .ridge = in.c.ridge},
                                   scratch);
      unpack(v, i, it, x);
    });
  };
  hooks.project = [&] {
    // Clamps to the same bound that correlation_update accepts, so 7.3 becomes 7, a correlation of
    // about 0.9999983.
    for (double& zz : out.z) zz = std::clamp(zz, -kMaxCorrelationZ, kMaxCorrelationZ);
    for (ItemParams& it : out.items) {
      for (double& a : it.a_primary) bg::detail::project_slope(a);
      if (it.a_specific) bg::detail::project_slope(*it.a_specific);
      bg::detail::project_thresholds(it.thresholds);
    }
  };
  hooks.stop = [&](const em::StopInput& st) {
    // The change is compared on a relative scale with 1 added, which keeps the limit positive near
    // a log-likelihood of zero: at -5000 and tol = 1e-6 the limit is about 0.005. The difference
    // is signed, so a fall in the log-likelihood meets the test as well.
    return st.objective - st.previous_objective <= in.c.tol * (std::fabs(st.previous_objective) + 1.0);
  };
  auto ran_off = [&](const ItemParams& it) {
    return std::any_of(it.a_primary.begin(), it.a_primary.end(), bg::detail::slope_ran_off) ||
           (it.a_specific && bg::detail::slope_ran_off(*it.a_specific));
  };
  // One item with a slope beyond the limit is enough to halt the start.
  hooks.halt = [&] { return std::any_of(out.items.begin(), out.items.end(), ran_off); };
  // The correlations, then every item's parameters in the order of pack().
  std::vector<em::ParamBlock> blocks{{std::span<double>(out.z), false}};
  // The first item begins after the m correlations. With p = 3 and a first item of six parameters,
  // the offsets begin 3, 9. The flat vectors of the climb are cut by these, so blocks, offset and
  // pack() must keep one order.
  std::vector<std::size_t> offset{m};  // of each item's parameters in that order
  for (std::size_t i = 0; i < v.n_items; ++i) {
    ItemParams& it = out.items[i];
    // The blocks point straight into out.items and out.z, so neither vector may be resized during
    // the run. unpack() respects this: it assigns thresholds of unchanged length and a specific
    // slope that is already set.
    for (std::size_t d : v.item_primaries[i]) blocks.push_back({std::span<double>(&it.a_primary[d], 1), false});
    if (it.a_specific) blocks.push_back({std::span<double>(&*it.a_specific, 1), false});
    blocks.push_back({std::span<double>(it.thresholds), false});
    offset.push_back(offset.back() + pack(v, i, it).size());
  }
  // Each item's share of the climb at the last E-step: its gradient, or its M-step's inverse curvature.
  auto per_item = [&](std::span<double> w, bool curvature) {
    bg::detail::for_each_item(v.n_items, [&](std::size_t i) {
      const auto x = pack(v, i, out.items[i]);
      // Each item gets its own stretch of w, and the stretches do not overlap, so the items can
      // write at the same time.
      const std::span<double> wi = w.subspan(offset[i], x.size());
      const std::vector<std::span<const double>> cols(in.nd.cols[i].begin(), in.nd.cols[i].end());
      bg::GradedItemObjective obj(cols, es.counts[i], v.n_cat);
      if (curvature) {
        bg::climb::inverse_curvature(obj, x, wi);
        return;
      }
      // The objective is a negative log-likelihood to be minimised; only its gradient is wanted
      // here, and the sign change turns it into the direction in which the likelihood rises.
      obj(x, wi);
      for (double& e : wi) e = -e;
    });
  };
  // Builds a fresh objective at each call, so that it takes the second moment of the latest
  // E-step.
  auto correlations = [&] { return CorrelationObjective(p, es.second_moment, static_cast<double>(v.n_persons), in.grid); };
  bg::climb::Parts parts;
  parts.gradient = [&](std::span<double> g) {
    per_item(g, false);
    const std::span<double> gz = g.first(m);
    correlations()(out.z, gz);
    for (double& e : gz) e = -e;
  };
  parts.inverse_curvature = [&](std::span<double> w) {
    per_item(w, true);
    // Without correlations there is no leading part to fill, and the objective is not built at
    // all.
    if (m > 0) bg::climb::inverse_curvature(correlations(), out.z, w.first(m));
  };
  // A numerical failure leaves the function here with an error, which the caller treats as one
  // lost start and not as a failed fit.
  OV_TRY(em::Summary run, bg::climb::run_em(hooks, blocks, std::move(parts), in.c.max_iter));
  bg::climb::record(run, out);
  // Checked on the final parameters, so that a run resting on the slope limit gets its own reason
  // for ending.
  const auto at_bound = [](double a) { return std::fabs(a) >= bg::detail::kRunawaySlope; };
  const bool slope_at_bound = std::any_of(out.items.begin(), out.items.end(), [&](const ItemParams& it) {
    return std::any_of(it.a_primary.begin(), it.a_primary.end(), at_bound) || (it.a_specific && at_bound(*it.a_specific));
  });
  out.termination_reason = bg::detail::end_reason(run, slope_at_bound, false);
  // A correlation held at its bound is no maximum inside the model: the likelihood still rises towards
  // a singular Phi (the primaries are one).
  if (out.termination_reason == "tolerance_met" && std::any_of(out.z.begin(), out.z.end(), [](double zz) {
        // The small relative margin counts a z that rounding left just under 7 as being at the
        // bound.
        return std::fabs(zz) >= kMaxCorrelationZ * (1.0 - 1e-9);
      })) {
    out.termination_reason = "correlation_at_bound";
  }
  // Derived after the reason may have been replaced, so a start that ends with a correlation at
  // its bound is not reported as converged.
  out.converged = out.termination_reason == "tolerance_met";
  return out;
}

}  // namespace

namespace {

// q^n by squaring, failing on overflow.
Result<std::size_t> primary_grid(std::size_t q, std::size_t n) {
  // Walks the bits of the exponent: for q = 5 and n = 3, grid becomes 5, base becomes 25, and grid
  // ends at 125.
  std::size_t grid = 1, base = q, e = n;
  const std::string msg = "q_primary^n_primary overflows usize";
  while (e > 0) {
    if (e & 1) {
      OV_TRY(grid, checked_mul_usize(grid, base, msg));
    }
    e >>= 1;
    // Skips the squaring after the last bit. That square is not part of the result and could
    // overflow although q^n itself fits.
    if (e > 0) {
      OV_TRY(base, checked_mul_usize(base, base, msg));
    }
  }
  return grid;
}

}  // namespace

// Checks the settings and the lengths alone, before any element is read or any table allocated.
// Products go through checked multiplication first, so that a wrapped product can never match a
// given length by chance.
Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t primary_map_size,
                   std::size_t specific_map_size, std::size_t n_persons, std::size_t n_items, std::size_t n_primary,
                   std::size_t n_specific, std::size_t n_cat, const TwoTierConfig& c) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be >= 1");
  if (n_primary == 0) return fail("n_primary must be >= 1");
  if (n_specific == 0) return fail("n_specific must be >= 1");
  if (n_cat < 2) return fail("n_cat must be >= 2");
  OV_TRY(const auto rp, quadrature::require_gh_rule(c.q_primary, "q_primary"));
  OV_TRY(const auto rs, quadrature::require_gh_rule(c.q_specific, "q_specific"));
  (void)rp;
  (void)rs;
  if (c.max_iter == 0) return fail("max_iter must be >= 1");
  OV_CHECK(check_cap(c.max_iter, kMaxIterations, "max_iter"));
  if (!std::isfinite(c.tol) || !(c.tol > 0.0)) return fail("tol must be finite and positive");
  if (c.n_starts == 0) return fail("n_starts must be >= 1");
  OV_CHECK(check_cap(c.n_starts, bifactor_grm::kMaxStarts, "n_starts"));
  if (c.newton_iter == 0) return fail("newton_iter must be >= 1");
  if (!std::isfinite(c.ridge) || !(c.ridge > 0.0)) return fail("ridge must be finite and positive");
  OV_TRY(const std::size_t cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y_size != cells) return fail("y must have length n_persons * n_items");
  if (observed_size && *observed_size != cells) return fail("observed must have length n_persons * n_items");
  OV_TRY(const std::size_t pcells, checked_mul_usize(n_items, n_primary,
                                                     "n_items * n_primary overflows usize (primary_map cannot be shaped)"));
  if (primary_map_size != pcells) return fail("primary_map must have length n_items * n_primary (row-major)");
  if (n_primary > std::numeric_limits<std::uint32_t>::max()) {
    return fail("n_primary exceeds u32::MAX; the primary product grid cannot be shaped");
  }
  OV_TRY(const std::size_t grid, primary_grid(c.q_primary, n_primary));
  OV_TRY(const std::size_t gq, checked_mul_usize(grid, c.q_specific, "primary grid size * q_specific overflows usize"));
  OV_CHECK(check_cap(gq, kMaxGridNodes, "q_primary^n_primary * q_specific"));
  // The grid cap holds n_primary to 16 once q_primary >= 2; a one-node primary rule leaves it to this
  // cap, which bounds the n_primary * (n_primary - 1) / 2 correlations of the Newton update.
  OV_CHECK(check_cap(n_primary, kMaxPrimary, "n_primary"));
  {
    const std::string msg = "n_items * primary-grid * q_specific * n_cat overflows usize";
    OV_TRY(const std::size_t t1, checked_mul_usize(n_items, gq, msg));
    OV_TRY(const std::size_t t2, checked_mul_usize(t1, n_cat, msg));
    // t2 is the size of all the item tables. e1 is the number of block values the reduced pass
    // keeps for one person, which can be the larger one when many specific factors are declared
    // for few items.
    OV_TRY(const std::size_t e1, checked_mul_usize(n_specific, gq, msg));
    if (t2 > kMaxValues || e1 > kMaxValues) {
      return fail(format("two-tier quadrature needs {} table values; at most {} are supported", std::max(t2, e1),
                         kMaxValues));
    }
  }
  if (specific_map_size != n_items) return fail("specific_map must have length n_items");
  return {};
}

// Checks the contents of the data after the sizes, and derives the item lists the rest of the fit
// relies on. Later code indexes by these lists without further checks, so what is enforced here is
// a precondition for all of it.
Result<Validated> validate(std::span<const std::size_t> y, const Mask& observed, std::span<const std::uint8_t> pmap,
                           std::span<const std::int32_t> smap, std::size_t n_persons, std::size_t n_items,
                           std::size_t n_primary, std::size_t n_specific, std::size_t n_cat, const TwoTierConfig& c) {
  OV_CHECK(check_sizes(y.size(), observed ? std::optional(observed->size()) : std::nullopt, pmap.size(), smap.size(),
                       n_persons, n_items, n_primary, n_specific, n_cat, c));
  const std::size_t cells = y.size();
  // Computed a second time because check_sizes only returns a status; the overflow case has
  // already been turned away there.
  OV_TRY(const std::size_t grid, primary_grid(c.q_primary, n_primary));
  Validated v;
  v.item_primaries.resize(n_items);
  for (std::size_t i = 0; i < n_items; ++i) {
    for (std::size_t d = 0; d < n_primary; ++d) {
      if (pmap[i * n_primary + d]) v.item_primaries[i].push_back(d);
    }
  }
  for (std::size_t d = 0; d < n_primary; ++d) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n_items; ++i) count += pmap[i * n_primary + d] ? 1 : 0;
    if (count < 2) {
      return fail(format("primary dimension {} has {} loading item(s); at least two loading items per primary "
                         "dimension are required (implementation stability choice \xE2\x80\x94 fewer leave the primary "
                         "correlation weakly identified; see the module docs)",
                         d, count));
    }
  }
  // At most n_items / 2 specific factors hold two items each, so the first short factor has an index
  // below n_items / 2 + 1, which bounds the block table (as in the bifactor validate).
  v.blocks.assign(std::min(n_specific, n_items / 2 + 1), {});
  v.item_specific.assign(n_items, std::nullopt);
  for (std::size_t i = 0; i < n_items; ++i) {
    const std::int32_t s = smap[i];
    if (s == -1) {
      v.free_items.push_back(i);
    } else if (s >= 0 && static_cast<std::size_t>(s) < n_specific) {
      // An item whose factor lies past the table is left out of the blocks. That can only happen
      // when the table is shorter than n_specific, and such input is refused just below.
      if (static_cast<std::size_t>(s) < v.blocks.size()) v.blocks[static_cast<std::size_t>(s)].push_back(i);
      v.item_specific[i] = static_cast<std::size_t>(s);
    } else {
      return fail(format("specific_map[{}] must be -1 (specific-free) or in 0..{}; got {}", i, n_specific, s));
    }
  }
  // Also guarantees that v.blocks has n_specific entries afterwards. With 7 items and 10 declared
  // factors the table has 4 blocks, which would need 8 items, so at least one is short and the
  // call fails; fit_two_tier_grm indexes the blocks up to n_specific on this ground.
  for (std::size_t s = 0; s < v.blocks.size(); ++s) {
    if (v.blocks[s].size() < 2) {
      return fail(format("specific factor {} has {} item(s); at least two items per specific factor are required "
                         "(implementation stability choice \xE2\x80\x94 smaller blocks leave the primary/specific split "
                         "weakly identified; see the module docs)",
                         s, v.blocks[s].size()));
    }
  }
  unsigned tick = 0;
  for (std::size_t cell = 0; cell < cells; ++cell) {
    check_interrupt_every(tick, interrupt_period(1));
    // Only observed cells are tested; an unobserved cell may hold an out-of-range value, so later
    // code must consult the mask before it uses y as an index.
    if (counted(observed, cell) && y[cell] >= n_cat) return fail("observed response categories must be < n_cat");
  }
  // n_persons responses leave one of the categories 0..n_persons unseen (see bifactor validate).
  std::vector<std::uint8_t> seen(std::min(n_cat, n_persons + 1));
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt();
    std::fill(seen.begin(), seen.end(), 0);
    bool any = false;
    for (std::size_t p = 0; p < n_persons; ++p) {
      const std::size_t cell = p * n_items + i;
      if (!counted(observed, cell)) continue;
      any = true;
      // With 10 persons and 1000 categories, seen has 11 entries. Ten responses can mark at most
      // ten of them, so the loop below still finds an unseen category, and larger responses need
      // no entry.
      if (y[cell] < seen.size()) seen[y[cell]] = 1;
    }
    if (!any) return fail(format("item {} has no observed responses", i));
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (!seen[k]) {
        return fail(format("item {} category {} is never observed (unidentified GRM boundary); every declared "
                           "category must be observed",
                           i, k));
      }
    }
  }
  v.n_persons = n_persons;
  v.n_items = n_items;
  v.n_primary = n_primary;
  v.n_specific = n_specific;
  v.n_cat = n_cat;
  v.n_thresholds = n_cat - 1;
  v.grid_size = grid;
  return v;
}

// Start 0 gets slopes of 1, specific slopes of 0.8 and thresholds derived from the data. Later
// starts add random shifts; the order of the draws is part of the result, because changing it
// gives other starting values for the same seed.
std::vector<ItemParams> initial_params(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                       std::size_t start, bg::detail::StartStream& rng) {
  std::vector<ItemParams> items(v.n_items);
  for (std::size_t i = 0; i < v.n_items; ++i) {
    ItemParams& it = items[i];
    it.thresholds = bg::detail::start_thresholds(y, observed, v.n_persons, v.n_items, v.n_cat, i, {}, std::nullopt);
    // Kept at full length with zeros for primaries the item does not load, so that it can be
    // indexed by dimension and copied out as a whole row.
    it.a_primary.assign(v.n_primary, 0.0);
    for (std::size_t d : v.item_primaries[i]) it.a_primary[d] = 1.0;
    if (v.item_specific[i]) it.a_specific = 0.8;
    if (start == 0) continue;
    for (std::size_t d : v.item_primaries[i]) it.a_primary[d] += 0.4 * rng.normal();
    if (it.a_specific) it.a_specific = 0.8 + 0.4 * rng.normal();
    for (double& t : it.thresholds) t += 0.25 * rng.normal();
    // Independent shifts can make neighbouring thresholds cross, and the graded model needs them
    // in descending order.
    if (it.thresholds.size() >= 2) bg::detail::sort_descending_total(it.thresholds);
  }
  return items;
}

// Items come out in ascending order. After validate() each primary has at least two, which lets
// the caller take the first without checking.
std::vector<std::size_t> items_loading_primary(const Validated& v, std::size_t p) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < v.n_items; ++i) {
    const auto& dims = v.item_primaries[i];
    if (std::find(dims.begin(), dims.end(), p) != dims.end()) out.push_back(i);
  }
  return out;
}

Result<TwoTierGrmFit> fit_two_tier_grm(std::span<const std::size_t> y, const Mask& observed,
                                       std::span<const std::uint8_t> primary_map,
                                       std::span<const std::int32_t> specific_map, std::size_t n_persons,
                                       std::size_t n_items, std::size_t n_primary, std::size_t n_specific,
                                       std::size_t n_cat, const TwoTierConfig& c) {
  OV_TRY(const Validated v, validate(y, observed, primary_map, specific_map, n_persons, n_items, n_primary, n_specific,
                                     n_cat, c));
  OV_TRY(const bg::Rule pr, bg::gh_rule(c.q_primary));
  OV_TRY(const bg::Rule sr, bg::gh_rule(c.q_specific));
  const std::size_t p = n_primary, k = n_cat;
  // Built once from the standard rule. The starts differ only in the weights they put on these
  // nodes.
  const Grid grid = build_primary_grid(pr.nodes, pr.weights, p, v.grid_size);
  std::vector<double> lws(sr.weights.size());
  for (std::size_t j = 0; j < lws.size(); ++j) lws[j] = std::log(sr.weights[j]);
  const NodeDesign nd = node_design(v, grid, sr.nodes);
  const Common in{v, y, observed, c, grid, sr.nodes, lws, nd};

  std::optional<SingleStartOutcome> best;
  std::size_t best_start = 0;
  std::optional<std::string> first_error;
  for (std::size_t s = 0; s < c.n_starts; ++s) {
    check_interrupt();
    auto r = run_single_start(in, s);
    if (!r) {
      // A failed start is skipped, and only the first message is kept for the case that none
      // succeeds.
      if (!first_error) first_error = format("start {}: {}", s, r.error());
      continue;
    }
    // The strict comparison keeps the earlier start on a tie. Convergence is not considered, so a
    // start that ran out of iterations can win on its log-likelihood.
    if (!best || r->loglik_trace.back() > best->loglik_trace.back()) {
      best = std::move(r).value();
      best_start = s;
    }
  }
  // n_starts is at least 1, so without a best start at least one start has failed and first_error
  // is set.
  if (!best) return fail(format("all {} EM start(s) failed numerically; first error: {}", c.n_starts, *first_error));

  TwoTierGrmFit res;
  res.phi = phi_from_z(best->z, p);
  const auto ch = cholesky_lower(res.phi, p);
  if (!ch) return fail("winning primary correlation is non-PD");
  const auto inv = chol_inverse(ch->l, p);
  const auto lw = reweighted_log_weights(grid, inv, p);
  // Weights and tables are rebuilt from the winner's final parameters, since those of each start
  // were local to its E-steps.
  const auto tables = fill_tables(v, best->items, grid, sr.nodes);
  res.theta_p_eap.assign(n_persons * p, 0.0);
  res.theta_p_sd.assign(n_persons * p, 0.0);
  // Posterior mean and standard deviation per primary. It is called from worker threads, once per
  // person, and writes only that person's entries.
  auto scores = [&](std::size_t person, std::span<const double> post) {
    for (std::size_t d = 0; d < p; ++d) {
      double m1 = 0.0, m2 = 0.0;
      for (std::size_t gi = 0; gi < v.grid_size; ++gi) {
        const double x = grid.points[gi * p + d];
        m1 += post[gi] * x;
        m2 += post[gi] * x * x;
      }
      res.theta_p_eap[person * p + d] = m1;
      // Rounding can leave the variance of a very narrow posterior slightly below zero; the
      // maximum keeps the square root defined. A NaN posterior still comes out as NaN.
      res.theta_p_sd[person * p + d] = std::sqrt(std::max(m2 - m1 * m1, 0.0));
    }
  };
  // The sink keeps a pointer to scores and not a copy, so scores has to be a named object that
  // lives through the call.
  reduced_pass::general_posteriors(pass_inputs(v, y, observed, tables, lw, lws), scores);
  std::size_t n_par = p * (p - 1) / 2;
  for (std::size_t i = 0; i < n_items; ++i) {
    const ItemParams& it = best->items[i];
    for (std::size_t d = 0; d < p; ++d) res.a_primary.push_back(it.a_primary[d]);
    res.a_specific.push_back(it.a_specific.value_or(0.0));
    res.threshold.insert(res.threshold.end(), it.thresholds.begin(), it.thresholds.end());
    // Counts estimated values only: an item with two loaded primaries, a specific slope and four
    // categories adds 2 + 1 + 3 = 6, while fixed zero slopes add nothing.
    n_par += v.item_primaries[i].size() + (it.a_specific ? 1 : 0) + (k - 1);
  }
  // The likelihood does not change when a primary is mirrored, so its sign is fixed by the item
  // with the largest absolute slope, the last such item on a tie. Slopes, person means and
  // correlations must turn together: slopes -1.2 and 0.5 with a correlation of 0.4 become 1.2,
  // -0.5 and -0.4. Standard deviations do not depend on the sign.
  for (std::size_t d = 0; d < p; ++d) {
    const auto items = items_loading_primary(v, d);
    std::size_t piv = items.front();
    for (std::size_t i : items) {
      if (std::fabs(res.a_primary[i * p + d]) >= std::fabs(res.a_primary[piv * p + d])) piv = i;
    }
    if (res.a_primary[piv * p + d] < 0.0) {
      for (std::size_t i : items) res.a_primary[i * p + d] = -res.a_primary[i * p + d];
      for (std::size_t person = 0; person < n_persons; ++person) {
        res.theta_p_eap[person * p + d] = -res.theta_p_eap[person * p + d];
      }
      for (std::size_t e = 0; e < p; ++e) {
        if (e == d) continue;
        res.phi[d * p + e] = -res.phi[d * p + e];
        res.phi[e * p + d] = -res.phi[e * p + d];
      }
    }
  }
  // The same rule for the specific factors. Here only the slopes turn, because these factors have
  // no correlations and no person scores in the result.
  for (std::size_t s = 0; s < n_specific; ++s) {
    const auto& block = v.blocks[s];
    std::size_t piv = block.front();
    for (std::size_t i : block) {
      if (std::fabs(res.a_specific[i]) >= std::fabs(res.a_specific[piv])) piv = i;
    }
    if (res.a_specific[piv] < 0.0) {
      for (std::size_t i : block) res.a_specific[i] = -res.a_specific[i];
    }
  }
  // Observed responses only, in rows of k per item; each row sums to the item's number of observed
  // responses.
  res.category_counts.assign(n_items * k, 0);
  for (std::size_t person = 0; person < n_persons; ++person) {
    for (std::size_t i = 0; i < n_items; ++i) {
      const std::size_t cell = person * n_items + i;
      if (counted(observed, cell)) ++res.category_counts[i * k + y[cell]];
    }
  }
  res.loglik_trace = std::move(best->loglik_trace);
  res.n_iter = best->n_iter;
  res.converged = best->converged;
  res.termination_reason = std::move(best->termination_reason);
  res.final_loglik_change = best->final_loglik_change;
  res.best_start = best_start;
  res.n_parameters = n_par;
  return res;
}

}  // namespace ortavel_core::two_tier_grm

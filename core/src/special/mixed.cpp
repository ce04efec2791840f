#include "special/mixed.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string_view>

#include "format.hpp"
#include "lanes.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "lib/rows.hpp"
#include "parallel.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::mixed {

namespace {

using K_ = MixedItemKind;

double sigma(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}
double logit(double x) { return std::log(x / (1.0 - x)); }

// Latent-space distance per latent node.
void distances(std::span<const double> z, const Grid& g, std::vector<double>& dist) {
  const std::size_t D = g.latent_dim;
  dist.resize(g.n_xi);
  for (std::size_t j = 0; j < g.n_xi; ++j) {
    double s = 0.0;
    for (std::size_t d = 0; d < D; ++d) {
      const double diff = g.xi_nodes[j * D + d] - z[d];
      s += diff * diff;
    }
    dist[j] = std::sqrt(s + 1e-8);
  }
}

void binary_p(double p, double* out) {
  p = std::clamp(p, 1e-15, 0.999999999999999);
  out[0] = std::log1p(-p);
  out[1] = std::log(p);
}

double softplus(double x) {
  const double m = std::max(x, 0.0);
  return m + std::log(std::exp(-m) + std::exp(x - m));
}

// Category log-probabilities of one item at one ability value and latent distance.
void cell_logprobs(const MixedItemSpec& spec, std::span<const double> v, std::span<const double> tau, double theta,
                   double dist, std::span<const double> scores, std::vector<double>& tmp, double* out) {
  const std::size_t K = spec.n_categories;
  switch (spec.kind) {
    case K_::Rasch:
      binary_p(sigma(theta - v[0]), out);
      return;
    case K_::ThreePl: {
      const double c = sigma(v[2]);
      binary_p(c + (1.0 - c) * sigma(v[0] * theta + v[1]), out);
      return;
    }
    case K_::ThreePlu:
      binary_p(sigma(v[2]) * sigma(v[0] * theta + v[1]), out);
      return;
    case K_::FourPl: {
      const double c = sigma(v[2]);
      const double u = c + (1.0 - c) * sigma(v[3]);
      binary_p(c + (u - c) * sigma(v[0] * theta + v[1]), out);
      return;
    }
    case K_::Cll: {
      const double t = std::clamp(theta - v[0], -40.0, 40.0);
      binary_p(std::max(-std::expm1(-std::exp(t)), 1e-15), out);
      return;
    }
    case K_::Ideal: {
      const double s = std::exp(std::clamp(v[0], -5.0, 4.0));
      const double u = s * (theta - v[1]);
      binary_p(std::exp(-0.5 * u * u), out);
      return;
    }
    case K_::TwoPl:
    case K_::Lsirm: {
      tmp.assign({0.0, v[1]});
      const double base = v[0] * theta - (spec.kind == K_::Lsirm ? dist : 0.0);
      poly::gpcm_logprobs_into(scores.first(2), tmp, base, std::span<double>(out, 2));
      return;
    }
    case K_::Grm:
    case K_::LsirmGrm:
      poly::grm_logprobs_into(tau, v[0] * theta - (spec.kind == K_::LsirmGrm ? dist : 0.0),
                              std::span<double>(out, K));
      return;
    case K_::Pcm:
    case K_::Gpcm:
    case K_::LsirmGpcm: {
      tmp.assign(K, 0.0);
      const std::size_t off = spec.kind == K_::Pcm ? 0 : 1;
      for (std::size_t k = 1; k < K; ++k) tmp[k] = v[off + k - 1];
      double base = spec.kind == K_::Pcm ? theta : v[0] * theta;
      if (spec.kind == K_::LsirmGpcm) base -= dist;
      poly::gpcm_logprobs_into(scores, tmp, base, std::span<double>(out, K));
      return;
    }
    case K_::Nominal: {
      // tmp holds the slopes, then the intercepts.
      tmp.assign(2 * K, 0.0);
      for (std::size_t k = 1; k < K; ++k) {
        tmp[k] = v[k - 1];
        tmp[K + k] = v[K - 1 + k - 1];
      }
      poly::gpcm_logprobs_into(std::span<const double>(tmp.data(), K), std::span<const double>(tmp.data() + K, K),
                               theta, std::span<double>(out, K));
      return;
    }
    case K_::Sequential:
    case K_::Tutz: {
      const bool seq = spec.kind == K_::Sequential;
      const double a = seq ? v[0] : 1.0;
      const std::size_t off = seq ? 1 : 0;
      double passed = 0.0;
      for (std::size_t k = 0; k + 1 < K; ++k) {
        const double e = a * theta + v[off + k];
        out[k] = -passed - softplus(e);
        passed += softplus(-e);
      }
      out[K - 1] = -passed;
      return;
    }
    case K_::Ggum: {
      const double s = std::exp(std::clamp(v[0], -5.0, 4.0));
      const double delta = v[1];
      const std::size_t M = 2 * K;  // extended thresholds t_0 .. t_(2K-1)
      tmp.assign(M, 0.0);
      for (std::size_t m = 1; m < K; ++m) {
        tmp[m] = tau[m - 1];
        tmp[M - m] = -tau[m - 1];
      }
      tmp[K] = 0.0;
      double cum = 0.0;
      std::vector<double>& vz = tmp;  // overwritten in place: t_z is read before v_z is stored
      for (std::size_t z = 0; z < M; ++z) {
        cum += tmp[z];
        vz[z] = s * (static_cast<double>(z) * (theta - delta) - cum);
      }
      double mx = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < K; ++k) {
        const double p = vz[k], q = vz[M - 1 - k];
        const double e = std::max(p, q);
        out[k] = e + std::log(std::exp(p - e) + std::exp(q - e));
        mx = std::max(mx, out[k]);
      }
      double sum = 0.0;
      for (std::size_t k = 0; k < K; ++k) sum += std::exp(out[k] - mx);
      const double lse = mx + std::log(sum);
      for (std::size_t k = 0; k < K; ++k) out[k] -= lse;
      return;
    }
  }
}

constexpr std::size_t kMaxCategories = 64;

// The expected counts of an item's categories: per grid cell (cell-major, then category) for an item
// with a latent position, per theta node for the others (whose probabilities do not depend on the
// latent node).
struct EStep {
  std::vector<std::vector<double>> counts;
  double loglik = 0.0;
};

struct Data {
  std::span<const std::size_t> y;
  std::span<const bool> mask;
  std::size_t n_persons, n_items;
  std::span<const MixedItemSpec> specs;
};

// The item tables of one E-step copied category-major (category k of item t is the contiguous row of
// width[t] values at offset[t] + k width[t]: the grid cells for an item with a latent position, the
// theta nodes for the others), so that a person's answers pick whole rows; and the prior.
struct PassTables {
  std::vector<double> rows;
  std::vector<std::size_t> offset, width;
  std::vector<double> prior;
  std::size_t n_theta = 0, n_xi = 1;
};

PassTables pass_tables(const Data& d, const std::vector<std::vector<double>>& tables, const Grid& g) {
  const std::size_t C = g.n_cells(), nx = g.n_xi, nq = g.theta_nodes.size();
  PassTables pt;
  pt.n_theta = nq;
  pt.n_xi = nx;
  pt.offset.resize(d.n_items);
  pt.width.resize(d.n_items);
  std::size_t n_values = 0;
  for (std::size_t t = 0; t < d.n_items; ++t) {
    pt.offset[t] = n_values;
    pt.width[t] = is_latent(d.specs[t].kind) ? C : nq;
    n_values += d.specs[t].n_categories * pt.width[t];
  }
  resize_checked(pt.rows, n_values);
  unsigned tick = 0;
  for (std::size_t t = 0; t < d.n_items; ++t) {
    const std::size_t K = d.specs[t].n_categories, W = pt.width[t], step = W == C ? 1 : nx;
    const unsigned period = interrupt_period(4 * K);  // a cell moves K values across rows W apart
    double* dst = pt.rows.data() + pt.offset[t];
    for (std::size_t c = 0; c < W; ++c) {
      check_interrupt_every(tick, period);
      for (std::size_t k = 0; k < K; ++k) dst[k * W + c] = tables[t][c * step * K + k];
    }
  }
  resize_checked(pt.prior, C);
  for (std::size_t i = 0; i < nq; ++i) {
    check_interrupt();  // a theta node sets n_xi cells
    for (std::size_t j = 0; j < nx; ++j) pt.prior[i * nx + j] = g.theta_log_weights[i] + g.xi_log_weights[j];
  }
  return pt;
}

// Normalised posterior of person p over the cells in `w` (C = theta nodes x latent nodes); returns the
// log marginal likelihood. The rows of items without a latent position are summed over the theta nodes
// in `u` first, then added to every latent node. `picked` has room for 2 n_items row pointers.
OV_FORCE_INLINE double posterior(const Data& d, const PassTables& pt, std::size_t C, std::size_t p, double* w,
                                 double* u, const double** picked) {
  std::copy(pt.prior.begin(), pt.prior.end(), w);
  std::size_t n_cells = 0, n_theta = 0;
  const double** theta_rows = picked + d.n_items;
  for (std::size_t t = 0; t < d.n_items; ++t) {
    const std::size_t cell = p * d.n_items + t;
    if (!d.mask[cell]) continue;
    const double* row = pt.rows.data() + pt.offset[t] + d.y[cell] * pt.width[t];
    if (pt.width[t] == C) {
      picked[n_cells++] = row;
    } else {
      theta_rows[n_theta++] = row;
    }
  }
  rows::gather_add(w, picked, n_cells, C);
  if (n_theta > 0) {
    const std::size_t nq = pt.n_theta, nx = pt.n_xi;
    std::fill(u, u + nq, 0.0);
    rows::gather_add(u, theta_rows, n_theta, nq);
    for (std::size_t i = 0; i < nq; ++i)
      for (std::size_t j = 0; j < nx; ++j) w[i * nx + j] += u[i];
  }
  return rows::normalise_exp(w, C);
}

// Persons [first, end) in order: their log-likelihoods into *loglik and their posteriors into the
// category-major counts (laid out as pt.rows; the posterior summed over the latent nodes for the items
// without a position).
struct EStepPersons {
  template <class V>
  static OV_FORCE_INLINE void run(const Data& d, const PassTables& pt, std::size_t C, std::size_t first,
                                  std::size_t end, double* counts, double* loglik) {
    const std::size_t nq = pt.n_theta, nx = pt.n_xi;
    std::vector<double> w(C), u(nq), m(nq);
    std::vector<const double*> picked(2 * d.n_items);
    std::vector<double*> dsts(2 * d.n_items);
    unsigned tick = 0;
    const unsigned period = interrupt_period(2 * d.n_items * C);  // a block may hold every person
    for (std::size_t p = first; p < end; ++p) {
      check_interrupt_every(tick, period);
      *loglik += posterior(d, pt, C, p, w.data(), u.data(), picked.data());
      std::size_t n_cells = 0, n_theta = 0;
      double** theta_dsts = dsts.data() + d.n_items;
      for (std::size_t t = 0; t < d.n_items; ++t) {
        const std::size_t cell = p * d.n_items + t;
        if (!d.mask[cell]) continue;
        double* row = counts + pt.offset[t] + d.y[cell] * pt.width[t];
        if (pt.width[t] == C) {
          dsts[n_cells++] = row;
        } else {
          theta_dsts[n_theta++] = row;
        }
      }
      rows::scatter_add(dsts.data(), n_cells, w.data(), C);
      if (n_theta > 0) {
        for (std::size_t i = 0; i < nq; ++i) {
          double s = 0.0;
          for (std::size_t j = 0; j < nx; ++j) s += w[i * nx + j];
          m[i] = s;
        }
        rows::scatter_add(theta_dsts, n_theta, m.data(), nq);
      }
    }
  }
};
void e_step_persons(const Data& d, const PassTables& pt, std::size_t C, std::size_t first, std::size_t end,
                    double* counts, double* loglik) {
  lanes::dispatch<EStepPersons>(d, pt, C, first, end, counts, loglik);
}

// Persons are added in fixed blocks (at least 256 persons, so a small test stays on the calling
// thread) whose sums are added in block order: the E-step is the same for every worker count.
EStep e_step(const Data& d, const std::vector<std::vector<double>>& tables, const Grid& g, std::size_t workers) {
  const PassTables pt = pass_tables(d, tables, g);
  const std::size_t C = g.n_cells(), width = pt.rows.size() + 1;  // category-major counts, then the loglik
  std::vector<double> flat = filled_checked(width, 0.0), partial;
  block_accumulate(
      d.n_persons, accumulation_block_size(d.n_persons, width), flat, partial, [] { return 0; },
      [&](int, std::size_t first, std::size_t end, double* seg) {
        e_step_persons(d, pt, C, first, end, seg, seg + width - 1);
      },
      "mixed E-step worker panicked", workers);
  EStep e{std::vector<std::vector<double>>(d.n_items), flat.back()};
  unsigned tick = 0;
  for (std::size_t t = 0; t < d.n_items; ++t) {
    const std::size_t K = d.specs[t].n_categories, W = pt.width[t];
    e.counts[t] = filled_checked(W * K, 0.0);
    const unsigned period = interrupt_period(4 * K);  // a cell gathers K values from rows W apart
    const double* src = flat.data() + pt.offset[t];
    for (std::size_t c = 0; c < W; ++c) {
      check_interrupt_every(tick, period);
      for (std::size_t k = 0; k < K; ++k) e.counts[t][c * K + k] = src[k * W + c];
    }
  }
  return e;
}

// One item's category log-probabilities cell by cell, with what they share across cells (ordered
// thresholds, scores, latent distances) prepared once per parameter vector.
class ItemCells {
 public:
  ItemCells(const MixedItemSpec& spec, std::span<const double> v, const Grid& g)
      : spec_(spec), v_(v), g_(g), latent_(is_latent(spec.kind)) {
    const std::size_t K = spec.n_categories, D = g.latent_dim;
    if (v.size() < n_params(spec, D)) throw InternalError("mixed item parameter vector is too short");
    if (spec.kind == K_::Grm || spec.kind == K_::LsirmGrm) tau_ = ordered_values(v.subspan(1, K - 1));
    if (spec.kind == K_::Ggum) tau_ = ordered_values(v.subspan(2, K - 1));
    scores_.resize(std::max<std::size_t>(K, 2));
    for (std::size_t k = 0; k < scores_.size(); ++k) scores_[k] = static_cast<double>(k);
    if (latent_) distances(v.subspan(v.size() - D, D), g, dist_);
  }
  // Whether the values depend on the latent node (otherwise they are those of its theta node).
  bool latent() const { return latent_; }
  // The K log-probabilities at theta node i and latent node j into out.
  void at(std::size_t i, std::size_t j, double* out) {
    cell_logprobs(spec_, v_, tau_, g_.theta_nodes[i], latent_ ? dist_[j] : 0.0,
                  std::span<const double>(scores_).first(spec_.n_categories), tmp_, out);
  }

 private:
  const MixedItemSpec& spec_;
  std::span<const double> v_;
  const Grid& g_;
  bool latent_;
  std::vector<double> tau_, scores_, tmp_, dist_;
};

// Values of the stored side-by-side tables of objectives() at the most (a bound on its memory).
constexpr std::size_t kBatchValues = std::size_t{1} << 20;

// Q(v) = sum over the table entries of ln P x count for every v of vs: each sum runs in table order
// (cell-major, then category) over the common length of the table and the counts. The sums of a
// group of vectors run side by side, their tables interleaved, so that their additions overlap.
struct Objectives {
  template <class V>
  static OV_FORCE_INLINE std::vector<double> run(const MixedItemSpec& spec, std::span<const std::vector<double>> vs,
                                                 const Grid& g, std::span<const double> counts) {
    const std::size_t K = spec.n_categories, nx = g.n_xi, nq = g.theta_nodes.size(), M = vs.size();
    const bool latent = is_latent(spec.kind);
    const std::size_t n_rows = latent ? nq * nx : nq;  // kinds without a position: per theta node
    const std::size_t n = std::min(n_rows * K, counts.size());
    const std::size_t group = std::max<std::size_t>(1, std::min(M, kBatchValues / (n_rows * K)));
    std::vector<double> q(M, 0.0), vals, row(K);
    unsigned tick = 0;
    const unsigned period = interrupt_period(16 * K * K);  // a cell's probabilities cost up to K^2
    for (std::size_t m0 = 0; m0 < M; m0 += group) {
      const std::size_t gm = std::min(group, M - m0);
      vals.resize(n_rows * K * gm);
      for (std::size_t m = 0; m < gm; ++m) {
        ItemCells cells(spec, vs[m0 + m], g);
        for (std::size_t r = 0; r < n_rows; ++r) {
          check_interrupt_every(tick, period);
          cells.at(latent ? r / nx : r, latent ? r % nx : 0, row.data());
          for (std::size_t k = 0; k < K; ++k) vals[(r * K + k) * gm + m] = row[k];
        }
      }
      double* qm = q.data() + m0;
      for (std::size_t e = 0; e < n; ++e) {
        const double* v = vals.data() + e * gm;  // row e / K, category e % K
        const double c = counts[e];
        for (std::size_t m = 0; m < gm; ++m) qm[m] += v[m] * c;
      }
    }
    return q;
  }
};
std::vector<double> objectives(const MixedItemSpec& spec, std::span<const std::vector<double>> vs, const Grid& g,
                               std::span<const double> counts) {
  return lanes::dispatch<Objectives>(spec, vs, g, counts);
}

double objective(const MixedItemSpec& spec, std::span<const double> v, const Grid& g,
                 std::span<const double> counts) {
  const std::vector<double> one(v.begin(), v.end());
  return objectives(spec, std::span<const std::vector<double>>(&one, 1), g, counts)[0];
}

// Gradients of -Q by central differences at each of the points, their 2n objectives per point
// evaluated together.
std::vector<std::vector<double>> numeric_gradients(const MixedItemSpec& spec,
                                                   std::span<const std::vector<double>> points, const Grid& g,
                                                   std::span<const double> counts) {
  std::vector<std::vector<double>> probes;
  for (const std::vector<double>& v : points) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double h = (std::fabs(v[i]) + 1.0) * 1e-5;
      probes.push_back(v);
      probes.back()[i] = v[i] - h;
      probes.push_back(v);
      probes.back()[i] = v[i] + h;
    }
  }
  const std::vector<double> q = objectives(spec, probes, g, counts);
  std::vector<std::vector<double>> grads;
  std::size_t at = 0;
  for (const std::vector<double>& v : points) {
    std::vector<double> grad(v.size());
    for (std::size_t i = 0; i < v.size(); ++i, at += 2) {
      const double h = (std::fabs(v[i]) + 1.0) * 1e-5;
      grad[i] = (q[at] - q[at + 1]) / (2.0 * h);  // gradient of -Q
    }
    grads.push_back(std::move(grad));
  }
  return grads;
}

std::vector<double> numeric_gradient(const MixedItemSpec& spec, std::span<const double> v, const Grid& g,
                                     std::span<const double> counts) {
  const std::vector<double> one(v.begin(), v.end());
  return numeric_gradients(spec, std::span<const std::vector<double>>(&one, 1), g, counts)[0];
}

// Whether entry i raises every category above the lowest one against it: the first graded threshold,
// the category intercepts, the step intercepts.
bool lifts_above_lowest(const MixedItemSpec& spec, std::size_t i) {
  const std::size_t K = spec.n_categories;
  switch (spec.kind) {
    case K_::Grm: case K_::LsirmGrm: return i == 1;
    case K_::Pcm: case K_::Tutz: return i + 1 < K;
    case K_::Gpcm: case K_::LsirmGpcm: case K_::Sequential: return i >= 1 && i < K;
    case K_::Nominal: return i + 1 >= K;
    default: return false;
  }
}

// The categories at the ends of an item that nobody chose among its observed answers.
struct UnchosenEnds {
  bool lowest = false;      // category 0
  std::size_t highest = 0;  // the highest category chosen (K - 1 when the top is chosen)
};

// The box every trial vector is projected into: slopes in [-10, 10], log slopes in [-5, 4], latent
// positions in [-6, 6], every other entry in [-12, 12]. When nobody chose the item's lowest category
// the likelihood rises until the entries that lift the other categories above it run off; at 12 they
// would still give that category e^-12 of the weight at theta = 0 (a shortfall of several hundredths
// in the log-likelihood), so their upper face is 40. Likewise the step of a continuation-ratio item
// out of its highest chosen category, which nobody passes, may run down to -40.
std::pair<double, double> box_face(const MixedItemSpec& spec, std::size_t i, std::size_t n, std::size_t dim,
                                   const UnchosenEnds& ends) {
  const K_ k = spec.kind;
  if (i == 0 && is_free_slope(k)) return {-10.0, 10.0};
  if (i == 0 && is_log_slope(k)) return {-5.0, 4.0};
  if (is_latent(k) && i + dim >= n) return {-6.0, 6.0};
  if (ends.lowest && lifts_above_lowest(spec, i)) return {-12.0, 40.0};
  // A threshold gap's log is clamped to [-8, 5] where the thresholds are formed: beyond, the objective
  // is flat and an entry there would be stuck with a zero gradient.
  const std::size_t K = spec.n_categories;
  if (((k == K_::Grm || k == K_::LsirmGrm) && i >= 2 && i < K) || (k == K_::Ggum && i >= 3 && i <= K))
    return {-8.0, 5.0};
  const std::size_t step_from = k == K_::Sequential ? 1 : 0;
  if ((k == K_::Sequential || k == K_::Tutz) && ends.highest + 1 < K && i == step_from + ends.highest)
    return {-40.0, 12.0};
  return {-12.0, 12.0};
}

bool runs_off(const MixedItemSpec& spec, const UnchosenEnds& ends) {
  return ends.lowest || ends.highest + 1 < spec.n_categories;
}

// Adjacent-category kinds take every intercept against the lowest category. When nobody chose that
// category the objective rises along the common shift of the intercepts, ever more slowly: the maximum
// in the box has the largest of them on its face, and along the shift the objective is flat to the
// category's vanishing weight.
bool lifts_together(const MixedItemSpec& spec, const UnchosenEnds& ends) {
  const K_ k = spec.kind;
  return ends.lowest && (k == K_::Pcm || k == K_::Gpcm || k == K_::LsirmGpcm || k == K_::Nominal);
}

// Such an item's intercepts start shifted together so that the largest sits on its face: their
// differences, which are the start of the same item without the category, are kept, and the category
// has no weight from the first E-step on. Started at their smoothed log-odds (about 11 above it) they
// gave it weight at low abilities through the first iterations, which drew the other items along.
void start_lifted_off_lowest(const MixedItemSpec& spec, std::vector<double>& v, std::size_t dim,
                             const UnchosenEnds& ends) {
  if (!lifts_together(spec, ends)) return;
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (lifts_above_lowest(spec, i)) top = std::max(top, v[i]);
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (lifts_above_lowest(spec, i)) v[i] += box_face(spec, i, v.size(), dim, ends).second - top;
  }
}

void project(const MixedItemSpec& spec, std::vector<double>& v, std::size_t dim, const UnchosenEnds& ends) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto [lo, hi] = box_face(spec, i, v.size(), dim, ends);
    v[i] = std::clamp(v[i], lo, hi);
  }
}

constexpr double kFaceBand = 1e-2;

// An item whose own EM step shrinks by less than this factor per step is looked ahead of on its own.
constexpr double kSlowItemRate = 0.9;

// The intercept such an item's M-step holds on its face (n when none): the largest, on a tie the one
// whose descent points out of the box the most. Held, it takes the flat shift out of the Newton
// system; free, the finite-difference curvature along the shift is noise, the solved step runs along
// it by hundreds, and capped to 2 it leaves the other entries next to nothing of their steps (the item
// then stalls for iterations while the others move, and a latent-space fit settles at another local
// maximum than the fit without the category: 1.52 lower).
std::size_t lift_anchor(const MixedItemSpec& spec, std::span<const double> v, std::span<const double> grad,
                        const UnchosenEnds& ends) {
  const std::size_t n = v.size();
  if (!lifts_together(spec, ends)) return n;
  std::size_t at = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!lifts_above_lowest(spec, i)) continue;
    if (at == n || v[i] > v[at] || (v[i] == v[at] && grad[i] < grad[at])) at = i;
  }
  return at;
}

std::vector<double> m_step_item(const MixedItemSpec& spec, std::vector<double> v, const Grid& g,
                                std::span<const double> counts, std::size_t max_newton, const UnchosenEnds& ends) {
  const std::size_t n = v.size();
  std::vector<std::vector<double>> h(n, std::vector<double>(n));
  std::vector<std::size_t> free;
  free.reserve(n);
  for (std::size_t it = 0; it < max_newton; ++it) {
    const double q = objective(spec, v, g, counts);
    const std::vector<double> grad = numeric_gradient(spec, v, g, counts);
    double norm2 = 0.0;
    for (double x : grad) norm2 += x * x;
    const double norm = std::sqrt(norm2);
    if (!std::isfinite(q) || !std::isfinite(norm) || norm < 1e-6) return v;
    std::vector<std::vector<double>> shifted(n, v);
    for (std::size_t i = 0; i < n; ++i) shifted[i][i] = v[i] + (std::fabs(v[i]) + 1.0) * 2e-4;
    const std::vector<std::vector<double>> gps = numeric_gradients(spec, shifted, g, counts);
    for (std::size_t i = 0; i < n; ++i) {
      const double s = (std::fabs(v[i]) + 1.0) * 2e-4;
      for (std::size_t j = 0; j < n; ++j) h[j][i] = (gps[i][j] - grad[j]) / s;
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double m = (h[i][j] + h[j][i]) * 0.5;
        h[i][j] = m;
        h[j][i] = m;
      }
      h[i][i] += 1e-4;
    }
    // An entry on (or within kFaceBand of) a face whose descent points out of the box is held and the
    // Newton system is solved over the others: the projection would undo its share of the step, which
    // would then fail the sufficient-decrease test however short it were, and the item would stall
    // short of its maximum in the box (a lower asymptote at its face, a GGUM slope at its face).
    free.clear();
    const std::size_t anchor = lift_anchor(spec, v, grad, ends);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [lo, hi] = box_face(spec, i, n, g.latent_dim, ends);
      const bool held = (v[i] >= hi - kFaceBand && (grad[i] < 0.0 || i == anchor)) ||
                        (v[i] <= lo + kFaceBand && grad[i] > 0.0);
      if (!held) free.push_back(i);
    }
    std::vector<double> d;
    if (free.size() == n) {
      d = poly::solve_small(h, grad);
    } else {
      double free2 = 0.0;
      for (std::size_t i : free) free2 += grad[i] * grad[i];
      if (!(std::sqrt(free2) >= 1e-6)) return v;
      std::vector<std::vector<double>> hf(free.size(), std::vector<double>(free.size()));
      std::vector<double> gf(free.size());
      for (std::size_t a = 0; a < free.size(); ++a) {
        gf[a] = grad[free[a]];
        for (std::size_t b = 0; b < free.size(); ++b) hf[a][b] = h[free[a]][free[b]];
      }
      const std::vector<double> df = poly::solve_small(std::move(hf), std::move(gf));
      d.assign(n, 0.0);
      for (std::size_t a = 0; a < free.size(); ++a) d[free[a]] = df[a];
      norm2 = free2;
    }
    double gd = 0.0;
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
      finite = finite && std::isfinite(d[i]);
      gd += grad[i] * d[i];
    }
    if (!finite || !(gd > 0.0)) {
      d.assign(n, 0.0);
      for (std::size_t i : free) d[i] = grad[i];
      gd = norm2;
    }
    double delta = 0.0;
    for (double x : d) delta = std::max(delta, std::fabs(x));
    if (delta > 2.0) {
      const double f = 2.0 / delta;
      for (double& x : d) x *= f;
      gd *= f;
    }
    double alpha = 1.0;
    bool accepted = false;
    std::vector<double> c(n);
    for (std::size_t trial = 0; trial < 24; ++trial) {
      for (std::size_t i = 0; i < n; ++i) c[i] = v[i] - alpha * d[i];
      project(spec, c, g.latent_dim, ends);
      const double qc = objective(spec, c, g, counts);
      if (std::isfinite(qc) && -qc <= -q - 1e-4 * alpha * gd) {
        accepted = true;
        break;
      }
      alpha *= 0.5;
    }
    if (!accepted) return v;
    if (alpha * delta < 1e-7) return c;
    v = std::move(c);
  }
  return v;
}

std::vector<std::vector<double>> m_step(std::span<const MixedItemSpec> specs, const std::vector<std::vector<double>>& vs,
                                        const Grid& g, const std::vector<std::vector<double>>& counts,
                                        std::span<const UnchosenEnds> ends, std::size_t workers) {
  const std::size_t n_items = specs.size();
  const std::size_t wp = std::min(n_items, workers);
  std::vector<std::vector<double>> out(n_items);
  if (wp <= 1 || n_items < 4) {
    for (std::size_t t = 0; t < n_items; ++t) out[t] = m_step_item(specs[t], vs[t], g, counts[t], 6, ends[t]);
    return out;
  }
  // The W' workers take the items one at a time (latent-space items cost far more than the others);
  // each item's vector depends on nothing but its own inputs, so the assignment never shows.
  std::atomic<std::size_t> next{0};
  for_chunks(
      wp, wp,
      [&](std::size_t, std::size_t) {
        for (std::size_t t = next++; t < n_items; t = next++) out[t] = m_step_item(specs[t], vs[t], g, counts[t], 6, ends[t]);
      },
      "mixed M-step worker panicked");
  return out;
}

std::vector<std::vector<double>> build_tables(std::span<const MixedItemSpec> specs,
                                              const std::vector<std::vector<double>>& vs, const Grid& g) {
  std::vector<std::vector<double>> t(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) t[i] = item_table(specs[i], vs[i], g);
  return t;
}

MixedItemEstimate public_estimate(const MixedItemSpec& spec, const std::vector<double>& v, std::size_t dim) {
  MixedItemEstimate e;
  const K_ k = spec.kind;
  const std::size_t K = spec.n_categories;
  e.model = k;
  e.n_categories = K;
  auto span_of = [&](std::size_t from, std::size_t len) {
    return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(from),
                               v.begin() + static_cast<std::ptrdiff_t>(from + len));
  };
  switch (k) {
    case K_::Rasch:
    case K_::Cll:
      e.slope = 1.0;
      e.location = v[0];
      break;
    case K_::TwoPl:
      e.slope = v[0];
      e.intercepts = {v[1]};
      break;
    case K_::ThreePl:
      e.slope = v[0];
      e.intercepts = {v[1]};
      e.lower_asymptote = sigma(v[2]);
      e.upper_asymptote = 1.0;
      break;
    case K_::ThreePlu:
      e.slope = v[0];
      e.intercepts = {v[1]};
      e.lower_asymptote = 0.0;
      e.upper_asymptote = sigma(v[2]);
      break;
    case K_::FourPl: {
      const double c = sigma(v[2]);
      e.slope = v[0];
      e.intercepts = {v[1]};
      e.lower_asymptote = c;
      e.upper_asymptote = c + (1.0 - c) * sigma(v[3]);
      break;
    }
    case K_::Grm:
      e.slope = v[0];
      e.thresholds = ordered_values(span_of(1, K - 1));
      break;
    case K_::Pcm:
      e.slope = 1.0;
      e.intercepts = span_of(0, K - 1);
      break;
    case K_::Gpcm:
    case K_::Sequential:
      e.slope = v[0];
      e.intercepts = span_of(1, K - 1);
      break;
    case K_::Tutz:
      e.slope = 1.0;
      e.intercepts = span_of(0, K - 1);
      break;
    case K_::Nominal:
      e.intercepts = span_of(K - 1, K - 1);
      e.scores = span_of(0, K - 1);
      break;
    case K_::Ideal:
      e.slope = std::exp(v[0]);
      e.location = v[1];
      break;
    case K_::Ggum:
      e.slope = std::exp(v[0]);
      e.location = v[1];
      e.thresholds = ordered_values(span_of(2, K - 1));
      break;
    case K_::Lsirm:
      e.slope = v[0];
      e.intercepts = {v[1]};
      e.zeta = span_of(2, dim);
      break;
    case K_::LsirmGrm:
      e.slope = v[0];
      e.thresholds = ordered_values(span_of(1, K - 1));
      e.zeta = span_of(K, dim);
      break;
    case K_::LsirmGpcm:
      e.slope = v[0];
      e.intercepts = span_of(1, K - 1);
      e.zeta = span_of(K, dim);
      break;
  }
  if (is_free_slope(k) && (v[0] <= -10.0 || v[0] >= 10.0)) e.at_bound.emplace_back("slope");
  if (is_log_slope(k) && (v[0] <= -5.0 || v[0] >= 4.0)) e.at_bound.emplace_back("slope");
  const std::size_t pos = is_latent(k) ? dim : 0;
  if (is_latent(k)) {
    bool at = false;
    for (std::size_t i = v.size() - pos; i < v.size(); ++i) at = at || std::fabs(v[i]) >= 6.0;
    if (at) e.at_bound.emplace_back("latent_position");
  }
  bool at = false;
  for (std::size_t i = is_slope_free(k) ? 0 : 1; i + pos < v.size(); ++i) at = at || std::fabs(v[i]) >= 12.0;
  if (at) e.at_bound.emplace_back("parameter");
  return e;
}

void canonicalize_bank_reflection(std::vector<MixedItemEstimate>& items, std::vector<double>& theta_eap) {
  for (const auto& it : items) {
    if (is_slope_free(it.model)) return;
  }
  std::optional<double> largest;
  for (const auto& it : items) {
    if (!is_free_slope(it.model) || !it.slope) continue;
    if (!largest || std::fabs(*it.slope) >= std::fabs(*largest)) largest = *it.slope;
  }
  if (!largest || !(*largest < 0.0)) return;
  for (auto& it : items) {
    if (is_free_slope(it.model) && it.slope) it.slope = -*it.slope;
    if (it.location) it.location = -*it.location;
  }
  for (double& t : theta_eap) t = -t;
}

}  // namespace

std::vector<double> ordered_values(std::span<const double> raw) {
  std::vector<double> tau(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    tau[i] = i == 0 ? raw[0] : tau[i - 1] - std::max(std::exp(std::min(std::max(raw[i], -8.0), 5.0)), 1e-4);
  }
  return tau;
}

std::vector<double> ordered_raw(std::span<const double> thresholds) {
  std::vector<double> r(thresholds.size());
  for (std::size_t i = 0; i < thresholds.size(); ++i) {
    r[i] = i == 0 ? thresholds[0] : std::log(std::max(thresholds[i - 1] - thresholds[i], 1e-4));
  }
  return r;
}

std::size_t n_params(const MixedItemSpec& spec, std::size_t dim) {
  const std::size_t K = spec.n_categories;
  switch (spec.kind) {
    case K_::Rasch: case K_::Cll: return 1;
    case K_::TwoPl: case K_::Ideal: return 2;
    case K_::ThreePl: case K_::ThreePlu: return 3;
    case K_::FourPl: return 4;
    case K_::Grm: case K_::Gpcm: case K_::Sequential: return K;
    case K_::Pcm: case K_::Tutz: return K - 1;
    case K_::Nominal: return 2 * K - 2;
    case K_::Ggum: return K + 1;
    case K_::Lsirm: return 2 + dim;
    case K_::LsirmGrm: case K_::LsirmGpcm: return K + dim;
  }
  return 0;
}

namespace {

// The rule and grid checks of build_grid; returns the latent grid's point count (1 without it).
Result<std::size_t> check_grid(bool latent, std::size_t latent_dim, std::size_t q_theta, std::size_t q_xi) {
  OV_CHECK(quadrature::check_node_cap(q_theta, "q_theta"));
  if (!quadrature::gh_rule(q_theta)) return fail(format("unsupported q_theta {}", q_theta));
  if (!latent) return std::size_t{1};
  if (latent_dim < 1 || latent_dim > 3) return fail("latent_dim must be in 1..=3 when LSIRM items are present");
  OV_CHECK(quadrature::check_node_cap(q_xi, "q_xi"));
  if (!quadrature::gh_rule(q_xi)) return fail(format("unsupported q_xi {}", q_xi));
  std::size_t n_xi = 1;
  for (std::size_t d = 0; d < latent_dim; ++d) {
    if (q_xi != 0 && n_xi > std::numeric_limits<std::size_t>::max() / q_xi) return fail("q_xi ** latent_dim overflow");
    n_xi *= q_xi;
  }
  if (n_xi > 200000) return fail("q_xi ** latent_dim exceeds the tensor-grid limit");
  return n_xi;
}

// The item tables, E-step counts and pass rows hold every item's categories at every grid cell
// (theta nodes x latent nodes): sizes the responses do not bound.
template <class Categories>
Status check_table_budget(std::size_t n_items, Categories&& categories, std::size_t q_theta, std::size_t n_xi) {
  std::size_t rows = 0;
  for (std::size_t t = 0; t < n_items; ++t) rows = std::min<std::size_t>(rows + categories(t), SIZE_MAX / 2);
  return check_cell_budget(kTableCellBudget,
                           "mixed-item tables of {} item categories x {} theta nodes x {} latent nodes", rows, q_theta,
                           n_xi);
}

}  // namespace

Status check_caps(std::span<const std::size_t> n_categories, bool latent, std::size_t latent_dim, std::size_t q_theta,
                  std::size_t q_xi) {
  for (std::size_t t = 0; t < n_categories.size(); ++t) {
    const std::size_t K = n_categories[t];
    if (K < 2) return fail(format("item {}: n_categories must be >= 2", t));
    if (K > kMaxCategories) return fail(format("item {}: n_categories {} exceeds the cap {}", t, K, kMaxCategories));
  }
  OV_TRY(const std::size_t n_xi, check_grid(latent, latent_dim, q_theta, q_xi));
  return check_table_budget(n_categories.size(), [&](std::size_t t) { return n_categories[t]; }, q_theta, n_xi);
}

Result<Grid> build_grid(std::span<const MixedItemSpec> specs, std::size_t latent_dim, std::size_t q_theta,
                        std::size_t q_xi) {
  const bool latent = std::any_of(specs.begin(), specs.end(), [](const MixedItemSpec& s) { return is_latent(s.kind); });
  OV_TRY(const std::size_t n_xi, check_grid(latent, latent_dim, q_theta, q_xi));
  const auto trule = quadrature::gh_rule(q_theta);
  Grid g;
  g.theta_nodes.assign(trule->nodes.begin(), trule->nodes.end());
  g.theta_log_weights.resize(trule->size());
  for (std::size_t i = 0; i < trule->size(); ++i) g.theta_log_weights[i] = std::log(trule->weights[i]);
  if (!latent) {
    g.latent_dim = 0;
    g.n_xi = 1;
    g.xi_log_weights = {0.0};
    return g;
  }
  const auto xrule = quadrature::gh_rule(q_xi);
  g.latent_dim = latent_dim;
  g.n_xi = n_xi;
  g.xi_nodes.resize(n_xi * latent_dim);
  g.xi_log_weights.assign(n_xi, 0.0);
  for (std::size_t j = 0; j < n_xi; ++j) {
    std::size_t rest = j;
    for (std::size_t d = 0; d < latent_dim; ++d) {
      const std::size_t k = rest % q_xi;
      rest /= q_xi;
      g.xi_nodes[j * latent_dim + d] = xrule->nodes[k];
      g.xi_log_weights[j] += std::log(xrule->weights[k]);
    }
  }
  return g;
}

std::vector<double> initial_params(const MixedItemSpec& spec, std::size_t item, std::span<const std::size_t> y,
                                   std::span<const bool> mask, std::size_t n_persons, std::size_t n_items,
                                   std::size_t dim) {
  const std::size_t K = spec.n_categories;
  const K_ k = spec.kind;
  std::vector<double> p(K, 0.001);
  check_interrupt();
  for (std::size_t i = 0; i < n_persons; ++i) {
    const std::size_t c = i * n_items + item;
    if (mask[c] && y[c] < K) p[y[c]] += 1.0;
  }
  double s = 0.0;
  for (double x : p) s += x;
  for (double& x : p) x /= s;
  std::vector<double> v(n_params(spec, dim), 0.0);
  if (is_free_slope(k)) v[0] = 1.0;
  auto clamp = [](double x, double lo, double hi) { return std::min(std::max(x, lo), hi); };
  auto tail = [&](std::size_t from) {
    double t = 0.0;
    for (std::size_t m = from; m < K; ++m) t += p[m];
    return t;
  };
  switch (k) {
    case K_::Rasch: v[0] = std::log(p[0] / p[1]); break;
    case K_::TwoPl: case K_::Lsirm: v[1] = std::log(p[1] / p[0]); break;
    case K_::ThreePl: case K_::ThreePlu: case K_::FourPl: {
      const double L = k == K_::ThreePlu ? 0.0 : 0.05;
      const double U = k == K_::ThreePl ? 1.0 : 0.95;
      v[1] = logit(clamp((clamp(p[1], 1e-4, 0.9999) - L) / (U - L), 1e-6, 0.999999));
      v[2] = k == K_::ThreePlu ? std::log(0.95 / (1.0 - 0.95)) : logit(0.05);
      if (k == K_::FourPl) v[3] = logit(clamp((U - L) / (1.0 - L), 1e-6, 0.999999));
      break;
    }
    case K_::Cll: {
      const double q = clamp(p[1], 1e-6, 0.999999);
      v[0] = -std::log(-std::log(1.0 - q));
      break;
    }
    case K_::Grm: case K_::LsirmGrm: {
      std::vector<double> tau(K - 1);
      for (std::size_t m = 0; m + 1 < K; ++m) tau[m] = logit(clamp(tail(m + 1), 1e-4, 0.9999));
      const std::vector<double> raw = ordered_raw(tau);
      std::copy(raw.begin(), raw.end(), v.begin() + 1);
      break;
    }
    case K_::Pcm:
      for (std::size_t m = 1; m < K; ++m) v[m - 1] = std::log(p[m] / p[0]);
      break;
    case K_::Gpcm: case K_::LsirmGpcm:
      for (std::size_t m = 1; m < K; ++m) v[m] = std::log(p[m] / p[0]);
      break;
    case K_::Sequential: case K_::Tutz: {
      const std::size_t off = k == K_::Sequential ? 1 : 0;
      for (std::size_t m = 0; m + 1 < K; ++m) v[off + m] = logit(clamp(tail(m + 1) / tail(m), 1e-6, 0.999999));
      break;
    }
    case K_::Nominal:
      for (std::size_t m = 1; m < K; ++m) {
        v[m - 1] = static_cast<double>(m);
        v[K - 1 + m - 1] = std::log(p[m] / p[0]);
      }
      break;
    case K_::Ideal:
      v[0] = 0.0;
      v[1] = p[1] < 0.4 ? 1.0 : 0.0;
      break;
    case K_::Ggum: {
      std::vector<double> tau(K - 1);
      for (std::size_t m = 0; m + 1 < K; ++m) tau[m] = 1.0 - 0.5 * static_cast<double>(m);
      const std::vector<double> raw = ordered_raw(tau);
      std::copy(raw.begin(), raw.end(), v.begin() + 2);
      break;
    }
  }
  if (is_latent(k)) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(item) / static_cast<double>(n_items);
    const std::size_t z = v.size() - dim;
    v[z] = 0.5 * std::cos(angle);
    if (dim >= 2) v[z + 1] = 0.5 * std::sin(angle);
    if (dim == 3) v[z + 2] = 0.25 * std::cos(2.0 * angle);
  }
  return v;
}

std::vector<double> item_table(const MixedItemSpec& spec, std::span<const double> v, const Grid& g) {
  ItemCells cells(spec, v, g);
  const std::size_t K = spec.n_categories, nx = g.n_xi;
  std::vector<double> tab = filled_checked(g.n_cells() * K, 0.0);
  for (std::size_t i = 0; i < g.theta_nodes.size(); ++i) {
    check_interrupt();  // a theta node fills n_xi cells
    double* row = tab.data() + i * nx * K;
    if (cells.latent()) {
      for (std::size_t j = 0; j < nx; ++j) cells.at(i, j, row + j * K);
    } else {
      cells.at(i, 0, row);
      for (std::size_t j = 1; j < nx; ++j) std::copy(row, row + K, row + j * K);
    }
  }
  return tab;
}

Result<MixedFit> fit_mixed_items(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                 std::size_t n_persons, std::size_t n_items, std::span<const MixedItemSpec> specs,
                                 std::size_t latent_dim, std::size_t q_theta, std::size_t q_xi, std::size_t max_iter,
                                 double tol, std::size_t n_threads) {
  if (n_persons == 0 || n_items == 0) return fail("responses must contain at least one person and one item");
  if (n_items > std::numeric_limits<std::size_t>::max() / n_persons) return fail("n_persons * n_items overflow");
  const std::size_t n_cells = n_persons * n_items;
  if (y.size() != n_cells) return fail("y must have length n_persons * n_items");
  if (specs.size() != n_items) return fail("item specification count must match n_items");
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  if (max_iter == 0 || !std::isfinite(tol) || !(tol > 0.0)) {
    return fail("max_iter must be positive and tol must be finite and > 0");
  }
  for (std::size_t t = 0; t < n_items; ++t) {
    const std::size_t K = specs[t].n_categories;
    if (K < 2) return fail(format("item {}: n_categories must be >= 2", t));
    // The polytomous M-steps grow with K^2 per node; graded and partial-credit items stay far below.
    if (K > kMaxCategories)
      return fail(format("item {}: n_categories {} exceeds the cap {}", t, K, kMaxCategories));
    if (is_binary(specs[t].kind) && K != 2) {
      return fail(format("item {}: {} requires exactly 2 categories", t, kind_name(specs[t].kind)));
    }
  }
  OV_TRY(const Grid grid, build_grid(specs, latent_dim, q_theta, q_xi));
  OV_CHECK(check_table_budget(n_items, [&](std::size_t t) { return specs[t].n_categories; }, q_theta, grid.n_xi));
  // Without a mask every cell counts (filled once the sizes and caps have passed).
  std::vector<std::uint8_t> mask_store;
  std::span<const bool> mask;
  if (observed) {
    mask = *observed;
  } else {
    mask_store = filled_checked<std::uint8_t>(n_cells, 1);
    mask = std::span<const bool>(reinterpret_cast<const bool*>(mask_store.data()), n_cells);
  }
  std::vector<UnchosenEnds> ends(n_items);
  for (std::size_t t = 0; t < n_items; ++t) {
    check_interrupt();
    const std::size_t K = specs[t].n_categories;
    std::size_t first_code = std::numeric_limits<std::size_t>::max();
    bool two = false, lowest = false;
    std::size_t highest = 0;
    for (std::size_t i = 0; i < n_persons; ++i) {
      const std::size_t c = i * n_items + t;
      if (!mask[c]) continue;
      if (y[c] >= K) return fail(format("item {}: observed response {} is outside 0..{}", t, y[c], K - 1));
      lowest = lowest || y[c] == 0;
      highest = std::max(highest, y[c]);
      if (first_code == std::numeric_limits<std::size_t>::max()) {
        first_code = y[c];
      } else if (y[c] != first_code) {
        two = true;
      }
    }
    if (!two) return fail(format("item {}: at least two observed categories are required", t));
    ends[t] = {!lowest, highest};
  }

  const std::size_t A = available_processors();
  const std::size_t cap = n_threads == 0 ? A : std::min(A, n_threads);
  const std::size_t workers = std::max<std::size_t>(1, std::min(n_persons, cap));
  const Data data{y, mask, n_persons, n_items, specs};
  const std::size_t D = grid.latent_dim;

  std::vector<std::vector<double>> vs(n_items);
  for (std::size_t t = 0; t < n_items; ++t) {
    vs[t] = initial_params(specs[t], t, y, mask, n_persons, n_items, D);
    // Such an item's start intercepts may lie beyond the faces: it starts on them.
    start_lifted_off_lowest(specs[t], vs[t], D, ends[t]);
    if (runs_off(specs[t], ends[t])) project(specs[t], vs[t], D, ends[t]);
  }
  std::vector<std::vector<double>> tables;
  EStep cur;
  auto run_e_step = [&] {
    tables = build_tables(specs, vs, grid);
    cur = e_step(data, tables, grid, workers);
    return cur.loglik;
  };
  // The M-step writes into the item vectors in place: the stop check holds spans over them.
  // The starts of the last two M-steps and the end of the last one: the items' own EM steps.
  std::vector<std::vector<double>> from_before = vs, from_last = vs, to_last = vs;
  auto run_m_step = [&] {
    std::vector<std::vector<double>> nvs = m_step(specs, vs, grid, cur.counts, ends, workers);
    std::swap(from_before, from_last);
    for (std::size_t t = 0; t < n_items; ++t) {
      std::copy(vs[t].begin(), vs[t].end(), from_last[t].begin());
      std::copy(nvs[t].begin(), nvs[t].end(), vs[t].begin());
    }
    std::swap(to_last, nvs);
  };
  auto project_all = [&] {
    for (std::size_t t = 0; t < n_items; ++t) project(specs[t], vs[t], D, ends[t]);
  };
  std::vector<em::ParamBlock> blocks;
  for (std::vector<double>& v : vs) blocks.push_back({std::span<double>(v), false});
  em::Hooks hooks;
  hooks.e_step = run_e_step;
  hooks.m_step = run_m_step;
  hooks.project = project_all;
  hooks.stop = [&](const em::StopInput& s) {
    return std::fabs(s.objective - s.previous_objective) <= tol * (std::fabs(s.objective) + 1.0);
  };
  // The climb, where the check finds no gain on the EM's line: the item that moves the most, if its own EM
  // steps barely shrink, is looked ahead of on its own. Along the whole EM's line a flat ridge of one item
  // (a steep unfolding item whose thresholds have merged) is lost among the other items' steps. The
  // parameters are those of the point tested, the check's M-step from it the last; true where a trial
  // gains, the parameters and the E-step then the trial's.
  // The climb, where the check finds no gain on the EM's line: the item that moves the most, if its own EM
  // steps barely shrink, is looked ahead of on its own. Along the whole EM's line a flat ridge of one item
  // (a steep unfolding item whose thresholds have merged) is lost among the other items' steps. The
  // parameters are those of the point tested, the check's M-step from it the last; true where a trial
  // gains, the parameters and the E-step then the trial's. Where no item is slow, or with one item (the
  // whole line was tried), it is no evidence either way.
  hooks.climb = [&](double ll, std::size_t, double& trial, em::ClimbTrace& trace) {
    trial = ll + em::kStallGain;
    std::size_t slow = n_items;
    double largest = 0.0;
    for (std::size_t t = 0; t < n_items; ++t) {
      double rr = 0.0, dd = 0.0;
      for (std::size_t i = 0; i < vs[t].size(); ++i) {
        const double r = from_last[t][i] - from_before[t][i], d = to_last[t][i] - from_last[t][i];
        rr += r * r;
        dd += d * d;
      }
      if (rr > 0.0 && dd > kSlowItemRate * kSlowItemRate * rr && dd > largest) {
        slow = t;
        largest = dd;
      }
    }
    if (slow == n_items || n_items == 1) return false;
    em::Iterates item({{std::span<double>(vs[slow]), false}});
    std::copy(from_before[slow].begin(), from_before[slow].end(), vs[slow].begin());
    item.keep_previous();
    std::copy(to_last[slow].begin(), to_last[slow].end(), vs[slow].begin());
    item.keep_mapped();
    std::copy(from_last[slow].begin(), from_last[slow].end(), vs[slow].begin());
    item.keep_current();
    // Its fixed point lies about 1 / (1 - rate) of its steps ahead, but along a flat ridge a trial beyond it
    // loses little: the shorter steps are tried whatever the longer ones gave.
    const double rate = item.rate();
    for (double s = rate < 1.0 ? std::min(1.0 / (1.0 - rate), 1024.0) : 1024.0; s >= 2.0; s /= 4.0) {
      item.ahead(s);
      project_all();
      const double at = run_e_step();
      if (at > ll + em::kStallGain) {
        trial = at;
        trace.assign(1, at);
        return true;
      }
    }
    return false;
  };
  em::Options options;
  options.max_iter = max_iter;
  OV_TRY(const em::Summary run, em::run_em(hooks, std::move(blocks), options));

  MixedFit fit;
  fit.loglik_trace = run.trace;
  fit.n_iter = run.n_iter;
  fit.converged = run.converged;
  fit.termination_reason = run.end == em::End::Converged ? "converged"
                           : run.end == em::End::Fell    ? "loglik_decreased"
                                                         : em::with_going_on("max_iter_reached", run);
  fit.loglik = cur.loglik;

  fit.theta_eap.resize(n_persons);
  fit.theta_sd.resize(n_persons);
  fit.xi_eap.assign(n_persons * D, 0.0);
  const PassTables pt = pass_tables(data, tables, grid);
  std::vector<double> w(grid.n_cells()), u(grid.theta_nodes.size());
  std::vector<const double*> picked(2 * n_items);
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_items * grid.n_cells());
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    posterior(data, pt, grid.n_cells(), p, w.data(), u.data(), picked.data());
    double m1 = 0.0, m2 = 0.0;
    for (std::size_t i = 0; i < grid.theta_nodes.size(); ++i) {
      const double th = grid.theta_nodes[i];
      for (std::size_t j = 0; j < grid.n_xi; ++j) {
        const double wc = w[i * grid.n_xi + j];
        m1 += wc * th;
        m2 += wc * th * th;
        for (std::size_t d = 0; d < D; ++d) fit.xi_eap[p * D + d] += wc * grid.xi_nodes[j * D + d];
      }
    }
    fit.theta_eap[p] = m1;
    fit.theta_sd[p] = std::sqrt(std::max(m2 - m1 * m1, 0.0));
  }
  fit.items.reserve(n_items);
  for (std::size_t t = 0; t < n_items; ++t) fit.items.push_back(public_estimate(specs[t], vs[t], D));
  // A slope that ran onto its face (a near-step item, as in a small sample) stops short of the
  // supremum by more than the stop rule sees: the fit is not reported as converged. Where the
  // likelihood fell, such an item is the one running off.
  for (std::size_t t = 0; t < n_items && (fit.converged || run.end == em::End::Fell); ++t) {
    const K_ k = specs[t].kind;
    if ((is_free_slope(k) && std::fabs(vs[t][0]) >= 10.0) || (is_log_slope(k) && vs[t][0] >= 4.0)) {
      fit.converged = false;
      fit.termination_reason = format("slope_at_bound (item {})", t);
      break;
    }
  }
  canonicalize_bank_reflection(fit.items, fit.theta_eap);
  fit.latent_dim = D;
  fit.n_threads = workers;
  return fit;
}

}  // namespace ortavel_core::mixed

/*
 * Computes graded-response category log-probabilities and the count-weighted negative
 * log-likelihood with its gradient, four nodes per step. Both entry points first form the terms
 * that depend on the intercepts alone, then pass them to a kernel run through lanes::dispatch. The
 * objective's constructor lays out coordinates and counts once as padded rows, which later
 * evaluations reuse. Evaluations also write to a work buffer held by the object, so concurrent
 * callers need an object each.
 */
#include "bifactor/graded_item.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lanes_math.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::bifactor_grm {

namespace {

using lanes::V4;

[[gnu::always_inline]] inline V4 load4(const double* p) { return lanes::load<V4>(p); }
[[gnu::always_inline]] inline void store4(double* p, V4 v) { lanes::store<V4>(p, v); }

struct Boundary {
  V4 ls, l1m;  // ln sigma(t), ln(1 - sigma(t))
};

// The exponential's argument is never positive, so it cannot overflow at large |t|. For t = -2, u
// is about 0.127, giving ln sigma = -2.127 and ln(1 - sigma) = -0.127.
[[gnu::always_inline]] inline Boundary boundary4(V4 t) {
  const V4 u = lanes::log1p_unit(lanes::exp(-lanes::abs(t)));
  return {lanes::select(t >= 0.0, -u, t - u), lanes::select(t <= 0.0, -u, -t - u)};
}

[[gnu::always_inline]] inline double hsum(V4 v) { return ((v[0] + v[1]) + v[2]) + v[3]; }

[[gnu::always_inline]] inline V4 load_lanes(const double* p, std::size_t lanes) {
  if (lanes == 4) return load4(p);
  // Copies just the remaining values, so a short last group is not read past the end of the array.
  double tmp[4] = {0.0, 0.0, 0.0, 0.0};
  std::memcpy(tmp, p, lanes * sizeof(double));
  return load4(tmp);
}

[[gnu::always_inline]] inline void store_lanes(double* p, V4 v, std::size_t lanes) {
  if (lanes == 4) {
    store4(p, v);
    return;
  }
  // Rows of the output lie next to each other; writing four lanes at a row's end would spill into
  // the next category.
  double tmp[4];
  store4(tmp, v);
  std::memcpy(p, tmp, lanes * sizeof(double));
}

// ln(1 - exp(d_k - d_(k-1))) of the middle categories k = 1 .. m-1 into mid[k].
void middle_terms(const double* d, std::size_t m, double* mid) {
  mid[0] = 0.0;
  // For intercepts 1 and 0 the term is ln(1 - exp(-1)), about -0.459. expm1 keeps precision when
  // neighbours nearly coincide; equal ones give minus infinity and crossed ones NaN. Slot 0 is a
  // filler that the kernels do not read.
  for (std::size_t k = 1; k < m; ++k) mid[k] = std::log(-std::expm1(d[k] - d[k - 1]));
}

struct LogprobsKernel {
  template <class V>
  static OV_FORCE_INLINE void run(const double* d, const double* mid, std::size_t m, const double* bases, std::size_t n,
                                  double* out) {
    for (std::size_t i = 0; i < n; i += 4) {
      const std::size_t lanes = std::min<std::size_t>(4, n - i);
      const V4 base = load_lanes(bases + i, lanes);
      Boundary prev = boundary4(base + d[0]);
      store_lanes(out + i, prev.l1m, lanes);
      for (std::size_t k = 1; k <= m; ++k) {
        // Holds for the top category k = m, which has no upper boundary to subtract.
        V4 lp = prev.ls;
        if (k < m) {
          const Boundary cur = boundary4(base + d[k]);
          // Uses sigma(a) - sigma(b) = sigma(a) (1 - sigma(b)) (1 - exp(b - a)), so no two close
          // probabilities are subtracted.
          lp = prev.ls + cur.l1m + mid[k];
          prev = cur;
        }
        store_lanes(out + k * n + i, lp, lanes);
      }
    }
  }
};
void logprobs_kernel(const double* d, const double* mid, std::size_t m, const double* bases, std::size_t n,
                     double* out) {
  lanes::dispatch<LogprobsKernel>(d, mid, m, bases, n, out);
}

// F and, when grad is set, its gradient; work holds (m + n_cols) lanes of accumulators.
struct ObjectiveKernel {
  template <class V>
  static OV_FORCE_INLINE double run(const GradedItemObjective::Plan& plan, const double* x, const double* mid,
                                    double* work, double* grad) {
    const std::size_t nc = plan.n_cols, m = plan.n_cat - 1, np = plan.n_pad;
    const double* d = x + nc;
    const double* coords = plan.coords.data();
    const double* counts = plan.counts.data();
    const bool want = grad != nullptr;
    // Clears only the accumulators: mid lies right behind them in the same buffer and must
    // survive.
    std::fill(work, work + (m + nc) * 4, 0.0);
    V4 vacc = V4{};
    for (std::size_t i = 0; i < np; i += 4) {
      V4 base = V4{};
      for (std::size_t c = 0; c < nc; ++c) base = base + x[c] * load4(coords + c * np + i);
      Boundary prev = boundary4(base + d[0]);
      // Inside the loop lp_lo is the log-probability of category b and lp_hi that of b + 1; each
      // becomes the next step's lower one.
      V4 lp_lo = prev.l1m;
      V4 db = V4{};
      for (std::size_t b = 0; b < m; ++b) {
        Boundary cur = prev;
        V4 lp_hi = prev.ls;
        if (b + 1 < m) {
          cur = boundary4(base + d[b + 1]);
          lp_hi = prev.ls + cur.l1m + mid[b + 1];
        }
        const V4 r_lo = load4(counts + b * np + i);
        vacc = vacc + r_lo * lp_lo;
        if (want) {
          const V4 r_hi = load4(counts + (b + 1) * np + i);
          const V4 lw = prev.ls + prev.l1m;
          // Raising boundary b moves probability from category b to b + 1 at rate sigma (1 -
          // sigma), whose log is lw. With two categories, sigma 0.5 and counts 1 and 3, up is 1.5,
          // down 0.5 and the derivative 1. A zero count selects zero, so an overflowing ratio
          // cannot turn into NaN here.
          const V4 up = lanes::select(r_hi != 0.0, r_hi * lanes::exp(lw - lp_hi), V4{});
          const V4 down = lanes::select(r_lo != 0.0, r_lo * lanes::exp(lw - lp_lo), V4{});
          const V4 dt = up - down;
          store4(work + b * 4, load4(work + b * 4) + dt);
          db = db + dt;
        }
        lp_lo = lp_hi;
        prev = cur;
      }
      vacc = vacc + load4(counts + m * np + i) * lp_lo;
      if (want) {
        for (std::size_t c = 0; c < nc; ++c) {
          double* acc = work + (m + c) * 4;
          // A slope shifts all boundaries of a node alike, so its derivative is the coordinate
          // times the sum over boundaries.
          store4(acc, load4(acc) + load4(coords + c * np + i) * db);
        }
      }
    }
    if (want) {
      for (std::size_t c = 0; c < nc; ++c) grad[c] = -hsum(load4(work + (m + c) * 4));
      for (std::size_t b = 0; b < m; ++b) grad[nc + b] = -hsum(load4(work + b * 4));
    }
    return -hsum(vacc);
  }
};
double objective_kernel(const GradedItemObjective::Plan& plan, const double* x, const double* mid, double* work,
                        double* grad) {
  return lanes::dispatch<ObjectiveKernel>(plan, x, mid, work, grad);
}

}  // namespace

void graded_logprobs(std::span<const double> intercepts, std::span<const double> bases, std::span<double> out) {
  std::vector<double> mid(intercepts.size());
  middle_terms(intercepts.data(), intercepts.size(), mid.data());
  logprobs_kernel(intercepts.data(), mid.data(), intercepts.size(), bases.data(), bases.size(), out.data());
}

GradedItemObjective::GradedItemObjective(std::span<const std::span<const double>> coords,
                                         std::span<const double> counts, std::size_t n_cat) {
  const std::size_t n = counts.size() / n_cat;
  // Rounds up to a multiple of four: 49 nodes become 52. The extra nodes have zero counts and so
  // add nothing at finite log-probabilities.
  plan_.n_pad = (n + 3) / 4 * 4;
  plan_.n_cols = coords.size();
  plan_.n_cat = n_cat;
  plan_.coords.assign(plan_.n_cols * plan_.n_pad, 0.0);
  for (std::size_t c = 0; c < plan_.n_cols; ++c) {
    std::copy(coords[c].begin(), coords[c].begin() + static_cast<std::ptrdiff_t>(n),
              plan_.coords.begin() + static_cast<std::ptrdiff_t>(c * plan_.n_pad));
  }
  plan_.counts.assign(n_cat * plan_.n_pad, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // Turns node-major counts into one row per category, so four neighbouring nodes load together.
    for (std::size_t k = 0; k < n_cat; ++k) plan_.counts[k * plan_.n_pad + i] = counts[i * n_cat + k];
  }
  // Four lanes per intercept and slope, then the middle terms: 4 categories and 2 slopes need 5 *
  // 4 + 3 = 23 doubles.
  plan_.work.assign((n_cat - 1 + plan_.n_cols) * 4 + (n_cat - 1), 0.0);
}

double GradedItemObjective::operator()(std::span<const double> x, std::span<double> grad) {
  const std::size_t m = plan_.n_cat - 1, acc = (m + plan_.n_cols) * 4;
  check_interrupt_every(ticks_, interrupt_period(plan_.n_pad * plan_.n_cat * 4));
  double* mid = plan_.work.data() + acc;
  middle_terms(x.data() + plan_.n_cols, m, mid);
  return objective_kernel(plan_, x.data(), mid, plan_.work.data(), grad.empty() ? nullptr : grad.data());
}

}  // namespace ortavel_core::bifactor_grm

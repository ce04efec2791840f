#include "reliability/kripp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"
#include "reliability/common.hpp"

namespace ortavel_core::reliability {

namespace {

enum class Metric { Nominal, Ordinal, Interval, Ratio };

// Above this many levels the coincidence matrix is kept sparse (its non-zero cells only) and the
// disagreement sums take the closed forms of sparse_disagreement.
constexpr std::size_t kDenseLevels = 2048;

struct PairKey {
  std::size_t lo, hi;
  bool operator==(const PairKey&) const = default;
};

// The non-zero coincidences of the level pairs lo <= hi, summed per pair in the order they are added:
// open addressing in one flat table, so that a large one is freed at once (also when the call is
// interrupted) and grows in checked passes.
class PairSums {
 public:
  double& operator[](PairKey key) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    Slot& s = slots_[find(key)];
    if (!s.used) {
      s = Slot{key, 0.0, true};
      ++size_;
    }
    return s.sum;
  }
  std::size_t size() const { return size_; }
  template <class F>
  void for_each(F&& f) const {
    unsigned tick = 0;
    for (const Slot& s : slots_) {
      check_interrupt_every(tick, 1u << 16);
      if (s.used) f(s.key, s.sum);
    }
  }

 private:
  struct Slot {
    PairKey key{0, 0};
    double sum = 0.0;
    bool used = false;
  };
  std::size_t find(PairKey key) const {
    std::uint64_t h = static_cast<std::uint64_t>(key.lo) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(key.hi);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (slots_[i].used && !(slots_[i].key == key)) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? std::size_t{1} << 10 : 2 * old.size(), Slot{});
    unsigned tick = 0;
    for (const Slot& s : old) {
      check_interrupt_every(tick, 1u << 16);
      if (s.used) slots_[find(s.key)] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

struct Cell {
  std::size_t row, col;
  double v;
};

// The observed and expected disagreement sums over the level pairs c = 1.., k < c, with the
// upper-triangle cell o(k, c) supplied by `cell(k, c)` (called in that order).
template <class CellFn>
Status disagreement(Metric metric, const std::vector<double>& levels, const std::vector<double>& marg, CellFn cell,
                    double& d_o, double& d_e) {
  const std::size_t l = levels.size();
  std::vector<double> between;  // ordinal: sum of the marginals strictly between k and c
  if (metric == Metric::Ordinal) between.assign(l, 0.0);
  d_o = 0.0;
  d_e = 0.0;
  const unsigned period = interrupt_period(l);  // a level's pairs
  unsigned tick = 0;
  for (std::size_t c = 1; c < l; ++c) {
    check_interrupt_every(tick, period);
    const double vc = levels[c], nc = marg[c];
    for (std::size_t k = 0; k < c; ++k) {
      const double vk = levels[k];
      double delta;
      switch (metric) {
        case Metric::Nominal: delta = 1.0; break;
        case Metric::Ordinal: {
          const double s = between[k] + marg[k] / 2.0 + nc / 2.0;
          delta = s * s;
          break;
        }
        case Metric::Interval: delta = (vk - vc) * (vk - vc); break;
        default: {
          if (vk + vc == 0.0) return fail("kripp_alpha: ratio metric undefined (level pair sums to zero)");
          const double q = (vk - vc) / (vk + vc);
          delta = q * q;
          break;
        }
      }
      d_o += delta * cell(k, c);
      d_e += delta * marg[k] * nc;
    }
    if (metric == Metric::Ordinal) {
      for (std::size_t k = 0; k < c; ++k) between[k] += nc;
      between[c] = 0.0;
    }
  }
  return {};
}

// Ratio disagreement has no closed form over the level pairs: the pair loop is capped.
constexpr std::size_t kMaxRatioLevels = 20000;

// Many levels (continuous ratings): the observed sum runs over the non-zero coincidences only and the
// expected sum uses the closed forms of the pair sums, so the cost follows the data, not levels^2.
// Interval: sum_{k<c} n_k n_c (v_k - v_c)^2 = N sum_k n_k (v_k - mean)^2; ordinal is the interval
// metric on the mid-ranks M_k = n_0 + .. + n_(k-1) + n_k / 2; nominal is sum_c n_c (n_0 + .. + n_(c-1)).
Status sparse_disagreement(Metric metric, const std::vector<double>& levels, const std::vector<double>& marg,
                           const std::vector<Cell>& upper, double& d_o, double& d_e) {
  if (metric == Metric::Ratio) {  // at most kMaxRatioLevels levels (checked before the coincidences)
    std::size_t next = 0;
    return disagreement(
        metric, levels, marg,
        [&](std::size_t k, std::size_t c) {
          if (next < upper.size() && upper[next].row == k && upper[next].col == c) return upper[next++].v;
          return 0.0;
        },
        d_o, d_e);
  }
  const std::size_t l = levels.size();
  std::vector<double> x(l);  // the values the squared differences are taken of
  unsigned tick = 0;
  double run = 0.0, n = 0.0;
  for (std::size_t k = 0; k < l; ++k) {
    x[k] = metric == Metric::Ordinal ? run + marg[k] / 2.0 : levels[k];
    run += marg[k];
  }
  for (double m : marg) n += m;
  d_o = 0.0;
  for (const Cell& e : upper) {
    check_interrupt_every(tick, 1u << 16);
    const double d = x[e.col] - x[e.row];
    d_o += (metric == Metric::Nominal ? 1.0 : d * d) * e.v;
  }
  d_e = 0.0;
  if (metric == Metric::Nominal) {
    double before = 0.0;
    for (std::size_t c = 0; c < l; ++c) {
      d_e += marg[c] * before;
      before += marg[c];
    }
    return {};
  }
  double mean = 0.0;
  for (std::size_t k = 0; k < l; ++k) mean += marg[k] * x[k];
  mean /= n;
  for (std::size_t k = 0; k < l; ++k) d_e += marg[k] * (x[k] - mean) * (x[k] - mean);
  d_e *= n;
  return {};
}

}  // namespace

Result<KrippAlpha> kripp_alpha(std::span<const double> ratings, std::size_t nraters, std::size_t nsubjects,
                               std::string_view method) {
  Metric metric;
  if (method == "nominal") {
    metric = Metric::Nominal;
  } else if (method == "ordinal") {
    metric = Metric::Ordinal;
  } else if (method == "interval") {
    metric = Metric::Interval;
  } else if (method == "ratio") {
    metric = Metric::Ratio;
  } else {
    return fail("method must be one of \"nominal\", \"ordinal\", \"interval\", \"ratio\"");
  }
  if (nraters < 2) return fail("kripp_alpha needs at least 2 raters");
  if (nsubjects == 0) return fail("kripp_alpha needs at least 1 subject");
  if (nraters > 10000 || nsubjects > 1000000)
    return fail("kripp_alpha: dimensions exceed caps (raters <= 1e4, subjects <= 1e6)");
  if (ratings.size() != nraters * nsubjects)
    return fail(format("ratings length {} does not match raters*subjects = {}", ratings.size(),
                       nraters * nsubjects));
  if (detail::any_infinite(ratings)) return fail("ratings must not contain infinities (use NaN for missing)");

  std::vector<double> levels;
  levels.reserve(ratings.size());
  unsigned tick = 0;
  for (double v : ratings) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isnan(v)) levels.push_back(v);
  }
  const bool any_missing = levels.size() != ratings.size();
  stable_sort_checked(levels, std::less<double>());
  unique_checked(levels);
  levels.shrink_to_fit();
  if (levels.empty()) return fail("kripp_alpha: all ratings are missing");
  const std::size_t l = levels.size();
  if (metric == Metric::Ratio && l > kMaxRatioLevels)
    return fail(format("kripp_alpha: ratio metric with {} distinct values exceeds the cap {}", l, kMaxRatioLevels));
  const bool dense = l <= kDenseLevels;

  std::vector<double> o;  // dense L x L
  PairSums sparse;
  if (dense) o.assign(l * l, 0.0);

  std::vector<std::size_t> idx(nraters);
  // A subject costs a level search per rater and a cell per pair of its raters.
  const unsigned subject_period = interrupt_period(nraters * (nraters + 16));
  for (std::size_t u = 0; u < nsubjects; ++u) {
    check_interrupt_every(tick, subject_period);
    std::size_t m = 0;
    for (std::size_t r = 0; r < nraters; ++r) {
      const double v = ratings[r * nsubjects + u];
      if (std::isnan(v)) continue;
      idx[m++] = static_cast<std::size_t>(std::lower_bound(levels.begin(), levels.end(), v) - levels.begin());
    }
    if (m < 2) continue;
    const double d = any_missing ? static_cast<double>(m - 1) : 1.0;
    const double w1 = 1.0 / d, w2 = 2.0 / d;
    for (std::size_t a = 0; a + 1 < m; ++a) {
      const std::size_t k = idx[a];
      for (std::size_t b = a + 1; b < m; ++b) {
        const std::size_t c = idx[b];
        if (dense) {
          if (k == c) {
            o[k * l + k] += w2;
          } else {
            o[k * l + c] += w1;
            o[c * l + k] = o[k * l + c];
          }
        } else {
          sparse[PairKey{std::min(k, c), std::max(k, c)}] += k == c ? w2 : w1;
        }
      }
    }
  }

  // Total (row-major over the whole matrix) and marginals (row sums).
  std::vector<double> marg(l, 0.0);
  double total = 0.0;
  std::vector<Cell> upper;  // sparse form: cells k < c ordered by (c, k)
  if (dense) {
    for (double v : o) total += v;
    if (l >= 2)
      for (std::size_t k = 0; k < l; ++k) {
        check_interrupt_every(tick, interrupt_period(l));
        double s = 0.0;
        for (std::size_t c = 0; c < l; ++c) s += o[k * l + c];
        marg[k] = s;
      }
  } else {
    std::vector<Cell> full;
    full.reserve(2 * sparse.size());
    sparse.for_each([&](PairKey key, double v) {
      full.push_back({key.lo, key.hi, v});
      if (key.lo != key.hi) {
        full.push_back({key.hi, key.lo, v});
        upper.push_back({key.lo, key.hi, v});
      }
    });
    sparse = {};
    // The cells are distinct, so any sort gives this order.
    stable_sort_checked(
        full, [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
    for (const Cell& e : full) {
      check_interrupt_every(tick, 1u << 16);
      total += e.v;
      marg[e.row] += e.v;
    }
    stable_sort_checked(
        upper, [](const Cell& a, const Cell& b) { return a.col != b.col ? a.col < b.col : a.row < b.row; });
  }

  double alpha = 1.0;
  if (l >= 2) {
    double d_o = 0.0, d_e = 0.0;
    if (dense) {
      OV_CHECK(disagreement(metric, levels, marg, [&](std::size_t k, std::size_t c) { return o[k * l + c]; }, d_o,
                            d_e));
    } else {
      OV_CHECK(sparse_disagreement(metric, levels, marg, upper, d_o, d_e));
    }
    if (d_e == 0.0) return fail("kripp_alpha: degenerate data (zero denominator)");
    alpha = 1.0 - (total - 1.0) * d_o / d_e;
  }
  if (!std::isfinite(total) || !std::isfinite(alpha)) return fail("kripp_alpha: degenerate data (non-finite result)");
  return KrippAlpha{alpha, nsubjects, nraters, l, total};
}

}  // namespace ortavel_core::reliability

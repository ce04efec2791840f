// IRT scale linking through common items (mean/mean, mean/sigma, Haebara, Stocking-Lord) and
// fixed-item parameter linking of a multidimensional bank, dimension by dimension.
#include "equating/linking.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "equating/equating.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::linking {

namespace {

// Places parameters estimated in separate calibrations on one scale. irt_link validates the common
// items, then either returns the closed-form coefficients from moment or uses them as the start of
// a nelder_mead search over a characteristic-curve criterion. link_fixed_item_parameters is
// independent of that path: for each dimension it averages anchor differences into a scale and
// shift, then transforms persons and items together so that their linear predictors stay the same.
// Invalid input comes back as a failed Result, whereas a search that runs out of steps is returned
// as a result with converged set to false.
constexpr std::size_t kMaxIter = 500;
// This value is finite so that differences between penalised vertices stay ordinary numbers;
// infinities would turn the span calculation into NaN.
constexpr double kPenalty = 1e18;

// IEEE 754 totalOrder as an integer key (negative zero below positive zero).
std::int64_t order_key(double v) {
  const auto k = std::bit_cast<std::int64_t>(v);
  // For negative values the shift builds a mask of all bits but the sign, and flipping those makes
  // larger magnitudes sort lower. Negative zero becomes -1 and positive zero stays 0. Because NaN
  // also receives a definite key, sorting by it remains a valid strict ordering.
  return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}
bool total_less(double a, double b) { return order_key(a) < order_key(b); }

struct Vertex {
  double A, B, f;
};

struct Spans {
  double objective, objective_tol, parameter, parameter_tol;
};

// Measures how far the simplex still extends, in criterion value and in coordinates. Both
// tolerances are relative with a floor from the added 1.0: a best point at A = 1, B = 0.5 gives a
// parameter tolerance of 2e-10, and a best value of 0 gives an objective tolerance of 1e-14.
Spans spans(const std::array<Vertex, 3>& v, std::size_t best, std::size_t worst) {
  const Vertex& l = v[best];
  double par = 0.0;
  for (const Vertex& x : v) par = std::max({par, std::fabs(x.A - l.A), std::fabs(x.B - l.B)});
  return {std::fabs(v[worst].f - l.f), (std::fabs(l.f) + 1.0) * 1e-14, par,
          (std::max(std::fabs(l.A), std::fabs(l.B)) + 1.0) * 1e-10};
}

// For a very negative z the exponential overflows to infinity and the quotient becomes 0, so
// extreme arguments yield the limits rather than NaN.
double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

}  // namespace

// Comparison is made on the normalised word, so a new spelling must be listed in the form that
// normalize_word returns. Unknown text yields nullopt and leaves the error to the caller.
std::optional<LinkMethod> LinkMethodParser::parse(std::string_view text) {
  const std::string w = equating::normalize_word(text);
  if (w == "meanmean" || w == "mm") return LinkMethod::MeanMean;
  if (w == "meansigma" || w == "ms") return LinkMethod::MeanSigma;
  if (w == "haebara" || w == "hb") return LinkMethod::Haebara;
  if (w == "stockinglord" || w == "sl") return LinkMethod::StockingLord;
  return std::nullopt;
}

// Slopes must be non-zero and the four spans equally long; irt_link checks both before calling. An
// empty set produces NaN means, which the final tests reject.
Result<std::pair<double, double>> moment(std::span<const double> a_old, std::span<const double> b_old,
                                         std::span<const double> a_new, std::span<const double> b_new, bool sigma) {
  const std::size_t n = a_old.size();
  const double nd = static_cast<double>(n);
  double sa_old = 0.0, sa_new = 0.0, sd_old = 0.0, sd_new = 0.0;
  std::vector<double> d_old(n), d_new(n);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    // Items are stored in slope-intercept form a * theta + b, so the difficulty is the theta where
    // this is zero, -b / a. For a = 2 and b = -1 it is 0.5.
    d_old[i] = -b_old[i] / a_old[i];
    d_new[i] = -b_new[i] / a_new[i];
    sa_old += a_old[i];
    sa_new += a_new[i];
    sd_old += d_old[i];
    sd_new += d_new[i];
  }
  const double mean_d_old = sd_old / nd, mean_d_new = sd_new / nd;
  double A;
  if (sigma) {
    double v_old = 0.0, v_new = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick);
      v_old += (d_old[i] - mean_d_old) * (d_old[i] - mean_d_old);
      v_new += (d_new[i] - mean_d_new) * (d_new[i] - mean_d_new);
    }
    v_old /= nd;
    v_new /= nd;
    // Identical difficulties on one scale give no spread to compare, and a zero v_new would divide
    // by zero below.
    if (!(v_old > 0.0) || !(v_new > 0.0))
      return fail("mean/sigma linking requires non-zero difficulty spread on both scales");
    A = std::sqrt(v_old) / std::sqrt(v_new);
  } else {
    // The ratio is new over old because a slope shrinks as its scale stretches: a_old = a_new / A.
    // Mean slopes of 1.2 new and 1.0 old give A = 1.2.
    A = (sa_new / nd) / (sa_old / nd);
  }
  // B makes the mean difficulties agree after scaling. With means of 1.0 old and 0.5 new and A =
  // 1.2, it is 0.4.
  const double B = mean_d_old - A * mean_d_new;
  if (!(std::isfinite(A) && A > 0.0) || !std::isfinite(B))
    return fail("linking coefficients must be finite with a positive slope");
  return std::pair<double, double>{A, B};
}

NelderMeadResult nelder_mead(const std::function<double(double, double)>& F, std::pair<double, double> start) {
  const auto [A0, B0] = start;
  // The two extra vertices step along one axis each, by a tenth of the coordinate's size plus one.
  // From (1, 0) they are (1.2, 0) and (1, 0.1), so the triangle has area even when the start is at
  // zero.
  std::array<Vertex, 3> v{Vertex{A0, B0, 0.0}, Vertex{A0 + 0.1 * (std::fabs(A0) + 1.0), B0, 0.0},
                          Vertex{A0, B0 + 0.1 * (std::fabs(B0) + 1.0), 0.0}};
  for (Vertex& x : v) x.f = F(x.A, x.B);
  const auto eval = [&](Vertex& x) { x.f = F(x.A, x.B); };

  std::size_t t = 1;
  bool converged = false;
  for (;;) {
    check_interrupt();
    // Best l, middle m, worst h by total order; slot 0 wins ties against slot 1.
    std::size_t l = 0, h = 1;
    // Only indices are exchanged; vertices stay in their slots. For values 3, 1, 2 this sets l = 1
    // and h = 0, and the branches below place slot 2 in the middle.
    if (total_less(v[1].f, v[0].f)) std::swap(l, h);
    std::size_t m;
    if (total_less(v[2].f, v[l].f)) {
      m = l;
      l = 2;
    } else if (total_less(v[2].f, v[h].f)) {
      m = 2;
    } else {
      m = h;
      h = 2;
    }
    const Spans s = spans(v, l, h);
    // Both spans have to be small: equal criterion values alone may occur on opposite sides of a
    // minimum, and a tiny triangle alone may still lie on a slope.
    if (s.objective <= s.objective_tol && s.parameter <= s.parameter_tol) {
      converged = true;
      break;
    }
    const double cA = (v[l].A + v[m].A) / 2.0, cB = (v[l].B + v[m].B) / 2.0;
    // Reflects the worst vertex through the midpoint of the other two.
    Vertex r{cA + (cA - v[h].A), cB + (cB - v[h].B), 0.0};
    eval(r);
    if (r.f < v[l].f) {
      // The reflection beat the best vertex, so a point twice as far from the midpoint is tried,
      // and the better of the two is kept.
      Vertex e{cA + 2.0 * (r.A - cA), cB + 2.0 * (r.B - cB), 0.0};
      eval(e);
      v[h] = e.f < r.f ? e : r;
    } else if (r.f < v[m].f) {
      v[h] = r;
    } else {
      // The contraction point lies halfway between the midpoint and the old worst vertex, on the
      // inner side, whatever the reflection returned. A NaN from the reflection also ends up here,
      // since it fails both comparisons above.
      Vertex c{cA + 0.5 * (v[h].A - cA), cB + 0.5 * (v[h].B - cB), 0.0};
      eval(c);
      if (c.f < v[h].f) {
        v[h] = c;
      } else {
        // No trial improved on the worst vertex, so the other two move halfway to the best one.
        // The best vertex is left alone, which means its value cannot get worse through a shrink.
        v[m] = Vertex{v[l].A + 0.5 * (v[m].A - v[l].A), v[l].B + 0.5 * (v[m].B - v[l].B), 0.0};
        eval(v[m]);
        v[h] = Vertex{v[l].A + 0.5 * (v[h].A - v[l].A), v[l].B + 0.5 * (v[h].B - v[l].B), 0.0};
        eval(v[h]);
      }
    }
    ++t;
    // The counter starts at 1, so this fires after 500 updates and reports 500. Convergence is
    // tested at the top of the loop, so a final update that happens to meet the tolerances still
    // counts as not converged.
    if (t == kMaxIter + 1) {
      t = kMaxIter;
      break;
    }
  }

  std::array<std::size_t, 3> idx{0, 1, 2};
  // The last update may have changed the ranking, so it is rebuilt before reporting. The stable
  // sort gives ties to the lower slot, as the loop does.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t i, std::size_t j) { return total_less(v[i].f, v[j].f); });
  const Spans s = spans(v, idx[0], idx[2]);
  NelderMeadResult out;
  out.best = {v[idx[0]].A, v[idx[0]].B};
  out.value = v[idx[0]].f;
  out.iterations = t;
  out.objective_span = s.objective;
  out.objective_tolerance = s.objective_tol;
  out.parameter_span = s.parameter;
  out.parameter_tolerance = s.parameter_tol;
  out.converged = converged;
  return out;
}

Result<IrtLinkResult> irt_link(std::span<const double> a_old, std::span<const double> b_old,
                               std::span<const double> a_new, std::span<const double> b_new,
                               std::span<const double> theta, std::span<const double> weight, LinkMethod method) {
  const std::size_t n = a_old.size();
  if (n < 2 || b_old.size() != n || a_new.size() != n || b_new.size() != n)
    return fail("need >= 2 common items and matching-length parameter slices");
  // The predicate flags bad values, and writing it as a negation makes NaN count as bad. Positive
  // slopes are needed because moment divides by them.
  OV_CHECK(check_flagged_units("slopes must be positive and finite", n, {{a_old, "a_old"}, {a_new, "a_new"}},
                               [](double v) { return !(std::isfinite(v) && v > 0.0); }));
  OV_CHECK(check_finite_units("intercepts must be finite", n, {{b_old, "b_old"}, {b_new, "b_new"}}));
  unsigned tick = 0;

  IrtLinkResult r;
  // The closed-form methods return before theta and weight are examined, so these may be empty for
  // them.
  if (method == LinkMethod::MeanMean || method == LinkMethod::MeanSigma) {
    OV_TRY(const auto ab, moment(a_old, b_old, a_new, b_new, method == LinkMethod::MeanSigma));
    r.slope = ab.first;
    r.intercept = ab.second;
    r.criterion = 0.0;
    r.n_iter = 0;
    r.converged = true;
    r.termination_reason = "closed_form";
    r.max_iter = 0;
    return r;
  }

  if (theta.empty() || theta.size() != weight.size())
    return fail("theta and weight must be non-empty and equal length");
  // The old scale's curves are kept for every node and item: neither count bounds the other.
  OV_CHECK(check_cell_budget(kTableCellBudget, "linking tables of {} nodes x {} items", theta.size(), n));
  for (const double t : theta) {
    check_interrupt_every(tick);
    if (!std::isfinite(t)) return fail("theta nodes must be finite");
  }
  for (const double w : weight) {
    check_interrupt_every(tick);
    if (!std::isfinite(w) || w < 0.0) return fail("quadrature weights must be finite and non-negative");
  }
  double wsum = 0.0;
  for (const double w : weight) wsum += w;
  // Finite weights can still add up to infinity, and all of them may be zero; either would spoil
  // the division below.
  if (!(std::isfinite(wsum) && wsum > 0.0)) return fail("quadrature weights must have a finite positive sum");
  const std::size_t q = theta.size();
  std::vector<double> w(q);
  // Normalising makes the criterion independent of the overall size of the weights: 2, 6, 2 become
  // 0.2, 0.6, 0.2. The absolute part of the objective tolerance therefore keeps the same meaning.
  for (std::size_t k = 0; k < q; ++k) w[k] = weight[k] / wsum;

  // Old-scale curves do not depend on (A, B): evaluate them once, node-major. Both this table and
  // every criterion evaluation cost n curve values per node.
  const unsigned node_period = interrupt_period(n);
  std::vector<double> p_old = filled_checked(q * n, 0.0);
  for (std::size_t k = 0; k < q; ++k) {
    check_interrupt_every(tick, node_period);
    for (std::size_t j = 0; j < n; ++j) p_old[k * n + j] = logistic(a_old[j] * theta[k] + b_old[j]);
  }
  const bool haebara = method == LinkMethod::Haebara;
  // These buffers are shared by all calls of the criterion and overwritten each time, so it must
  // not be evaluated concurrently.
  std::vector<double> a_star(n), b_star(n);
  const auto criterion = [&](double A, double B) -> double {
    // Steers the simplex back from slopes that are zero, negative or NaN, where the division by A
    // would fail or reverse the scale.
    if (!(A > 1e-6) || std::isinf(A) || !std::isfinite(B)) return kPenalty;
    for (std::size_t j = 0; j < n; ++j) {
      a_star[j] = a_new[j] / A;
      // Substituting theta_new = (theta - B) / A into a * theta_new + b gives these terms. For
      // a_new = 1.2, b_new = 0.6, A = 1.2 and B = 0.5 they are 1.0 and 0.1.
      b_star[j] = b_new[j] - B * a_new[j] / A;
    }
    double F = 0.0;
    for (std::size_t k = 0; k < q; ++k) {
      check_interrupt_every(tick, node_period);
      const double* po = p_old.data() + k * n;
      // Haebara squares each item's difference before adding, while Stocking-Lord squares the
      // difference of the sums. Item differences of 0.1 and -0.1 therefore cost 0.02 in the first
      // and cancel to 0 in the second.
      if (haebara) {
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          const double d = po[j] - logistic(a_star[j] * theta[k] + b_star[j]);
          sum += d * d;
        }
        F += w[k] * sum;
      } else {
        double t_old = 0.0, t_new = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          t_old += po[j];
          t_new += logistic(a_star[j] * theta[k] + b_star[j]);
        }
        const double d = t_old - t_new;
        F += w[k] * (d * d);
      }
    }
    return F;
  };

  auto start = moment(a_old, b_old, a_new, b_new, true);
  // Mean/sigma fails when difficulties do not vary, yet the curve methods can still run from the
  // mean/mean solution.
  if (!start) start = moment(a_old, b_old, a_new, b_new, false);
  if (!start) return std::move(start).failure();
  const NelderMeadResult nm = nelder_mead(criterion, *start);

  r.termination_reason = nm.converged ? "tolerance_met" : "max_iter_reached";
  r.slope = nm.best.first;
  r.intercept = nm.best.second;
  r.criterion = nm.value;
  r.n_iter = nm.iterations;
  r.max_iter = kMaxIter;
  r.final_objective_span = nm.objective_span;
  r.objective_tolerance = nm.objective_tolerance;
  r.final_parameter_span = nm.parameter_span;
  r.parameter_tolerance = nm.parameter_tolerance;
  r.converged = nm.converged;
  return r;
}

Result<FixedItemLinkResult> link_fixed_item_parameters(std::span<const double> source_theta, std::size_t n_persons,
                                                       std::size_t n_dims, std::span<const double> source_alpha,
                                                       std::span<const double> source_b,
                                                       std::span<const double> target_alpha,
                                                       std::span<const double> target_b,
                                                       std::span<const std::int64_t> anchors,
                                                       std::span<const std::int64_t> factors) {
  if (n_persons == 0 || n_dims == 0) return fail("source theta shape must be non-empty");
  // The division comes first so that n_persons * n_dims cannot wrap around and match the length by
  // accident.
  if (n_persons > source_theta.size() / n_dims || n_persons * n_dims != source_theta.size())
    return fail("source theta length must equal n_persons * n_dims");
  const std::size_t n_items = source_alpha.size();
  if (source_b.size() != n_items || target_alpha.size() != n_items || target_b.size() != n_items ||
      factors.size() != n_items)
    return fail("source and target item parameters must have matching shapes");
  if (anchors.empty()) return fail("anchor_items must be a non-empty 1D array");
  std::vector<bool> seen(n_items, false);
  unsigned tick = 0;
  for (const std::int64_t j : anchors) {
    check_interrupt_every(tick);
    // Negative values are rejected before the unsigned cast below, which would turn them into huge
    // indices.
    if (j < 0) return fail("anchor_items must be finite non-negative integers");
    if (static_cast<std::uint64_t>(j) >= n_items) return fail("anchor_items must reference existing items");
    // A repeated anchor would count twice in the averages of its dimension.
    if (seen[static_cast<std::size_t>(j)]) return fail("anchor_items must be unique");
    seen[static_cast<std::size_t>(j)] = true;
  }
  for (const std::int64_t f : factors) {
    check_interrupt_every(tick);
    if (f < 0 || static_cast<std::uint64_t>(f) >= n_dims) return fail("factor_id values must be in 0..n_dims-1");
  }
  struct Labelled {
    std::span<const double> values;
    const char* message;
    const char* name;
  };
  const Labelled labelled[] = {{source_alpha, "source.alpha must be finite", "alpha"},
                               {source_b, "source.b must be finite", "b"},
                               {target_alpha, "target.alpha must be finite", "alpha"},
                               {target_b, "target.b must be finite", "b"}};
  for (const Labelled& l : labelled) OV_CHECK(check_finite_units(l.message, n_items, {{l.values, l.name}}));
  OV_CHECK(check_finite_units("source.theta must be finite", n_persons,
                              {{source_theta, n_dims > 1 ? "theta {}" : "theta"}}, {}, "person"));

  static const char* kBadCoefficients = "non-finite or non-positive linking coefficients (check anchor parameters)";
  FixedItemLinkResult r;
  // Results start as copies of the source with an identity transformation, so a dimension without
  // anchors keeps its values, scale 1 and shift 0.
  r.theta.assign(source_theta.begin(), source_theta.end());
  r.alpha.assign(source_alpha.begin(), source_alpha.end());
  r.b.assign(source_b.begin(), source_b.end());
  r.scale.assign(n_dims, 1.0);
  r.shift.assign(n_dims, 0.0);
  // A dimension scans the anchors and the items: as long as the bank.
  const unsigned dim_period = interrupt_period(anchors.size() + n_items);
  for (std::size_t k = 0; k < n_dims; ++k) {
    check_interrupt_every(tick, dim_period);
    std::size_t m = 0;
    double log_sum = 0.0, shift_sum = 0.0;
    for (const std::int64_t aj : anchors) {
      const std::size_t j = static_cast<std::size_t>(aj);
      if (static_cast<std::size_t>(factors[j]) != k) continue;
      ++m;
      // alpha holds the logarithm of the slope, so a finite alpha can still underflow to 0 or
      // overflow to infinity here, which is why the tests follow.
      const double t = std::exp(target_alpha[j]);
      if (!(t > 0.0)) return fail("target anchor slopes must be positive");
      const double s = std::exp(source_alpha[j]);
      if (!(s / t > 0.0)) return fail(kBadCoefficients);
      log_sum += std::log(s / t);
      // Dividing by the target slope turns an intercept difference into a distance on the target
      // theta scale.
      shift_sum += (source_b[j] - target_b[j]) / t;
    }
    if (m == 0) continue;
    // This is the geometric mean of the slope ratios, so ratios of 2 and 0.5 average to 1 and
    // neither direction is favoured.
    const double scale = std::exp(log_sum / static_cast<double>(m));
    if (!std::isfinite(scale) || scale == 0.0) return fail(kBadCoefficients);
    const double shift = shift_sum / static_cast<double>(m);
    if (!std::isfinite(shift)) return fail(kBadCoefficients);
    r.scale[k] = scale;
    r.shift[k] = shift;
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick);
      // Reads the untouched source and writes the copy, changing column k alone.
      r.theta[p * n_dims + k] = shift + scale * source_theta[p * n_dims + k];
    }
    const double log_scale = std::log(scale);
    for (std::size_t j = 0; j < n_items; ++j) {
      if (static_cast<std::size_t>(factors[j]) != k) continue;
      // Every item on this dimension is transformed, anchors included; anchors are not overwritten
      // with their target values, so several of them agree with the target only on average.
      r.alpha[j] = source_alpha[j] - log_scale;
      // The rescaled slope must be stored first because this line uses it. The predictor is
      // preserved: with source slope 2, b 0.5, scale 2 and shift 0.4, the slope becomes 1 and b
      // 0.1, and theta 1 moves to 2.4, giving 2.5 before and after.
      r.b[j] = source_b[j] - shift * std::exp(r.alpha[j]);
    }
  }
  return r;
}

}  // namespace ortavel_core::linking

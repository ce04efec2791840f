// Ties of a graded item's thresholds across categories that nobody chose.
//
// When a middle category of a graded item has no expected count, the item's likelihood rises as the
// two thresholds around it meet: its supremum lies on the boundary of the ordered thresholds, and a
// free Newton step crosses them. The item is then fitted over a tied vector in which each run of
// thresholds separated only by such categories moves as one value; every point of the tied vector
// unties to strictly decreasing thresholds.
//
//   poly::GradedTies ties;                                    // per worker, reused across items
//   if (ties.plan(counts, n_cat, first, x.size())) {          // thresholds at x[first .. first + K-2]
//     ties.tie(x, ties.point());                              // z from x
//     ... minimise ties.value(objective, z, gz) over z = ties.point() ...
//     ties.untie(ties.point(), x);
//   }
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ortavel_core::poly {

class GradedTies {
 public:
  // Plans the ties of a parameter vector of n_params values whose n_cat - 1 thresholds start at index
  // `first`, from the item's expected counts (rows of n_cat values, one per node or cell). Returns
  // true when a middle category has no count (!(total > 0)) and at least two categories have one;
  // otherwise (nothing to tie, or nothing to estimate) false, and the item is to be fitted as it is.
  bool plan(std::span<const double> counts, std::size_t n_cat, std::size_t first, std::size_t n_params);

  // The tied vector: the parameters before and after the thresholds as they are, and one value per
  // run in between. Valid after a successful plan.
  std::size_t tied_size() const { return tied_size_; }
  std::span<double> point() { return std::span<double>(z_).first(tied_size_); }
  void tie(std::span<const double> x, std::span<double> z) const;
  // Threshold t of run b is u_b + o_t * spacing(u_b), o_t an integer offset that is 0 for the one
  // threshold a chosen category's probability reads (the run's last, or its first for a run that
  // reaches the top category); the spacing is 2^-30 below |u| = 2^20, so the untied likelihood is
  // that of the tie to within about 1e-9 per person and moves with the run's value alone.
  void untie(std::span<const double> z, std::span<double> x) const;
  // The gradient with respect to z from the gradient with respect to untie(z).
  void fold(std::span<const double> gx, std::span<double> gz) const;

  // The tied objective: f(x, gx) -> F(x) (gx empty: the value alone) evaluated at untie(z), with
  // the gradient folded into gz (empty gz: the value alone).
  template <class F>
  double value(F& f, std::span<const double> z, std::span<double> gz) {
    const std::span<double> x(x_.data(), n_params_);
    untie(z, x);
    if (gz.empty()) return f(std::span<const double>(x), std::span<double>{});
    const std::span<double> gx(g_.data(), n_params_);
    const double v = f(std::span<const double>(x), gx);
    fold(gx, gz);
    return v;
  }

 private:
  std::size_t first_ = 0, n_params_ = 0, n_thresholds_ = 0, tied_size_ = 0;
  std::vector<std::size_t> run_;  // threshold -> run
  std::vector<double> totals_, offset_, z_, x_, g_;
};

}  // namespace ortavel_core::poly

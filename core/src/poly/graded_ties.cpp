#include "poly/graded_ties.hpp"

#include <algorithm>
#include <cmath>

namespace ortavel_core::poly {

namespace {

double tie_spacing(double u) { return std::max(0x1.0p-30, std::fabs(u) * 0x1.0p-50); }

}  // namespace

bool GradedTies::plan(std::span<const double> counts, std::size_t k_cat, std::size_t first, std::size_t n_params) {
  if (k_cat < 3 || first > n_params || n_params - first < k_cat - 1) return false;
  totals_.assign(k_cat, 0.0);
  for (std::size_t row = 0; row < counts.size() / k_cat; ++row)
    for (std::size_t c = 0; c < k_cat; ++c) totals_[c] += counts[row * k_cat + c];
  const std::span<const double> totals(totals_);
  std::size_t chosen = 0;
  bool middle_empty = false;
  for (std::size_t c = 0; c < k_cat; ++c) {
    const bool used = totals[c] > 0.0;
    chosen += used ? 1 : 0;
    if (!used && c > 0 && c + 1 < k_cat) middle_empty = true;
  }
  if (!middle_empty || chosen < 2) return false;

  // Threshold t (0-based) separates categories <= t from the rest; it joins t - 1 when category t,
  // between the two, has no count.
  const std::size_t m = k_cat - 1;
  first_ = first;
  n_params_ = n_params;
  n_thresholds_ = m;
  run_.resize(m);
  offset_.resize(m);
  std::size_t run = 0;
  run_[0] = 0;
  for (std::size_t t = 1; t < m; ++t) {
    if (totals[t] > 0.0) ++run;
    run_[t] = run;
  }
  tied_size_ = n_params - m + run + 1;
  z_.resize(tied_size_);
  x_.resize(n_params);
  g_.resize(n_params);
  // A chosen category reads the last threshold of the run below it (its lower bound), except where
  // the run reaches the top category, whose first threshold is the upper bound of the highest chosen
  // category; the others sit above, or below, that one.
  for (std::size_t t = m; t-- > 0;) {
    const bool joined = t + 1 < m && run_[t + 1] == run_[t];
    offset_[t] = joined ? offset_[t + 1] + 1.0 : 0.0;
  }
  if (!(totals[k_cat - 1] > 0.0)) {
    for (std::size_t t = 0; t < m; ++t) {
      if (run_[t] != run) continue;
      const bool joined = t > 0 && run_[t - 1] == run;
      offset_[t] = joined ? offset_[t - 1] - 1.0 : 0.0;
    }
  }
  return true;
}

void GradedTies::tie(std::span<const double> x, std::span<double> z) const {
  const std::size_t runs = tied_size_ - (n_params_ - n_thresholds_);
  std::copy_n(x.begin(), first_, z.begin());
  for (std::size_t t = 0; t < n_thresholds_; ++t)
    if (offset_[t] == 0.0) z[first_ + run_[t]] = x[first_ + t];
  std::copy(x.begin() + static_cast<std::ptrdiff_t>(first_ + n_thresholds_), x.begin() + static_cast<std::ptrdiff_t>(n_params_),
            z.begin() + static_cast<std::ptrdiff_t>(first_ + runs));
}

void GradedTies::untie(std::span<const double> z, std::span<double> x) const {
  const std::size_t runs = tied_size_ - (n_params_ - n_thresholds_);
  std::copy_n(z.begin(), first_, x.begin());
  for (std::size_t t = 0; t < n_thresholds_; ++t) {
    const double u = z[first_ + run_[t]];
    x[first_ + t] = u + offset_[t] * tie_spacing(u);
  }
  std::copy(z.begin() + static_cast<std::ptrdiff_t>(first_ + runs), z.begin() + static_cast<std::ptrdiff_t>(tied_size_),
            x.begin() + static_cast<std::ptrdiff_t>(first_ + n_thresholds_));
}

void GradedTies::fold(std::span<const double> gx, std::span<double> gz) const {
  const std::size_t runs = tied_size_ - (n_params_ - n_thresholds_);
  std::copy_n(gx.begin(), first_, gz.begin());
  std::fill_n(gz.begin() + static_cast<std::ptrdiff_t>(first_), runs, 0.0);
  for (std::size_t t = 0; t < n_thresholds_; ++t) gz[first_ + run_[t]] += gx[first_ + t];
  std::copy(gx.begin() + static_cast<std::ptrdiff_t>(first_ + n_thresholds_), gx.begin() + static_cast<std::ptrdiff_t>(n_params_),
            gz.begin() + static_cast<std::ptrdiff_t>(first_ + runs));
}

}  // namespace ortavel_core::poly

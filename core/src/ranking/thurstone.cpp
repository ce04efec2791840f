/*
 * Turns a matrix of choice proportions into one scale value per object by averaging normal
 * deviates down each column, then rebuilds the proportions from the scale to measure the fit. Only
 * differences between scale values enter the model, so shifting the smallest to zero leaves the
 * fit unchanged.
 */
#include "ranking/thurstone.hpp"

#include <algorithm>
#include <cmath>

#include "distributions.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "nodes.hpp"
#include "ranking/worths.hpp"

namespace ortavel_core::scaling {

Result<ThurstoneResult> thurstone_case_v(std::span<const double> choice, std::size_t n) {
  if (n < 2) return fail("thurstone_case_v needs at least 2 objects");
  OV_CHECK(check_square("choice", n, choice.size()));
  unsigned tick = 0;
  for (double p : choice) {
    check_interrupt_every(tick);
    if (!std::isfinite(p)) return fail("choice proportions must be finite");
    // The normal deviate is infinite at 0 and 1. The diagonal is checked too, since it enters the
    // column means and the fit.
    if (!(p > 0.0 && p < 1.0)) return fail("choice proportions must lie strictly in (0, 1)");
  }

  // Column means of the normal deviates, shifted so that the smallest is zero.
  std::vector<double> col(n, 0.0);
  const unsigned row_period = interrupt_period(n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < n; ++j) col[j] += nodes::inv_normal_cdf(choice[i * n + j]);
  }
  for (double& m : col) m /= static_cast<double>(n);
  const double lowest = *std::min_element(col.begin(), col.end());
  ThurstoneResult r;
  r.scale.resize(n);
  for (std::size_t j = 0; j < n; ++j) r.scale[j] = col[j] - lowest;

  resize_checked(r.model, n * n);  // twice the input: first touched in checked blocks
  resize_checked(r.residual, n * n);
  const double root2 = std::sqrt(2.0);
  double ss_res = 0.0, ss_choice = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = i * n + j;
      // This is the normal CDF of scale[j] - scale[i]: values 0 and 1 give about 0.84, and the
      // diagonal gives 0.5.
      const double model = 0.5 * fitstats::erfc((r.scale[i] - r.scale[j]) / root2);
      r.model[k] = model;
      r.residual[k] = model - choice[k];
    }
  }
  for (std::size_t k = 0; k < n * n; ++k) {
    check_interrupt_every(tick);
    ss_res += r.residual[k] * r.residual[k];
    ss_choice += choice[k] * choice[k];
  }
  // The denominator is the raw sum of squares, not centred on the mean.
  r.gof = 1.0 - ss_res / ss_choice;
  return r;
}

}  // namespace ortavel_core::scaling

/*
 * Reduces two paired label vectors to range, distinct categories and spread, then compares the
 * first with the second. The paired routine checks lengths and the category cap before summarising
 * each vector in one pass, because the presence table is sized by the category count and labels
 * are read up to the shared length. A failed summary is returned at once, so the comparison is
 * built from labels already checked against the scale.
 */
#include "reliability/rating_range.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::rating_range {

namespace {
constexpr std::size_t kMaxCategories = 1000;
}

// Needs 1 <= n <= labels.size(); with n = 0 the final division gives a NaN SD.
Result<RatingSummary> summarize_ratings(std::span<const std::uint32_t> labels, std::size_t n,
                                        std::size_t category_count) {
  std::vector<unsigned char> present(category_count, 0);
  std::size_t lo = 0, hi = 0;
  double mean = 0.0, m2 = 0.0;
  unsigned tick = 0;
  for (std::size_t t = 0; t < n; ++t) {
    check_interrupt_every(tick);
    const std::uint32_t label = labels[t];
    if (label >= category_count)
      return fail(format("rating label at paired index {} must be in 0..category_count-1", t));
    present[label] = 1;
    if (t == 0 || label < lo) lo = label;
    if (t == 0 || label > hi) hi = label;
    const double y = label;
    // Welford's update: m2 uses the deviations from the old and the new mean, so mean is
    // overwritten last. Labels 1, 3 give means 1, 2, then m2 = 2 * 1 = 2 and SD = sqrt(2 / 2) = 1.
    const double next = mean + (y - mean) / static_cast<double>(t + 1);
    m2 += (y - mean) * (y - next);
    mean = next;
  }
  const auto distinct = static_cast<std::size_t>(std::count(present.begin(), present.end(), 1));
  return RatingSummary{lo, hi, distinct, std::sqrt(std::max(m2 / static_cast<double>(n), 0.0))};
}

Result<RatingRangeEvidence> paired_rating_range_evidence(std::span<const std::uint32_t> automated,
                                                         std::span<const std::uint32_t> reference,
                                                         std::size_t category_count) {
  if (category_count < 2 || category_count > kMaxCategories)
    return fail(format("category_count must be between 2 and {}", kMaxCategories));
  if (automated.size() != reference.size()) return fail("automated and reference rating lengths must match");
  const std::size_t n = automated.size();
  if (n < 2) return fail("paired ratings require at least two observations");
  OV_TRY(const RatingSummary a, summarize_ratings(automated, n, category_count));
  OV_TRY(const RatingSummary r, summarize_ratings(reference, n, category_count));

  RatingRangeEvidence e;
  e.sample_size = n;
  e.automated_min = a.min;
  e.automated_max = a.max;
  e.reference_min = r.min;
  e.reference_max = r.max;
  e.automated_distinct_categories = a.distinct;
  e.reference_distinct_categories = r.distinct;
  e.automated_span = a.max - a.min;
  e.reference_span = r.max - r.min;
  e.automated_sd = a.sd;
  e.reference_sd = r.sd;
  if (e.reference_span != 0)
    e.span_ratio = static_cast<double>(e.automated_span) / static_cast<double>(e.reference_span);
  e.distinct_category_ratio = static_cast<double>(a.distinct) / static_cast<double>(r.distinct);
  if (r.sd > 0.0) e.sd_ratio = a.sd / r.sd;
  // Positive gaps mean the automated range stops short of the reference: 1..3 against 0..4 gives 1
  // and 1. Signed casts let a wider automated range go negative instead of wrapping.
  e.lower_endpoint_gap = static_cast<std::int64_t>(a.min) - static_cast<std::int64_t>(r.min);
  e.upper_endpoint_gap = static_cast<std::int64_t>(r.max) - static_cast<std::int64_t>(a.max);
  e.narrower_observed_support = e.automated_span < e.reference_span && a.distinct < r.distinct;
  e.central_tendency_signal = e.narrower_observed_support && e.lower_endpoint_gap > 0 && e.upper_endpoint_gap > 0;
  return e;
}

}  // namespace ortavel_core::rating_range

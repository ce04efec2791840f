// Whether automated ratings use a narrower part of the scale than paired reference ratings
// (restriction of range, drift toward the middle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "result.hpp"

namespace ortavel_core::rating_range {

struct RatingSummary {
  std::size_t min;
  std::size_t max;
  std::size_t distinct;
  double sd;  // population SD (divisor n)
};

// Labels must lie in 0..category_count-1 (n = labels.size()).
Result<RatingSummary> summarize_ratings(std::span<const std::uint32_t> labels, std::size_t n,
                                        std::size_t category_count);

struct RatingRangeEvidence {
  std::size_t sample_size;
  std::size_t automated_min, automated_max;
  std::size_t reference_min, reference_max;
  std::size_t automated_distinct_categories;
  std::size_t reference_distinct_categories;
  std::size_t automated_span;
  std::size_t reference_span;
  double automated_sd;
  double reference_sd;
  std::optional<double> span_ratio;  // absent when reference_span is 0
  double distinct_category_ratio;
  std::optional<double> sd_ratio;  // absent unless reference_sd > 0
  std::int64_t lower_endpoint_gap;
  std::int64_t upper_endpoint_gap;
  bool narrower_observed_support;
  bool central_tendency_signal;
};

Result<RatingRangeEvidence> paired_rating_range_evidence(std::span<const std::uint32_t> automated,
                                                         std::span<const std::uint32_t> reference,
                                                         std::size_t category_count);

}  // namespace ortavel_core::rating_range

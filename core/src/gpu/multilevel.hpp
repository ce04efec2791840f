// GPU score pass of the crossed person-effects estimator: per person the binary 2PL score and
// information with respect to the location. No value when the GPU path declines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ortavel_core::gpu_multilevel {

std::optional<std::pair<std::vector<double>, std::vector<double>>> person_irt_scores_gpu(
    std::span<const double> y, std::span<const double> item_slopes, std::span<const double> item_intercepts,
    std::span<const double> locations, std::size_t n_persons, std::size_t n_items);

}  // namespace ortavel_core::gpu_multilevel

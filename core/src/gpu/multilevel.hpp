// GPU score pass of the crossed person-effects estimator: per person the binary 2PL score and
// information with respect to the location. No value when the GPU path declines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gpu/limits.hpp"

namespace ortavel_core::gpu_multilevel {

using Scores = std::pair<std::vector<double>, std::vector<double>>;  // (residual, information) per person

std::optional<Scores> person_irt_scores_gpu(std::span<const double> y, std::span<const double> item_slopes,
                                            std::span<const double> item_intercepts, std::span<const double> locations,
                                            std::size_t n_persons, std::size_t n_items);

// The host-side steps of the pass (tests run them with other limits and read-back values):
// the lengths, the 32-bit counts and indices, the buffer sizes, the workgroup count and the kernel's
// loop over the items;
bool scores_fit(std::size_t y_length, std::size_t n_slopes, std::size_t n_intercepts, std::size_t n_locations,
                std::size_t n_persons, std::size_t n_items, const gpu::DeviceLimits& limits);

struct ScoreInputs {
  std::vector<float> y, slopes, intercepts, locations;
};
// The f32 inputs: every missing cell (NaN or negative) as -1, declining on an infinite response or
// on a slope, intercept or location that is not finite in f32.
std::optional<ScoreInputs> score_inputs(std::span<const double> y, std::span<const double> item_slopes,
                                        std::span<const double> item_intercepts, std::span<const double> locations);

// The read-back vectors: complete when every value is finite.
std::optional<Scores> finish_scores(std::vector<double> residual, std::vector<double> information);

}  // namespace ortavel_core::gpu_multilevel

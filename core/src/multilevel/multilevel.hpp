// Multiple-membership contextual effects and the crossed person-effects Newton estimator.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::multilevel {

// Per row: the sum of weight * effects[index] over the row's edges (compressed rows).
Result<std::vector<double>> weighted_contextual_effect(std::span<const std::size_t> row_offsets,
                                                       std::span<const std::size_t> context_indices,
                                                       std::span<const double> weights,
                                                       std::span<const double> effects, std::size_t worker_count);

namespace kernel {
// Checks offsets, index bounds and weights, but neither duplicate indices within a row nor finite
// effects; the function of the same name in the enclosing namespace adds those.
Result<std::vector<double>> weighted_contextual_effect(std::span<const std::size_t> row_offsets,
                                                       std::span<const std::size_t> context_indices,
                                                       std::span<const double> weights,
                                                       std::span<const double> effects, std::size_t worker_count);
// Summed in ascending context-index order, so the value does not depend on the edges' storage order.
double row_effect(std::span<const std::size_t> indices, std::span<const double> weights,
                  std::span<const double> effects);
}  // namespace kernel

namespace estimator {

// The limits on these values are enforced by validate_estimator_inputs, not by the type.
struct CrossedEffectsConfig {
  // Strength of the pull towards zero; larger values shrink the effects more.
  double prior_precision = 1.0;
  std::size_t max_iter = 100;
  // Compared with the largest absolute change of any effect in one iteration; the change must be
  // strictly smaller.
  double tol = 1e-8;
  std::size_t worker_count = 1;
  // Affects only the score step; the Newton system is built and solved on the CPU.
  Device device = Device::Cpu;
};

struct CrossedEffectsFit {
  // Centred to mean zero within each classification, up to rounding.
  std::vector<double> effects;
  std::string termination_reason;
  // Includes the prior penalty, evaluated at the centred effects.
  double loglik = 0.0;
  // Iterations carried out, counting the one that met the tolerance.
  std::size_t n_iter = 0;
  bool converged = false;
  bool used_gpu = false;
};

// The matrix grows with the square of n_effects and its elimination with the cube; the cap itself
// is accepted.
inline constexpr std::size_t kDenseNewtonCap = 128;
inline constexpr const char* kGpuNotice =
    "vozo-ortavel: GPU crossed person-effect scores requested but no usable GPU adapter was found; "
    "falling back to the CPU implementation.";

// Holds views, not copies, so the caller's arrays must outlive every call that uses them.
struct Design {
  // Row-major by person: the response of person p to item j is at p * n_items + j.
  std::span<const double> y;
  // The edges of person p run from row_offsets[p] up to, but not including, row_offsets[p + 1].
  std::span<const std::size_t> row_offsets;
  std::span<const std::size_t> context_indices;
  std::span<const double> weights;
  std::span<const double> item_slopes;
  std::span<const double> item_intercepts;
  std::span<const double> person_offsets;
  // Start of each classification's block of effects, followed by n_effects as the end.
  std::span<const std::size_t> classification_offsets;
  std::size_t n_persons = 0;
  std::size_t n_items = 0;
  std::size_t n_effects = 0;
};

Status validate_estimator_inputs(const Design& d, const CrossedEffectsConfig& config);

Result<std::vector<double>> person_locations(std::span<const std::size_t> row_offsets,
                                             std::span<const std::size_t> context_indices,
                                             std::span<const double> weights, std::span<const double> effects,
                                             std::span<const double> person_offsets, std::size_t n_persons,
                                             std::size_t worker_count);

// The first vector is the score and the second the information. Inputs are not validated here.
std::pair<std::vector<double>, std::vector<double>> person_scores_cpu(std::span<const double> y,
                                                                      std::span<const double> item_slopes,
                                                                      std::span<const double> item_intercepts,
                                                                      std::span<const double> locations,
                                                                      std::size_t n_persons, std::size_t n_items,
                                                                      std::size_t worker_count);

Result<CrossedEffectsFit> estimate_crossed_person_effects(const Design& d, const CrossedEffectsConfig& config);

}  // namespace estimator
}  // namespace ortavel_core::multilevel

// GPU marginal E-step on the marginal context: the person log marginals of every (person, context)
// pair, then the three expected-count arrays weighted by the host's outer weights. No value when the
// pass declines (no context, a theta rule above 41 nodes, a size beyond the 32-bit kernels or the
// device limits, a device error, or outer weights the host refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "gpu/limits.hpp"
#include "lib/latent.hpp"

namespace ortavel_core::gpu_marginal {

struct GpuEStepInputs {
  std::span<const double> logp0;  // n_ctx x n_items x q_t x n_x
  std::span<const double> logp1;  // same
  std::span<const double> c0;     // n_ctx x n_dims x q_t x n_x
  std::span<const double> t_logw;  // q_t
  std::span<const double> x_logw;  // n_x
  std::span<const std::size_t> factor_id;
  std::span<const std::uint32_t> ctx_of_person;  // n_persons (ignored with all_ctx)
  std::span<const std::uint32_t> pos_off;        // n_persons + 1
  std::span<const std::uint32_t> pos_items;
  std::span<const std::uint32_t> miss_off;  // n_persons + 1
  std::span<const std::uint32_t> miss_items;
  std::span<const std::uint32_t> item_off_pos;  // n_items + 1
  std::span<const std::uint32_t> item_persons_pos;
  std::span<const std::uint32_t> item_off_miss;  // n_items + 1
  std::span<const std::uint32_t> item_persons_miss;
  std::size_t n_ctx = 0;
  bool all_ctx = false;  // every person is evaluated in every context
};

struct GpuEStepOutput {
  std::vector<double> lp;    // n_persons x n_ctx
  std::vector<double> nbar;  // n_ctx x n_dims x q_t x n_x
  std::vector<double> rbar;  // n_ctx x n_items x q_t x n_x
  std::vector<double> mbar;  // same
};

// Takes lp (index p x n_ctx + s) and returns the outer weights (index s x n_persons + p), or none
// to make the pass decline.
using OuterWeights = std::function<std::optional<std::vector<double>>(std::span<const double> lp)>;

// The sizes one E-step hands the kernels.
struct EStepSizes {
  std::size_t n_persons = 0, n_items = 0, n_dims = 0, n_ctx = 0, q_t = 0, n_x = 0;
  std::size_t n_positive = 0, n_missing = 0;      // list entries
  std::size_t max_positive = 0, max_missing = 0;  // the longest list of one person
  std::size_t max_item_persons = 0;               // the longest person list of one item (either list)
};

// Whether an E-step of these sizes fits the kernels (q_t at most 41, every count and index in 32
// bits) and the device (storage buffers, binding and buffer sizes, workgroups per dimension, the
// kernels' loops).
bool e_step_fits(const gpu::DeviceLimits& limits, const EStepSizes& sizes);

// Runs lp_pass, calls `outer_weights` once with lp, then accumulates nbar, rbar and (when any
// response is missing) mbar. Values are read back as they come; the host checks what it uses.
std::optional<GpuEStepOutput> e_step_gpu(const ModelSpec& spec, const GpuEStepInputs& in,
                                         const OuterWeights& outer_weights);

}  // namespace ortavel_core::gpu_marginal

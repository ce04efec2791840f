// Reduced bifactor E-step on the GPU (one or several populations) on the shared GPU context. Declines
// (returns no result) when no usable device is available, a size does not fit the device or the
// 32-bit kernels, or a read-back fails or holds a non-finite value; the caller then runs its CPU pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ortavel_core::gpu_bifactor {

inline constexpr std::string_view kFallbackNotice =
    "vozo-ortavel: GPU bifactor E-step requested but no usable GPU adapter was found; falling back to CPU "
    "implementation.";

struct ReducedEstepInputs {
  std::span<const std::size_t> y;
  std::span<const std::vector<std::vector<double>>> tables;       // [group][item]
  std::span<const std::optional<std::size_t>> item_block;
  std::span<const std::vector<std::size_t>> blocks;
  std::span<const std::vector<double>> tg;                        // [group] q_general
  std::span<const std::vector<std::vector<double>>> ts;           // [group][block] q_specific
  std::span<const double> log_wg, log_ws;
  std::optional<std::span<const std::uint8_t>> observed;
  std::optional<std::span<const std::size_t>> group_id;
  std::size_t n_persons = 0, n_items = 0, n_specific = 0, n_cat = 0, q_general = 0, q_specific = 0, n_groups = 1;
};

struct ReducedEstepOutputs {
  std::vector<double> counts;  // ((g * n_items + i) * stride + m) * n_cat + k
  std::vector<double> w, s1, s2, w_spec, s2_spec;
  // The observed-data log-likelihood in f64, computed on the host from the f64 tables: the EM
  // decrease guard and stop test compare it at 2^-47, far below the f32 rounding of the kernels.
  double loglik = 0.0;
  std::size_t stride = 0;
};

std::optional<ReducedEstepOutputs> e_step_reduced_gpu(const ReducedEstepInputs& inputs);

}  // namespace ortavel_core::gpu_bifactor

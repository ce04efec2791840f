// The steps of the reduced bifactor E-step on the GPU, separated so that the host side can be tested
// without a device: the size plan against the device limits, the packing of the inputs into the
// 32-bit buffers, the assembly of the read-back and the host log-likelihood, and a stand-in for the
// shared context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "gpu/bifactor.hpp"
#include "gpu/limits.hpp"

namespace ortavel_core::gpu_bifactor::detail {

// Storage bindings of the shader (11 inputs, 9 work buffers); the uniform record is binding 0.
inline constexpr std::uint32_t kStorageBuffers = 20;

// Entry points in dispatch order.
enum Pass : std::size_t {
  kAccumulate, kNormalize, kJointPost, kCountsGen, kCountsBlk, kMomentsG, kMomentsS, kPasses
};
inline constexpr std::array<const char*, kPasses> kEntryPoints = {
    "accumulate", "normalize", "joint_post", "reduce_counts_gen", "reduce_counts_blk", "reduce_moments_g",
    "reduce_moments_s"};

// Work buffers (bindings 12 to 20) in binding order.
enum Work : std::size_t { kGenlog, kLogi, kBlockacc, kLl, kPostg, kJoint, kAnyobs, kCounts, kMoments, kWorkBuffers };
inline constexpr std::array<const char*, kWorkBuffers> kWorkLabels = {
    "genlog", "logi", "blockacc", "ll", "postg", "joint", "anyobs", "counts", "moments"};

// The uniform record of the shader.
struct Dims {
  std::uint32_t np, ni, ns, nc, qg, qs, ng, stride;
};
static_assert(sizeof(Dims) == 32);

struct Sizes {
  std::size_t n_persons = 0, n_items = 0, n_specific = 0, n_cat = 0, q_general = 0, q_specific = 0, n_groups = 0;
};
Sizes sizes_of(const ReducedEstepInputs& in);

// Everything sized before any GPU work: the uniform record, the element count of every work buffer,
// and per pass its invocation count and workgroup grid.
struct Layout {
  Dims dims{};
  std::array<std::size_t, kWorkBuffers> work{};
  std::array<std::size_t, kPasses> invocations{};
  std::array<gpu::Groups, kPasses> groups{};
};

// The most loop passes any invocation of the seven kernels makes (see gpu::loop_passes).
std::uint64_t max_loop_passes(const Sizes& sizes);

// Absent when the device has fewer than 20 storage buffers per stage, when a kernel's loops exceed the
// device's loop budget, when a buffer's element count
// overflows or its bytes exceed the storage-binding or buffer size limit (the eight work and data
// sizes first, in their fixed order, then the small inputs and the uniform record), when a size or
// index of the kernels does not fit 32 bits, or when a pass's grid cannot be laid out.
std::optional<Layout> plan(const Sizes& sizes, const gpu::DeviceLimits& limits, std::uint32_t storage_buffer_limit);

// The running offsets of consecutive lists of these lengths followed by the total, in 32 bits;
// absent when a value does not fit.
std::optional<std::vector<std::uint32_t>> offsets_u32(std::span<const std::size_t> lengths);

// The input buffers (bindings 1 to 11), in binding order of their fields.
struct Packed {
  Layout layout;
  std::vector<std::int32_t> yobs;
  std::vector<std::uint32_t> gid;
  std::vector<float> tables;
  std::vector<std::uint32_t> tab_off;
  std::vector<std::int32_t> item_block;
  std::vector<std::uint32_t> blk_off, blk_members;
  std::vector<float> log_wg, log_ws, tg, ts;
};

// The plan and the packed inputs; absent when the plan declines, the inputs are not of the shapes the
// sizes promise (a category at or above n_cat, a group id at or above n_groups, a block list that does
// not match the item blocks, a table of the wrong length), an offset or code does not fit 32 bits,
// or the concatenated tables exceed a size limit.
std::optional<Packed> pack(const ReducedEstepInputs& in, const gpu::DeviceLimits& limits,
                           std::uint32_t storage_buffer_limit);

// Per-person marginal log-likelihoods in f64 from the f64 tables (inputs as accepted by pack).
std::vector<double> host_person_logliks(const ReducedEstepInputs& in);

// The result from the read-back {ll, counts, moments} of a packed call: absent when fewer than three
// lists or lists of the wrong length came back, when any value is not finite, or when the host
// log-likelihood is not finite.
std::optional<ReducedEstepOutputs> finish(const ReducedEstepInputs& in, std::span<const std::vector<float>> read);

// A stand-in for the shared context: its limits, and a runner that executes a packed call and
// returns the read-back lists (or nothing when it fails).
struct DeviceStandIn {
  gpu::DeviceLimits limits;
  std::uint32_t storage_buffer_limit = 0;
  std::function<std::optional<std::vector<std::vector<float>>>(const ReducedEstepInputs&, const Packed&)> run;
};
// While set (not null), e_step_reduced_gpu uses the stand-in instead of the shared context. Not
// synchronised: set it only while no E-step runs.
void set_device_stand_in(const DeviceStandIn* stand_in);

}  // namespace ortavel_core::gpu_bifactor::detail

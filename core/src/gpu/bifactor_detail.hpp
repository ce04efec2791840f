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

// Storage bindings of the shader (four inputs, four written), each holding its logical arrays back to
// back at the element offsets of the uniform record; the uniform record is binding 0. Large arrays
// (responses, tables, the two per-node grids) keep a binding of their own.
inline constexpr std::uint32_t kStorageBuffers = 8;

// Entry points in dispatch order.
enum Pass : std::size_t {
  kAccumulate, kNormalize, kJointPost, kCountsGen, kCountsBlk, kMomentsG, kMomentsS, kPasses
};
inline constexpr std::array<const char*, kPasses> kEntryPoints = {
    "accumulate", "normalize", "joint_post", "reduce_counts_gen", "reduce_counts_blk", "reduce_moments_g",
    "reduce_moments_s"};

// The arrays the kernels write, whose lengths the layout records.
enum Work : std::size_t { kGenlog, kLogi, kBlockacc, kLl, kPostg, kJoint, kAnyobs, kCounts, kMoments, kWorkArrays };

// The written bindings (5 to 8) in binding order: "work" holds genlog, logi, postg and anyobs (as 0.0
// or 1.0), "results" the read-back ll, counts and moments.
enum Written : std::size_t { kBlockaccBinding, kJointBinding, kWorkBinding, kResultsBinding, kWritten };
inline constexpr std::array<const char*, kWritten> kWrittenLabels = {"blockacc", "joint", "work", "results"};

// The uniform record of the shader: the sizes, then the element offset of every packed array in its
// binding ("lists": gid, tab_off, item_block, blk_off, blk_members; "reals": log_wg, log_ws, tg, ts;
// "work": genlog, logi, postg, anyobs; "results": ll, counts, moments).
struct Dims {
  std::uint32_t np, ni, ns, nc, qg, qs, ng, stride;
  std::uint32_t gid, tab_off, item_block, blk_off, blk_members;
  std::uint32_t log_wg, log_ws, tg, ts;
  std::uint32_t genlog, logi, postg, anyobs;
  std::uint32_t ll, counts, moments;
};
static_assert(sizeof(Dims) == 96);

struct Sizes {
  std::size_t n_persons = 0, n_items = 0, n_specific = 0, n_cat = 0, q_general = 0, q_specific = 0, n_groups = 0;
};
Sizes sizes_of(const ReducedEstepInputs& in);

// Everything sized before any GPU work: the uniform record, the length of every written array, the
// element count of every written binding, and per pass its invocation count and workgroup grid.
struct Layout {
  Dims dims{};
  std::array<std::size_t, kWorkArrays> work{};
  std::array<std::size_t, kWritten> written{};
  std::array<std::size_t, kPasses> invocations{};
  std::array<gpu::Groups, kPasses> groups{};
};

// The most loop passes any invocation of the seven kernels makes (see gpu::loop_passes).
std::uint64_t max_loop_passes(const Sizes& sizes);

// Absent when the device has fewer than kStorageBuffers storage buffers per stage, when a kernel's
// loops exceed the device's loop budget, when a binding's element count overflows or its bytes exceed
// the storage-binding or buffer size limit (in the order work, blockacc and joint, results, yobs,
// lists, reals; lists sized for every item in a block), when the uniform record exceeds its limit,
// when a size, offset or index of the kernels does not fit 32 bits, or when a pass's grid cannot be
// laid out.
std::optional<Layout> plan(const Sizes& sizes, const gpu::DeviceLimits& limits, std::uint32_t storage_buffer_limit);

// The running offsets of consecutive lists of these lengths followed by the total, in 32 bits;
// absent when a value does not fit.
std::optional<std::vector<std::uint32_t>> offsets_u32(std::span<const std::size_t> lengths);

// The input bindings 1 to 4, in binding order: "lists" and "reals" hold their arrays at the offsets
// of layout.dims (item_block as the bits of its i32 values, -1 for a general-only item).
struct Packed {
  Layout layout;
  std::vector<std::int32_t> yobs;
  std::vector<float> tables;
  std::vector<std::uint32_t> lists;
  std::vector<float> reals;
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

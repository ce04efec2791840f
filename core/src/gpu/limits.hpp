// Host-side size checks of the GPU paths: everything here is plain arithmetic on the device limits,
// so it is testable without a device. A GPU path runs these checks before it records any work and
// declines when one fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>

namespace ortavel_core::gpu {

// Every kernel of the library runs workgroups of this many invocations.
inline constexpr std::uint32_t kWorkgroupSize = 64;

// The loop budget of an adapter whose loops were not seen to end early.
inline constexpr std::uint64_t kUnboundedLoops = std::numeric_limits<std::uint64_t>::max();

// The device limits the library's paths compare against (read from the adapter; the device is
// requested with them).
struct DeviceLimits {
  std::uint32_t max_storage_buffers_per_stage = 0;
  std::uint32_t max_uniform_buffers_per_stage = 0;
  std::uint32_t max_bind_groups = 0;
  std::uint32_t max_bindings_per_bind_group = 0;
  std::uint32_t max_workgroups_per_dimension = 0;
  std::uint32_t max_invocations_per_workgroup = 0;
  std::uint32_t max_workgroup_storage_size = 0;
  std::uint64_t max_storage_binding_size = 0;
  std::uint64_t max_uniform_binding_size = 0;
  std::uint64_t max_buffer_size = 0;
  // Loop passes (see loop_passes) one invocation may make in total, over all its loops, before the
  // adapter silently ends them (Mesa's llvmpipe: 65535, shared by each batch of 8 invocations). Not
  // an adapter limit: the runtime measures it when it builds a context.
  std::uint64_t loop_budget = kUnboundedLoops;
};

// Loop passes of one invocation, the unit of the loop budget: a loop of `trips` trips whose body
// makes `body` passes of its own makes trips x (body + 1) + 1, the test that leaves the loop being a
// pass too. Loops that run one after another add (loop_passes_sum). Both saturate at
// kUnboundedLoops. A kernel's count takes every loop of the source, in every branch, with the
// largest trip count any invocation of the dispatch can see.
std::uint64_t loop_passes(std::uint64_t trips, std::uint64_t body = 0);
std::uint64_t loop_passes_sum(std::initializer_list<std::uint64_t> parts);

// The longest list an offset array describes (entries offsets[k] .. offsets[k + 1]; a decreasing
// pair is an empty list); 0 for fewer than two offsets.
std::uint64_t longest_list(std::span<const std::uint32_t> offsets);

using Groups = std::array<std::uint32_t, 3>;

// A workgroup count spread over up to three dimensions of at most `max_per_dim` each; a shader
// dispatched this way takes the linear workgroup number x + y X + z X Y. Absent when
// max_per_dim is 0 or the count does not fit.
std::optional<Groups> dispatch_workgroups_nd(std::uint32_t n_groups, std::uint32_t max_per_dim);

// ceil(count / 64) when it fits 32 bits.
std::optional<std::uint32_t> workgroups_for(std::size_t count);

// Whether a context needing `min_storage_buffers` storage buffers and one uniform buffer per stage
// can be built on an adapter with these limits.
bool context_fits(const DeviceLimits& limits, std::uint32_t min_storage_buffers);

// Collects the size checks of one call; ok() is false as soon as one fails. Each method names one
// kind of size the call is about to use.
class LimitCheck {
 public:
  explicit LimitCheck(const DeviceLimits& limits) : limits_(limits) {}

  // A count or index the kernels hold in 32 bits (the count itself and every index below it).
  LimitCheck& index(std::size_t count);
  // The product a x b as a 32-bit count (e.g. a persons-by-items cell index).
  LimitCheck& index(std::size_t a, std::size_t b);
  // A storage buffer of `elements` values of `element_bytes` each, bound whole.
  LimitCheck& storage(std::size_t elements, std::size_t element_bytes = 4);
  // A uniform record of `bytes` bytes.
  LimitCheck& uniform(std::size_t bytes);
  // A one-dimensional dispatch (ceil(count / 64), 1, 1).
  LimitCheck& dispatch_1d(std::size_t count);
  // A dispatch of ceil(count / 64) workgroups spread with dispatch_workgroups_nd.
  LimitCheck& dispatch_nd(std::size_t count);
  // A layout with this many storage buffers visible to the compute stage.
  LimitCheck& storage_buffers(std::uint32_t count);
  // A kernel whose invocations make at most `passes` loop passes each (see loop_passes): at most half
  // the loop budget, the other half a margin for loops the compiled shader keeps that the count does
  // not see.
  LimitCheck& loops(std::uint64_t passes);

  bool ok() const { return ok_; }

 private:
  LimitCheck& require(bool condition) {
    ok_ = ok_ && condition;
    return *this;
  }
  DeviceLimits limits_;
  bool ok_ = true;
};

// Bytes of a buffer holding `elements` values of `element_bytes` each, rounded up to a multiple of 4
// and at least 4 (a binding is never empty). Absent on overflow.
std::optional<std::uint64_t> buffer_bytes(std::size_t elements, std::size_t element_bytes = 4);

}  // namespace ortavel_core::gpu

/*
 * Does the integer arithmetic that decides whether a GPU call fits a device, without touching the
 * device. Free functions turn element counts into workgroups, buffer bytes and loop passes, and
 * report overflow as an absent value or a saturated count. The LimitCheck methods feed those
 * results into one sticky flag, so checks can be chained in any order and a single failure decides
 * the outcome.
 */
#include "gpu/limits.hpp"

#include <algorithm>
#include <limits>

namespace ortavel_core::gpu {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Fills x first, then y, then z, rounding up at each step, so the grid may hold more groups than
// asked for. With 200000 groups and a limit of 65535, h is 4 and the result is {65535, 4, 1}. The
// sums are 64-bit because n + max_per_dim can exceed 32 bits. A count of 0 still gives one group.
std::optional<Groups> dispatch_workgroups_nd(std::uint32_t n_groups, std::uint32_t max_per_dim) {
  if (max_per_dim == 0) return std::nullopt;
  const std::uint32_t n = n_groups > 0 ? n_groups : 1;
  if (n <= max_per_dim) return Groups{n, 1, 1};
  const std::uint64_t h = (std::uint64_t{n} + max_per_dim - 1) / max_per_dim;
  if (h <= max_per_dim) return Groups{max_per_dim, static_cast<std::uint32_t>(h), 1};
  const std::uint64_t square = std::uint64_t{max_per_dim} * max_per_dim;
  const std::uint64_t m = (std::uint64_t{n} + square - 1) / square;
  if (m <= max_per_dim) return Groups{max_per_dim, max_per_dim, static_cast<std::uint32_t>(m)};
  return std::nullopt;
}

std::optional<std::uint32_t> workgroups_for(std::size_t count) {
  // Rounds up through the remainder, since count + 63 could wrap for a huge count: 130 gives 2 + 1
  // = 3, and 0 gives 0.
  const std::uint64_t groups = count / kWorkgroupSize + (count % kWorkgroupSize != 0 ? 1 : 0);
  if (groups > kU32Max) return std::nullopt;
  return static_cast<std::uint32_t>(groups);
}

bool context_fits(const DeviceLimits& limits, std::uint32_t min_storage_buffers) {
  return limits.max_storage_buffers_per_stage >= min_storage_buffers && limits.max_uniform_buffers_per_stage > 0;
}

std::optional<std::uint64_t> buffer_bytes(std::size_t elements, std::size_t element_bytes) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{elements}, std::uint64_t{element_bytes}, &bytes)) return std::nullopt;
  // Leaves room for the + 3 of the rounding below, which would otherwise wrap. Five one-byte
  // elements take 8 bytes, and zero elements take 4.
  if (bytes > std::numeric_limits<std::uint64_t>::max() - 3) return std::nullopt;
  bytes = (bytes + 3) / 4 * 4;
  return bytes < 4 ? 4 : bytes;
}

LimitCheck& LimitCheck::index(std::size_t count) { return require(count <= kU32Max); }

LimitCheck& LimitCheck::index(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  return require(!__builtin_mul_overflow(a, b, &product) && product <= kU32Max);
}

LimitCheck& LimitCheck::storage(std::size_t elements, std::size_t element_bytes) {
  const auto bytes = buffer_bytes(elements, element_bytes);
  return require(bytes && *bytes <= limits_.max_storage_binding_size && *bytes <= limits_.max_buffer_size);
}

LimitCheck& LimitCheck::uniform(std::size_t bytes) {
  return require(bytes <= limits_.max_uniform_binding_size && bytes <= limits_.max_buffer_size);
}

LimitCheck& LimitCheck::dispatch_1d(std::size_t count) {
  const auto groups = workgroups_for(count);
  return require(groups && *groups <= limits_.max_workgroups_per_dimension);
}

LimitCheck& LimitCheck::dispatch_nd(std::size_t count) {
  const auto groups = workgroups_for(count);
  return require(groups && dispatch_workgroups_nd(*groups, limits_.max_workgroups_per_dimension));
}

LimitCheck& LimitCheck::storage_buffers(std::uint32_t count) {
  return require(count <= limits_.max_storage_buffers_per_stage);
}

LimitCheck& LimitCheck::loops(std::uint64_t passes) {
  // A budget of 65535 admits up to 32767 passes. A saturated count fails against every finite
  // budget but passes when the budget is unbounded.
  return require(limits_.loop_budget == kUnboundedLoops || passes <= limits_.loop_budget / 2);
}

// loop_passes(10, 3) is 10 x 4 + 1 = 41. A product equal to kUnboundedLoops is caught as well,
// because the final + 1 would turn it into 0.
std::uint64_t loop_passes(std::uint64_t trips, std::uint64_t body) {
  std::uint64_t per_trip = 0, all = 0;
  if (__builtin_add_overflow(body, std::uint64_t{1}, &per_trip) || __builtin_mul_overflow(trips, per_trip, &all) ||
      all == kUnboundedLoops)
    return kUnboundedLoops;
  return all + 1;
}

std::uint64_t loop_passes_sum(std::initializer_list<std::uint64_t> parts) {
  std::uint64_t total = 0;
  for (std::uint64_t part : parts)
    if (__builtin_add_overflow(total, part, &total)) return kUnboundedLoops;
  return total;
}

std::uint64_t longest_list(std::span<const std::uint32_t> offsets) {
  std::uint64_t longest = 0;
  // Writing k + 1 < size keeps an empty span from wrapping, and comparing before subtracting does
  // the same for a decreasing pair: offsets {0, 3, 2, 7} give 5.
  for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
    if (offsets[k + 1] > offsets[k]) longest = std::max<std::uint64_t>(longest, offsets[k + 1] - offsets[k]);
  return longest;
}

}  // namespace ortavel_core::gpu

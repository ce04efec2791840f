// Device limits records for the host-side GPU tests.
#pragma once

#include <cstdint>

#include "gpu/limits.hpp"

namespace ortavel_core::gpu::test_limits {

// The limits the size checks read: storage and uniform buffers per stage, workgroups per dimension,
// and the bytes of a storage binding, a uniform binding and a buffer.
inline DeviceLimits record(std::uint32_t storage_buffers, std::uint32_t uniform_buffers, std::uint32_t workgroups,
                           std::uint64_t storage_binding, std::uint64_t uniform_binding, std::uint64_t buffer) {
  DeviceLimits l;
  l.max_storage_buffers_per_stage = storage_buffers;
  l.max_uniform_buffers_per_stage = uniform_buffers;
  l.max_workgroups_per_dimension = workgroups;
  l.max_storage_binding_size = storage_binding;
  l.max_uniform_binding_size = uniform_binding;
  l.max_buffer_size = buffer;
  return l;
}

// Limits that never bind but for the storage buffers per stage.
inline DeviceLimits roomy(std::uint32_t storage_buffers) {
  return record(storage_buffers, 12, 65535, std::uint64_t{1} << 40, 65536, std::uint64_t{1} << 40);
}

// `base` with one change.
template <class F>
DeviceLimits with(DeviceLimits base, F&& change) {
  change(base);
  return base;
}

}  // namespace ortavel_core::gpu::test_limits

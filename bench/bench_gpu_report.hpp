// Output lines of the C++ GPU benchmarks: the adapter, and one pass's CPU time beside its first and
// steady GPU times.
#pragma once

#include <cstdio>

#include "gpu/runtime.hpp"

namespace ortavel_bench {

// Prints the adapter the GPU passes would use, or that there is none (then returns nullptr).
inline const ortavel_core::gpu::AdapterDescription* print_adapter() {
  const ortavel_core::gpu::AdapterDescription* a = ortavel_core::gpu::adapter();
  if (a == nullptr) {
    std::printf("no adapter: every GPU pass declines\n");
    return nullptr;
  }
  std::printf("adapter: %s%s; %u storage buffers per stage\n", a->device.c_str(), a->software ? " (software)" : "",
              a->limits.max_storage_buffers_per_stage);
  return a;
}

// One pass: CPU time, then the first GPU call and the steady state, or that the GPU declined.
inline void gpu_row(const char* name, double cpu, double first, double gpu, bool ran) {
  if (!ran) {
    std::printf("%-44s cpu %9.3f ms   gpu declined\n", name, cpu);
    return;
  }
  std::printf("%-44s cpu %9.3f ms   gpu first %9.3f ms, then %9.3f ms (gpu/cpu %.1f)\n", name, cpu, first, gpu,
              gpu / cpu);
}

}  // namespace ortavel_bench

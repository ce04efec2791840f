// Timings of the GPU runtime: loading the implementation and probing the adapter (once per process),
// building a context (device plus self-test dispatch), the shared context's decision, and the
// self-test kernel against the same loop on one CPU core. Prints times; asserts nothing.
#include <chrono>
#include <cstdio>
#include <vector>

#include "gpu/runtime.hpp"
#include "gpu/shared_context.hpp"

using namespace ortavel_core;
using namespace ortavel_core::gpu;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const AdapterDescription* a = nullptr;
  const double probe = time_ms([&] { a = adapter(); });
  std::printf("load + adapter probe (first use):   %8.2f ms\n", probe);
  if (a == nullptr) {
    std::printf("no adapter (implementation %s)\n",
                wgpu::load_status() == wgpu::LoadStatus::NotFound ? "not found" : "of another generation");
    return 0;
  }
  std::printf("adapter: %s (%s)%s; %u storage buffers per stage\n", a->device.c_str(), a->description.c_str(),
              a->software ? ", software" : "", a->limits.max_storage_buffers_per_stage);
  constexpr int kChecks = 1000000;
  int allowed = 0;
  const double later = time_ms([&] {
    for (int i = 0; i < kChecks; ++i) allowed += adapter_allowed(Device::Auto) ? 1 : 0;
  });
  std::printf("\"auto\" decision after the probe:     %8.1f ns/call (allowed: %s)\n", later * 1e6 / kChecks,
              allowed > 0 ? "yes" : "no");

  const auto t0 = Clock::now();
  const std::optional<Context> ctx = build_context({"bench", 3});
  const double build = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("build context (device + self-test):  %8.2f ms%s\n", build, ctx ? "" : "  (failed)");
  const double shared = time_ms([] { (void)CONTEXT.get(); });
  std::printf("shared context, first use:           %8.2f ms (%s)\n", shared,
              CONTEXT.get() != nullptr ? "built" : "declined: needs 16 storage buffers");
  if (!ctx) return 0;

  constexpr std::size_t n = 1 << 20;
  std::vector<float> input(n);
  for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<float>(i % 1000) * 0.001f;
  const std::uint32_t max_dim = ctx->limits().max_workgroups_per_dimension;
  const double first = time_ms([&] { (void)run_self_test_kernel(*ctx, input, 1.5f, max_dim); });
  constexpr int kRepeats = 10;
  double sum = 0.0;
  const double gpu = time_ms([&] {
                       for (int r = 0; r < kRepeats; ++r)
                         if (auto out = run_self_test_kernel(*ctx, input, 1.5f, max_dim)) sum += (*out)[n - 1];
                     }) /
                     kRepeats;
  std::vector<float> out(n);
  const double cpu = time_ms([&] {
                       for (int r = 0; r < kRepeats; ++r) {
                         for (std::size_t i = 0; i < n; ++i) out[i] = input[i] * 1.5f + static_cast<float>(i);
                         sum += out[n - 1];
                       }
                     }) /
                     kRepeats;
  std::printf("self-test kernel, 2^20 values (pipeline built per call): first %.2f ms, then %.2f ms\n", first, gpu);
  std::printf("same loop on one CPU core:           %8.3f ms (GPU/CPU %.1f)  [%g]\n", cpu, gpu / cpu, sum);
  return 0;
}

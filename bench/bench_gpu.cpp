// Timings of the GPU runtime: the first "auto" decision (a look for GPU device nodes, and the probe
// only where one exists), loading the implementation and probing the adapter (once per process),
// building a context (device plus self-test dispatch), the shared and marginal contexts' decisions,
// the marginal E-step and EAP scoring on the GPU against the CPU where the marginal context exists,
// and the self-test kernel against the same loop on one CPU core. Prints times; asserts nothing.
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench_timing.hpp"
#include "gpu/marginal_context.hpp"
#include "gpu/runtime.hpp"
#include "gpu/shared_context.hpp"
#include "marginal/estep.hpp"
#include "marginal/tables.hpp"
#include "scoring/eap.hpp"

using namespace ortavel_core;
using namespace ortavel_core::gpu;

namespace {

using ortavel_bench::best_ms;
using ortavel_bench::time_ms;

// One E-step and one EAP scoring pass of 1,000 persons x 20 items (one trait, two latent
// coordinates, 15 x 25 nodes), on the CPU and on the GPU. Sized to stay within llvmpipe's loop
// budget (nbar_pass walks every person, score_pass every node pair), so both passes run there.
void bench_marginal() {
  const std::size_t np = 1000, ni = 20;
  const ModelSpec spec{np, ni, 1, 2, 1e-3, ModelType::KVD2PLM};
  std::mt19937 rng(5);
  std::normal_distribution<double> n01(0.0, 1.0);
  std::vector<double> alpha(ni), b(ni), zeta(2 * ni), y(np * ni);
  for (std::size_t i = 0; i < ni; ++i) {
    alpha[i] = 0.2 * n01(rng);
    b[i] = n01(rng);
    zeta[2 * i] = 0.5 * n01(rng);
    zeta[2 * i + 1] = 0.5 * n01(rng);
  }
  std::unique_ptr<bool[]> observed(new bool[np * ni]);
  for (std::size_t c = 0; c < np * ni; ++c) {
    y[c] = n01(rng) + b[c % ni] > 0.0 ? 1.0 : 0.0;
    observed[c] = c % 17 != 0;
  }
  const std::span<const bool> obs(observed.get(), np * ni);
  const std::vector<std::size_t> factor(ni, 0);
  const auto grids = *marginal::build_grids(spec.model, 2, 15, XiRule::gauss_hermite(5));
  const auto contexts = marginal::build_contexts(marginal::PopulationKind::Single, 0, {}, {}, 1, 0.0, 0);
  const auto tables = marginal::build_tables_offset(alpha, b, zeta, spec, 0.0, factor, contexts, grids, std::nullopt);
  const auto index = marginal::index_responses(y, obs, np, ni);
  const auto population = marginal::PopulationSpec::single();
  auto e_step = [&](Device device) {
    (void)marginal::e_step_device(device, tables, index, factor, spec, population, contexts, grids, {});
  };
  const double e_cpu = best_ms(3, [&] { e_step(Device::Cpu); });
  const double e_gpu = best_ms(3, [&] { e_step(Device::Gpu); });
  std::printf("marginal E-step, 1000 x 20, 15 x 25 nodes:  CPU %8.2f ms  GPU %8.2f ms (GPU/CPU %.1f)\n", e_cpu, e_gpu,
              e_gpu / e_cpu);
  const std::vector<double> prior_mean = {0.0}, prior_sd = {1.0};
  const scoring::BankView bank{alpha, b, zeta, factor, 0.0, 1, 2, 1e-3, spec.model};
  const scoring::PriorSpec prior{prior_mean, prior_sd};
  auto score = [&](Device device) {
    (void)scoring::score_eap_device(bank, y, obs, np, prior, 15, XiRule::gauss_hermite(5), device);
  };
  const double s_cpu = best_ms(3, [&] { score(Device::Cpu); });
  const double s_gpu = best_ms(3, [&] { score(Device::Gpu); });
  std::printf("EAP scoring, same problem:                  CPU %8.2f ms  GPU %8.2f ms (GPU/CPU %.1f)\n", s_cpu, s_gpu,
              s_gpu / s_cpu);
}

}  // namespace

int main() {
  // "auto" first, as a process's first GPU request: without a GPU device node it loads nothing.
  bool auto_allowed = false;
  const double auto_first = time_ms([&] { auto_allowed = adapter_allowed(Device::Auto); });
  const bool node = gpu_device_node_present();
  std::printf("\"auto\", first call:                  %8.3f ms (GPU device node: %s; %s%s)\n", auto_first,
              node ? "yes" : "none", auto_allowed ? "uses the GPU" : "runs the CPU paths",
              node ? "" : ", nothing loaded");
  const AdapterDescription* a = nullptr;
  const double probe = time_ms([&] { a = adapter(); });
  std::printf("load + adapter probe (first use):   %8.2f ms%s\n", probe, node ? " (already probed by \"auto\")" : "");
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

  std::optional<std::optional<Context>> built;
  const double build = time_ms([&] { built.emplace(build_context({"bench", 3})); });
  const std::optional<Context>& ctx = *built;
  std::printf("build context (device + self-test):  %8.2f ms%s\n", build, ctx ? "" : "  (failed)");
  const double shared = time_ms([] { (void)CONTEXT.get(); });
  std::printf("shared context, first use:           %8.2f ms (%s; needs %u storage buffers)\n", shared,
              CONTEXT.get() != nullptr ? "built" : "declined", kJointStorageBuffers);
  const double marginal = time_ms([] { (void)gpu_marginal::context(); });
  std::printf("marginal context, first use:         %8.2f ms (%s %u storage buffers)\n", marginal,
              gpu_marginal::context() != nullptr ? "built:" : "declined: needs", gpu_marginal::kContextStorageBuffers);
  if (gpu_marginal::context() != nullptr) bench_marginal();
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

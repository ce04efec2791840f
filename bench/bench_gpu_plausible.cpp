// Timings of plausible values through the scoring entry: "cpu" (all worker threads) against "gpu"
// (the first call, context creation and first pipeline use included, then the steady state) on
// 2,000 persons x 24 items, 2 dimensions, 21 theta nodes, 7 x 7 latent nodes, 10 draws. On a software
// adapter the GPU column checks the pass runs; it is no speed-up. Prints times; asserts nothing.
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench_timing.hpp"
#include "gpu/runtime.hpp"
#include "scoring/plausible.hpp"

using namespace ortavel_core;

int main() {
  const gpu::AdapterDescription* a = gpu::adapter();
  if (a == nullptr) std::printf("no adapter: the GPU pass declines\n");
  else
    std::printf("adapter: %s%s; %u storage buffers per stage\n", a->device.c_str(), a->software ? " (software)" : "",
                a->limits.max_storage_buffers_per_stage);

  const std::size_t n_persons = 2000, n_items = 24, n_dims = 2, latent_dim = 2, n_draws = 10;
  std::mt19937 rng(1);
  std::normal_distribution<double> z(0.0, 1.0);
  std::bernoulli_distribution coin(0.5), missing(0.1);
  std::vector<double> alpha(n_items), b(n_items), zeta(n_items * latent_dim), y(n_persons * n_items);
  std::vector<std::size_t> factor(n_items);
  for (std::size_t i = 0; i < n_items; ++i) {
    alpha[i] = 0.3 * z(rng);
    b[i] = z(rng);
    factor[i] = i % n_dims;
  }
  for (double& v : zeta) v = 0.8 * z(rng);
  const std::unique_ptr<bool[]> observed(new bool[y.size()]);
  for (std::size_t k = 0; k < y.size(); ++k) {
    y[k] = coin(rng) ? 1.0 : 0.0;
    observed[k] = !missing(rng);
  }
  const scoring::BankView bank{alpha, b, zeta, factor, -0.4, n_dims, latent_dim, 0.01, ModelType::KVD2PLM};
  const scoring::PriorSpec prior{{0.0, 0.0}, {1.0, 1.0}};
  const std::span<const bool> obs(observed.get(), y.size());
  auto run = [&](Device d) {
    return scoring::plausible_values_device(bank, y, obs, n_persons, prior, 21, XiRule::gauss_hermite(7), n_draws, 5, d)
        .value();
  };

  double sink = 0.0;
  std::vector<double> cpu_draws;
  const double cpu = ortavel_bench::steady_ms([&] { cpu_draws = run(Device::Cpu); }, 5);
  std::vector<double> gpu_draws;
  const double first = ortavel_bench::time_ms([&] { gpu_draws = run(Device::Gpu); });
  // The GPU forms its values in f32, so a draw that ran there differs from the CPU's in its low bits.
  const bool ran = gpu_draws != cpu_draws;
  const char* name = "plausible values 2000 x 24, 49 latent nodes";
  if (!ran) {
    std::printf("%-44s cpu %9.3f ms   gpu declined\n", name, cpu);
  } else {
    const double gpu = ortavel_bench::steady_ms([&] { sink += run(Device::Gpu)[7]; }, 5);
    std::printf("%-44s cpu %9.3f ms   gpu first %9.3f ms, then %9.3f ms (gpu/cpu %.1f)\n", name, cpu, first, gpu,
                gpu / cpu);
  }
  std::printf("[%g]\n", sink + cpu_draws[3]);
  return 0;
}

// Timings of the summed-score passes under "cpu" and "gpu": the table build (200 items on 4
// dimensions, 41 theta by 11 latent nodes; 250 items with intercepts of +-20 on one dimension, the
// recursion's longest loop, with score probabilities far below the f32 range) and the lookup (50,000
// persons). The "gpu" column includes
// the host work both devices share (grid, item tables, validation); its first call includes context
// creation and first pipeline use. A pass counts as run when its result differs from the CPU's in
// the bits (the GPU works in f32; a decline returns the CPU result itself). Prints times; asserts
// nothing.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "bench_gpu_report.hpp"
#include "bench_timing.hpp"
#include "scoring/eapsum.hpp"

using namespace ortavel_core;

using ortavel_bench::gpu_row;
using ortavel_bench::steady_ms;
using ortavel_bench::time_ms;

int main() {
  if (ortavel_bench::print_adapter() == nullptr) return 0;
  std::mt19937 rng(1);
  std::normal_distribution<double> z(0.0, 1.0);
  double sink = 0.0;

  const std::size_t n_items = 200, n_dims = 4, ld = 1, q_theta = 41;
  const XiRule xi_rule = XiRule::gauss_hermite(11);
  std::vector<double> alpha(n_items), b(n_items), zeta(n_items * ld);
  std::vector<std::size_t> factor(n_items);
  for (std::size_t i = 0; i < n_items; ++i) {
    alpha[i] = 0.3 * z(rng);
    b[i] = z(rng);
    factor[i] = i % n_dims;
  }
  for (double& v : zeta) v = z(rng);
  const scoring::BankView bank{alpha, b, zeta, factor, -0.3, n_dims, ld, 0.01, ModelType::KVD2PLM};
  const scoring::PriorSpec prior{std::vector<double>(n_dims, 0.0), std::vector<double>(n_dims, 1.0)};
  auto tables = [&](Device d) { return scoring::eapsum_tables_device(bank, prior, q_theta, xi_rule, d).value(); };
  const auto cpu_tables = tables(Device::Cpu);

  // Tables.
  {
    const double cpu = steady_ms([&] { sink += tables(Device::Cpu)[1].eap[3]; }, 5);
    bool ran = false;
    const double first = time_ms([&] {
      const auto t = tables(Device::Gpu);
      ran = t[1].eap != cpu_tables[1].eap;
    });
    const double gpu = ran ? steady_ms([&] { sink += tables(Device::Gpu)[1].eap[3]; }, 5) : 0;
    gpu_row("tables 200 items x 4 dims, 41 x 11 nodes", cpu, first, gpu, ran);
  }

  // Tables of one dimension of 250 items with intercepts of +-20, 41 theta nodes.
  {
    const std::size_t m = 250;
    std::vector<double> a(m), c(m), latent(m, 0.0);
    std::bernoulli_distribution sign(0.5);
    for (std::size_t i = 0; i < m; ++i) {
      a[i] = 0.3 * z(rng);
      c[i] = sign(rng) ? 20.0 : -20.0;
    }
    const std::vector<std::size_t> one(m, 0);
    const scoring::BankView extreme{a, c, latent, one, 0.0, 1, 1, 0.01, ModelType::MIRT};
    const scoring::PriorSpec unit{{0.0}, {1.0}};
    auto build = [&](Device d) {
      return scoring::eapsum_tables_device(extreme, unit, q_theta, XiRule::gauss_hermite(1), d).value();
    };
    const auto cpu_extreme = build(Device::Cpu);
    const double cpu = steady_ms([&] { sink += build(Device::Cpu)[0].eap[3]; }, 5);
    bool ran = false;
    const double first = time_ms([&] { ran = build(Device::Gpu)[0].eap != cpu_extreme[0].eap; });
    const double gpu = ran ? steady_ms([&] { sink += build(Device::Gpu)[0].eap[3]; }, 5) : 0;
    gpu_row("tables 250 items +-20 x 1 dim, 41 nodes", cpu, first, gpu, ran);
  }

  // Lookup: 50,000 complete response vectors on the CPU tables.
  {
    const std::size_t n_persons = 50000;
    std::vector<double> y(n_persons * n_items);
    std::bernoulli_distribution coin(0.5);
    for (double& v : y) v = coin(rng) ? 1.0 : 0.0;
    const std::unique_ptr<bool[]> observed(new bool[y.size()]);
    std::fill(observed.get(), observed.get() + y.size(), true);
    const std::span<const bool> obs(observed.get(), y.size());
    auto lookup = [&](Device d) {
      return scoring::score_eapsum_device(y, obs, n_persons, factor, n_dims, cpu_tables, d).value();
    };
    const auto cpu_scores = lookup(Device::Cpu);
    const double cpu = steady_ms([&] { sink += lookup(Device::Cpu).theta_eap[5]; }, 5);
    bool ran = false;
    const double first = time_ms([&] { ran = lookup(Device::Gpu).theta_eap != cpu_scores.theta_eap; });
    const double gpu = ran ? steady_ms([&] { sink += lookup(Device::Gpu).theta_eap[5]; }, 5) : 0;
    gpu_row("lookup 50000 persons x 200 items", cpu, first, gpu, ran);
  }
  std::printf("[%g]\n", sink);
  return 0;
}

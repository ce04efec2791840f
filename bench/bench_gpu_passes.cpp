// Timings of the GPU information, reliability and crossed person-effect passes against their CPU
// paths (all worker threads): the first GPU call (context creation and first pipeline use included),
// then the steady state. A pass that declines on the adapter (e.g. beyond its loop budget) is reported
// as declining. Prints times; asserts nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_gpu_report.hpp"
#include "bench_timing.hpp"
#include "gpu/multilevel.hpp"
#include "gpu/runtime.hpp"
#include "gpu/scoring_information.hpp"
#include "gpu/scoring_reliability.hpp"
#include "multilevel/multilevel.hpp"
#include "scoring/information.hpp"
#include "scoring/reliability.hpp"

using namespace ortavel_core;

using ortavel_bench::gpu_row;
using ortavel_bench::steady_ms;
using ortavel_bench::time_ms;

int main() {
  if (ortavel_bench::print_adapter() == nullptr) return 0;
  std::mt19937 rng(1);
  std::normal_distribution<double> z(0.0, 1.0);
  double sink = 0.0;

  // Bank information: 2000 points x 200 items, distance model, latent_dim 2.
  {
    const std::size_t n_points = 2000, n_items = 200, n_dims = 4, ld = 2;
    std::vector<double> alpha(n_items), b(n_items), zeta(n_items * ld), theta(n_points * n_dims), xi(n_points * ld);
    std::vector<std::size_t> factor(n_items);
    for (std::size_t i = 0; i < n_items; ++i) {
      alpha[i] = 0.3 * z(rng);
      b[i] = z(rng);
      factor[i] = i % n_dims;
    }
    for (double& v : zeta) v = z(rng);
    for (double& v : theta) v = z(rng);
    for (double& v : xi) v = z(rng);
    const scoring::BankView bank{alpha, b, zeta, factor, -0.3, n_dims, ld, 0.01, ModelType::KVD2PLM};
    gpu_scoring::InformationRequest request;
    request.alpha = alpha;
    request.b = b;
    request.zeta = zeta;
    request.factor_id = factor;
    request.theta = theta;
    request.xi = xi;
    request.n_points = n_points;
    request.n_items = n_items;
    request.n_dims = n_dims;
    request.latent_dim = ld;
    request.gamma = std::exp(-0.3);
    request.eps_distance = 0.01;
    request.interaction_kind = 1;
    const double cpu =
        steady_ms([&] { sink += scoring::bank_information_cpu_reduce(bank, theta, xi, n_points).item_info[7]; }, 5);
    bool ran = false;
    const double first = time_ms([&] { ran = gpu_scoring::bank_information_gpu(request).has_value(); });
    const double gpu =
        ran ? steady_ms([&] { sink += gpu_scoring::bank_information_gpu(request)->item_info[7]; }, 5) : 0;
    gpu_row("bank information 2000 points x 200 items", cpu, first, gpu, ran);
  }

  // Empirical reliability over 4 dimensions: 16,000 persons keep the kernel's two loops over them
  // within half of llvmpipe's loop budget; 200,000 persons exceed it there (the pass declines).
  for (const std::size_t n_persons : {std::size_t{16000}, std::size_t{200000}}) {
    const std::size_t n_dims = 4;
    std::vector<double> eap(n_persons * n_dims), sd(n_persons * n_dims);
    for (double& v : eap) v = z(rng);
    for (double& v : sd) v = 0.3 + 0.1 * std::fabs(z(rng));
    const double cpu = steady_ms(
        [&] { sink += scoring::dispatch_empirical_reliability_device(eap, sd, n_persons, n_dims, Device::Cpu)[0]; }, 5);
    bool ran = false;
    const double first =
        time_ms([&] { ran = gpu_scoring::empirical_reliability_gpu(eap, sd, n_persons, n_dims).has_value(); });
    const double gpu =
        ran ? steady_ms([&] { sink += (*gpu_scoring::empirical_reliability_gpu(eap, sd, n_persons, n_dims))[0]; }, 5)
            : 0;
    const std::string name = "empirical reliability " + std::to_string(n_persons) + " x 4";
    gpu_row(name.c_str(), cpu, first, gpu, ran);
  }

  // Crossed person effects: one score pass over 100,000 persons x 40 items.
  {
    const std::size_t n_persons = 100000, n_items = 40;
    std::vector<double> y(n_persons * n_items), slopes(n_items), intercepts(n_items), at(n_persons);
    std::bernoulli_distribution coin(0.5);
    for (double& v : y) v = coin(rng) ? 1.0 : 0.0;
    for (std::size_t j = 0; j < n_items; ++j) {
      slopes[j] = 1.0 + 0.2 * z(rng);
      intercepts[j] = z(rng);
    }
    for (double& v : at) v = z(rng);
    const std::size_t workers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const double cpu = steady_ms(
        [&] {
          sink +=
              multilevel::estimator::person_scores_cpu(y, slopes, intercepts, at, n_persons, n_items, workers).first[3];
        },
        5);
    bool ran = false;
    const double first = time_ms([&] {
      ran = gpu_multilevel::person_irt_scores_gpu(y, slopes, intercepts, at, n_persons, n_items).has_value();
    });
    const double gpu =
        ran ? steady_ms(
                  [&] {
                    sink +=
                        gpu_multilevel::person_irt_scores_gpu(y, slopes, intercepts, at, n_persons, n_items)->first[3];
                  },
                  5)
            : 0;
    gpu_row("crossed person-effect scores 100000 x 40", cpu, first, gpu, ran);
  }

  std::printf("[%g]\n", sink);
  return 0;
}

// Timings of the bifactor reduced E-step on the GPU (shared context) against the CPU E-step (all worker
// threads): one E-step at fixed parameters (the first GPU call, whose pipelines are compiled anew as
// at every call, then the steady state), and a short single-group fit under each device; the shared
// context is built once, beforehand. Sizes the adapter refuses (e.g. the
// loop budget of a software adapter) are reported as declining. Prints times; asserts nothing.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_gpu_report.hpp"
#include "bench_timing.hpp"
#include "bifactor/bifactor_grm.hpp"
#include "gpu/bifactor.hpp"
#include "gpu/runtime.hpp"
#include "gpu/shared_context.hpp"

using namespace ortavel_core;
namespace bg = ortavel_core::bifactor_grm;
namespace gb = ortavel_core::gpu_bifactor;

namespace {

using ortavel_bench::steady_ms;
using ortavel_bench::time_ms;

struct Case {
  std::size_t n_persons, n_items, n_specific, q_general, q_specific;
};

// Graded responses in three categories; items cycle through the blocks, every fifth is general-only.
struct Data {
  std::vector<std::size_t> y;
  std::vector<std::int32_t> smap;
  explicit Data(const Case& c) {
    std::mt19937 rng(7);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t i = 0; i < c.n_items; ++i)
      smap.push_back(i % 5 == 4 ? -1 : static_cast<std::int32_t>(i % c.n_specific));
    std::vector<double> s(c.n_specific);
    for (std::size_t p = 0; p < c.n_persons; ++p) {
      const double g = z(rng);
      for (double& v : s) v = z(rng);
      for (std::size_t i = 0; i < c.n_items; ++i) {
        const double eta = 1.2 * g + (smap[i] >= 0 ? 0.7 * s[static_cast<std::size_t>(smap[i])] : 0.0);
        const double r = u(rng);
        y.push_back(r < 1.0 / (1.0 + std::exp(-(eta - 0.8))) ? 2 : r < 1.0 / (1.0 + std::exp(-(eta + 0.8))) ? 1 : 0);
      }
    }
  }
};

void one_e_step(const Case& c) {
  const Data d(c);
  bg::BifactorConfig config;
  config.q_general = c.q_general;
  config.q_specific = c.q_specific;
  const bg::Mask none;
  auto v = bg::validate(d.y, none, d.smap, c.n_persons, c.n_items, c.n_specific, 3, config);
  const auto gr = bg::gh_rule(c.q_general), sr = bg::gh_rule(c.q_specific);
  if (!v || !gr || !sr) {
    std::printf("invalid case\n");
    return;
  }
  std::vector<double> lwg, lws;
  for (double w : gr->weights) lwg.push_back(std::log(w));
  for (double w : sr->weights) lws.push_back(std::log(w));
  std::vector<bg::ItemParams> items(c.n_items);
  for (std::size_t i = 0; i < c.n_items; ++i) {
    items[i].a_general = 1.0;
    items[i].thresholds = {0.8, -0.8};
    if (d.smap[i] >= 0) items[i].a_specific = 0.7;
  }
  const bg::Tables tables = bg::fill_logprob_tables(*v, items, gr->nodes, sr->nodes, c.q_general, c.q_specific);
  const std::vector<bg::Tables> by_group{tables};
  const std::vector<std::vector<double>> tg{gr->nodes};
  const std::vector<std::vector<std::vector<double>>> ts{std::vector<std::vector<double>>(c.n_specific, sr->nodes)};
  gb::ReducedEstepInputs in;
  in.y = d.y;
  in.tables = by_group;
  in.item_block = v->item_specific;
  in.blocks = v->blocks;
  in.tg = tg;
  in.ts = ts;
  in.log_wg = lwg;
  in.log_ws = lws;
  in.n_persons = c.n_persons;
  in.n_items = c.n_items;
  in.n_specific = c.n_specific;
  in.n_cat = 3;
  in.q_general = c.q_general;
  in.q_specific = c.q_specific;

  const double cpu = steady_ms(
      [&] {
        bg::e_step(*v, d.y, none, tables, lwg, lws, c.q_general, c.q_specific, gr->nodes, sr->nodes, Device::Cpu);
      },
      5);
  std::printf("E-step %6zu persons x %3zu items, %zu blocks, %2zu x %zu nodes: cpu %9.3f ms   ", c.n_persons,
              c.n_items, c.n_specific, c.q_general, c.q_specific, cpu);
  bool ran = true;
  const double first = time_ms([&] { ran = gb::e_step_reduced_gpu(in).has_value(); });
  if (!ran) {
    std::printf("gpu declined\n");
    return;
  }
  const double gpu = steady_ms([&] { gb::e_step_reduced_gpu(in); }, 3);
  std::printf("gpu first %9.3f ms, then %9.3f ms (gpu/cpu %.1f)\n", first, gpu, gpu / cpu);
}

void short_fit(const Case& c, std::size_t iterations) {
  const Data d(c);
  bg::BifactorConfig config;
  config.q_general = c.q_general;
  config.q_specific = c.q_specific;
  config.max_iter = iterations;
  const bg::Mask none;
  const auto fit = [&](Device device) {
    config.device = device;
    return bg::fit_bifactor_grm(d.y, none, d.smap, c.n_persons, c.n_items, c.n_specific, 3, config);
  };
  double loglik_cpu = 0.0, loglik_gpu = 0.0;
  const double cpu = time_ms([&] { loglik_cpu = fit(Device::Cpu)->loglik_trace.back(); });
  std::printf("fit of %zu iterations, %6zu persons x %3zu items: cpu %9.3f ms   ", iterations, c.n_persons,
              c.n_items, cpu);
  std::fflush(stdout);
  // Declines write one notice per E-step on standard error.
  const double gpu = time_ms([&] { loglik_gpu = fit(Device::Gpu)->loglik_trace.back(); });
  std::printf("gpu %9.3f ms (gpu/cpu %.1f; last log-likelihoods differ by %.2g)\n", gpu, gpu / cpu,
              loglik_gpu - loglik_cpu);
}

}  // namespace

int main() {
  if (ortavel_bench::print_adapter() == nullptr) return 0;
  bool shared = false;
  const double build = time_ms([&] { shared = gpu::CONTEXT.get() != nullptr; });
  if (shared) {
    std::printf("shared context built in %.3f ms\n", build);
  } else {
    std::printf("no shared context on this adapter: every GPU E-step declines\n");
  }
  // The first two sizes fit the loop budget of a software adapter; the third exceeds it there.
  const Case cases[] = {{600, 7, 2, 7, 5}, {400, 20, 3, 9, 5}, {20000, 40, 4, 11, 7}};
  for (const Case& c : cases) one_e_step(c);
  short_fit(cases[0], 5);
  return 0;
}

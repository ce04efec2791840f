// The latent-space joint likelihood (objective, log-likelihood and every gradient) on the CPU (all
// worker threads) and on the shared GPU context, for each model code at one moderate size: the first
// GPU call (context creation and pipeline use included), then the steady state, and how far the f32
// result lies from the CPU's. A software adapter is a correctness backend, not a speed-up. Prints
// times; asserts nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "bench_timing.hpp"
#include "gpu/joint.hpp"
#include "gpu/runtime.hpp"
#include "gpu/shared_context.hpp"
#include "lib/latent.hpp"

using namespace ortavel_core;

namespace {

using ortavel_bench::steady_ms;
using ortavel_bench::time_ms;

// The largest |gpu - cpu| over every gradient, relative to the largest |cpu| gradient.
double gradient_gap(const Gradients& g, const Gradients& c) {
  double gap = std::fabs(g.tau - c.tau), scale = std::fabs(c.tau);
  auto over = [&](const std::vector<double>& a, const std::vector<double>& b) {
    for (std::size_t k = 0; k < b.size(); ++k) {
      gap = std::max(gap, std::fabs(a[k] - b[k]));
      scale = std::max(scale, std::fabs(b[k]));
    }
  };
  over(g.theta, c.theta);
  over(g.alpha, c.alpha);
  over(g.b, c.b);
  over(g.xi, c.xi);
  over(g.zeta, c.zeta);
  return scale > 0.0 ? gap / scale : gap;
}

}  // namespace

int main() {
  // Within half of llvmpipe's loop budget: grad_zeta makes 5000 x (2 + 2) + 1 passes per invocation.
  constexpr std::size_t n_persons = 5000, n_items = 100, latent_dim = 2;
  const gpu::AdapterDescription* a = gpu::adapter();
  if (a == nullptr)
    std::printf("no adapter: the GPU path declines\n");
  else
    std::printf("adapter: %s%s; %u storage buffers per stage, the joint likelihood binds %u\n", a->device.c_str(),
                a->software ? " (software)" : "", a->limits.max_storage_buffers_per_stage, gpu::kJointStorageBuffers);
  std::printf("joint likelihood, %zu persons x %zu items, latent_dim %zu\n", n_persons, n_items, latent_dim);
  const ModelType models[] = {ModelType::MIRT,    ModelType::KVD2PLM, ModelType::KVDRM,
                              ModelType::ULS2PLM, ModelType::ULSRM,   ModelType::BIFAC2PLM};
  std::mt19937 rng(1);
  std::normal_distribution<double> z(0.0, 1.0);
  std::bernoulli_distribution coin(0.5), seen(0.9);
  double sink = 0.0;
  for (const ModelType model : models) {
    const char* name = model_name(model);
    const std::size_t n_dims = (model == ModelType::ULS2PLM || model == ModelType::ULSRM) ? 1 : 2;
    ModelSpec spec;
    spec.n_persons = n_persons;
    spec.n_items = n_items;
    spec.n_dims = n_dims;
    spec.latent_dim = latent_dim;
    spec.eps_distance = 0.01;
    spec.model = model;
    Params p;
    p.theta.resize(n_persons * n_dims);
    p.alpha.resize(n_items);
    p.b.resize(n_items);
    p.xi.resize(n_persons * latent_dim);
    p.zeta.resize(n_items * latent_dim);
    for (auto* list : {&p.theta, &p.b, &p.xi, &p.zeta})
      for (double& v : *list) v = z(rng);
    for (double& v : p.alpha) v = 0.2 * z(rng);
    p.tau = -0.3;
    std::vector<double> y(n_persons * n_items);
    std::unique_ptr<bool[]> observed(new bool[y.size()]);  // std::vector<bool> offers no span
    for (std::size_t c = 0; c < y.size(); ++c) {
      y[c] = coin(rng) ? 1.0 : 0.0;
      observed[c] = seen(rng);
    }
    const std::span<const bool> mask(observed.get(), y.size());
    std::vector<std::size_t> factor(n_items);
    for (std::size_t i = 0; i < n_items; ++i) factor[i] = i % n_dims;
    PenaltySpec pen;
    pen.lambda_theta = pen.lambda_xi = pen.lambda_zeta = pen.lambda_b = pen.lambda_alpha = pen.lambda_tau = 0.1;

    JointResult cpu_result;
    const double cpu = steady_ms([&] { cpu_result = neg_loglik_and_grad(y, mask, factor, p, spec, pen); }, 5);
    std::optional<JointResult> gpu_result;
    const double first = time_ms([&] { gpu_result = gpu::neg_loglik_and_grad_gpu(y, mask, factor, p, spec, pen); });
    sink += cpu_result.objective;
    if (!gpu_result) {
      std::printf("%-10s cpu %9.3f ms   gpu declined\n", name, cpu);
      continue;
    }
    const double gpu =
        steady_ms([&] { gpu_result = gpu::neg_loglik_and_grad_gpu(y, mask, factor, p, spec, pen); }, 3);
    std::printf("%-10s cpu %9.3f ms   gpu first %9.3f ms, then %9.3f ms (gpu/cpu %.1f); "
                "objective rel. gap %.1e, gradients %.1e\n",
                name, cpu, first, gpu, gpu / cpu,
                std::fabs(gpu_result->objective - cpu_result.objective) / std::fabs(cpu_result.objective),
                gradient_gap(gpu_result->gradients, cpu_result.gradients));
  }
  std::printf("[%g]\n", sink);
  return 0;
}

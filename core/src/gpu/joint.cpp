#include "gpu/joint.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "gpu/pass_helpers.hpp"
#include "gpu/shared_context.hpp"

namespace ortavel_core::gpu {

namespace {

struct Uniforms {
  std::uint32_t n_persons, n_items, n_dims, latent_dim, free_alpha, uses_space;
  float gamma, eps;
};
static_assert(sizeof(Uniforms) == 32);

std::vector<double> widen(const std::vector<float>& xs) { return std::vector<double>(xs.begin(), xs.end()); }

double sum_widened(const std::vector<float>& xs) {
  double s = 0.0;
  for (float x : xs) s += static_cast<double>(x);
  return s;
}

}  // namespace

bool joint_fits(std::size_t np, std::size_t ni, std::size_t nd, std::size_t ld, const DeviceLimits& limits) {
  // Every count and index of the kernels is 32-bit.
  if (!LimitCheck(limits).index(np, ni).index(np, nd).index(np, ld).index(ni, ld).index(nd).ok()) return false;
  const std::size_t cells = np * ni;
  // compute_e loops over the latent coordinates (distance), grad_b_alpha over the persons,
  // grad_theta over the items, grad_xi and grad_zeta over the items or persons with a distance each.
  const std::uint64_t distance = loop_passes(ld);
  return LimitCheck(limits)
      .loops(distance)
      .loops(loop_passes(np))
      .loops(loop_passes(ni))
      .loops(loop_passes(ni, distance))
      .loops(loop_passes(np, distance))
      .storage_buffers(16)
      .uniform(sizeof(Uniforms))
      .storage(cells)
      .storage(np * nd)
      .storage(ni)
      .storage(np * ld)
      .storage(ni * ld)
      .dispatch_1d(cells)
      .dispatch_1d(ni)
      .dispatch_1d(np * nd)
      .dispatch_1d(np * ld)
      .dispatch_1d(ni * ld)
      .ok();
}

std::optional<JointResult> neg_loglik_and_grad_gpu(std::span<const double> y,
                                                   std::optional<std::span<const bool>> mask,
                                                   std::span<const std::size_t> factor_id, const Params& params,
                                                   const ModelSpec& spec, const PenaltySpec& penalty) {
  const GpuContext* shared = CONTEXT.get();
  if (shared == nullptr) return std::nullopt;
  const Context& ctx = shared->base;
  const std::size_t np = spec.n_persons, ni = spec.n_items, nd = spec.n_dims, ld = spec.latent_dim;
  if (!joint_fits(np, ni, nd, ld, ctx.limits())) return std::nullopt;
  const std::size_t cells = np * ni;
  if (y.size() != cells || factor_id.size() != ni || (mask && mask->size() != cells) ||
      params.theta.size() != np * nd || params.alpha.size() != ni || params.b.size() != ni ||
      params.xi.size() != np * ld || params.zeta.size() != ni * ld)
    return std::nullopt;

  const bool free = free_slopes(spec.model);
  const bool latent = uses_latent(spec.model);
  const Uniforms record{static_cast<std::uint32_t>(np),
                        static_cast<std::uint32_t>(ni),
                        static_cast<std::uint32_t>(nd),
                        static_cast<std::uint32_t>(ld),
                        free ? 1u : 0u,
                        latent ? 1u : 0u,
                        latent ? static_cast<float>(std::exp(params.tau)) : 0.0f,
                        static_cast<float>(spec.eps_distance)};
  const std::vector<float> y32 = rounded_f32(y), theta32 = rounded_f32(params.theta), alpha32 = rounded_f32(params.alpha),
                           b32 = rounded_f32(params.b), xi32 = rounded_f32(params.xi), zeta32 = rounded_f32(params.zeta);
  std::vector<std::uint32_t> mask32(cells, 1u), factor32(ni);
  if (mask)
    for (std::size_t c = 0; c < cells; ++c) mask32[c] = (*mask)[c] ? 1u : 0u;
  for (std::size_t i = 0; i < ni; ++i) factor32[i] = static_cast<std::uint32_t>(factor_id[i]);

  auto lock = exclusive();
  const std::size_t lengths[8] = {cells, cells, cells, ni, ni, np * nd, np * ld, ni * ld};  // bindings 9-16
  std::optional<Buffer> inputs[9] = {
      create_buffer_with(ctx, "uniforms", usage::kUniform, std::as_bytes(std::span(&record, 1))),
      upload(ctx, "y", usage::kStorageIn, std::span<const float>(y32)),
      upload(ctx, "mask", usage::kStorageIn, std::span<const std::uint32_t>(mask32)),
      upload(ctx, "factor_id", usage::kStorageIn, std::span<const std::uint32_t>(factor32)),
      upload(ctx, "theta", usage::kStorageIn, std::span<const float>(theta32)),
      upload(ctx, "alpha", usage::kStorageIn, std::span<const float>(alpha32)),
      upload(ctx, "b", usage::kStorageIn, std::span<const float>(b32)),
      upload(ctx, "xi", usage::kStorageIn, std::span<const float>(xi32)),
      upload(ctx, "zeta", usage::kStorageIn, std::span<const float>(zeta32))};
  constexpr const char* kResultLabels[8] = {"e",          "objpart",    "taupart", "grad_b",
                                            "grad_alpha", "grad_theta", "grad_xi", "grad_zeta"};
  constexpr const char* kReadLabels[7] = {"objpart_read",    "taupart_read", "grad_b_read",  "grad_alpha_read",
                                          "grad_theta_read", "grad_xi_read", "grad_zeta_read"};
  std::optional<Buffer> results[8];
  std::optional<Buffer> staging[7];
  for (std::size_t k = 0; k < 8; ++k) {
    const auto bytes = buffer_bytes(lengths[k]);
    if (bytes) results[k] = create_buffer(ctx, kResultLabels[k], usage::kStorageOut, *bytes);
    if (!results[k]) return std::nullopt;
    if (k > 0 && !(staging[k - 1] = create_readback(ctx, kReadLabels[k - 1], lengths[k]))) return std::nullopt;
  }
  std::array<const Buffer*, 17> bound{};
  for (std::size_t k = 0; k < 9; ++k) {
    if (!inputs[k]) return std::nullopt;
    bound[k] = &*inputs[k];
  }
  for (std::size_t k = 0; k < 8; ++k) bound[9 + k] = &*results[k];
  auto group = create_bind_group(ctx, "ortavel-gpgpu-bind-group", shared->layout, bound);
  auto encoder = create_encoder(ctx, "ortavel");
  if (!group || !encoder) return std::nullopt;
  const std::size_t counts[kJointPipelines] = {cells, ni, np * nd, np * ld, ni * ld};
  for (std::size_t k = 0; k < kJointPipelines; ++k) {
    const Groups groups{*workgroups_for(counts[k]), 1, 1};
    if (!record_compute_pass(ctx, *encoder, shared->pipelines[k], *group, groups)) return std::nullopt;
  }
  std::array<Readback, 7> copies;
  for (std::size_t k = 0; k < 7; ++k) copies[k] = Readback{&*results[k + 1], &*staging[k], lengths[k + 1]};
  auto read = submit_and_readback(ctx, std::move(*encoder), copies);
  if (!read) return std::nullopt;
  for (const auto& values : *read)
    if (!all_finite(values)) return std::nullopt;

  const auto& r = *read;
  JointResult out;
  const double value = sum_widened(r[0]);
  Gradients& g = out.gradients;
  g.tau = sum_widened(r[1]);
  g.b = widen(r[2]);
  g.alpha = widen(r[3]);
  g.theta = widen(r[4]);
  g.xi = widen(r[5]);
  g.zeta = widen(r[6]);
  const double pen = add_penalty(params, penalty, free, latent, g);
  out.objective = value + pen;
  out.loglik = -value;
  return out;
}

}  // namespace ortavel_core::gpu

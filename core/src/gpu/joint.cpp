/*
 * Evaluates the negative log-likelihood and its gradients over a persons-by-items grid in one GPU
 * submission, then finishes in f64 on the host. Sizes are checked first by joint_fits, since the
 * later products and 32-bit casts rely on it; array lengths are compared after that. The inputs
 * are rounded to f32, with all parameter lists packed into one buffer whose offsets the gradients
 * share. Five compute passes run in a fixed order over one bind group, and three result buffers
 * come back. The host rejects the whole result on one non-finite value, sums the per-cell parts,
 * unpacks the gradients and adds the penalty. A step that declines yields no value, so a caller
 * does not see a partial result.
 */
#include "gpu/joint.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "gpu/pass_helpers.hpp"
#include "gpu/shared_context.hpp"

namespace ortavel_core::gpu {

namespace {

// The element offsets of theta, alpha, b, xi and zeta in the packed parameters, which are also those
// of their gradients in the packed gradients.
struct Offsets {
  std::uint32_t theta, alpha, b, xi, zeta;
};

// The record is copied to the device byte for byte, so field order and size are part of the shader
// interface. Six integers, two floats and five offsets make 52 bytes; the three padding words
// bring it to 64, a multiple of 16.
struct Uniforms {
  std::uint32_t n_persons, n_items, n_dims, latent_dim, free_alpha, uses_space;
  float gamma, eps;
  Offsets at;
  std::uint32_t pad[3];
};
static_assert(sizeof(Uniforms) == 64);

// The packed parameter lists: theta, alpha, b, xi, zeta one after another. The sum cannot wrap: the
// products are 32-bit counts (joint_fits checks them first) and n_items is an array's length.
struct Packing {
  Offsets at;
  std::size_t total;
};

// With np = 2, ni = 3, nd = 1 and ld = 2 the lengths are 2, 3, 3, 4 and 6, so the offsets are 0,
// 2, 5, 8 and 12 and the total is 18. The total stays a size_t, so that joint_fits can still see a
// sum beyond 32 bits that the casts of the offsets would cut off.
Packing packing(std::size_t np, std::size_t ni, std::size_t nd, std::size_t ld) {
  const std::vector<std::size_t> at = packed_offsets({np * nd, ni, ni, np * ld, ni * ld});
  auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
  return {{u32(at[0]), u32(at[1]), u32(at[2]), u32(at[3]), u32(at[4])}, at[5]};
}

// Lengths as given: the caller has checked them against the model sizes.
void put(std::vector<float>& packed, std::uint32_t at, std::span<const double> values) {
  for (std::size_t k = 0; k < values.size(); ++k) packed[at + k] = static_cast<float>(values[k]);
}

std::vector<double> widen(const std::vector<float>& xs, std::uint32_t at, std::size_t n) {
  return std::vector<double>(xs.begin() + at, xs.begin() + at + n);
}

// Adds in f64: a running f32 sum over a large grid would lose the small terms once the total has
// grown.
double sum_widened(const std::vector<float>& xs) {
  double s = 0.0;
  for (float x : xs) s += static_cast<double>(x);
  return s;
}

}  // namespace

// Works in two stages. The first check proves that each product fits 32 bits, so the plain
// multiplications after it, here and in packing, cannot wrap; the second compares the derived
// sizes with the device.
bool joint_fits(std::size_t np, std::size_t ni, std::size_t nd, std::size_t ld, const DeviceLimits& limits) {
  // Every count and index of the kernels is 32-bit.
  if (!LimitCheck(limits).index(np, ni).index(np, nd).index(np, ld).index(ni, ld).index(nd).ok()) return false;
  const std::size_t cells = np * ni;
  const std::size_t packed = packing(np, ni, nd, ld).total;
  // compute_e loops over the latent coordinates (distance), grad_b_alpha over the persons,
  // grad_theta over the items, grad_xi and grad_zeta over the items or persons with a distance each.
  const std::uint64_t distance = loop_passes(ld);
  // The packed total needs its own index check: five lists that each fit 32 bits can still add up
  // to more.
  return LimitCheck(limits)
      .loops(distance)
      .loops(loop_passes(np))
      .loops(loop_passes(ni))
      .loops(loop_passes(ni, distance))
      .loops(loop_passes(np, distance))
      .index(packed)
      .storage_buffers(kJointStorageBuffers)
      .uniform(sizeof(Uniforms))
      .storage(cells)
      .storage(ni)
      .storage(packed)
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
  // Must come before the length comparisons, whose products could otherwise wrap and match a wrong
  // array length.
  if (!joint_fits(np, ni, nd, ld, ctx.limits())) return std::nullopt;
  const std::size_t cells = np * ni;
  if (y.size() != cells || factor_id.size() != ni || (mask && mask->size() != cells) ||
      params.theta.size() != np * nd || params.alpha.size() != ni || params.b.size() != ni ||
      params.xi.size() != np * ld || params.zeta.size() != ni * ld)
    return std::nullopt;

  const bool free = free_slopes(spec.model);
  const bool latent = uses_latent(spec.model);
  const Packing pack = packing(np, ni, nd, ld);
  // Without the latent space gamma is 0 and tau is not read; with it gamma is exp(tau), computed
  // in f64 and then narrowed, so tau = 0 gives 1.
  const Uniforms record{static_cast<std::uint32_t>(np),
                        static_cast<std::uint32_t>(ni),
                        static_cast<std::uint32_t>(nd),
                        static_cast<std::uint32_t>(ld),
                        free ? 1u : 0u,
                        latent ? 1u : 0u,
                        latent ? static_cast<float>(std::exp(params.tau)) : 0.0f,
                        static_cast<float>(spec.eps_distance),
                        pack.at,
                        {0u, 0u, 0u}};
  std::vector<float> y32 = rounded_f32(y);
  std::vector<float> params32(pack.total);
  put(params32, pack.at.theta, params.theta);
  put(params32, pack.at.alpha, params.alpha);
  put(params32, pack.at.b, params.b);
  put(params32, pack.at.xi, params.xi);
  put(params32, pack.at.zeta, params.zeta);
  // An absent mask becomes all ones, so the kernels need no separate case for it. The flags are
  // widened to 32 bits because WGSL does not allow bool in a storage buffer.
  std::vector<std::uint32_t> mask32(cells, 1u), factor32(ni);
  if (mask)
    for (std::size_t c = 0; c < cells; ++c) mask32[c] = (*mask)[c] ? 1u : 0u;
  for (std::size_t i = 0; i < ni; ++i) factor32[i] = static_cast<std::uint32_t>(factor_id[i]);

  // The host arrays are moved into the closure and the record is copied, so the GPU work owns its
  // inputs and refers to no local of this function.
  auto read = run_on_gpu_thread([shared, record, cells, ni, np, nd, ld, total = pack.total, y32 = std::move(y32),
                                 mask32 = std::move(mask32), factor32 = std::move(factor32),
                                 params32 = std::move(params32)]() -> std::optional<std::vector<std::vector<float>>> {
    const Context& ctx = shared->base;
    // Bindings 0-4: the uniform record and the inputs; 5-8: e, objpart, taupart and the gradients.
    std::optional<Buffer> buffers[kJointStorageBuffers + 1] = {
        create_buffer_with(ctx, "uniforms", usage::kUniform, std::as_bytes(std::span(&record, 1))),
        upload(ctx, "y", usage::kStorageIn, std::span<const float>(y32)),
        upload(ctx, "mask", usage::kStorageIn, std::span<const std::uint32_t>(mask32)),
        upload(ctx, "factor_id", usage::kStorageIn, std::span<const std::uint32_t>(factor32)),
        upload(ctx, "params", usage::kStorageIn, std::span<const float>(params32))};
    constexpr const char* kResultLabels[4] = {"e", "objpart", "taupart", "grads"};
    constexpr const char* kReadLabels[3] = {"objpart_read", "taupart_read", "grads_read"};
    const std::size_t lengths[4] = {cells, cells, cells, total};
    std::optional<Buffer> staging[3];
    // Index 0 is e, which gets no staging buffer: it is used on the device only and not copied
    // back. The other three pair result k with staging buffer k - 1.
    for (std::size_t k = 0; k < 4; ++k) {
      const auto bytes = buffer_bytes(lengths[k]);
      if (bytes) buffers[5 + k] = create_buffer(ctx, kResultLabels[k], usage::kStorageOut, *bytes);
      if (!buffers[5 + k]) return std::nullopt;
      if (k > 0 && !(staging[k - 1] = create_readback(ctx, kReadLabels[k - 1], lengths[k]))) return std::nullopt;
    }
    auto group = bind_buffers(ctx, "ortavel-gpgpu-bind-group", shared->layout, buffers);
    auto encoder = create_encoder(ctx, "ortavel");
    if (!group || !encoder) return std::nullopt;
    // One entry per pipeline, in the order of shared->pipelines: a change to one order needs the
    // same change in the other, or a kernel runs over the wrong number of elements. The first pass
    // fills one value per cell, the others one per gradient element or item.
    const std::size_t counts[kJointPipelines] = {cells, ni, np * nd, np * ld, ni * ld};
    for (std::size_t k = 0; k < kJointPipelines; ++k) {
      // The dereference relies on joint_fits, which has already run dispatch_1d on these same five
      // counts. For example, 130 cells take 3 workgroups of 64.
      const Groups groups{*workgroups_for(counts[k]), 1, 1};
      if (!record_compute_pass(ctx, *encoder, shared->pipelines[k], *group, groups)) return std::nullopt;
    }
    std::array<Readback, 3> copies;
    // The read-back order set here is the one the host code indexes below: 0 is objpart, 1 is
    // taupart and 2 the packed gradients.
    for (std::size_t k = 0; k < 3; ++k) copies[k] = Readback{&*buffers[6 + k], &*staging[k], lengths[k + 1]};
    return submit_and_readback(ctx, std::move(*encoder), copies);
  });
  if (!read) return std::nullopt;
  for (const auto& values : *read)
    if (!all_finite(values)) return std::nullopt;

  const auto& r = *read;
  JointResult out;
  // The per-cell objective parts add up to the negative log-likelihood, still without the penalty.
  const double value = sum_widened(r[0]);
  Gradients& g = out.gradients;
  g.tau = sum_widened(r[1]);
  const std::vector<float>& grads = r[2];
  g.b = widen(grads, pack.at.b, ni);
  g.alpha = widen(grads, pack.at.alpha, ni);
  g.theta = widen(grads, pack.at.theta, np * nd);
  g.xi = widen(grads, pack.at.xi, np * ld);
  g.zeta = widen(grads, pack.at.zeta, ni * ld);
  // Runs after the gradients are filled in, since it takes them as an argument. The penalty enters
  // the objective but not loglik: a value of 120 with a penalty of 3 gives objective 123 and
  // loglik -120.
  const double pen = add_penalty(params, penalty, free, latent, g);
  out.objective = value + pen;
  out.loglik = -value;
  return out;
}

}  // namespace ortavel_core::gpu

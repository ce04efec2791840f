// Joint likelihood of the latent-space family: per-cell residuals and losses, then the per-parameter
// gradient sums. One invocation per index of the kernel's count (global x); all arithmetic in f32.
// The parameters share one buffer and their gradients another, laid out alike: each list starts at the
// element offset the uniform record gives for it.
struct Uniforms {
  n_persons: u32,
  n_items: u32,
  n_dims: u32,
  latent_dim: u32,
  free_alpha: u32,
  uses_space: u32,
  gamma: f32,
  eps: f32,
  theta_at: u32,
  alpha_at: u32,
  b_at: u32,
  xi_at: u32,
  zeta_at: u32,
  pad0: u32,
  pad1: u32,
  pad2: u32,
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read> y: array<f32>;
@group(0) @binding(2) var<storage, read> mask: array<u32>;
@group(0) @binding(3) var<storage, read> factor_id: array<u32>;
@group(0) @binding(4) var<storage, read> params: array<f32>;
@group(0) @binding(5) var<storage, read_write> e: array<f32>;
@group(0) @binding(6) var<storage, read_write> objpart: array<f32>;
@group(0) @binding(7) var<storage, read_write> taupart: array<f32>;
@group(0) @binding(8) var<storage, read_write> grads: array<f32>;

fn theta(k: u32) -> f32 { return params[u.theta_at + k]; }
fn alpha(k: u32) -> f32 { return params[u.alpha_at + k]; }
fn b(k: u32) -> f32 { return params[u.b_at + k]; }
fn xi(k: u32) -> f32 { return params[u.xi_at + k]; }
fn zeta(k: u32) -> f32 { return params[u.zeta_at + k]; }

fn slope(i: u32) -> f32 {
  if (u.free_alpha == 1u) {
    return exp(alpha(i));
  }
  return 1.0;
}

// sqrt(eps + sum over k of (xi[p, k] - zeta[i, k])^2), summed in k order starting from eps.
fn distance(p: u32, i: u32) -> f32 {
  var s = u.eps;
  for (var k = 0u; k < u.latent_dim; k = k + 1u) {
    let d = xi(p * u.latent_dim + k) - zeta(i * u.latent_dim + k);
    s = s + d * d;
  }
  return sqrt(s);
}

@compute @workgroup_size(64)
fn compute_e(@builtin(global_invocation_id) gid: vec3<u32>) {
  let c = gid.x;
  if (c >= u.n_persons * u.n_items) {
    return;
  }
  if (mask[c] == 0u) {
    e[c] = 0.0;
    objpart[c] = 0.0;
    taupart[c] = 0.0;
    return;
  }
  let p = c / u.n_items;
  let i = c % u.n_items;
  let d = factor_id[i];
  var r = 0.0;
  if (u.uses_space == 1u) {
    r = distance(p, i);
  }
  let eta = slope(i) * theta(p * u.n_dims + d) + b(i) - u.gamma * r;
  // The residual P - y. For eta >= 0, P rounds towards 1, so it is formed as (1 - y) - (1 - P) with
  // 1 - P = exp(-eta) / (1 + exp(-eta)) taken from eta: a correct response far below the item keeps
  // its small residual instead of 1 - 1 = 0.
  var ec: f32;
  if (eta >= 0.0) {
    ec = (1.0 - y[c]) - exp(-eta) / (1.0 + exp(-eta));
  } else {
    ec = exp(eta) / (1.0 + exp(eta)) - y[c];
  }
  objpart[c] = max(eta, 0.0) + log(1.0 + exp(-abs(eta))) - y[c] * eta;
  e[c] = ec;
  taupart[c] = ec * (-u.gamma * r);
}

@compute @workgroup_size(64)
fn grad_b_alpha(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.x;
  if (i >= u.n_items) {
    return;
  }
  let a = slope(i);
  let d = factor_id[i];
  var sb = 0.0;
  var sa = 0.0;
  for (var p = 0u; p < u.n_persons; p = p + 1u) {
    let ep = e[p * u.n_items + i];
    sb = sb + ep;
    if (u.free_alpha == 1u) {
      sa = sa + ep * a * theta(p * u.n_dims + d);
    }
  }
  grads[u.b_at + i] = sb;
  grads[u.alpha_at + i] = sa;
}

@compute @workgroup_size(64)
fn grad_theta_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = gid.x;
  if (idx >= u.n_persons * u.n_dims) {
    return;
  }
  let p = idx / u.n_dims;
  let d = idx % u.n_dims;
  var s = 0.0;
  for (var i = 0u; i < u.n_items; i = i + 1u) {
    if (factor_id[i] == d) {
      s = s + e[p * u.n_items + i] * slope(i);
    }
  }
  grads[u.theta_at + idx] = s;
}

@compute @workgroup_size(64)
fn grad_xi_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = gid.x;
  if (idx >= u.n_persons * u.latent_dim) {
    return;
  }
  var s = 0.0;
  if (u.uses_space == 1u) {
    let p = idx / u.latent_dim;
    let k = idx % u.latent_dim;
    for (var i = 0u; i < u.n_items; i = i + 1u) {
      let diff = xi(idx) - zeta(i * u.latent_dim + k);
      s = s + e[p * u.n_items + i] * (-(u.gamma * diff / distance(p, i)));
    }
  }
  grads[u.xi_at + idx] = s;
}

@compute @workgroup_size(64)
fn grad_zeta_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = gid.x;
  if (idx >= u.n_items * u.latent_dim) {
    return;
  }
  var s = 0.0;
  if (u.uses_space == 1u) {
    let i = idx / u.latent_dim;
    let k = idx % u.latent_dim;
    for (var p = 0u; p < u.n_persons; p = p + 1u) {
      let diff = xi(p * u.latent_dim + k) - zeta(idx);
      s = s + e[p * u.n_items + i] * u.gamma * diff / distance(p, i);
    }
  }
  grads[u.zeta_at + idx] = s;
}

// Plausible values on the scoring grid. posterior_pass: per (person, dimension, latent node) the log
// of sum_k exp(t_logw(k) + l_d(k, j)). sample_pass: per (person, draw) one latent node from its
// posterior, then per dimension one theta node given that latent node, each the first node whose
// running weight reaches the uniform times the total weight. All arithmetic in f32.

//!append gpu/shared/cells.wgsl
//!append gpu/shared/packed_reads.wgsl

// Sizes, then the element offset of every array within the binding that holds it.
struct PlausibleUniforms {
  n_persons: u32,
  n_items: u32,
  n_dims: u32,
  q_t: u32,
  n_x: u32,
  n_draws: u32,
  _pad0: u32,  // 0
  _pad1: u32,
  c0_off: u32,  // tabs
  t_logw_off: u32,
  x_logw_off: u32,
  t_nodes_off: u32,
  prior_mean_off: u32,
  prior_sd_off: u32,
  factor_off: u32,  // lists
  pos_off_off: u32,
  pos_items_off: u32,
  miss_off_off: u32,
  miss_items_off: u32,
  _pad2: u32,
};

@group(0) @binding(0) var<uniform> U: PlausibleUniforms;
@group(0) @binding(1) var<storage, read> logp0: array<f32>;
@group(0) @binding(2) var<storage, read> logp1: array<f32>;
// c0, the theta log-weights, the latent log-weights, the theta nodes and the prior means and
// standard deviations.
@group(0) @binding(3) var<storage, read> tabs: array<f32>;
// factor_id and the person-major offsets and items of the positive and missing answers.
@group(0) @binding(4) var<storage, read> lists: array<u32>;
@group(0) @binding(5) var<storage, read> random_uniforms: array<f32>;
@group(0) @binding(6) var<storage, read_write> log_zdx: array<f32>;
@group(0) @binding(7) var<storage, read_write> samples: array<f32>;

fn t_nodes(t: u32) -> f32 { return tabs[U.t_nodes_off + t]; }
fn prior_mean(d: u32) -> f32 { return tabs[U.prior_mean_off + d]; }
fn prior_sd(d: u32) -> f32 { return tabs[U.prior_sd_off + d]; }

const LOWEST: f32 = -3.402823e38;

// Equal to itself (tested on the bits: no NaN comparison) and of magnitude below 3.402823e38.
fn finite(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7f800000u) != 0x7f800000u && abs(x) < 3.402823e38;
}

// l_d(k, j) = cell_l(person, 0, d, k, j) (gpu/shared/cells.wgsl).
// (maximum, sum of exp(value - maximum)) over the theta nodes k of t_logw(k) + l_d(k, j); the
// maximum starts from the lowest f32.
fn theta_norm(person: u32, d: u32, j: u32) -> vec2<f32> {
  var top = LOWEST;
  for (var k = 0u; k < U.q_t; k = k + 1u) {
    top = max(top, t_logw(k) + cell_l(person, 0u, d, k, j));
  }
  var sum = 0.0;
  for (var k = 0u; k < U.q_t; k = k + 1u) {
    sum = sum + exp(t_logw(k) + cell_l(person, 0u, d, k, j) - top);
  }
  return vec2<f32>(top, sum);
}

@compute @workgroup_size(64)
fn posterior_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = gid.x;
  if (idx >= U.n_persons * U.n_dims * U.n_x) {
    return;
  }
  let j = idx % U.n_x;
  let pd = idx / U.n_x;
  let z = theta_norm(pd / U.n_dims, pd % U.n_dims, j);
  log_zdx[idx] = z.x + log(z.y);
}

// The latent log-weight of node j: x_logw(j) plus log Z_d(j) of every dimension.
fn latent_weight(person: u32, j: u32) -> f32 {
  var w = x_logw(j);
  for (var d = 0u; d < U.n_dims; d = d + 1u) {
    w = w + log_zdx[(person * U.n_dims + d) * U.n_x + j];
  }
  return w;
}

// Whether a (maximum, sum) pair can normalise weights: both finite, the sum positive.
fn usable(norm: vec2<f32>) -> bool {
  return finite(norm.x) && finite(norm.y) && norm.y > 0.0;
}

// A quiet NaN (0x7fc00000) in every value of one (person, draw); built from a uniform word so that
// no NaN constant expression is formed.
fn fail_draw(out_base: u32) {
  let nan = bitcast<f32>(0x7fc00000u | U._pad0);
  for (var d = 0u; d < U.n_dims; d = d + 1u) {
    samples[out_base + d] = nan;
  }
}

@compute @workgroup_size(64)
fn sample_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = gid.x;
  if (idx >= U.n_persons * U.n_draws) {
    return;
  }
  let person = idx / U.n_draws;
  let ubase = idx * (U.n_dims + 1u);
  let out_base = idx * U.n_dims;

  var top = LOWEST;
  for (var j = 0u; j < U.n_x; j = j + 1u) {
    top = max(top, latent_weight(person, j));
  }
  var sum = 0.0;
  for (var j = 0u; j < U.n_x; j = j + 1u) {
    sum = sum + exp(latent_weight(person, j) - top);
  }
  if (!usable(vec2<f32>(top, sum))) {
    fail_draw(out_base);
    return;
  }
  let goal = random_uniforms[ubase] * sum;
  var chosen = U.n_x - 1u;
  var run = 0.0;
  for (var j = 0u; j < U.n_x; j = j + 1u) {
    run = run + exp(latent_weight(person, j) - top);
    if (run >= goal) {
      chosen = j;
      break;
    }
  }

  for (var d = 0u; d < U.n_dims; d = d + 1u) {
    let z = theta_norm(person, d, chosen);
    if (!usable(z)) {
      fail_draw(out_base);
      return;
    }
    let dgoal = random_uniforms[ubase + 1u + d] * z.y;
    var node = U.q_t - 1u;
    var drun = 0.0;
    for (var k = 0u; k < U.q_t; k = k + 1u) {
      drun = drun + exp(t_logw(k) + cell_l(person, 0u, d, k, chosen) - z.x);
      if (drun >= dgoal) {
        node = k;
        break;
      }
    }
    samples[out_base + d] = prior_mean(d) + prior_sd(d) * t_nodes(node);
  }
}

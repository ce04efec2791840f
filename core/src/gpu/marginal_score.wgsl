// EAP scoring of persons against a frozen bank over the theta-by-latent-node grid of one context
// (the prior): one invocation per person writes its log marginal likelihood, the posterior mean and
// standard deviation of every trait dimension and the posterior mean of its latent position. The
// person's likelihood is recomputed from the item tables and its answer lists; all arithmetic in f32.
// The standard deviations come from deviations about the running posterior mean (Welford), not from
// E[theta^2] - E[theta]^2, which cancels in f32 where the posterior is narrow.

//!append gpu/shared/log_sum_exp.wgsl
//!append gpu/shared/cells.wgsl
//!append gpu/shared/packed_reads.wgsl
//!append gpu/shared/weighted_moments.wgsl

// Sizes, then the element offset of every array within the binding that holds it.
struct SU {
  n_persons: u32,
  n_items: u32,
  n_dims: u32,
  latent_dim: u32,
  q_t: u32,
  n_x: u32,
  _p0: u32,
  _p1: u32,
  c0_off: u32,  // tabs
  t_logw_off: u32,
  x_logw_off: u32,
  t_nodes_off: u32,
  x_grid_off: u32,
  prior_mean_off: u32,
  prior_sd_off: u32,
  factor_off: u32,  // lists
  pos_off_off: u32,
  pos_items_off: u32,
  miss_off_off: u32,
  miss_items_off: u32,
};

// The largest theta rule the host hands this kernel.
const MAX_QT: u32 = 41u;
// Per-dimension and per-coordinate sums are held in arrays of this length.
const MAX_DIMS: u32 = 8u;

@group(0) @binding(0) var<uniform> U: SU;
@group(0) @binding(1) var<storage, read> logp0: array<f32>;
@group(0) @binding(2) var<storage, read> logp1: array<f32>;
// c0, the theta log-weights, the latent log-weights, the theta nodes, the latent points and the
// prior means and standard deviations.
@group(0) @binding(3) var<storage, read> tabs: array<f32>;
// factor_id and the person-major offsets and items of the positive and missing answers.
@group(0) @binding(4) var<storage, read> lists: array<u32>;
@group(0) @binding(5) var<storage, read_write> theta_eap: array<f32>;
@group(0) @binding(6) var<storage, read_write> theta_sd: array<f32>;
@group(0) @binding(7) var<storage, read_write> xi_eap: array<f32>;
@group(0) @binding(8) var<storage, read_write> loglik: array<f32>;

fn t_nodes(t: u32) -> f32 { return tabs[U.t_nodes_off + t]; }
fn x_grid(k: u32) -> f32 { return tabs[U.x_grid_off + k]; }
fn prior_mean(d: u32) -> f32 { return tabs[U.prior_mean_off + d]; }
fn prior_sd(d: u32) -> f32 { return tabs[U.prior_sd_off + d]; }

// Log-sum-exp over the theta nodes of ln w_t + cell_l: the dimension's log normaliser at node x.
fn log_norm(p: u32, d: u32, x: u32) -> f32 {
  var acc = lse_start();
  for (var t = 0u; t < U.q_t; t = t + 1u) {
    acc = lse_add(acc, t_logw(t) + cell_l(p, 0u, d, t, x));
  }
  return lse_value(acc);
}

@compute @workgroup_size(64)
fn score_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let p = gid.x;
  if (p >= U.n_persons) {
    return;
  }
  var outer = lse_start();
  for (var x = 0u; x < U.n_x; x = x + 1u) {
    var sum = x_logw(x);
    for (var d = 0u; d < U.n_dims; d = d + 1u) {
      sum = sum + log_norm(p, d, x);
    }
    outer = lse_add(outer, sum);
  }
  let lp = lse_value(outer);
  loglik[p] = lp;

  var te: array<f32, MAX_DIMS>;
  var spread: array<Moments, MAX_DIMS>;
  var xe: array<f32, MAX_DIMS>;
  for (var x = 0u; x < U.n_x; x = x + 1u) {
    var z: array<f32, MAX_DIMS>;
    var sum = x_logw(x);
    for (var d = 0u; d < U.n_dims; d = d + 1u) {
      z[d] = log_norm(p, d, x);
      sum = sum + z[d];
    }
    let px = exp(sum - lp);
    for (var k = 0u; k < U.latent_dim; k = k + 1u) {
      xe[k] = xe[k] + px * x_grid(x * U.latent_dim + k);
    }
    for (var d = 0u; d < U.n_dims; d = d + 1u) {
      for (var t = 0u; t < U.q_t; t = t + 1u) {
        let theta = prior_mean(d) + prior_sd(d) * t_nodes(t);
        let pt = exp(t_logw(t) + cell_l(p, 0u, d, t, x) - z[d]);
        te[d] = te[d] + px * pt * theta;
        spread[d] = moments_add(spread[d], px * pt, theta);
      }
    }
  }
  for (var d = 0u; d < U.n_dims; d = d + 1u) {
    theta_eap[p * U.n_dims + d] = te[d];
    theta_sd[p * U.n_dims + d] = moments_sd(spread[d]);
  }
  for (var k = 0u; k < U.latent_dim; k = k + 1u) {
    xi_eap[p * U.latent_dim + k] = xe[k];
  }
}

// Marginal E-step over the theta-by-latent-node grid of every population context. lp_pass forms each
// (person, context) log marginal and the per-dimension log normalisers; nbar_pass and item_pass add
// the posterior mass of the persons, weighted by the host's outer weights, into each cell of the
// expected counts. One invocation per output element; all arithmetic in f32.

//!append gpu/shared/log_sum_exp.wgsl
//!append gpu/shared/cells.wgsl
//!append gpu/shared/packed_reads.wgsl

// Sizes, then the element offset of every array within the binding that holds it.
struct Uniforms {
  n_persons: u32,
  n_items: u32,
  n_dims: u32,
  n_ctx: u32,
  q_t: u32,
  n_x: u32,
  all_ctx: u32,
  _pad: u32,
  c0_off: u32,  // tabs
  t_logw_off: u32,
  x_logw_off: u32,
  factor_off: u32,  // lists
  ctx_off: u32,
  pos_off_off: u32,
  pos_items_off: u32,
  miss_off_off: u32,
  miss_items_off: u32,
  lp_off: u32,  // lp_logz
  logz_off: u32,
  item_off_off: u32,  // item_lists
  item_persons_off: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
};

// The largest theta rule the host hands these kernels.
const MAX_QT: u32 = 41u;
// Outer weights below this add nothing.
const MIN_WEIGHT: f32 = 1e-14;

@group(0) @binding(0) var<uniform> U: Uniforms;
@group(0) @binding(1) var<storage, read> logp0: array<f32>;
@group(0) @binding(2) var<storage, read> logp1: array<f32>;
// c0, the theta log-weights and the latent log-weights.
@group(0) @binding(3) var<storage, read> tabs: array<f32>;
// factor_id, ctx_of_person and the person-major offsets and items of the positive and missing answers.
@group(0) @binding(4) var<storage, read> lists: array<u32>;
// lp (written by lp_pass, one per person and context), then logz.
@group(0) @binding(5) var<storage, read_write> lp_logz: array<f32>;
@group(0) @binding(6) var<storage, read> w_outer: array<f32>;
@group(0) @binding(7) var<storage, read_write> out_acc: array<f32>;
// The item-major offsets and persons of one answer family.
@group(0) @binding(8) var<storage, read> item_lists: array<u32>;

fn ctx_of_person(p: u32) -> u32 { return lists[U.ctx_off + p]; }
fn lp_index(k: u32) -> u32 { return U.lp_off + k; }
fn logz_index(k: u32) -> u32 { return U.logz_off + k; }
fn item_off(i: u32) -> u32 { return item_lists[U.item_off_off + i]; }
fn item_person(e: u32) -> u32 { return item_lists[U.item_persons_off + e]; }

fn evaluated(p: u32, s: u32) -> bool {
  return U.all_ctx != 0u || ctx_of_person(p) == s;
}

// What person p adds to cell (s, d, t, x): nothing when the person is not evaluated in context s or
// its outer weight w is below MIN_WEIGHT, else w times the posterior mass of the cell (the latent
// node's posterior times the theta node's posterior given x on dimension d).
fn person_term(p: u32, s: u32, d: u32, t: u32, x: u32) -> f32 {
  if (!evaluated(p, s)) {
    return 0.0;
  }
  let w = w_outer[s * U.n_persons + p];
  if (w < MIN_WEIGHT) {
    return 0.0;
  }
  let base = (p * U.n_ctx + s) * U.n_dims;
  var sum = x_logw(x);
  for (var dd = 0u; dd < U.n_dims; dd = dd + 1u) {
    sum = sum + lp_logz[logz_index((base + dd) * U.n_x + x)];
  }
  let px = exp(sum - lp_logz[lp_index(p * U.n_ctx + s)]);
  let pt = exp(t_logw(t) + cell_l(p, s, d, t, x) - lp_logz[logz_index((base + d) * U.n_x + x)]);
  return w * px * pt;
}

@compute @workgroup_size(64)
fn lp_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = gid.x;
  if (k >= U.n_persons * U.n_ctx) {
    return;
  }
  let p = k / U.n_ctx;
  let s = k % U.n_ctx;
  if (!evaluated(p, s)) {
    return;
  }
  var outer = lse_start();
  for (var x = 0u; x < U.n_x; x = x + 1u) {
    var sum = x_logw(x);
    for (var d = 0u; d < U.n_dims; d = d + 1u) {
      var inner = lse_start();
      for (var t = 0u; t < U.q_t; t = t + 1u) {
        inner = lse_add(inner, t_logw(t) + cell_l(p, s, d, t, x));
      }
      let z = lse_value(inner);
      lp_logz[logz_index(((p * U.n_ctx + s) * U.n_dims + d) * U.n_x + x)] = z;
      sum = sum + z;
    }
    outer = lse_add(outer, sum);
  }
  lp_logz[lp_index(k)] = lse_value(outer);
}

@compute @workgroup_size(64)
fn nbar_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = gid.x;
  let cell = U.q_t * U.n_x;
  if (k >= U.n_ctx * U.n_dims * cell) {
    return;
  }
  let x = k % U.n_x;
  let t = (k / U.n_x) % U.q_t;
  let d = (k / cell) % U.n_dims;
  let s = k / (cell * U.n_dims);
  var acc = 0.0;
  for (var p = 0u; p < U.n_persons; p = p + 1u) {
    acc = acc + person_term(p, s, d, t, x);
  }
  out_acc[k] = acc;
}

@compute @workgroup_size(64)
fn item_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = gid.x;
  let cell = U.q_t * U.n_x;
  if (k >= U.n_ctx * U.n_items * cell) {
    return;
  }
  let x = k % U.n_x;
  let t = (k / U.n_x) % U.q_t;
  let i = (k / cell) % U.n_items;
  let s = k / (cell * U.n_items);
  let d = factor_of(i);
  var acc = 0.0;
  for (var e = item_off(i); e < item_off(i + 1u); e = e + 1u) {
    acc = acc + person_term(item_person(e), s, d, t, x);
  }
  out_acc[k] = acc;
}

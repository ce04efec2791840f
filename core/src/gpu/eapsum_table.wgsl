// Summed-score tables. recursion_pass: per (dimension, grid cell) the distribution of the number
// correct on the dimension's items (at most 256), by adding one item at a time. reduction_pass: per
// table row (dimension, score) the marginal probability of the score and the posterior mean and SD
// of theta given it, over the grid cells in order. All arithmetic in f32.
//
// The small inputs share two bindings, each list at its element offset in U: `lists` holds the u32
// lists dim_item_offsets, dim_items, score_offsets, score_dims and score_values; `grid` holds the f32
// theta log-weights, latent log-weights, theta nodes, prior means and prior SDs.
struct TableUniforms {
  n_dims: u32,
  q_t: u32,
  n_x: u32,
  cell: u32,  // q_t x n_x
  n_scores: u32,
  dim_item_offsets_at: u32,  // n_dims + 1 entries of `lists`: start of each dimension's items in dim_items
  dim_items_at: u32,         // item indices of dimension 0, then 1, ..., each ascending
  score_offsets_at: u32,     // n_dims + 1: first table row of each dimension
  score_dims_at: u32,        // n_scores: the dimension of each row
  score_values_at: u32,      // n_scores: the summed score of each row
  t_logw_at: u32,            // q_t entries of `grid`
  x_logw_at: u32,            // n_x
  t_nodes_at: u32,           // q_t, unscaled
  prior_mean_at: u32,        // n_dims
  prior_sd_at: u32,          // n_dims
  _pad0: u32,
};

@group(0) @binding(0) var<uniform> U: TableUniforms;
@group(0) @binding(1) var<storage, read> lists: array<u32>;
@group(0) @binding(2) var<storage, read> logp1: array<f32>;
@group(0) @binding(3) var<storage, read> grid: array<f32>;
@group(0) @binding(4) var<storage, read_write> score_dist: array<f32>;
@group(0) @binding(5) var<storage, read_write> score_prob: array<f32>;
@group(0) @binding(6) var<storage, read_write> eap: array<f32>;
@group(0) @binding(7) var<storage, read_write> posterior_sd: array<f32>;

// 1 - exp(v) for v <= 0, kept to f32 relative accuracy where exp(v) rounds to 1 (an item nearly
// certain to be answered 1): for v >= -0.5 from the series -v (1 + v/2 (1 + v/3 (... (1 + v/9)))),
// whose tail is below 1e-9 of the value there; below -0.5 directly, exp(v) < 0.61 leaving little
// cancellation.
fn one_minus_exp(v: f32) -> f32 {
  if (v < -0.5) {
    return 1.0 - exp(v);
  }
  var s = 1.0 + v / 9.0;
  s = 1.0 + v / 8.0 * s;
  s = 1.0 + v / 7.0 * s;
  s = 1.0 + v / 6.0 * s;
  s = 1.0 + v / 5.0 * s;
  s = 1.0 + v / 4.0 * s;
  s = 1.0 + v / 3.0 * s;
  s = 1.0 + v / 2.0 * s;
  return (0.0 - v) * s;
}

@compute @workgroup_size(64)
fn recursion_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let f = gid.x;
  if (f >= U.n_dims * U.cell) {
    return;
  }
  let dim = f / U.cell;
  let c = f % U.cell;
  let first = lists[U.dim_item_offsets_at + dim];
  let m = lists[U.dim_item_offsets_at + dim + 1u] - first;
  var dist: array<f32, 257>;
  for (var s = 0u; s <= m; s = s + 1u) {
    dist[s] = 0.0;
  }
  dist[0] = 1.0;
  for (var k = 0u; k < m; k = k + 1u) {
    let lp = logp1[lists[U.dim_items_at + first + k] * U.cell + c];
    let p = exp(lp);
    let q = one_minus_exp(lp);
    // Scores k + 1 down to 0, so that each update reads the distribution before this item.
    for (var s = k + 1u; s > 0u; s = s - 1u) {
      dist[s] = dist[s] * q + dist[s - 1u] * p;
    }
    dist[0] = dist[0] * q;
  }
  let row = lists[U.score_offsets_at + dim];
  for (var s = 0u; s <= m; s = s + 1u) {
    score_dist[(row + s) * U.cell + c] = dist[s];
  }
}

@compute @workgroup_size(64)
fn reduction_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let r = gid.x;
  if (r >= U.n_scores) {
    return;
  }
  let dim = lists[U.score_dims_at + r];
  let s = lists[U.score_values_at + r];
  let base = (lists[U.score_offsets_at + dim] + s) * U.cell;
  var p0 = 0.0;
  var m1 = 0.0;
  var m2 = 0.0;
  for (var c = 0u; c < U.cell; c = c + 1u) {
    let t = c / U.n_x;
    let x = c % U.n_x;
    let weight = exp(grid[U.t_logw_at + t] + grid[U.x_logw_at + x]);
    let theta = grid[U.prior_mean_at + dim] + grid[U.prior_sd_at + dim] * grid[U.t_nodes_at + t];
    let v = weight * score_dist[base + c];
    p0 = p0 + v;
    m1 = m1 + v * theta;
    m2 = m2 + v * theta * theta;
  }
  score_prob[r] = p0;
  if (p0 > 0.0) {
    let mean = m1 / p0;
    eap[r] = mean;
    posterior_sd[r] = sqrt(max(0.0, m2 / p0 - mean * mean));
  } else {
    eap[r] = grid[U.prior_mean_at + dim];
    posterior_sd[r] = grid[U.prior_sd_at + dim];
  }
}

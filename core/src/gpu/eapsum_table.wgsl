// Summed-score tables. recursion_pass: per (dimension, grid cell) the distribution of the number
// correct on the dimension's items (at most 256), by adding one item at a time. reduction_pass: per
// table row (dimension, score) the marginal probability of the score and the posterior mean and SD
// of theta given it, over the grid cells in order. All arithmetic in f32.
struct TableUniforms {
  n_dims: u32,
  q_t: u32,
  n_x: u32,
  cell: u32,  // q_t x n_x
  n_scores: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
};

@group(0) @binding(0) var<uniform> U: TableUniforms;
@group(0) @binding(1) var<storage, read> dim_item_offsets: array<u32>;
@group(0) @binding(2) var<storage, read> dim_items: array<u32>;
@group(0) @binding(3) var<storage, read> score_offsets: array<u32>;
@group(0) @binding(4) var<storage, read> logp1: array<f32>;
@group(0) @binding(5) var<storage, read> t_logw: array<f32>;
@group(0) @binding(6) var<storage, read> x_logw: array<f32>;
@group(0) @binding(7) var<storage, read> t_nodes: array<f32>;
@group(0) @binding(8) var<storage, read> prior_mean: array<f32>;
@group(0) @binding(9) var<storage, read> prior_sd: array<f32>;
@group(0) @binding(10) var<storage, read> score_dims: array<u32>;
@group(0) @binding(11) var<storage, read> score_values: array<u32>;
@group(0) @binding(12) var<storage, read_write> score_dist: array<f32>;
@group(0) @binding(13) var<storage, read_write> score_prob: array<f32>;
@group(0) @binding(14) var<storage, read_write> eap: array<f32>;
@group(0) @binding(15) var<storage, read_write> posterior_sd: array<f32>;

@compute @workgroup_size(64)
fn recursion_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let f = gid.x;
  if (f >= U.n_dims * U.cell) {
    return;
  }
  let dim = f / U.cell;
  let c = f % U.cell;
  let first = dim_item_offsets[dim];
  let m = dim_item_offsets[dim + 1u] - first;
  var dist: array<f32, 257>;
  for (var s = 0u; s <= m; s = s + 1u) {
    dist[s] = 0.0;
  }
  dist[0] = 1.0;
  for (var k = 0u; k < m; k = k + 1u) {
    let p = exp(logp1[dim_items[first + k] * U.cell + c]);
    // Scores k + 1 down to 0, so that each update reads the distribution before this item.
    for (var s = k + 1u; s > 0u; s = s - 1u) {
      dist[s] = dist[s] * (1.0 - p) + dist[s - 1u] * p;
    }
    dist[0] = dist[0] * (1.0 - p);
  }
  let row = score_offsets[dim];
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
  let dim = score_dims[r];
  let s = score_values[r];
  let base = (score_offsets[dim] + s) * U.cell;
  var p0 = 0.0;
  var m1 = 0.0;
  var m2 = 0.0;
  for (var c = 0u; c < U.cell; c = c + 1u) {
    let t = c / U.n_x;
    let x = c % U.n_x;
    let weight = exp(t_logw[t] + x_logw[x]);
    let theta = prior_mean[dim] + prior_sd[dim] * t_nodes[t];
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
    eap[r] = prior_mean[dim];
    posterior_sd[r] = prior_sd[dim];
  }
}

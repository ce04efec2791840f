// Summed-score tables. recursion_pass: per (dimension, grid cell) the distribution of the number
// correct on the dimension's items (at most 256), by adding one item at a time. reduction_pass: per
// table row (dimension, score) the marginal probability of the score and the posterior mean and SD
// of theta given it, over the grid cells in order. All arithmetic in f32.
//
// A score's probability at a cell can lie far below the f32 range (the product of many items' P or
// 1 - P), so every probability is held as a mantissa in [0.5, 1) and a binary exponent: the items'
// P and 1 - P and the grid weights come split so from the host (formed there in f64 from ln P and
// ln (1 - P)), the recursion keeps each score's own exponent, and the reduction sums each score's
// cells scaled to the largest so far and writes the probability as mantissa and exponent.
//
// The small inputs share two bindings, each list at its element offset in U: `lists` holds the u32
// lists dim_item_offsets, dim_items, score_offsets, score_dims and score_values; `grid` holds the f32
// theta weights, latent weights (each a mantissa and an exponent), theta nodes, prior means and SDs.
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
  t_w_at: u32,               // 2 q_t entries of `grid`: mantissa and exponent of each theta weight
  x_w_at: u32,               // 2 n_x
  t_nodes_at: u32,           // q_t, unscaled
  prior_mean_at: u32,        // n_dims
  prior_sd_at: u32,          // n_dims
  _pad0: u32,
};

// m 2^e with m in [0.5, 1).
struct Scaled {
  m: f32,
  e: i32,
};

// One item at one grid cell: P(1) and P(0).
struct ItemCell {
  p: Scaled,
  q: Scaled,
};

// One table row, read back as f32: the score probability as mantissa and exponent (a whole number
// f32 holds exactly), the posterior mean and SD.
struct TableRow {
  prob_m: f32,
  prob_e: f32,
  eap: f32,
  sd: f32,
};

@group(0) @binding(0) var<uniform> U: TableUniforms;
@group(0) @binding(1) var<storage, read> lists: array<u32>;
@group(0) @binding(2) var<storage, read> items: array<ItemCell>;  // item x cell + c
@group(0) @binding(3) var<storage, read> grid: array<f32>;
@group(0) @binding(4) var<storage, read_write> score_dist: array<Scaled>;  // row x cell + c
@group(0) @binding(5) var<storage, read_write> rows: array<TableRow>;

//!append gpu/shared/weighted_moments.wgsl

// m 2^d for d <= 0; below 2^-127 the value is negligible beside the one it is added to.
fn down(m: f32, d: i32) -> f32 {
  return ldexp(m, max(d, -127));
}

// A mantissa in [0.25, 2) brought back to [0.5, 1).
fn normal(m: f32, e: i32) -> Scaled {
  if (m >= 1.0) {
    return Scaled(m * 0.5, e + 1);
  }
  if (m < 0.5) {
    return Scaled(m * 2.0, e - 1);
  }
  return Scaled(m, e);
}

// The product as it comes: of two mantissas in [0.5, 1) one in [0.25, 1).
fn times(a: Scaled, b: Scaled) -> Scaled {
  return Scaled(a.m * b.m, a.e + b.e);
}

// The sum of two values with mantissas in [0.25, 1), with a mantissa in [0.5, 1).
fn plus(a: Scaled, b: Scaled) -> Scaled {
  if (a.e >= b.e) {
    return normal(a.m + down(b.m, b.e - a.e), a.e);
  }
  return normal(b.m + down(a.m, a.e - b.e), b.e);
}

fn weight(at: u32, k: u32) -> Scaled {
  return Scaled(grid[at + 2u * k], i32(grid[at + 2u * k + 1u]));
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
  // Scores 0 .. k of the first k items; every one is positive.
  var dist: array<Scaled, 257>;
  dist[0] = Scaled(0.5, 1);
  for (var k = 0u; k < m; k = k + 1u) {
    let item = items[lists[U.dim_items_at + first + k] * U.cell + c];
    // Scores k + 1 down to 0, so that each update reads the distribution before this item.
    let top = times(dist[k], item.p);
    dist[k + 1u] = normal(top.m, top.e);
    for (var s = k; s > 0u; s = s - 1u) {
      dist[s] = plus(times(dist[s], item.q), times(dist[s - 1u], item.p));
    }
    let bottom = times(dist[0], item.q);
    dist[0] = normal(bottom.m, bottom.e);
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
  // The weights so far are held in units of 2^top, top the largest exponent met.
  var acc = moments_start();
  var top = 0;
  for (var c = 0u; c < U.cell; c = c + 1u) {
    let t = c / U.n_x;
    let x = c % U.n_x;
    // A mantissa in [0.125, 1): exponents differ from the value's by at most 3, enough for scaling.
    let v = times(times(weight(U.t_w_at, t), weight(U.x_w_at, x)), score_dist[base + c]);
    if (c == 0u) {
      top = v.e;
    } else if (v.e > top) {
      acc = moments_scale(acc, down(1.0, top - v.e));
      top = v.e;
    }
    let theta = grid[U.prior_mean_at + dim] + grid[U.prior_sd_at + dim] * grid[U.t_nodes_at + t];
    acc = moments_add(acc, down(v.m, v.e - top), theta);
  }
  // acc.w is at least the mantissa of the cell that set top, 0.5 x 0.5 x 0.5.
  let total = frexp(acc.w);
  rows[r] = TableRow(total.fract, f32(top + total.exp), acc.mean, moments_sd(acc));
}

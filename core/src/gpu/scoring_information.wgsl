// Bank information at many points: the information a^2 P (1 - P) of every (point, item), then the
// test information of every (point, dimension) as the sum over the dimension's items in item order.
// One invocation per output value (global x); all arithmetic in f32.
//
// The bank's small f32 arrays share the binding `bank`: the log slopes at element 0, the intercepts
// at intercept_at and the pair [gamma, eps_distance] at scalars_at.
struct InformationUniforms {
  n_points: u32,
  n_items: u32,
  n_dims: u32,
  latent_dim: u32,
  free_alpha: u32,
  interaction_kind: u32,  // 0 none, 1 distance, 2 inner product
  intercept_at: u32,  // n_items
  scalars_at: u32,    // 2
};

@group(0) @binding(0) var<uniform> U: InformationUniforms;
@group(0) @binding(1) var<storage, read> bank: array<f32>;
@group(0) @binding(2) var<storage, read> zeta: array<f32>;
@group(0) @binding(3) var<storage, read> factor_id: array<u32>;
@group(0) @binding(4) var<storage, read> theta: array<f32>;
@group(0) @binding(5) var<storage, read> xi: array<f32>;
@group(0) @binding(6) var<storage, read_write> item_info: array<f32>;
@group(0) @binding(7) var<storage, read_write> test_info: array<f32>;

@compute @workgroup_size(64)
fn item_information_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = gid.x;
  if (idx >= U.n_points * U.n_items) {
    return;
  }
  let point = idx / U.n_items;
  let item = idx % U.n_items;
  let d = factor_id[item];
  var a = 1.0;
  if (U.free_alpha != 0u) {
    a = exp(bank[item]);
  }
  var eta = a * theta[point * U.n_dims + d] + bank[U.intercept_at + item];
  if (U.interaction_kind == 1u) {
    var dist2 = bank[U.scalars_at + 1u];
    for (var k = 0u; k < U.latent_dim; k = k + 1u) {
      let diff = xi[point * U.latent_dim + k] - zeta[item * U.latent_dim + k];
      dist2 = dist2 + diff * diff;
    }
    eta = eta - bank[U.scalars_at] * sqrt(dist2);
  } else if (U.interaction_kind == 2u) {
    var s = 0.0;
    for (var k = 0u; k < U.latent_dim; k = k + 1u) {
      s = s + zeta[item * U.latent_dim + k] * xi[point * U.latent_dim + k];
    }
    eta = eta + s;
  }
  // P (1 - P) as e / (1 + e)^2 with e = exp(-|eta|): the same value, but to f32 relative accuracy
  // far from the item, where P rounds to 1 (or to 0) and P (1 - P) formed from it would be 0.
  let e = exp(-abs(eta));
  let q = 1.0 + e;
  item_info[idx] = a * a * (e / (q * q));
}

@compute @workgroup_size(64)
fn test_information_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = gid.x;
  if (idx >= U.n_points * U.n_dims) {
    return;
  }
  let point = idx / U.n_dims;
  let d = idx % U.n_dims;
  var s = 0.0;
  for (var item = 0u; item < U.n_items; item = item + 1u) {
    if (factor_id[item] == d) {
      s = s + item_info[point * U.n_items + item];
    }
  }
  test_info[idx] = s;
}

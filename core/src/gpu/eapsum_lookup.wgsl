// Summed-score lookup: per (person, dimension) the number correct on the dimension's items, then the
// table's posterior mean and SD at that score.
struct LookupUniforms {
  n_persons: u32,
  n_items: u32,
  n_dims: u32,
  _pad0: u32,
};

@group(0) @binding(0) var<uniform> U: LookupUniforms;
@group(0) @binding(1) var<storage, read> responses: array<f32>;
@group(0) @binding(2) var<storage, read> factor_id: array<u32>;
@group(0) @binding(3) var<storage, read> table_offsets: array<u32>;
@group(0) @binding(4) var<storage, read> table_eap: array<f32>;
@group(0) @binding(5) var<storage, read> table_sd: array<f32>;
@group(0) @binding(6) var<storage, read_write> theta_out: array<f32>;
@group(0) @binding(7) var<storage, read_write> sd_out: array<f32>;

@compute @workgroup_size(64)
fn lookup_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let f = gid.x;
  if (f >= U.n_persons * U.n_dims) {
    return;
  }
  let person = f / U.n_dims;
  let dim = f % U.n_dims;
  var score = 0u;
  for (var i = 0u; i < U.n_items; i = i + 1u) {
    if (factor_id[i] == dim) {
      score = score + u32(responses[person * U.n_items + i]);
    }
  }
  let at = table_offsets[dim] + score;
  theta_out[f] = table_eap[at];
  sd_out[f] = table_sd[at];
}

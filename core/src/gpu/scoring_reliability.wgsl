// Empirical reliability: one invocation per trait dimension computes var / (var + mse) of the
// posterior means and standard deviations in f32, or a quiet NaN when the denominator is not
// positive.
struct ReliabilityUniforms {
  n_persons: u32,
  n_dims: u32,
  _pad0: u32,  // 0
  _pad1: u32,
};

@group(0) @binding(0) var<uniform> U: ReliabilityUniforms;
@group(0) @binding(1) var<storage, read> theta_eap: array<f32>;
@group(0) @binding(2) var<storage, read> theta_sd: array<f32>;
@group(0) @binding(3) var<storage, read_write> reliability: array<f32>;

@compute @workgroup_size(64)
fn empirical_reliability_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let d = gid.x;
  if (d >= U.n_dims) {
    return;
  }
  let n = f32(U.n_persons);
  var sum = 0.0;
  for (var p = 0u; p < U.n_persons; p = p + 1u) {
    sum = sum + theta_eap[p * U.n_dims + d];
  }
  let mean = sum / n;
  var ss = 0.0;
  var s2 = 0.0;
  for (var p = 0u; p < U.n_persons; p = p + 1u) {
    let dev = theta_eap[p * U.n_dims + d] - mean;
    ss = ss + dev * dev;
    let sd = theta_sd[p * U.n_dims + d];
    s2 = s2 + sd * sd;
  }
  let variance = ss / n;
  let mse = s2 / n;
  let denom = variance + mse;
  if (denom > 0.0) {
    reliability[d] = variance / denom;
  } else {
    // 0x7fc00000 through a uniform word, so that no NaN constant expression is formed.
    reliability[d] = bitcast<f32>(0x7fc00000u | U._pad0);
  }
}

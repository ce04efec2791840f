// Runtime self-test. main: out[i] = input[i] * scale + i, over a dispatch spread across up to three
// dimensions (linear workgroup number x + y X + z X Y, 64 invocations each). loop_probe: the first
// invocation runs one loop of n trips, each adding an input value of 1 read from memory (so that no
// compiler can count the trips without running them), and stores how many trips it made.

//!append gpu/shared/work_index.wgsl

struct Params {
  n: u32,
  scale: f32,
  pad0: u32,
  pad1: u32,
};

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read> input: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
  let i = work_index(wid, groups, lid);
  if (i >= params.n) {
    return;
  }
  output[i] = input[i] * params.scale + f32(i);
}

@compute @workgroup_size(64)
fn loop_probe(@builtin(local_invocation_index) lid: u32) {
  if (lid != 0u) {
    return;
  }
  var trips = 0u;
  for (var i = 0u; i < params.n; i = i + 1u) {
    trips = trips + u32(input[i % 64u]);
  }
  output[0] = f32(trips);
}

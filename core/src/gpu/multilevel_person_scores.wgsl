// Crossed person-effects score pass: one invocation per person computes the binary 2PL score and
// information with respect to the person's location. Missing cells (NaN or negative) are skipped.
struct Dims {
  n_persons: u32,
  n_items: u32,
  pad0: u32,
  pad1: u32,
};

@group(0) @binding(0) var<uniform> dims: Dims;
@group(0) @binding(1) var<storage, read> y: array<f32>;
@group(0) @binding(2) var<storage, read> slopes: array<f32>;
@group(0) @binding(3) var<storage, read> intercepts: array<f32>;
@group(0) @binding(4) var<storage, read> locations: array<f32>;
@group(0) @binding(5) var<storage, read_write> residual: array<f32>;
@group(0) @binding(6) var<storage, read_write> information: array<f32>;

fn logistic(x: f32) -> f32 {
  if (x >= 0.0) {
    return 1.0 / (1.0 + exp(-x));
  }
  let e = exp(x);
  return e / (1.0 + e);
}

@compute @workgroup_size(64)
fn person_score_pass(@builtin(global_invocation_id) gid: vec3<u32>) {
  let person = gid.x;
  if (person >= dims.n_persons) {
    return;
  }
  var score: f32 = 0.0;
  var weight: f32 = 0.0;
  let location = locations[person];
  for (var item: u32 = 0u; item < dims.n_items; item = item + 1u) {
    let response = y[person * dims.n_items + item];
    if (response != response || response < 0.0) {
      continue;
    }
    let slope = slopes[item];
    let p = logistic(slope * location + intercepts[item]);
    score = score + slope * (response - p);
    weight = weight + slope * slope * p * (1.0 - p);
  }
  residual[person] = score;
  information[person] = weight;
}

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

// P and 1 - P of a logit, both from e = exp(-|x|), so that neither is formed as 1 minus a rounded
// value: far from the item the smaller one keeps f32 relative accuracy instead of becoming 0.
fn logistic_pair(x: f32) -> vec2<f32> {
  let e = exp(-abs(x));
  let q = 1.0 + e;
  if (x >= 0.0) {
    return vec2<f32>(1.0 / q, e / q);
  }
  return vec2<f32>(e / q, 1.0 / q);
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
    let pq = logistic_pair(slope * location + intercepts[item]);
    // A response of 1 leaves 1 - P: take it as such rather than as 1 minus the rounded P.
    var residual_term = response - pq.x;
    if (response > 0.5) {
      residual_term = (response - 1.0) + pq.y;
    }
    score = score + slope * residual_term;
    weight = weight + slope * slope * pq.x * pq.y;
  }
  residual[person] = score;
  information[person] = weight;
}

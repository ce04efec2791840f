// Shared WGSL: a module names it on a line "//!append gpu/shared/weighted_moments.wgsl" and the build
// adds this text after the module's own, so the module's line numbers stay those of its file.
//
// Weighted mean and sum of squared deviations from it, updated one weighted value at a time (the
// weighted form of Welford's update), so that the variance keeps f32 accuracy where E[x^2] - E[x]^2
// would cancel (a narrow posterior far from 0). Each step combines the mass so far (weight W, mean m)
// with a value x of weight w: the new mean moves from the heavier side, m + d w / (W + w) or
// x - d W / (W + w) with d = x - m, and the squared deviations grow by d^2 w W / (W + w); neither
// form subtracts nearly equal numbers when one side outweighs the other by far (a posterior mode met
// after its light tail).
struct Moments {
  w: f32,
  mean: f32,
  m2: f32,
};

fn moments_start() -> Moments {
  return Moments(0.0, 0.0, 0.0);
}

// A weight that is not positive (one that underflowed) adds nothing.
fn moments_add(acc: Moments, w: f32, x: f32) -> Moments {
  if (!(w > 0.0)) {
    return acc;
  }
  let total = acc.w + w;
  let d = x - acc.mean;
  let new_share = w / total;
  let old_share = acc.w / total;
  let mean = select(acc.mean + d * new_share, x - d * old_share, w > acc.w);
  return Moments(total, mean, acc.m2 + d * d * (w * old_share));
}

// Every weight so far times s; the mean stays.
fn moments_scale(acc: Moments, s: f32) -> Moments {
  return Moments(acc.w * s, acc.mean, acc.m2 * s);
}

fn moments_sd(acc: Moments) -> f32 {
  if (acc.w > 0.0) {
    return sqrt(max(acc.m2 / acc.w, 0.0));
  }
  return 0.0;
}

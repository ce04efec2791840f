// Shared WGSL: a module names it on a line "//!append gpu/shared/log_sum_exp.wgsl" and the build adds
// this text after the module's own, so the module's line numbers stay those of its file.
//
// Streaming log-sum-exp: running maximum m and the sum a of exp(v - m).
struct Lse {
  m: f32,
  a: f32,
};

fn lse_start() -> Lse {
  return Lse(-3.4e38, 0.0);
}

fn lse_add(acc: Lse, v: f32) -> Lse {
  if (v > acc.m) {
    return Lse(v, acc.a * exp(acc.m - v) + 1.0);
  }
  return Lse(acc.m, acc.a + exp(v - acc.m));
}

fn lse_value(acc: Lse) -> f32 {
  return acc.m + log(acc.a);
}

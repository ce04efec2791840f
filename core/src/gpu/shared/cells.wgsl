// Shared WGSL: a module names it on a line "//!append gpu/shared/cells.wgsl" and the build adds this
// text after the module's own, so the module's line numbers stay those of its file. The module
// declares the uniform record U (q_t, n_x, n_dims, n_items) and the reads, wherever its layout keeps
// the arrays: c0_at, logp0_at and logp1_at (table values by flat index), factor_of (an item's
// dimension), pos_off_at, pos_item_at, miss_off_at and miss_item_at (the person-major answer lists).
//
// Person p's log-likelihood on dimension d at theta node t and latent node x in context s: the
// dimension's sum of ln P(0) (observed zeros), plus ln P(1) - ln P(0) of each item answered 1, minus
// ln P(0) of each missing item. The tables hold the contexts one after another; a single context is 0.
fn cell_l(p: u32, s: u32, d: u32, t: u32, x: u32) -> f32 {
  let cell = U.q_t * U.n_x;
  let j = t * U.n_x + x;
  var v = c0_at((s * U.n_dims + d) * cell + j);
  let row = s * U.n_items;
  for (var e = pos_off_at(p); e < pos_off_at(p + 1u); e = e + 1u) {
    let i = pos_item_at(e);
    if (factor_of(i) == d) {
      let k = (row + i) * cell + j;
      v = v + (logp1_at(k) - logp0_at(k));
    }
  }
  for (var e = miss_off_at(p); e < miss_off_at(p + 1u); e = e + 1u) {
    let i = miss_item_at(e);
    if (factor_of(i) == d) {
      v = v - logp0_at((row + i) * cell + j);
    }
  }
  return v;
}

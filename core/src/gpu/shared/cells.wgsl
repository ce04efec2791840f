// Shared WGSL: a module names it on a line "//!append gpu/shared/cells.wgsl" and the build adds this
// text after the module's own, so the module's line numbers stay those of its file. The module
// declares what it reads: the uniform record U (q_t, n_x, n_dims, n_items) and the storage arrays
// c0, logp0, logp1, factor_id, pos_off, pos_items, miss_off and miss_items.
//
// Person p's log-likelihood on dimension d at theta node t and latent node x in context s: the
// dimension's sum of ln P(0) (observed zeros), plus ln P(1) - ln P(0) of each item answered 1, minus
// ln P(0) of each missing item. The tables hold the contexts one after another; a single context is 0.
fn cell_l(p: u32, s: u32, d: u32, t: u32, x: u32) -> f32 {
  let cell = U.q_t * U.n_x;
  let j = t * U.n_x + x;
  var v = c0[(s * U.n_dims + d) * cell + j];
  let row = s * U.n_items;
  for (var e = pos_off[p]; e < pos_off[p + 1u]; e = e + 1u) {
    let i = pos_items[e];
    if (factor_id[i] == d) {
      let k = (row + i) * cell + j;
      v = v + (logp1[k] - logp0[k]);
    }
  }
  for (var e = miss_off[p]; e < miss_off[p + 1u]; e = e + 1u) {
    let i = miss_items[e];
    if (factor_id[i] == d) {
      v = v - logp0[(row + i) * cell + j];
    }
  }
  return v;
}

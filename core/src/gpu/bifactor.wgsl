// Reduced bifactor E-step: per person the specific factors are integrated block by block inside each
// general node, then the general factor; the reductions loop over all persons in index order, so no
// atomics are needed and every summation order is fixed. All arithmetic in f32 and u32.
//
// Layouts: yobs[p * ni + i] (-1 where not observed); the table of (g, i) starts at tab_off[g * ni + i],
// entry t * nc + k for a general-only item, (t * qs + h) * nc + k for an item in a block;
// blockacc and joint at ((p * ns + s) * qg + t) * qs + h; logi at (p * ns + s) * qg + t; counts at
// ((g * ni + i) * stride + m) * nc + k; moments row g * (3 + 2 ns): mass, first and second general
// moment, then ns specific masses and ns specific second moments. Each index is relative to the array,
// which starts at its offset in dims within the binding that holds it.

//!append gpu/shared/work_index.wgsl

// The sizes, then the element offset of every array in the binding that holds it.
struct Dims {
  np: u32,
  ni: u32,
  ns: u32,
  nc: u32,
  qg: u32,
  qs: u32,
  ng: u32,
  stride: u32,
  // in lists
  gid: u32,
  tab_off: u32,
  item_block: u32,
  blk_off: u32,
  blk_members: u32,
  // in reals
  log_wg: u32,
  log_ws: u32,
  tg: u32,
  ts: u32,
  // in work
  genlog: u32,
  logi: u32,
  postg: u32,
  anyobs: u32,
  // in results
  ll: u32,
  counts: u32,
  moments: u32,
};

@group(0) @binding(0) var<uniform> dims: Dims;
@group(0) @binding(1) var<storage, read> yobs: array<i32>;
@group(0) @binding(2) var<storage, read> tables: array<f32>;
// gid, tab_off, item_block (i32 bits), blk_off, blk_members.
@group(0) @binding(3) var<storage, read> lists: array<u32>;
// log_wg, log_ws, tg, ts.
@group(0) @binding(4) var<storage, read> reals: array<f32>;
@group(0) @binding(5) var<storage, read_write> blockacc: array<f32>;
@group(0) @binding(6) var<storage, read_write> joint: array<f32>;
// genlog, logi, postg, anyobs (1.0 when the person has an observed response in the block, else 0.0).
@group(0) @binding(7) var<storage, read_write> work: array<f32>;
// ll, counts, moments: everything read back.
@group(0) @binding(8) var<storage, read_write> results: array<f32>;

fn gid(p: u32) -> u32 {
  return lists[dims.gid + p];
}

fn tab_off(g: u32, i: u32) -> u32 {
  return lists[dims.tab_off + g * dims.ni + i];
}

fn item_block(i: u32) -> i32 {
  return bitcast<i32>(lists[dims.item_block + i]);
}

// Log-sum-exp maxima start here, so that an all -inf row gives -inf rather than NaN.
const kLowest: f32 = -1e38;

// A general node whose log weight is NaN (tested on the bits, which no optimiser may drop) or below
// -1e37 (its weight underflowed to zero) takes no joint posterior.
fn skipped_node(lw: f32) -> bool {
  return (bitcast<u32>(lw) & 0x7fffffffu) > 0x7f800000u || lw < -1e37;
}

// logi[p, s, t] for every block plus genlog[p, t]: the log of the general node's unnormalised posterior.
fn general_term(p: u32, t: u32) -> f32 {
  var a = work[dims.genlog + p * dims.qg + t];
  for (var s = 0u; s < dims.ns; s = s + 1u) {
    a = a + work[dims.logi + (p * dims.ns + s) * dims.qg + t];
  }
  return a;
}

@compute @workgroup_size(64)
fn accumulate(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
              @builtin(local_invocation_index) lid: u32) {
  let idx = work_index(wid, groups, lid);
  if (idx >= dims.np * dims.qg) {
    return;
  }
  let p = idx / dims.qg;
  let t = idx % dims.qg;
  let g = gid(p);
  let row = p * dims.ni;
  var general = reals[dims.log_wg + t];
  for (var i = 0u; i < dims.ni; i = i + 1u) {
    let y = yobs[row + i];
    if (item_block(i) < 0 && y >= 0) {
      general = general + tables[tab_off(g, i) + t * dims.nc + u32(y)];
    }
  }
  work[dims.genlog + p * dims.qg + t] = general;
  for (var s = 0u; s < dims.ns; s = s + 1u) {
    let first = lists[dims.blk_off + s];
    let end = lists[dims.blk_off + s + 1u];
    let base = ((p * dims.ns + s) * dims.qg + t) * dims.qs;
    var seen = 0.0;
    var m = kLowest;
    for (var h = 0u; h < dims.qs; h = h + 1u) {
      var acc = reals[dims.log_ws + h];
      for (var k = first; k < end; k = k + 1u) {
        let i = lists[dims.blk_members + k];
        let y = yobs[row + i];
        if (y >= 0) {
          acc = acc + tables[tab_off(g, i) + (t * dims.qs + h) * dims.nc + u32(y)];
          seen = 1.0;
        }
      }
      blockacc[base + h] = acc;
      m = max(m, acc);
    }
    var sum = 0.0;
    for (var h = 0u; h < dims.qs; h = h + 1u) {
      sum = sum + exp(blockacc[base + h] - m);
    }
    work[dims.logi + (p * dims.ns + s) * dims.qg + t] = m + log(sum);
    // One invocation per (p, s) writes the flag.
    if (t == 0u) {
      work[dims.anyobs + p * dims.ns + s] = seen;
    }
  }
}

@compute @workgroup_size(64)
fn normalize(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
             @builtin(local_invocation_index) lid: u32) {
  let p = work_index(wid, groups, lid);
  if (p >= dims.np) {
    return;
  }
  var m = kLowest;
  for (var t = 0u; t < dims.qg; t = t + 1u) {
    m = max(m, general_term(p, t));
  }
  var sum = 0.0;
  for (var t = 0u; t < dims.qg; t = t + 1u) {
    sum = sum + exp(general_term(p, t) - m);
  }
  results[dims.ll + p] = m + log(sum);
  for (var t = 0u; t < dims.qg; t = t + 1u) {
    work[dims.postg + p * dims.qg + t] = exp(general_term(p, t) - m) / sum;
  }
}

@compute @workgroup_size(64)
fn joint_post(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
              @builtin(local_invocation_index) lid: u32) {
  let idx = work_index(wid, groups, lid);
  if (idx >= dims.np * dims.ns * dims.qg) {
    return;
  }
  let t = idx % dims.qg;
  let ps = idx / dims.qg;
  let s = ps % dims.ns;
  let p = ps / dims.ns;
  let base = idx * dims.qs;
  let lw = reals[dims.log_wg + t];
  if (skipped_node(lw)) {
    for (var h = 0u; h < dims.qs; h = h + 1u) {
      joint[base + h] = 0.0;
    }
    return;
  }
  var others = 0.0;
  for (var s2 = 0u; s2 < dims.ns; s2 = s2 + 1u) {
    if (s2 != s) {
      others = others + work[dims.logi + (p * dims.ns + s2) * dims.qg + t];
    }
  }
  let rest = (work[dims.genlog + p * dims.qg + t] - lw) + others - results[dims.ll + p];
  for (var h = 0u; h < dims.qs; h = h + 1u) {
    joint[base + h] = exp(lw + blockacc[base + h] + rest);
  }
}

@compute @workgroup_size(64)
fn reduce_counts_gen(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
                     @builtin(local_invocation_index) lid: u32) {
  let idx = work_index(wid, groups, lid);
  if (idx >= dims.ng * dims.ni * dims.qg * dims.nc) {
    return;
  }
  let k = idx % dims.nc;
  let t = (idx / dims.nc) % dims.qg;
  let gi = idx / (dims.nc * dims.qg);
  let i = gi % dims.ni;
  let g = gi / dims.ni;
  let cell = (gi * dims.stride + t) * dims.nc + k;
  if (item_block(i) >= 0) {
    results[dims.counts + cell] = 0.0;
    return;
  }
  var sum = 0.0;
  for (var p = 0u; p < dims.np; p = p + 1u) {
    if (gid(p) == g && yobs[p * dims.ni + i] == i32(k)) {
      sum = sum + work[dims.postg + p * dims.qg + t];
    }
  }
  results[dims.counts + cell] = sum;
}

@compute @workgroup_size(64)
fn reduce_counts_blk(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
                     @builtin(local_invocation_index) lid: u32) {
  let idx = work_index(wid, groups, lid);
  if (idx >= dims.ng * dims.ni * dims.stride * dims.nc) {
    return;
  }
  // idx = ((g * ni + i) * stride + t * qs + h) * nc + k: the output cell itself.
  let k = idx % dims.nc;
  let m = (idx / dims.nc) % dims.stride;
  let gi = idx / (dims.nc * dims.stride);
  let i = gi % dims.ni;
  let g = gi / dims.ni;
  let block = item_block(i);
  if (block < 0) {
    return;
  }
  let s = u32(block);
  var sum = 0.0;
  for (var p = 0u; p < dims.np; p = p + 1u) {
    if (gid(p) == g && work[dims.anyobs + p * dims.ns + s] != 0.0 && yobs[p * dims.ni + i] == i32(k)) {
      sum = sum + joint[(p * dims.ns + s) * dims.stride + m];
    }
  }
  results[dims.counts + idx] = sum;
}

@compute @workgroup_size(64)
fn reduce_moments_g(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
                    @builtin(local_invocation_index) lid: u32) {
  let g = work_index(wid, groups, lid);
  if (g >= dims.ng) {
    return;
  }
  var w = 0.0;
  var s1 = 0.0;
  var s2 = 0.0;
  for (var p = 0u; p < dims.np; p = p + 1u) {
    if (gid(p) != g) {
      continue;
    }
    for (var t = 0u; t < dims.qg; t = t + 1u) {
      let post = work[dims.postg + p * dims.qg + t];
      let node = reals[dims.tg + g * dims.qg + t];
      w = w + post;
      s1 = s1 + post * node;
      s2 = s2 + post * node * node;
    }
  }
  let row = dims.moments + g * (3u + 2u * dims.ns);
  results[row] = w;
  results[row + 1u] = s1;
  results[row + 2u] = s2;
}

@compute @workgroup_size(64)
fn reduce_moments_s(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
                    @builtin(local_invocation_index) lid: u32) {
  let idx = work_index(wid, groups, lid);
  if (idx >= dims.ng * dims.ns) {
    return;
  }
  let s = idx % dims.ns;
  let g = idx / dims.ns;
  var w = 0.0;
  var s2 = 0.0;
  for (var p = 0u; p < dims.np; p = p + 1u) {
    if (gid(p) != g || work[dims.anyobs + p * dims.ns + s] == 0.0) {
      continue;
    }
    let base = (p * dims.ns + s) * dims.stride;
    for (var t = 0u; t < dims.qg; t = t + 1u) {
      for (var h = 0u; h < dims.qs; h = h + 1u) {
        let post = joint[base + t * dims.qs + h];
        let node = reals[dims.ts + idx * dims.qs + h];
        w = w + post;
        s2 = s2 + post * node * node;
      }
    }
  }
  let row = dims.moments + g * (3u + 2u * dims.ns);
  results[row + 3u + s] = w;
  results[row + 3u + dims.ns + s] = s2;
}

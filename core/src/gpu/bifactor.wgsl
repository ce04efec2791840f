// Reduced bifactor E-step: per person the specific factors are integrated block by block inside each
// general node, then the general factor; the reductions loop over all persons in index order, so no
// atomics are needed and every summation order is fixed. All arithmetic in f32 and u32.
//
// Layouts: yobs[p * ni + i] (-1 where not observed); the table of (g, i) starts at tab_off[g * ni + i],
// entry t * nc + k for a general-only item, (t * qs + h) * nc + k for an item in a block;
// blockacc and joint at ((p * ns + s) * qg + t) * qs + h; logi at (p * ns + s) * qg + t; counts at
// ((g * ni + i) * stride + m) * nc + k; moments row g * (3 + 2 ns): mass, first and second general
// moment, then ns specific masses and ns specific second moments.

//!append gpu/shared/work_index.wgsl

struct Dims {
  np: u32,
  ni: u32,
  ns: u32,
  nc: u32,
  qg: u32,
  qs: u32,
  ng: u32,
  stride: u32,
};

@group(0) @binding(0) var<uniform> dims: Dims;
@group(0) @binding(1) var<storage, read> yobs: array<i32>;
@group(0) @binding(2) var<storage, read> gid: array<u32>;
@group(0) @binding(3) var<storage, read> tables: array<f32>;
@group(0) @binding(4) var<storage, read> tab_off: array<u32>;
@group(0) @binding(5) var<storage, read> item_block: array<i32>;
@group(0) @binding(6) var<storage, read> blk_off: array<u32>;
@group(0) @binding(7) var<storage, read> blk_members: array<u32>;
@group(0) @binding(8) var<storage, read> log_wg: array<f32>;
@group(0) @binding(9) var<storage, read> log_ws: array<f32>;
@group(0) @binding(10) var<storage, read> tg: array<f32>;
@group(0) @binding(11) var<storage, read> ts: array<f32>;
@group(0) @binding(12) var<storage, read_write> genlog: array<f32>;
@group(0) @binding(13) var<storage, read_write> logi: array<f32>;
@group(0) @binding(14) var<storage, read_write> blockacc: array<f32>;
@group(0) @binding(15) var<storage, read_write> ll: array<f32>;
@group(0) @binding(16) var<storage, read_write> postg: array<f32>;
@group(0) @binding(17) var<storage, read_write> joint: array<f32>;
@group(0) @binding(18) var<storage, read_write> anyobs: array<u32>;
@group(0) @binding(19) var<storage, read_write> counts: array<f32>;
@group(0) @binding(20) var<storage, read_write> moments: array<f32>;

// Log-sum-exp maxima start here, so that an all -inf row gives -inf rather than NaN.
const kLowest: f32 = -1e38;

// A general node whose log weight is NaN (tested on the bits, which no optimiser may drop) or below
// -1e37 (its weight underflowed to zero) takes no joint posterior.
fn skipped_node(lw: f32) -> bool {
  return (bitcast<u32>(lw) & 0x7fffffffu) > 0x7f800000u || lw < -1e37;
}

// logi[p, s, t] for every block plus genlog[p, t]: the log of the general node's unnormalised posterior.
fn general_term(p: u32, t: u32) -> f32 {
  var a = genlog[p * dims.qg + t];
  for (var s = 0u; s < dims.ns; s = s + 1u) {
    a = a + logi[(p * dims.ns + s) * dims.qg + t];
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
  let g = gid[p];
  let row = p * dims.ni;
  var general = log_wg[t];
  for (var i = 0u; i < dims.ni; i = i + 1u) {
    let y = yobs[row + i];
    if (item_block[i] < 0 && y >= 0) {
      general = general + tables[tab_off[g * dims.ni + i] + t * dims.nc + u32(y)];
    }
  }
  genlog[p * dims.qg + t] = general;
  for (var s = 0u; s < dims.ns; s = s + 1u) {
    let first = blk_off[s];
    let end = blk_off[s + 1u];
    let base = ((p * dims.ns + s) * dims.qg + t) * dims.qs;
    var seen = 0u;
    var m = kLowest;
    for (var h = 0u; h < dims.qs; h = h + 1u) {
      var acc = log_ws[h];
      for (var k = first; k < end; k = k + 1u) {
        let i = blk_members[k];
        let y = yobs[row + i];
        if (y >= 0) {
          acc = acc + tables[tab_off[g * dims.ni + i] + (t * dims.qs + h) * dims.nc + u32(y)];
          seen = 1u;
        }
      }
      blockacc[base + h] = acc;
      m = max(m, acc);
    }
    var sum = 0.0;
    for (var h = 0u; h < dims.qs; h = h + 1u) {
      sum = sum + exp(blockacc[base + h] - m);
    }
    logi[(p * dims.ns + s) * dims.qg + t] = m + log(sum);
    // One invocation per (p, s) writes the flag.
    if (t == 0u) {
      anyobs[p * dims.ns + s] = seen;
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
  ll[p] = m + log(sum);
  for (var t = 0u; t < dims.qg; t = t + 1u) {
    postg[p * dims.qg + t] = exp(general_term(p, t) - m) / sum;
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
  let lw = log_wg[t];
  if (skipped_node(lw)) {
    for (var h = 0u; h < dims.qs; h = h + 1u) {
      joint[base + h] = 0.0;
    }
    return;
  }
  var others = 0.0;
  for (var s2 = 0u; s2 < dims.ns; s2 = s2 + 1u) {
    if (s2 != s) {
      others = others + logi[(p * dims.ns + s2) * dims.qg + t];
    }
  }
  let rest = (genlog[p * dims.qg + t] - lw) + others - ll[p];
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
  if (item_block[i] >= 0) {
    counts[cell] = 0.0;
    return;
  }
  var sum = 0.0;
  for (var p = 0u; p < dims.np; p = p + 1u) {
    if (gid[p] == g && yobs[p * dims.ni + i] == i32(k)) {
      sum = sum + postg[p * dims.qg + t];
    }
  }
  counts[cell] = sum;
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
  let block = item_block[i];
  if (block < 0) {
    return;
  }
  let s = u32(block);
  var sum = 0.0;
  for (var p = 0u; p < dims.np; p = p + 1u) {
    if (gid[p] == g && anyobs[p * dims.ns + s] != 0u && yobs[p * dims.ni + i] == i32(k)) {
      sum = sum + joint[(p * dims.ns + s) * dims.stride + m];
    }
  }
  counts[idx] = sum;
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
    if (gid[p] != g) {
      continue;
    }
    for (var t = 0u; t < dims.qg; t = t + 1u) {
      let post = postg[p * dims.qg + t];
      let node = tg[g * dims.qg + t];
      w = w + post;
      s1 = s1 + post * node;
      s2 = s2 + post * node * node;
    }
  }
  let row = g * (3u + 2u * dims.ns);
  moments[row] = w;
  moments[row + 1u] = s1;
  moments[row + 2u] = s2;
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
    if (gid[p] != g || anyobs[p * dims.ns + s] == 0u) {
      continue;
    }
    let base = (p * dims.ns + s) * dims.stride;
    for (var t = 0u; t < dims.qg; t = t + 1u) {
      for (var h = 0u; h < dims.qs; h = h + 1u) {
        let post = joint[base + t * dims.qs + h];
        let node = ts[idx * dims.qs + h];
        w = w + post;
        s2 = s2 + post * node * node;
      }
    }
  }
  let row = g * (3u + 2u * dims.ns);
  moments[row + 3u + s] = w;
  moments[row + 3u + dims.ns + s] = s2;
}

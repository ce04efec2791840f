// Shared WGSL: a module names it on a line "//!append gpu/shared/work_index.wgsl" and the build adds
// this text after the module's own, so the module's line numbers stay those of its file.
//
// The work index of an invocation of a 64-wide workgroup in a grid spread over up to three
// dimensions: the linear workgroup number x + y X + z X Y, times 64, plus the local index.
fn work_index(wid: vec3<u32>, groups: vec3<u32>, lid: u32) -> u32 {
  return (wid.x + wid.y * groups.x + wid.z * groups.x * groups.y) * 64u + lid;
}

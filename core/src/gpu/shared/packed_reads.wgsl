// Shared WGSL: a module names it on a line "//!append gpu/shared/packed_reads.wgsl" and the build adds
// this text after the module's own, so the module's line numbers stay those of its file.
//
// The reads gpu/shared/cells.wgsl asks for, and the grid's log-weights, for a module that keeps the
// item tables logp0 and logp1 in bindings of their own, c0 and the log-weights packed in the f32
// binding `tabs`, and factor_id and the answer lists packed in the u32 binding `lists`; the uniform
// record U carries each packed array's element offset (c0_off, t_logw_off, x_logw_off, factor_off,
// pos_off_off, pos_items_off, miss_off_off, miss_items_off).
fn c0_at(k: u32) -> f32 { return tabs[U.c0_off + k]; }
fn logp0_at(k: u32) -> f32 { return logp0[k]; }
fn logp1_at(k: u32) -> f32 { return logp1[k]; }
fn t_logw(t: u32) -> f32 { return tabs[U.t_logw_off + t]; }
fn x_logw(x: u32) -> f32 { return tabs[U.x_logw_off + x]; }
fn factor_of(i: u32) -> u32 { return lists[U.factor_off + i]; }
fn pos_off_at(p: u32) -> u32 { return lists[U.pos_off_off + p]; }
fn pos_item_at(e: u32) -> u32 { return lists[U.pos_items_off + e]; }
fn miss_off_at(p: u32) -> u32 { return lists[U.miss_off_off + p]; }
fn miss_item_at(e: u32) -> u32 { return lists[U.miss_items_off + e]; }

// GPU runtime: the WebGPU implementation loaded at run time, the process-wide adapter probe, device
// contexts with a self-test, checked creation wrappers, and the submit/read-back helpers. No call
// here raises or aborts: every failure is an absent result, and the GPU path that sees it declines.
//
// How a GPU module uses it (see gpu/shared_context.cpp and gpu/joint.cpp for a complete example):
//  1. Its dispatcher calls `adapter_allowed(device)` first: "cpu" never uses the GPU, "auto" uses none
//     without a GPU device node and refuses a software adapter, and the adapter is probed at most once
//     per process. Refused or declined under
//     "gpu": the dispatcher writes its notice and runs the CPU path.
//  2. The module keeps its own context in a `ContextSlot<T>` (T holds a `Context` plus the module's
//     pipelines), filled once on the GPU thread by an init function that calls
//     `build_context({label, storage buffers})`, then `create_shader_module(ctx, label,
//     wgsl_source("<family>/<file>.wgsl"))`, a layout from `create_bind_group_layout`,
//     `create_pipeline_layout` and one `create_compute_pipeline` per entry point. The WGSL file lives
//     beside the module's source and is embedded by the build.
//  3. Each call: `LimitCheck(ctx.limits())` over every count, buffer and dispatch, and `loops(passes)`
//     over each kernel's worst-case loop passes per invocation (`loop_passes`, read off its WGSL),
//     declining when it is not ok(); the host converts its inputs into vectors of its own; then one task
//     for `run_on_gpu_thread`, which owns those vectors, makes `upload`/`create_buffer`/`create_readback`,
//     `create_bind_group`, `create_encoder`, one `record_compute_pass` per kernel (groups from
//     `workgroups_for` or `dispatch_workgroups_nd`), `submit_and_readback`, and returns what it read;
//     the host declines when any step was absent or `all_finite` fails on a read-back value it uses.
// Objects are released when their owning handle goes out of scope (on the GPU thread); contexts in
// slots live until exit. The wrappers also work when called from another thread, each call then
// waiting for the GPU thread (tests use them so).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gpu/limits.hpp"
#include "gpu/webgpu_api.hpp"
#include "lib/options.hpp"

namespace ortavel_core::gpu {

// ---- the GPU thread ----
// Every WebGPU call of the process is made on one thread, started on first use and kept until the
// process exits: the OpenGL ES backend binds its context to the thread that made it current, so a
// device used from two threads crashes even when the calls never overlap. Callers on other threads
// post their work there and wait; calls from several threads queue. In a child forked after the
// parent started the thread (the child has a copy of the implementation's state but none of its
// threads) the thread is unavailable, as it is once the process has begun to exit: then every GPU
// path declines.

// Whether the calling thread is the GPU thread.
bool on_gpu_thread() noexcept;

// The process is ending: from now on the GPU thread starts no task (every GPU path declines, without
// its notice), queued tasks are abandoned, and the call waits (at most 30 s, for a stuck driver) until
// the task in flight has ended. Once it returns, this process makes no further WebGPU call, so the exit
// handlers and static destructors that follow (the implementation's, its drivers' and compilers') never
// meet a thread inside them. The extension calls it when the interpreter begins to end, before any of
// those run; an exit handler of the C library calls it too, for processes without an interpreter.
void stop_for_exit() noexcept;

// Whether stop_for_exit has begun in this process.
bool exit_begun() noexcept;

namespace detail {

// A task for the GPU thread. run() is called there once, unless the task was cancelled before it
// started; finished() then becomes true.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() = 0;
  std::exception_ptr failure;
  bool done = false;                    // guarded by the thread's mutex
  bool ran = false;                     // likewise: run() was called
  std::atomic<bool> cancelled{false};  // the caller stopped waiting
};

// Queues `task` and waits for it. With `interruptible`, polls check_interrupt() meanwhile: when it
// throws, the task is cancelled (skipped if not yet started, else finished and its result dropped) and
// the exception propagates. False when the GPU thread is unavailable (the task did not run). A
// failure the task raised is rethrown here.
bool post_and_wait(const std::shared_ptr<Task>& task, bool interruptible);

template <class R, class F>
class TaskOf final : public Task {
 public:
  explicit TaskOf(F fn) : fn_(std::move(fn)) {}
  void run() override {
    try {
      result.emplace(fn_());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::optional<R> result;

 private:
  F fn_;
};

template <class F>
class BlockingTask final : public Task {
 public:
  explicit BlockingTask(F& fn) : fn_(fn) {}
  void run() override {
    try {
      fn_();
    } catch (...) {
      failure = std::current_exception();
    }
  }

 private:
  F& fn_;
};

}  // namespace detail

// Runs fn() on the GPU thread and returns its result (in place when called there). fn must own what
// it reads (captured by value or moved in) or refer only to state that lives until exit (the
// contexts): when the caller is interrupted while it waits, check_interrupt's exception reaches the
// caller at once, and the task still runs to its end on the GPU thread, its result dropped. Returns
// `unavailable` when the GPU thread cannot run the task.
template <class F, class R = std::invoke_result_t<F&>>
R run_on_gpu_thread(F fn, R unavailable = R{}) {
  if (on_gpu_thread()) return fn();
  auto task = std::make_shared<detail::TaskOf<R, F>>(std::move(fn));
  if (!detail::post_and_wait(task, true)) return unavailable;
  return std::move(*task->result);
}

// Runs fn() (returning nothing) on the GPU thread, or in place when called there, for work that refers
// to the caller's frame: the caller waits for the end without polling for an interrupt. For short
// calls of the runtime's own wrappers, which tests and tools may make from any thread. False when the
// GPU thread cannot run it.
template <class F>
bool run_blocking_on_gpu_thread(F&& fn) {
  if (on_gpu_thread()) {
    fn();
    return true;
  }
  auto task = std::make_shared<detail::BlockingTask<std::remove_reference_t<F>>>(fn);
  return detail::post_and_wait(task, false);
}

// The same for a function with a result; `unavailable` when the GPU thread cannot run it.
template <class F, class R = std::invoke_result_t<F&>>
R on_gpu_thread_or(R unavailable, F&& fn) {
  if (on_gpu_thread()) return fn();
  std::optional<R> out;
  if (!run_blocking_on_gpu_thread([&] { out.emplace(fn()); }) || !out) return unavailable;
  return std::move(*out);
}

// ---- owned handles ----
// Released on the GPU thread, whichever thread drops the handle.
template <class T>
class Owned {
 public:
  Owned() = default;
  Owned(T* handle, void (*release)(T*)) : handle_(handle), release_(release) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : handle_(other.handle_), release_(other.release_) { other.handle_ = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      release_ = other.release_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  ~Owned() { reset(); }
  T* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr && release_ != nullptr) {
      T* handle = handle_;
      void (*release)(T*) = release_;
      run_blocking_on_gpu_thread([&] { release(handle); });
    }
    handle_ = nullptr;
  }

 private:
  T* handle_ = nullptr;
  void (*release_)(T*) = nullptr;
};

using Buffer = Owned<wgpu::BufferImpl>;
using ShaderModule = Owned<wgpu::ShaderModuleImpl>;
using BindGroupLayout = Owned<wgpu::BindGroupLayoutImpl>;
using BindGroup = Owned<wgpu::BindGroupImpl>;
using PipelineLayout = Owned<wgpu::PipelineLayoutImpl>;
using ComputePipeline = Owned<wgpu::ComputePipelineImpl>;
using CommandEncoder = Owned<wgpu::CommandEncoderImpl>;

// ---- adapter ----
struct AdapterDescription {
  wgpu::BackendType backend = wgpu::BackendType::Undefined;
  wgpu::AdapterType type = wgpu::AdapterType::Unknown;
  std::string vendor, device, description;
  bool software = false;  // a CPU rasteriser (llvmpipe, SwiftShader): no faster than the CPU paths
  DeviceLimits limits;
};

// Whether the device string or adapter type names a software rasteriser.
bool is_software_adapter(std::string_view device, wgpu::AdapterType type);

// The adapter of this process, probed on first use and remembered (also when absent): default
// options first, and when that yields the Null backend, feature level Compatibility on OpenGL ES.
// Sets EGL_PLATFORM=surfaceless first when no display is named and the caller has not set it.
const AdapterDescription* adapter();

// Whether a GPU path may run for `device`: never for Cpu; for Gpu when an adapter exists; for Auto
// when a GPU device node exists and then the adapter exists and is not a software adapter. Without a
// node "auto" neither loads the implementation nor probes it.
bool adapter_allowed(Device device);

// The device nodes through which the kernel exposes a GPU (DRM render nodes, the proprietary and
// compute drivers' nodes, the WSL GPU bridge), as glob patterns.
inline constexpr std::array<std::string_view, 4> kGpuDeviceNodes = {"/dev/dri/renderD*", "/dev/nvidia*",
                                                                    "/dev/kfd", "/dev/dxg"};

// Whether a file matches one of the node patterns; looked up on first use and remembered.
bool gpu_device_node_present();

// Tests: look for these patterns instead of kGpuDeviceNodes (kGpuDeviceNodes again when absent) and
// forget the remembered answer. Set it only while no GPU path runs.
void replace_gpu_device_nodes(std::optional<std::vector<std::string>> patterns);

// ---- contexts ----
struct ContextRequest {
  std::string_view label;                 // the device label
  std::uint32_t min_storage_buffers = 0;  // storage buffers per shader stage the module's layouts need
};

struct DeviceState;  // device-lost flag and uncaptured-error count, written by callbacks

// A device and its queue, requested with the adapter's own limits.
class Context {
 public:
  Context(wgpu::Device device, wgpu::Queue queue, const AdapterDescription& adapter, DeviceState* state);
  Context(Context&& other) noexcept;
  Context& operator=(Context&&) = delete;
  Context(const Context&) = delete;
  ~Context();

  wgpu::Device device() const { return device_; }
  wgpu::Queue queue() const { return queue_; }
  const DeviceLimits& limits() const { return adapter_.limits; }
  const AdapterDescription& adapter() const { return adapter_; }
  // False once the device was lost or an error escaped every error scope.
  bool healthy() const;
  DeviceState& state() const { return *state_; }

 private:
  friend std::optional<Context> build_context(const ContextRequest& request);  // sets the loop budget

  wgpu::Device device_ = nullptr;
  wgpu::Queue queue_ = nullptr;
  AdapterDescription adapter_;
  DeviceState* state_ = nullptr;
};

// Builds a context or reports that none is available: no adapter, fewer storage buffers than requested
// or no uniform buffer per stage, a refused device, or a failed self-test dispatch. The self-test
// also runs the loop probe over kLoopBudgetProbeTrips trips and keeps what it reached as the
// context's limits().loop_budget (kUnboundedLoops when it reached them all).
std::optional<Context> build_context(const ContextRequest& request);

// A process-wide slot filled once by the first caller (concurrent first callers wait) and never
// changed or released afterwards; an absent outcome is remembered too.
template <class T>
class ContextSlot {
 public:
  using Init = std::optional<T> (*)();
  explicit constexpr ContextSlot(Init init) : init_(init) {}
  // Built on the GPU thread; absent when the GPU thread is unavailable.
  const T* get() {
    return run_on_gpu_thread([this]() -> const T* {
      std::call_once(once_, [this] { value_ = new std::optional<T>(init_()); });  // kept until exit
      return value_->has_value() ? &**value_ : nullptr;
    });
  }

 private:
  Init init_;
  std::once_flag once_;
  std::optional<T>* value_ = nullptr;
};

// ---- error scopes ----
// Captures validation, out-of-memory and internal errors raised between construction and close().
class ErrorScope {
 public:
  explicit ErrorScope(const Context& ctx);
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
  ~ErrorScope();
  // True when no error was raised and the device is healthy. Closes the scope (once).
  bool close();

 private:
  const Context* ctx_;
  std::uint64_t uncaptured_at_open_ = 0;
  bool open_ = true;
};

// ---- checked creation wrappers (absent on any error) ----
enum class Binding { Uniform, ReadOnlyStorage, Storage };

std::optional<ShaderModule> create_shader_module(const Context& ctx, std::string_view label, std::string_view wgsl);
// Messages of type error from the module's compilation, as "line:column: text".
std::vector<std::string> compilation_errors(const Context& ctx, const ShaderModule& module);

// Binding i has kind bindings[i]; every entry is visible to compute, without dynamic offset or
// minimum binding size.
std::optional<BindGroupLayout> create_bind_group_layout(const Context& ctx, std::string_view label,
                                                        std::span<const Binding> bindings);
std::optional<PipelineLayout> create_pipeline_layout(const Context& ctx, std::string_view label,
                                                     const BindGroupLayout& layout);
// Labelled `label`, or with its entry point when the label is empty; default compilation options. An
// empty `layout` lets the implementation derive the layout from the shader (see bind_group_layout_of).
std::optional<ComputePipeline> create_compute_pipeline(const Context& ctx, const PipelineLayout& layout,
                                                       const ShaderModule& module, std::string_view entry_point,
                                                       std::string_view label = {});
// Bind-group layout `group` of a pipeline, e.g. the one derived from its shader.
std::optional<BindGroupLayout> bind_group_layout_of(const Context& ctx, const ComputePipeline& pipeline,
                                                    std::uint32_t group);

namespace usage {
inline constexpr wgpu::Flags kUniform = wgpu::buffer_usage::Uniform | wgpu::buffer_usage::CopyDst;
inline constexpr wgpu::Flags kStorageIn = wgpu::buffer_usage::Storage | wgpu::buffer_usage::CopyDst;
inline constexpr wgpu::Flags kStorageOut = wgpu::buffer_usage::Storage | wgpu::buffer_usage::CopySrc;
inline constexpr wgpu::Flags kReadback = wgpu::buffer_usage::MapRead | wgpu::buffer_usage::CopyDst;
}  // namespace usage

// A zero-filled buffer of `bytes` bytes (rounded up to a multiple of 4, at least 4).
std::optional<Buffer> create_buffer(const Context& ctx, std::string_view label, wgpu::Flags usage,
                                    std::uint64_t bytes);
// A buffer with initial contents (padded with zeros to a multiple of 4 bytes, at least 4).
std::optional<Buffer> create_buffer_with(const Context& ctx, std::string_view label, wgpu::Flags usage,
                                         std::span<const std::byte> contents);
template <class T>
std::optional<Buffer> upload(const Context& ctx, std::string_view label, wgpu::Flags usage, std::span<const T> values) {
  return create_buffer_with(ctx, label, usage, std::as_bytes(values));
}
// A staging buffer for `n_floats` 32-bit values (map-for-reading and copy destination).
std::optional<Buffer> create_readback(const Context& ctx, std::string_view label, std::size_t n_floats);
// Binds buffers[i] whole at binding i of `layout`.
std::optional<BindGroup> create_bind_group(const Context& ctx, std::string_view label, const BindGroupLayout& layout,
                                           std::span<const Buffer* const> buffers);
std::optional<CommandEncoder> create_encoder(const Context& ctx, std::string_view label);

// Records one compute pass: the pipeline, `group` as bind group 0 and the dispatch. False (nothing
// recorded) when a dimension exceeds the device's workgroups-per-dimension limit.
bool record_compute_pass(const Context& ctx, const CommandEncoder& encoder, const ComputePipeline& pipeline,
                         const BindGroup& group, const Groups& groups);

// ---- read-back ----
// One copy of `n` 32-bit values from offset 0 of `source` to a staging buffer of at least 4n bytes.
struct Readback {
  const Buffer* source = nullptr;
  const Buffer* staging = nullptr;
  std::size_t n = 0;
};

// The whole contents of a buffer whose read mapping was requested and waited for, as f32; unmaps it.
std::optional<std::vector<float>> read_mapped(const Buffer& buffer);

// Records the copies after the work in `encoder`, finishes and submits it, maps every staging buffer,
// waits for the device, and returns the first n values of each staging buffer in list order. Absent
// when any step raises an error, the wait fails or a mapping cannot be read.
std::optional<std::vector<std::vector<float>>> submit_and_readback(const Context& ctx, CommandEncoder encoder,
                                                                   std::span<const Readback> copies);

bool all_finite(std::span<const float> values);

// ---- embedded WGSL ----
struct WgslFile {
  std::string_view name;  // path below core/src, e.g. "gpu/joint.wgsl"
  std::string_view text;
};
// Every .wgsl file shipped in the library, in path order.
std::span<const WgslFile> shipped_wgsl();
// The text of one shipped file; empty when there is no such file (creating a module from it fails).
std::string_view wgsl_source(std::string_view name);

// ---- self-test ----
// The runtime's self-test kernel: out[i] = input[i] * scale + i for i < n, dispatched as ceil(n / 64)
// workgroups spread with dispatch_workgroups_nd(.., max_per_dim). Returns one value per dispatched
// invocation; those at or beyond n keep their initial -1. Absent on any error.
std::optional<std::vector<float>> run_self_test_kernel(const Context& ctx, std::span<const float> input, float scale,
                                                       std::uint32_t max_per_dim);

// The loop probe: the trips one invocation completes of a single loop of `trips` trips (at most
// kLoopProbeMaxTrips), which is `trips` unless the adapter ends loops early. Absent on any error.
inline constexpr std::uint32_t kLoopProbeMaxTrips = 1u << 24;
inline constexpr std::uint32_t kLoopBudgetProbeTrips = 1u << 20;
std::optional<std::uint32_t> run_loop_probe(const Context& ctx, std::uint32_t trips);

}  // namespace ortavel_core::gpu

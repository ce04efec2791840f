// Our declarations of the part of the standard WebGPU C API the library calls, for the mid-2025
// generation of that API (64-bit flags, {pointer, length} strings, callback-info structs with two
// user-data pointers, one `Limits` struct ending with maxImmediateSize). The implementation is loaded
// at run time (dlopen), never linked; `api()` hands out the checked function table.
//
// The layouts below are those of the pinned implementation; the loader refuses a library whose export
// list is of another generation, and every context runs a self-test dispatch before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ortavel_core::gpu::wgpu {

// ---- opaque handles ----
struct InstanceImpl;
// These types are declared but not defined, so a handle can only be passed around as a pointer.
// Separate types let the compiler reject a Queue given where a Device is expected.
struct AdapterImpl;
struct DeviceImpl;
struct QueueImpl;
struct BufferImpl;
struct ShaderModuleImpl;
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct PipelineLayoutImpl;
struct ComputePipelineImpl;
struct CommandEncoderImpl;
struct ComputePassEncoderImpl;
struct CommandBufferImpl;
using Instance = InstanceImpl*;
using Adapter = AdapterImpl*;
using Device = DeviceImpl*;
using Queue = QueueImpl*;
using Buffer = BufferImpl*;
using ShaderModule = ShaderModuleImpl*;
using BindGroupLayout = BindGroupLayoutImpl*;
using BindGroup = BindGroupImpl*;
using PipelineLayout = PipelineLayoutImpl*;
using ComputePipeline = ComputePipelineImpl*;
using CommandEncoder = CommandEncoderImpl*;
using ComputePassEncoder = ComputePassEncoderImpl*;
using CommandBuffer = CommandBufferImpl*;

using Bool = std::uint32_t;
using Flags = std::uint64_t;

// ---- enums (32-bit) and flags (64-bit) ----
enum class SType : std::uint32_t { ShaderSourceWGSL = 2 };
// Says when the library may run a callback: only inside a wait call, also inside
// InstanceProcessEvents, or at any moment and possibly on another thread. The function table below
// has no wait call, so a WaitAnyOnly callback would not be reached through it.
enum class CallbackMode : std::uint32_t { WaitAnyOnly = 1, AllowProcessEvents = 2, AllowSpontaneous = 3 };
// This and the next four status enums name only success. The fixed underlying type lets them hold
// other numbers as well, so test for equality with Success and treat anything else as failure.
enum class RequestAdapterStatus : std::uint32_t { Success = 1 };
enum class RequestDeviceStatus : std::uint32_t { Success = 1 };
enum class MapAsyncStatus : std::uint32_t { Success = 1 };
enum class PopErrorScopeStatus : std::uint32_t { Success = 1 };
enum class CompilationInfoRequestStatus : std::uint32_t { Success = 1 };
enum class Status : std::uint32_t { Success = 1, Error = 2 };
// NoError is what a popped error scope reports when it caught nothing, so a successful pop status
// alone does not mean that the scoped calls succeeded.
enum class ErrorType : std::uint32_t { NoError = 1, Validation = 2, OutOfMemory = 3, Internal = 4, Unknown = 5 };
// The numbering differs from ErrorType: Validation is 1 here and 2 there, so a value cannot be
// cast from one to the other.
enum class ErrorFilter : std::uint32_t { Validation = 1, OutOfMemory = 2, Internal = 3 };
enum class FeatureLevel : std::uint32_t { Undefined = 0, Compatibility = 1, Core = 2 };
enum class PowerPreference : std::uint32_t { Undefined = 0 };
enum class BackendType : std::uint32_t {
  Undefined = 0, Null = 1, WebGPU = 2, D3D11 = 3, D3D12 = 4, Metal = 5, Vulkan = 6, OpenGL = 7, OpenGLES = 8
};
enum class AdapterType : std::uint32_t { DiscreteGPU = 1, IntegratedGPU = 2, CPU = 3, Unknown = 4 };
// Zero means that the binding is not used, and Undefined is 1. A zero-filled layout entry
// therefore declares no buffer until a type is set.
enum class BufferBindingType : std::uint32_t {
  BindingNotUsed = 0, Undefined = 1, Uniform = 2, Storage = 3, ReadOnlyStorage = 4
};
enum class CompilationMessageType : std::uint32_t { Error = 1, Warning = 2, Info = 3 };

namespace buffer_usage {
// Usages are combined with a bitwise or. WebGPU lets MapRead go only with CopyDst, so shader
// results take two buffers: one with Storage | CopySrc (0x80 | 0x4 = 0x84) that the kernel writes,
// and one with MapRead | CopyDst (0x1 | 0x8 = 0x9) that receives the copy and is mapped.
inline constexpr Flags MapRead = 0x1;
inline constexpr Flags CopySrc = 0x4;
inline constexpr Flags CopyDst = 0x8;
inline constexpr Flags Uniform = 0x40;
inline constexpr Flags Storage = 0x80;
}  // namespace buffer_usage
inline constexpr Flags kMapModeRead = 0x1;
inline constexpr Flags kShaderStageCompute = 0x4;
// All bits set, as a binding size: everything from the offset to the end of the buffer.
inline constexpr std::uint64_t kWholeSize = ~std::uint64_t{0};
// The same idea for mapping calls, whose sizes are size_t rather than 64-bit integers.
inline constexpr std::size_t kWholeMapSize = ~std::size_t{0};
// As a length, it says that the text ends at a null terminator and was not counted.
inline constexpr std::size_t kStrlen = ~std::size_t{0};

// ---- plain structs ----
struct StringView {
  // The text is borrowed, so its owner must outlive each use of the view.
  const char* data = nullptr;
  std::size_t length = 0;
};
// Copies nothing: the characters behind s must stay alive for as long as the library may read the
// result.
inline StringView view(std::string_view s) { return {s.data(), s.size()}; }
// Library strings may lack a terminator: copy by length.
inline std::string to_string(StringView s) {
  // Tested before the length, because building a std::string from a null pointer is undefined.
  if (s.data == nullptr) return {};
  // A counted view is cut at its length: {"abc", 2} gives "ab". Only kStrlen searches for the
  // terminator.
  return s.length == kStrlen ? std::string(s.data) : std::string(s.data, s.length);
}

// Header of an extension struct. The library reads s_type to learn which larger struct the pointer
// leads to, so the header has to be that struct's first member.
struct ChainedStruct {
  const ChainedStruct* next = nullptr;
  SType s_type{};
};

// Identifies a pending asynchronous call. The result itself arrives through the callback given to
// that call.
struct Future {
  std::uint64_t id = 0;
};

using RequestAdapterCallback = void (*)(RequestAdapterStatus, Adapter, StringView, void*, void*);
using RequestDeviceCallback = void (*)(RequestDeviceStatus, Device, StringView, void*, void*);
using BufferMapCallback = void (*)(MapAsyncStatus, StringView, void*, void*);
using PopErrorScopeCallback = void (*)(PopErrorScopeStatus, ErrorType, StringView, void*, void*);
using DeviceLostCallback = void (*)(const Device*, std::uint32_t reason, StringView, void*, void*);
using UncapturedErrorCallback = void (*)(const Device*, ErrorType, StringView, void*, void*);
// Declared early because the callback type below takes a pointer to it; the definition follows
// further down.
struct CompilationInfo;
using CompilationInfoCallback = void (*)(CompilationInfoRequestStatus, const CompilationInfo*, void*, void*);

// Handed to the library by value, so its size and field order are part of the calling convention.
// The default mode matches the table, which offers InstanceProcessEvents to drive callbacks.
template <class Callback>
struct CallbackInfo {
  const ChainedStruct* next = nullptr;
  CallbackMode mode = CallbackMode::AllowProcessEvents;
  Callback callback = nullptr;
  // Both pointers come back unchanged as the callback's last two arguments. What they point to
  // must stay alive until the callback has run.
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};
// 8 + 4 + 4 of padding + 3 x 8 = 40. One instantiation stands for the others, since each callback
// is a plain function pointer of the same size.
static_assert(sizeof(CallbackInfo<BufferMapCallback>) == 40);

struct UncapturedErrorCallbackInfo {  // no mode: it is called from inside the offending call
  const ChainedStruct* next = nullptr;
  UncapturedErrorCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};

struct RequestAdapterOptions {
  const ChainedStruct* next = nullptr;
  FeatureLevel feature_level = FeatureLevel::Undefined;
  PowerPreference power_preference = PowerPreference::Undefined;
  Bool force_fallback_adapter = 0;
  BackendType backend_type = BackendType::Undefined;
  // Null, because compute work presents to no surface.
  void* compatible_surface = nullptr;
};
// 8 for next, 4 x 4 for the 32-bit fields and 8 for the surface pointer make 32.
static_assert(sizeof(RequestAdapterOptions) == 32);

// Filled by AdapterGetInfo. The four strings belong to the library until AdapterInfoFreeMembers is
// called, so copy them with to_string before that.
struct AdapterInfo {
  const ChainedStruct* next = nullptr;
  StringView vendor, architecture, device, description;
  BackendType backend_type{};
  AdapterType adapter_type{};
  std::uint32_t vendor_id = 0, device_id = 0;
  std::uint32_t subgroup_min_size = 0, subgroup_max_size = 0;
};
// 8 + 4 x 16 for the strings + 6 x 4 for the numbers = 96.
static_assert(sizeof(AdapterInfo) == 96);

// Serves in both directions: the Get calls fill it, and DeviceDescriptor::required_limits passes
// it in. The numbers have no initial value, so `Limits l;` leaves them indeterminate while `Limits
// l{}` sets them to zero.
struct Limits {
  const ChainedStruct* next = nullptr;
  std::uint32_t max_texture_dimension_1d, max_texture_dimension_2d, max_texture_dimension_3d;
  std::uint32_t max_texture_array_layers;
  std::uint32_t max_bind_groups;
  std::uint32_t max_bind_groups_plus_vertex_buffers;
  std::uint32_t max_bindings_per_bind_group;
  std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout;
  std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout;
  std::uint32_t max_sampled_textures_per_shader_stage;
  std::uint32_t max_samplers_per_shader_stage;
  // Counts the storage buffers one shader stage can see; the joint-likelihood layout needs
  // kJointStorageBuffers of them.
  std::uint32_t max_storage_buffers_per_shader_stage;
  std::uint32_t max_storage_textures_per_shader_stage;
  std::uint32_t max_uniform_buffers_per_shader_stage;
  std::uint64_t max_uniform_buffer_binding_size;
  // Bounds a single binding, whereas max_buffer_size bounds the whole buffer. A storage buffer
  // bound in full has to satisfy both.
  std::uint64_t max_storage_buffer_binding_size;
  // A uniform binding's offset must be a multiple of this, and the next field says the same for
  // storage. Offset 0 always qualifies.
  std::uint32_t min_uniform_buffer_offset_alignment;
  std::uint32_t min_storage_buffer_offset_alignment;
  std::uint32_t max_vertex_buffers;
  std::uint64_t max_buffer_size;
  std::uint32_t max_vertex_attributes;
  std::uint32_t max_vertex_buffer_array_stride;
  std::uint32_t max_inter_stage_shader_variables;
  std::uint32_t max_color_attachments;
  std::uint32_t max_color_attachment_bytes_per_sample;
  std::uint32_t max_compute_workgroup_storage_size;
  std::uint32_t max_compute_invocations_per_workgroup;
  std::uint32_t max_compute_workgroup_size_x, max_compute_workgroup_size_y, max_compute_workgroup_size_z;
  // Applies to each of the three counts of a dispatch separately, not to their product.
  std::uint32_t max_compute_workgroups_per_dimension;
  std::uint32_t max_immediate_size;
};
// 8 for next + 14 x 4 + 2 x 8 = 80, then 3 x 4 and 4 of padding before max_buffer_size, which ends
// at 104; 12 x 4 more give 152. A field added, dropped or widened moves everything after it.
static_assert(sizeof(Limits) == 152);

struct QueueDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
};

struct DeviceDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  std::size_t required_feature_count = 0;
  const std::uint32_t* required_features = nullptr;
  // Null requests WebGPU's default limits and not the adapter's own, so larger buffers or more
  // bindings have to be asked for here.
  const Limits* required_limits = nullptr;
  // Embedded by value, so a change to QueueDescriptor also shifts the two callback records below.
  QueueDescriptor default_queue;
  CallbackInfo<DeviceLostCallback> device_lost;
  UncapturedErrorCallbackInfo uncaptured_error;
};
// 8 + 16 + 3 x 8 + 24 for the queue + 40 + 32 for the callbacks = 144.
static_assert(sizeof(DeviceDescriptor) == 144);

struct BufferDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  Flags usage = 0;
  std::uint64_t size = 0;
  // When set, the buffer starts out mapped and can be filled through BufferGetMappedRange without
  // a map usage flag. Its size must then be a multiple of 4, and it must be unmapped before a
  // submitted command uses it.
  Bool mapped_at_creation = 0;
};
// The last 4 of the 48 bytes are padding after the flag.
static_assert(sizeof(BufferDescriptor) == 48);

// Carries the WGSL text. The chain comes first so that its address is also the address of this
// struct, and s_type must be set to SType::ShaderSourceWGSL because its default is 0.
struct ShaderSourceWGSL {
  ChainedStruct chain;
  StringView code;
};

// Has no field for the code: next must point to the chain of a ShaderSourceWGSL.
struct ShaderModuleDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
};

struct CompilationMessage {
  const ChainedStruct* next = nullptr;
  StringView message;
  CompilationMessageType type{};
  // Positions within the WGSL source. A line number of 0 means that the message belongs to no
  // particular place.
  std::uint64_t line_num = 0, line_pos = 0, offset = 0, length = 0;
};
// Messages arrive as an array, so a wrong size would misread each one after the first: 8 + 16 + 4
// + 4 of padding + 4 x 8 = 64.
static_assert(sizeof(CompilationMessage) == 64);

// The library owns this record and its messages; copy what is needed while the callback runs.
struct CompilationInfo {
  const ChainedStruct* next = nullptr;
  std::size_t message_count = 0;
  const CompilationMessage* messages = nullptr;
};

struct BufferBindingLayout {
  const ChainedStruct* next = nullptr;
  BufferBindingType type = BufferBindingType::BindingNotUsed;
  Bool has_dynamic_offset = 0;
  // With 0, the bound size is checked against the shader at each dispatch and not when the
  // pipeline is created.
  std::uint64_t min_binding_size = 0;
};

// The sampler and texture members of an entry; all zero means "binding not used".
struct UnusedBindingLayout {
  // Pointer plus four 32-bit words: 24 bytes, the room that the texture and the storage texture
  // member each take.
  const ChainedStruct* next = nullptr;
  std::uint32_t fields[4] = {};
};

// Describes one binding slot. The sampler and texture members are not used here, but they must
// keep their place because the library reads entries as an array with a stride of 120 bytes.
struct BindGroupLayoutEntry {
  const ChainedStruct* next = nullptr;
  std::uint32_t binding = 0;
  Flags visibility = 0;
  // 0 declares an ordinary single binding, not an array of them.
  std::uint32_t binding_array_size = 0;
  BufferBindingLayout buffer;
  // The sampler member written out flat: pointer, type and 4 bytes of padding take up bytes 56 to
  // 71, so texture starts at 72.
  const ChainedStruct* sampler_next = nullptr;
  std::uint32_t sampler_type = 0;
  UnusedBindingLayout texture;
  UnusedBindingLayout storage_texture;
};
static_assert(sizeof(BindGroupLayoutEntry) == 120);
// The total size could still match with fields shifted inside. These two offsets pin the 4-byte
// gaps after binding and after binding_array_size.
static_assert(offsetof(BindGroupLayoutEntry, visibility) == 16);
static_assert(offsetof(BindGroupLayoutEntry, buffer) == 32);

struct BindGroupLayoutDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  std::size_t entry_count = 0;
  const BindGroupLayoutEntry* entries = nullptr;
};

// Exactly one of buffer, sampler and texture_view is set in an entry. The default offset and size
// bind the whole buffer.
struct BindGroupEntry {
  const ChainedStruct* next = nullptr;
  std::uint32_t binding = 0;
  Buffer buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t size = kWholeSize;
  void* sampler = nullptr;
  void* texture_view = nullptr;
};
static_assert(sizeof(BindGroupEntry) == 56);

// The entries must match the layout in number and in binding numbers; they are paired by the
// binding field, not by array position.
struct BindGroupDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  BindGroupLayout layout = nullptr;
  std::size_t entry_count = 0;
  const BindGroupEntry* entries = nullptr;
};

struct PipelineLayoutDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  std::size_t bind_group_layout_count = 0;
  // The position in this array is the group index that ComputePassEncoderSetBindGroup takes.
  const BindGroupLayout* bind_group_layouts = nullptr;
  std::uint32_t immediate_size = 0;
};
static_assert(sizeof(PipelineLayoutDescriptor) == 48);

// Embedded by value in ComputePipelineDescriptor, where it accounts for 48 of the 80 bytes.
struct ComputeState {
  const ChainedStruct* next = nullptr;
  ShaderModule module = nullptr;
  // Must name a compute entry point of the module, such as "compute_e" in the joint-likelihood
  // shader.
  StringView entry_point;
  // Overridable shader constants. Their element type is not declared here, hence the void pointer;
  // a count of 0 keeps the values written in the shader.
  std::size_t constant_count = 0;
  const void* constants = nullptr;
};

struct ComputePipelineDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  // Null lets the library derive the layout from the shader. Bind groups then need the layout
  // returned by ComputePipelineGetBindGroupLayout, and they fit only that pipeline.
  PipelineLayout layout = nullptr;
  ComputeState compute;
};
static_assert(sizeof(ComputePipelineDescriptor) == 80);

struct LabelledDescriptor {  // command encoder and command buffer descriptors
  const ChainedStruct* next = nullptr;
  StringView label;
};

struct ComputePassDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  // Null records no timestamps.
  const void* timestamp_writes = nullptr;
};

// ---- the function table ----
// X(member, exported name, return type, parameters)
#define ORTAVEL_WGPU_FUNCTIONS(X)                                                                              \
  X(CreateInstance, wgpuCreateInstance, Instance, (const void*))                                             \
  X(InstanceRequestAdapter, wgpuInstanceRequestAdapter, Future,                                              \
    (Instance, const RequestAdapterOptions*, CallbackInfo<RequestAdapterCallback>))                          \
  X(InstanceProcessEvents, wgpuInstanceProcessEvents, void, (Instance))                                      \
  X(InstanceRelease, wgpuInstanceRelease, void, (Instance))                                                  \
  X(AdapterGetInfo, wgpuAdapterGetInfo, Status, (Adapter, AdapterInfo*))                                     \
  X(AdapterInfoFreeMembers, wgpuAdapterInfoFreeMembers, void, (AdapterInfo))                                 \
  X(AdapterGetLimits, wgpuAdapterGetLimits, Status, (Adapter, Limits*))                                      \
  X(AdapterRequestDevice, wgpuAdapterRequestDevice, Future,                                                  \
    (Adapter, const DeviceDescriptor*, CallbackInfo<RequestDeviceCallback>))                                 \
  X(AdapterRelease, wgpuAdapterRelease, void, (Adapter))                                                     \
  X(DeviceGetQueue, wgpuDeviceGetQueue, Queue, (Device))                                                     \
  X(DeviceGetLimits, wgpuDeviceGetLimits, Status, (Device, Limits*))                                         \
  X(DevicePushErrorScope, wgpuDevicePushErrorScope, void, (Device, ErrorFilter))                             \
  X(DevicePopErrorScope, wgpuDevicePopErrorScope, Future, (Device, CallbackInfo<PopErrorScopeCallback>))     \
  X(DeviceCreateBuffer, wgpuDeviceCreateBuffer, Buffer, (Device, const BufferDescriptor*))                   \
  X(DeviceCreateShaderModule, wgpuDeviceCreateShaderModule, ShaderModule,                                    \
    (Device, const ShaderModuleDescriptor*))                                                                 \
  X(DeviceCreateBindGroupLayout, wgpuDeviceCreateBindGroupLayout, BindGroupLayout,                           \
    (Device, const BindGroupLayoutDescriptor*))                                                              \
  X(DeviceCreateBindGroup, wgpuDeviceCreateBindGroup, BindGroup, (Device, const BindGroupDescriptor*))       \
  X(DeviceCreatePipelineLayout, wgpuDeviceCreatePipelineLayout, PipelineLayout,                              \
    (Device, const PipelineLayoutDescriptor*))                                                               \
  X(DeviceCreateComputePipeline, wgpuDeviceCreateComputePipeline, ComputePipeline,                           \
    (Device, const ComputePipelineDescriptor*))                                                              \
  X(DeviceCreateCommandEncoder, wgpuDeviceCreateCommandEncoder, CommandEncoder,                              \
    (Device, const LabelledDescriptor*))                                                                     \
  X(DeviceRelease, wgpuDeviceRelease, void, (Device))                                                        \
  X(QueueSubmit, wgpuQueueSubmit, void, (Queue, std::size_t, const CommandBuffer*))                          \
  X(QueueRelease, wgpuQueueRelease, void, (Queue))                                                           \
  X(BufferGetMappedRange, wgpuBufferGetMappedRange, void*, (Buffer, std::size_t, std::size_t))               \
  X(BufferGetConstMappedRange, wgpuBufferGetConstMappedRange, const void*, (Buffer, std::size_t, std::size_t)) \
  X(BufferGetSize, wgpuBufferGetSize, std::uint64_t, (Buffer))                                               \
  X(BufferMapAsync, wgpuBufferMapAsync, Future,                                                              \
    (Buffer, Flags, std::size_t, std::size_t, CallbackInfo<BufferMapCallback>))                              \
  X(BufferUnmap, wgpuBufferUnmap, void, (Buffer))                                                            \
  X(BufferRelease, wgpuBufferRelease, void, (Buffer))                                                        \
  X(ShaderModuleGetCompilationInfo, wgpuShaderModuleGetCompilationInfo, Future,                              \
    (ShaderModule, CallbackInfo<CompilationInfoCallback>))                                                   \
  X(ShaderModuleRelease, wgpuShaderModuleRelease, void, (ShaderModule))                                      \
  X(BindGroupLayoutRelease, wgpuBindGroupLayoutRelease, void, (BindGroupLayout))                             \
  X(BindGroupRelease, wgpuBindGroupRelease, void, (BindGroup))                                               \
  X(PipelineLayoutRelease, wgpuPipelineLayoutRelease, void, (PipelineLayout))                                \
  X(ComputePipelineRelease, wgpuComputePipelineRelease, void, (ComputePipeline))                             \
  X(ComputePipelineGetBindGroupLayout, wgpuComputePipelineGetBindGroupLayout, BindGroupLayout,               \
    (ComputePipeline, std::uint32_t))                                                                        \
  X(CommandEncoderBeginComputePass, wgpuCommandEncoderBeginComputePass, ComputePassEncoder,                  \
    (CommandEncoder, const ComputePassDescriptor*))                                                          \
  X(CommandEncoderCopyBufferToBuffer, wgpuCommandEncoderCopyBufferToBuffer, void,                            \
    (CommandEncoder, Buffer, std::uint64_t, Buffer, std::uint64_t, std::uint64_t))                           \
  X(CommandEncoderFinish, wgpuCommandEncoderFinish, CommandBuffer, (CommandEncoder, const LabelledDescriptor*)) \
  X(CommandEncoderRelease, wgpuCommandEncoderRelease, void, (CommandEncoder))                                \
  X(ComputePassEncoderSetPipeline, wgpuComputePassEncoderSetPipeline, void,                                  \
    (ComputePassEncoder, ComputePipeline))                                                                   \
  X(ComputePassEncoderSetBindGroup, wgpuComputePassEncoderSetBindGroup, void,                                \
    (ComputePassEncoder, std::uint32_t, BindGroup, std::size_t, const std::uint32_t*))                       \
  X(ComputePassEncoderDispatchWorkgroups, wgpuComputePassEncoderDispatchWorkgroups, void,                    \
    (ComputePassEncoder, std::uint32_t, std::uint32_t, std::uint32_t))                                       \
  X(ComputePassEncoderEnd, wgpuComputePassEncoderEnd, void, (ComputePassEncoder))                            \
  X(ComputePassEncoderRelease, wgpuComputePassEncoderRelease, void, (ComputePassEncoder))                    \
  X(CommandBufferRelease, wgpuCommandBufferRelease, void, (CommandBuffer))

// One function pointer per row of the list above, null until the loader fills it. The loader
// expands the same list, so a new row adds both the member and its lookup, and a library without
// that symbol is then refused. Symbol lookup knows names but not types, so a row's return type and
// parameters must match the library's exactly.
struct Api {
#define ORTAVEL_WGPU_MEMBER(member, name, ret, params) ret(*member) params = nullptr;
  // The DeviceRelease row, for example, becomes `void(*DeviceRelease) (Device) = nullptr;`.
  ORTAVEL_WGPU_FUNCTIONS(ORTAVEL_WGPU_MEMBER)
#undef ORTAVEL_WGPU_MEMBER
};

// Exports that only the API generation these declarations follow has (checked at load, not called).
inline constexpr const char* kGenerationMarkers[] = {"wgpuGetInstanceCapabilities", "wgpuAdapterGetInfo",
                                                     "wgpuComputePassEncoderSetImmediateData",
                                                     "wgpuBufferReadMappedRange"};

// Tried first with the folder of our own binary in front, then bare, which leaves the search to
// the dynamic loader.
inline constexpr const char* kLibraryName = "libwebgpu_wrapper.so";

// The loader starts at NotFound, moves to WrongGeneration once a library opens, and reaches Loaded
// only after the markers and the whole table resolve. One missing function is therefore also
// reported as WrongGeneration.
enum class LoadStatus {
  Loaded,          // every symbol found
  NotFound,        // no library beside our binary nor on the loader's search path
  WrongGeneration  // a library was found, but its exports are not the ones declared here
};

// Loads the implementation once per process: first from the folder of the binary that holds this
// code, then by the loader's normal search. Null unless every declared symbol and generation marker
// was found.
const Api* api();
// Triggers the load if nothing has yet, and the answer then stays the same for the process. After
// WrongGeneration, loaded_path still names the library that was opened, though api() gives null.
LoadStatus load_status();
// Path of the loaded library (empty when none).
const std::string& loaded_path();

}  // namespace ortavel_core::gpu::wgpu

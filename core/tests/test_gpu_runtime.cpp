// GPU runtime: host-side size checks (no device), the device-node look-up of "auto", and on the
// machine's WebGPU adapter the shipped shaders, the self-test kernel, injected faults and the shared
// context's joint likelihood.
#include <gtest/gtest.h>

#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "gpu/joint.hpp"
#include "gpu/limits.hpp"
#include "gpu/runtime.hpp"
#include "gpu/shared_context.hpp"
#include "gpu_test_limits.hpp"

using namespace ortavel_core;
using namespace ortavel_core::gpu;

namespace {

constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();

TEST(GpuDispatchShape, SpreadsWorkgroupsOverThreeDimensions) {
  struct Case {
    std::uint32_t n_groups, max_per_dim;
    std::optional<Groups> want;
  };
  const Case cases[] = {
      {0, 65535, Groups{1, 1, 1}},
      {65535, 65535, Groups{65535, 1, 1}},
      {65536, 65535, Groups{65535, 2, 1}},
      {100, 0, std::nullopt},
      {10, 3, Groups{3, 3, 2}},
      {9, 2, std::nullopt},
      {8, 2, Groups{2, 2, 2}},
      {0xFFFFFFFFu, 65535, Groups{65535, 65535, 2}},  // ceil(n / max^2) in 64 bits
      {0xFFFFFFFFu, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch_workgroups_nd(c.n_groups, c.max_per_dim), c.want) << c.n_groups << " / " << c.max_per_dim;
    // Every shape covers the workgroups asked for.
    if (c.want) {
      EXPECT_GE(std::uint64_t{(*c.want)[0]} * (*c.want)[1] * (*c.want)[2], c.n_groups);
    }
  }
}

DeviceLimits small_limits() { return test_limits::record(4, 1, 3, 64, 32, 48); }

TEST(GpuLimitCheck, DeclinesEachSizeBeyondTheDeviceLimits) {
  const DeviceLimits l = small_limits();
  // Each row: one check that fits, and the smallest size that does not.
  EXPECT_TRUE(LimitCheck(l).storage(12).ok());  // 48 bytes: the smaller of binding size and buffer size
  EXPECT_FALSE(LimitCheck(l).storage(13).ok());
  EXPECT_TRUE(LimitCheck(l).storage(6, 8).ok());
  EXPECT_FALSE(LimitCheck(l).storage(7, 8).ok());
  EXPECT_FALSE(LimitCheck(l).storage(std::numeric_limits<std::size_t>::max() / 2, 4).ok());  // bytes wrap
  EXPECT_TRUE(LimitCheck(l).uniform(32).ok());
  EXPECT_FALSE(LimitCheck(l).uniform(33).ok());
  EXPECT_TRUE(LimitCheck(l).dispatch_1d(3 * 64).ok());
  EXPECT_FALSE(LimitCheck(l).dispatch_1d(3 * 64 + 1).ok());
  EXPECT_TRUE(LimitCheck(l).dispatch_1d(0).ok());
  EXPECT_TRUE(LimitCheck(l).dispatch_nd(27 * 64).ok());
  EXPECT_FALSE(LimitCheck(l).dispatch_nd(27 * 64 + 1).ok());
  EXPECT_TRUE(LimitCheck(l).storage_buffers(4).ok());
  EXPECT_FALSE(LimitCheck(l).storage_buffers(5).ok());
  // A failed check stays failed whatever follows.
  EXPECT_FALSE(LimitCheck(l).storage_buffers(5).storage(1).uniform(16).ok());
}

TEST(GpuLimitCheck, CountsAndProductsMustFit32Bits) {
  const DeviceLimits l = small_limits();
  EXPECT_TRUE(LimitCheck(l).index(kU32Max).ok());
  EXPECT_FALSE(LimitCheck(l).index(kU32Max + 1).ok());
  EXPECT_TRUE(LimitCheck(l).index(65535, 65537).ok());   // 2^32 - 1
  EXPECT_FALSE(LimitCheck(l).index(65536, 65536).ok());  // 2^32
  EXPECT_FALSE(LimitCheck(l).index(std::size_t{1} << 40, std::size_t{1} << 40).ok());  // wraps 64 bits
  EXPECT_TRUE(LimitCheck(l).index(0, std::numeric_limits<std::size_t>::max()).ok());
  EXPECT_EQ(workgroups_for(0), 0u);
  EXPECT_EQ(workgroups_for(65), 2u);
  EXPECT_EQ(workgroups_for(std::size_t{kU32Max} * 64), kU32Max);
  EXPECT_EQ(workgroups_for(std::size_t{kU32Max} * 64 + 1), std::nullopt);
}

TEST(GpuLimitCheck, ContextNeedsItsStorageBuffersAndAUniformBuffer) {
  // The shared context binds at most the 8 storage buffers every WebGPU adapter offers.
  EXPECT_LE(kJointStorageBuffers, 8u);
  DeviceLimits l = small_limits();
  l.max_storage_buffers_per_stage = kJointStorageBuffers - 1;
  EXPECT_FALSE(context_fits(l, kJointStorageBuffers));
  l.max_storage_buffers_per_stage = kJointStorageBuffers;
  EXPECT_TRUE(context_fits(l, kJointStorageBuffers));
  l.max_uniform_buffers_per_stage = 0;
  EXPECT_FALSE(context_fits(l, kJointStorageBuffers));
}

TEST(GpuLimitCheck, BufferBytesAreWholeWordsAndNeverEmpty) {
  EXPECT_EQ(buffer_bytes(0), 4u);
  EXPECT_EQ(buffer_bytes(3), 12u);
  EXPECT_EQ(buffer_bytes(5, 1), 8u);
  EXPECT_EQ(buffer_bytes(std::numeric_limits<std::size_t>::max(), 2), std::nullopt);
  EXPECT_EQ(buffer_bytes(std::numeric_limits<std::size_t>::max(), 1), std::nullopt);
}

TEST(GpuLoopBudget, PassesCountEveryTripAndEachLoopExit) {
  // Figures llvmpipe reproduces: a loop of n trips cut at 65535 passes completes
  // 65535 trips; 100 x 700 nested trips need 100 x 702 + 1 passes (cut after 65349 inner trips);
  // 65535 x 1 nested trips cost 3 passes an outer trip (cut after 21845).
  EXPECT_EQ(loop_passes(0), 1u);
  EXPECT_EQ(loop_passes(65535), 65536u);
  EXPECT_EQ(loop_passes(100, loop_passes(700)), 70201u);
  EXPECT_EQ(loop_passes(65535, loop_passes(1)), 3u * 65535 + 1);
  EXPECT_EQ(loop_passes_sum({loop_passes(30000), loop_passes(30000), loop_passes(30000)}), 90003u);
  EXPECT_EQ(loop_passes_sum({}), 0u);
  // Saturation: no count wraps to a small one.
  EXPECT_EQ(loop_passes(kUnboundedLoops), kUnboundedLoops);
  EXPECT_EQ(loop_passes(kUnboundedLoops - 1), kUnboundedLoops);
  EXPECT_EQ(loop_passes(kUnboundedLoops - 2), kUnboundedLoops - 1);
  EXPECT_EQ(loop_passes(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kUnboundedLoops);
  EXPECT_EQ(loop_passes(2, kUnboundedLoops), kUnboundedLoops);
  EXPECT_EQ(loop_passes_sum({kUnboundedLoops - 1, 2}), kUnboundedLoops);
  // The longest list of an offset array; a decreasing pair is an empty list.
  EXPECT_EQ(longest_list(std::vector<std::uint32_t>{}), 0u);
  EXPECT_EQ(longest_list(std::vector<std::uint32_t>{7}), 0u);
  EXPECT_EQ(longest_list(std::vector<std::uint32_t>{0, 2, 2, 5, 6}), 3u);
  EXPECT_EQ(longest_list(std::vector<std::uint32_t>{9, 1, 3}), 2u);
  EXPECT_EQ(longest_list(std::vector<std::uint32_t>{0, 0xFFFFFFFFu}), 0xFFFFFFFFu);
}

TEST(GpuLoopBudget, KernelsMayUseHalfTheBudget) {
  DeviceLimits l = small_limits();
  EXPECT_EQ(l.loop_budget, kUnboundedLoops);  // until a context measures it
  EXPECT_TRUE(LimitCheck(l).loops(kUnboundedLoops).ok());
  l.loop_budget = 65535;
  EXPECT_TRUE(LimitCheck(l).loops(32767).ok());
  EXPECT_FALSE(LimitCheck(l).loops(32768).ok());
  EXPECT_FALSE(LimitCheck(l).loops(kUnboundedLoops).ok());
  EXPECT_FALSE(LimitCheck(l).loops(32768).storage(1).ok());
  l.loop_budget = 1;
  EXPECT_TRUE(LimitCheck(l).loops(0).ok());
  EXPECT_FALSE(LimitCheck(l).loops(1).ok());
}

TEST(GpuLimitCheck, JointLikelihoodChecksItsLayoutAndPackedBindings) {
  const DeviceLimits l =
      test_limits::record(kJointStorageBuffers, 1, 65535, std::uint64_t{1} << 30, 65536, std::uint64_t{1} << 30);
  EXPECT_TRUE(joint_fits(100, 2, 3, 3, l));
  EXPECT_FALSE(joint_fits(100, 2, 3, 3, test_limits::with(l, [](DeviceLimits& d) { --d.max_storage_buffers_per_stage; })));
  // 100 persons x 2 items: the cell buffers hold 200 values, the packed parameters (and gradients)
  // 300 theta + 2 alpha + 2 b + 300 xi + 6 zeta = 610, so the packed binding is the largest.
  EXPECT_TRUE(joint_fits(100, 2, 3, 3, test_limits::with(l, [](DeviceLimits& d) { d.max_storage_binding_size = 2440; })));
  EXPECT_FALSE(joint_fits(100, 2, 3, 3, test_limits::with(l, [](DeviceLimits& d) { d.max_storage_binding_size = 2436; })));
  // Offsets into the packed lists are 32-bit too: with 2^30 persons, one item and a one-dimensional
  // space, three trait dimensions (3 x 2^30 values) fit on their own but not beside xi.
  const std::size_t np = std::size_t{1} << 30;
  const DeviceLimits roomy =
      test_limits::with(test_limits::roomy(kJointStorageBuffers), [](DeviceLimits& d) { d.max_workgroups_per_dimension = 0xFFFFFFFFu; });
  EXPECT_TRUE(joint_fits(np, 1, 2, 1, roomy));
  EXPECT_FALSE(joint_fits(np, 1, 3, 1, roomy));
}

TEST(GpuLoopBudget, JointLikelihoodCountsItsLongestKernel) {
  DeviceLimits l =
      test_limits::record(kJointStorageBuffers, 1, 65535, std::uint64_t{1} << 30, 65536, std::uint64_t{1} << 30);
  EXPECT_TRUE(joint_fits(100, 5, 1, 2, l));
  // grad_zeta: 100 persons, each with a distance over 2 coordinates: 100 x (3 + 1) + 1 passes.
  l.loop_budget = 802;
  EXPECT_TRUE(joint_fits(100, 5, 1, 2, l));
  l.loop_budget = 801;
  EXPECT_FALSE(joint_fits(100, 5, 1, 2, l));
  // Without a latent space the longest is the same loop with a one-pass distance: 201 passes.
  EXPECT_TRUE(joint_fits(100, 5, 1, 0, l));
  l.loop_budget = 401;
  EXPECT_FALSE(joint_fits(100, 5, 1, 0, l));
  // 300 items: grad_xi loops over them with a distance each.
  l.loop_budget = 2402;
  EXPECT_TRUE(joint_fits(10, 300, 1, 2, l));
  EXPECT_FALSE(joint_fits(10, 301, 1, 2, l));
}

TEST(GpuAdapterKind, SoftwareRasterisersByDeviceString) {
  EXPECT_TRUE(is_software_adapter("llvmpipe (LLVM 15.0.6, 256 bits)", wgpu::AdapterType::Unknown));
  EXPECT_TRUE(is_software_adapter("SwiftShader Device (Subzero)", wgpu::AdapterType::Unknown));
  EXPECT_TRUE(is_software_adapter("anything", wgpu::AdapterType::CPU));
  EXPECT_FALSE(is_software_adapter("AMD Radeon RX 7600", wgpu::AdapterType::DiscreteGPU));
  EXPECT_FALSE(is_software_adapter("", wgpu::AdapterType::Unknown));
}

// The shared helpers are no modules of their own; a module that names one carries its text after
// the module's own lines, so the compiler's line numbers are those of the module's file.
TEST(GpuWgsl, SharedHelpersFollowTheModulesThatNameThem) {
  for (const WgslFile& f : shipped_wgsl()) EXPECT_NE(f.name.rfind("gpu/shared/", 0), 0u) << f.name;
  const std::string_view self = wgsl_source("gpu/selftest.wgsl");
  const std::size_t marker = self.find("\n// ---- gpu/shared/work_index.wgsl, appended by the build ----\n");
  ASSERT_NE(marker, std::string_view::npos);
  EXPECT_LT(self.find("fn loop_probe("), marker);
  EXPECT_GT(self.find("fn work_index("), marker);
  // Each module takes the helpers it names, once.
  for (const char* name : {"gpu/marginal_estep.wgsl", "gpu/marginal_score.wgsl", "gpu/plausible_values.wgsl"}) {
    const std::string_view text = wgsl_source(name);
    const std::size_t at = text.find("fn cell_l(");
    EXPECT_NE(at, std::string_view::npos) << name;
    EXPECT_EQ(text.find("fn cell_l(", at + 1), std::string_view::npos) << name;
  }
  EXPECT_EQ(wgsl_source("gpu/joint.wgsl").find("// ---- gpu/shared/"), std::string_view::npos);
}

// ---- on the machine's adapter ----

// ---- "auto" looks for a GPU device node before it loads anything ----

// Whether the WebGPU implementation is mapped into this process.
bool implementation_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(wgpu::kLibraryName) != std::string::npos) return true;
  return false;
}

// Whether the implementation lies beside this test binary (where the runtime loads it from), found
// without loading it.
bool implementation_installed() {
  char exe[PATH_MAX];
  if (realpath("/proc/self/exe", exe) == nullptr) return false;
  std::string path(exe);
  path = path.substr(0, path.rfind('/') + 1) + wgpu::kLibraryName;
  return access(path.c_str(), F_OK) == 0;
}

// Each case runs in a fresh process (the death-test child re-executes the binary), where nothing has
// loaded the implementation yet; the child's exit code names the first failed expectation.
TEST(GpuDeviceNodes, AutoWithoutANodeLoadsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool installed = implementation_installed();
  EXPECT_EXIT(
      {
        replace_gpu_device_nodes(std::vector<std::string>{"/nonexistent-ortavel-dir/renderD*", "/nonexistent-kfd"});
        if (gpu_device_node_present()) std::exit(2);
        if (adapter_allowed(Device::Auto)) std::exit(3);
        if (implementation_mapped()) std::exit(4);
        // "gpu" still probes.
        adapter_allowed(Device::Gpu);
        std::exit(implementation_mapped() == installed ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GpuDeviceNodes, AutoWithANodeProbesTheAdapter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!implementation_installed())
    GTEST_SKIP() << "no WebGPU implementation installed (" << wgpu::kLibraryName << " not found)";
  EXPECT_EXIT(
      {
        char node[] = "/tmp/ortavel-renderXXXXXX";
        const int fd = mkstemp(node);
        if (fd < 0) std::exit(2);
        close(fd);
        replace_gpu_device_nodes(std::vector<std::string>{"/nonexistent-kfd", std::string(node, node + sizeof(node) - 7) + "*"});
        const bool present = gpu_device_node_present();
        const bool allowed = adapter_allowed(Device::Auto);
        unlink(node);
        if (!present) std::exit(3);
        if (!implementation_mapped()) std::exit(4);
        const AdapterDescription* a = adapter();
        std::exit(allowed == (a != nullptr && !a->software) ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

class GpuDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (wgpu::load_status() == wgpu::LoadStatus::Loaded && adapter() != nullptr)
      context_ = new std::optional<Context>(build_context({"ortavel-test", 3}));
  }
  void SetUp() override {
    if (wgpu::load_status() == wgpu::LoadStatus::NotFound)
      GTEST_SKIP() << "no WebGPU implementation installed (" << wgpu::kLibraryName << " not found)";
    ASSERT_EQ(wgpu::load_status(), wgpu::LoadStatus::Loaded) << wgpu::loaded_path() << " is another API generation";
    ASSERT_NE(adapter(), nullptr) << "the implementation offers no adapter";
    ASSERT_TRUE(context_ != nullptr && context_->has_value()) << "no context on " << adapter()->device;
  }
  static const Context& ctx() { return **context_; }
  static std::optional<Context>* context_;
};
std::optional<Context>* GpuDevice::context_ = nullptr;

TEST_F(GpuDevice, AdapterIsRealAndAutoRefusesASoftwareOne) {
  const AdapterDescription& a = *adapter();
  EXPECT_NE(a.backend, wgpu::BackendType::Null);
  EXPECT_FALSE(adapter_allowed(Device::Cpu));
  EXPECT_TRUE(adapter_allowed(Device::Gpu));
  EXPECT_EQ(adapter_allowed(Device::Auto), !a.software && gpu_device_node_present()) << a.device;
  // With a device node "auto" takes any adapter but a software one; without one, none at all.
  replace_gpu_device_nodes(std::vector<std::string>{"/proc/self/exe"});
  EXPECT_EQ(adapter_allowed(Device::Auto), !a.software) << a.device;
  replace_gpu_device_nodes(std::vector<std::string>{"/nonexistent-ortavel-dir/renderD*"});
  EXPECT_FALSE(adapter_allowed(Device::Auto));
  EXPECT_TRUE(adapter_allowed(Device::Gpu));
  replace_gpu_device_nodes(std::nullopt);
  EXPECT_GT(ctx().limits().max_workgroups_per_dimension, 0u);
}

TEST_F(GpuDevice, EveryShippedShaderCompiles) {
  ASSERT_FALSE(shipped_wgsl().empty());
  EXPECT_FALSE(wgsl_source("gpu/joint.wgsl").empty());
  EXPECT_FALSE(wgsl_source("gpu/bifactor.wgsl").empty());
  EXPECT_FALSE(wgsl_source("gpu/selftest.wgsl").empty());
  for (const char* name : {"gpu/marginal_estep.wgsl", "gpu/marginal_score.wgsl", "gpu/scoring_information.wgsl", "gpu/scoring_reliability.wgsl", "gpu/plausible_values.wgsl",
                           "gpu/eapsum_table.wgsl", "gpu/eapsum_lookup.wgsl", "gpu/multilevel_person_scores.wgsl"})
    EXPECT_FALSE(wgsl_source(name).empty()) << name;
  for (const WgslFile& f : shipped_wgsl()) {
    SCOPED_TRACE(std::string(f.name));
    ErrorScope scope(ctx());
    auto module = create_shader_module(ctx(), f.name, f.text);
    ASSERT_TRUE(module.has_value());
    EXPECT_EQ(compilation_errors(ctx(), *module), std::vector<std::string>{});
    EXPECT_TRUE(scope.close());
  }
}

TEST_F(GpuDevice, ShaderErrorDeclinesAndLeavesTheContextUsable) {
  EXPECT_FALSE(create_shader_module(ctx(), "broken", "@compute @workgroup_size(64)\nfn main( {\n}\n"));
  EXPECT_FALSE(create_shader_module(ctx(), "type error", "fn f() -> f32 { return 1u; }\n"));
  EXPECT_FALSE(create_shader_module(ctx(), "missing", wgsl_source("gpu/no-such-file.wgsl")));
  // The messages of a module that failed carry the position of the fault.
  ErrorScope scope(ctx());
  wgpu::ShaderSourceWGSL source;
  source.chain.s_type = wgpu::SType::ShaderSourceWGSL;
  source.code = wgpu::view("fn f() -> f32 {\n  return 1u;\n}\n");
  wgpu::ShaderModuleDescriptor desc;
  desc.next = &source.chain;
  ShaderModule module(wgpu::api()->DeviceCreateShaderModule(ctx().device(), &desc), wgpu::api()->ShaderModuleRelease);
  const auto errors = compilation_errors(ctx(), module);
  EXPECT_FALSE(scope.close());
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].rfind("2:", 0), 0u) << errors[0];
  EXPECT_TRUE(ctx().healthy());
  EXPECT_TRUE(run_self_test_kernel(ctx(), std::vector<float>{1.0f}, 2.0f, 65535).has_value());
}

// The self-test pipeline and buffers, built through the runtime for the fault-injection tests.
struct SelfTestRig {
  std::optional<BindGroupLayout> layout;
  std::optional<PipelineLayout> pipeline_layout;
  std::optional<ShaderModule> module;
  std::optional<ComputePipeline> pipeline;
  std::optional<Buffer> uniforms, input, output, staging;
  std::optional<BindGroup> group;

  explicit SelfTestRig(const Context& ctx) {
    constexpr Binding kinds[] = {Binding::Uniform, Binding::ReadOnlyStorage, Binding::Storage};
    layout = create_bind_group_layout(ctx, "layout", kinds);
    pipeline_layout = create_pipeline_layout(ctx, "pipeline-layout", *layout);
    module = create_shader_module(ctx, "selftest", wgsl_source("gpu/selftest.wgsl"));
    pipeline = create_compute_pipeline(ctx, *pipeline_layout, *module, "main");
    const std::uint32_t params[4] = {64, 0, 0, 0};
    uniforms = upload(ctx, "uniforms", usage::kUniform, std::span<const std::uint32_t>(params));
    const std::vector<float> zeros(64, 0.0f);
    input = upload(ctx, "input", usage::kStorageIn, std::span<const float>(zeros));
    output = upload(ctx, "output", usage::kStorageOut, std::span<const float>(zeros));
    staging = create_readback(ctx, "staging", 64);
    const Buffer* bound[] = {&*uniforms, &*input, &*output};
    group = create_bind_group(ctx, "group", *layout, bound);
  }
  bool complete() const { return layout && pipeline_layout && module && pipeline && staging && group; }
};

TEST_F(GpuDevice, OversizeDispatchDeclinesAndLeavesTheContextUsable) {
  SelfTestRig rig(ctx());
  ASSERT_TRUE(rig.complete());
  const std::uint32_t over = ctx().limits().max_workgroups_per_dimension + 1;
  auto encoder = create_encoder(ctx(), "oversize");
  ASSERT_TRUE(encoder.has_value());
  // The runtime's own recording refuses the shape before anything is recorded ...
  EXPECT_FALSE(record_compute_pass(ctx(), *encoder, *rig.pipeline, *rig.group, Groups{over, 1, 1}));
  // ... and the same dispatch recorded behind its back makes the submission decline.
  const wgpu::Api& api = *wgpu::api();
  wgpu::ComputePassDescriptor desc;
  wgpu::ComputePassEncoder pass = api.CommandEncoderBeginComputePass(encoder->get(), &desc);
  api.ComputePassEncoderSetPipeline(pass, rig.pipeline->get());
  api.ComputePassEncoderSetBindGroup(pass, 0, rig.group->get(), 0, nullptr);
  api.ComputePassEncoderDispatchWorkgroups(pass, over, 1, 1);
  api.ComputePassEncoderEnd(pass);
  api.ComputePassEncoderRelease(pass);
  const Readback copy[] = {{&*rig.output, &*rig.staging, 64}};
  EXPECT_EQ(submit_and_readback(ctx(), std::move(*encoder), copy), std::nullopt);
  EXPECT_TRUE(ctx().healthy());
  EXPECT_TRUE(run_self_test_kernel(ctx(), std::vector<float>{1.0f, 2.0f}, 2.0f, 65535).has_value());
}

TEST_F(GpuDevice, InvalidObjectsDecline) {
  SelfTestRig rig(ctx());
  ASSERT_TRUE(rig.complete());
  // A bind group missing a binding of its layout, a pipeline with an absent entry point, a copy
  // larger than its staging buffer, and a buffer beyond the device's maximum size.
  const Buffer* two[] = {&*rig.uniforms, &*rig.input};
  EXPECT_FALSE(create_bind_group(ctx(), "short", *rig.layout, two));
  EXPECT_FALSE(create_compute_pipeline(ctx(), *rig.pipeline_layout, *rig.module, "no_such_entry"));
  auto encoder = create_encoder(ctx(), "copy");
  ASSERT_TRUE(encoder.has_value());
  const Readback too_long[] = {{&*rig.output, &*rig.staging, 65}};
  EXPECT_EQ(submit_and_readback(ctx(), std::move(*encoder), too_long), std::nullopt);
  EXPECT_FALSE(create_buffer(ctx(), "huge", usage::kStorageOut, ctx().limits().max_buffer_size + 4));
  EXPECT_TRUE(ctx().healthy());
}

TEST_F(GpuDevice, EmptyReadbackListStillSubmitsTheWork) {
  SelfTestRig rig(ctx());
  ASSERT_TRUE(rig.complete());
  auto encoder = create_encoder(ctx(), "empty");
  ASSERT_TRUE(encoder && record_compute_pass(ctx(), *encoder, *rig.pipeline, *rig.group, Groups{1, 1, 1}));
  const auto none = submit_and_readback(ctx(), std::move(*encoder), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(GpuDevice, SelfTestKernelAgreesWithTheCpu) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
  // 100,003 values: 1563 workgroups, spread (1563, 1, 1), then (40, 40, 1) and (12, 12, 11).
  std::vector<float> input(100003);
  for (float& v : input) v = dist(rng);
  const float scale = -1.75f;
  for (std::uint32_t max_per_dim : {65535u, 40u, 12u}) {
    SCOPED_TRACE(max_per_dim);
    const auto out = run_self_test_kernel(ctx(), input, scale, max_per_dim);
    ASSERT_TRUE(out.has_value());
    const auto shape = *dispatch_workgroups_nd(1563, max_per_dim);
    ASSERT_EQ(out->size(), std::size_t{shape[0]} * shape[1] * shape[2] * 64);
    for (std::size_t i = 0; i < out->size(); ++i) {
      if (i >= input.size()) {
        ASSERT_EQ((*out)[i], -1.0f) << i;  // invocations past the count write nothing
        continue;
      }
      // One product and one sum in f32; a fused multiply-add may round once instead of twice.
      const float want = input[i] * scale + static_cast<float>(i);
      ASSERT_NEAR((*out)[i], want, 2e-7 * std::fabs(want) + 1e-6) << i;
    }
  }
}

TEST_F(GpuDevice, LoopBudgetIsWhereTheProbeLoopStops) {
  const std::uint64_t budget = ctx().limits().loop_budget;
  if (budget == kUnboundedLoops) {
    EXPECT_EQ(run_loop_probe(ctx(), kLoopBudgetProbeTrips), kLoopBudgetProbeTrips);
  } else {
    // The cut is silent and exact: every loop up to the budget completes, every longer one stops there.
    ASSERT_GT(budget, 2u);
    ASSERT_LT(budget, kLoopBudgetProbeTrips);
    const auto b = static_cast<std::uint32_t>(budget);
    EXPECT_EQ(run_loop_probe(ctx(), b / 2), b / 2);
    EXPECT_EQ(run_loop_probe(ctx(), b), b);
    EXPECT_EQ(run_loop_probe(ctx(), b + 1), b);
    EXPECT_EQ(run_loop_probe(ctx(), kLoopProbeMaxTrips), b);
  }
  EXPECT_EQ(run_loop_probe(ctx(), 0), 0u);
  EXPECT_EQ(run_loop_probe(ctx(), kLoopProbeMaxTrips + 1), std::nullopt);  // beyond an exact f32 count
}

TEST_F(GpuDevice, SharedContextRunsTheJointLikelihood) {
  const GpuContext* shared = CONTEXT.get();
  EXPECT_EQ(shared != nullptr, context_fits(adapter()->limits, kJointStorageBuffers));
  // Remembered: asking again gives the same outcome without building anything.
  EXPECT_EQ(CONTEXT.get(), shared);
  ModelSpec spec;
  spec.n_persons = 3;
  spec.n_items = 2;
  spec.n_dims = 1;
  spec.latent_dim = 2;
  spec.eps_distance = 0.05;
  spec.model = ModelType::KVD2PLM;
  Params p;
  p.theta = {0.1, -0.2, 0.7};
  p.alpha = {0.2, -0.1};
  p.b = {0.3, -0.4};
  p.xi = {0.5, -0.5, 0.0, 1.0, -1.0, 0.2};
  p.zeta = {0.1, 0.3, -0.6, 0.4};
  p.tau = -0.2;
  const std::vector<double> y = {1.0, 0.0, 0.0, 1.0, 1.0, 1.0};
  const std::vector<std::size_t> factor = {0, 0};
  const auto gpu = neg_loglik_and_grad_gpu(y, std::nullopt, factor, p, spec, PenaltySpec{});
  if (shared == nullptr) {
    EXPECT_FALSE(gpu.has_value());
    GTEST_SKIP() << adapter()->device << " offers " << adapter()->limits.max_storage_buffers_per_stage
                 << " storage buffers per stage";
  }
  EXPECT_EQ(shared->storage_buffer_limit, adapter()->limits.max_storage_buffers_per_stage);
  ASSERT_TRUE(gpu.has_value());
  // Each parameter list lands at its own offset of the packed gradients: every one agrees with the
  // CPU to f32 accuracy (sums of at most 3 terms of order 1).
  const JointResult cpu = neg_loglik_and_grad(y, std::nullopt, factor, p, spec, PenaltySpec{});
  EXPECT_NEAR(gpu->objective, cpu.objective, 1e-5);
  EXPECT_NEAR(gpu->loglik, cpu.loglik, 1e-5);
  EXPECT_NEAR(gpu->gradients.tau, cpu.gradients.tau, 1e-5);
  const std::pair<const std::vector<double>*, const std::vector<double>*> lists[] = {
      {&gpu->gradients.theta, &cpu.gradients.theta}, {&gpu->gradients.alpha, &cpu.gradients.alpha},
      {&gpu->gradients.b, &cpu.gradients.b},         {&gpu->gradients.xi, &cpu.gradients.xi},
      {&gpu->gradients.zeta, &cpu.gradients.zeta}};
  for (const auto& [g, c] : lists) {
    ASSERT_EQ(g->size(), c->size());
    for (std::size_t k = 0; k < c->size(); ++k) EXPECT_NEAR((*g)[k], (*c)[k], 1e-5) << k;
  }
}

}  // namespace

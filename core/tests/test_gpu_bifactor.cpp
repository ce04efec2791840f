// Reduced bifactor E-step on the GPU. Host side: the size plan and the packed bindings against
// replaced device limits, the 32-bit packing, the checks on the read-back values, the host
// log-likelihood, and the bifactor E-steps and fits using results served (or refused) by a stand-in
// device. On the shared context's device, when there is one: the pass against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bifactor/bifactor_grm.hpp"
#include "gpu/bifactor.hpp"
#include "gpu/bifactor_detail.hpp"
#include "gpu/runtime.hpp"
#include "gpu/shared_context.hpp"
#include "gpu_test_limits.hpp"

using namespace ortavel_core;
namespace bg = ortavel_core::bifactor_grm;
namespace gb = ortavel_core::gpu_bifactor;
namespace gd = ortavel_core::gpu_bifactor::detail;

namespace {

constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

gpu::DeviceLimits roomy_limits() { return gpu::test_limits::roomy(gd::kStorageBuffers); }

gd::Sizes sizes(std::size_t np, std::size_t ni, std::size_t ns, std::size_t nc, std::size_t qg, std::size_t qs,
                std::size_t ng) {
  return gd::Sizes{np, ni, ns, nc, qg, qs, ng};
}

TEST(GpuBifactorPlan, NeedsEightStorageBuffersAndNonzeroSizes) {
  const auto z = sizes(10, 4, 2, 3, 5, 3, 2);
  EXPECT_EQ(gd::kStorageBuffers, 8u);
  EXPECT_FALSE(gd::plan(z, roomy_limits(), 7));
  const auto p = gd::plan(z, roomy_limits(), 8);
  ASSERT_TRUE(p);
  const gd::Dims& d = p->dims;
  EXPECT_EQ((std::vector<std::uint32_t>{d.np, d.ni, d.ns, d.nc, d.qg, d.qs, d.ng, d.stride}),
            (std::vector<std::uint32_t>{10, 4, 2, 3, 5, 3, 2, 15}));
  // The arrays of each binding back to back: lists (10 group ids, 8 table offsets, 4 item blocks,
  // 3 block offsets, then the members), reals (5 + 3 log weights, 10 general nodes, then 12
  // specific), work (50 genlog, 100 logi, 50 postg, then 20 flags), results (10 ll, 360 counts,
  // then 14 moments).
  EXPECT_EQ((std::vector<std::uint32_t>{d.gid, d.tab_off, d.item_block, d.blk_off, d.blk_members}),
            (std::vector<std::uint32_t>{0, 10, 18, 22, 25}));
  EXPECT_EQ((std::vector<std::uint32_t>{d.log_wg, d.log_ws, d.tg, d.ts}), (std::vector<std::uint32_t>{0, 5, 8, 18}));
  EXPECT_EQ((std::vector<std::uint32_t>{d.genlog, d.logi, d.postg, d.anyobs}),
            (std::vector<std::uint32_t>{0, 50, 150, 200}));
  EXPECT_EQ((std::vector<std::uint32_t>{d.ll, d.counts, d.moments}), (std::vector<std::uint32_t>{0, 10, 370}));
  // genlog, logi, blockacc, ll, postg, joint, anyobs, counts, moments
  EXPECT_EQ(p->work, (std::array<std::size_t, gd::kWorkArrays>{50, 100, 300, 10, 50, 300, 20, 360, 14}));
  // blockacc, joint, work, results
  EXPECT_EQ(p->written, (std::array<std::size_t, gd::kWritten>{300, 300, 220, 384}));
  EXPECT_EQ(p->invocations, (std::array<std::size_t, gd::kPasses>{50, 10, 100, 120, 360, 2, 4}));
  EXPECT_EQ(p->groups[gd::kCountsBlk], (gpu::Groups{6, 1, 1}));
  for (std::size_t gd::Sizes::*field : {&gd::Sizes::n_persons, &gd::Sizes::n_items, &gd::Sizes::n_specific,
                                         &gd::Sizes::n_cat, &gd::Sizes::q_general, &gd::Sizes::q_specific,
                                         &gd::Sizes::n_groups}) {
    auto zero = z;
    zero.*field = 0;
    EXPECT_FALSE(gd::plan(zero, roomy_limits(), 8));
  }
}

TEST(GpuBifactorPlan, LoopsMustFitHalfTheLoopBudget) {
  // The specific-moment reduction is the longest: 10 persons x (5 general x (3 specific + 1) + 1 ...).
  const auto z = sizes(10, 4, 2, 3, 5, 3, 2);
  EXPECT_EQ(gd::max_loop_passes(z), 271u);
  auto limits = roomy_limits();
  limits.loop_budget = 542;
  EXPECT_TRUE(gd::plan(z, limits, 8));
  limits.loop_budget = 541;
  EXPECT_FALSE(gd::plan(z, limits, 8));
  // Blocks loop over their members, bounded by every item: the accumulation grows with the items.
  EXPECT_GT(gd::max_loop_passes(sizes(10, 400, 2, 3, 5, 3, 2)), 2u * 3u * 400u);
}

// For each case one binding is strictly the largest: a binding (or buffer) limit of its bytes passes,
// 4 bytes less declines. A packed binding holds the sum of its arrays.
TEST(GpuBifactorPlan, EveryBindingIsHeldToBothSizeLimits) {
  struct Case {
    const char* largest;
    gd::Sizes z;
    std::size_t elements;
  };
  const Case cases[] = {
      {"blockacc/joint", sizes(10, 4, 2, 2, 5, 7, 1), 10 * 2 * 5 * 7},
      {"work", sizes(100, 1, 1, 1, 10, 1, 1), 1000 + 1000 + 1000 + 100},
      {"results, by the counts", sizes(1, 10, 1, 5, 1, 1, 100), 1 + 100 * 10 * 5 + 100 * 5},
      {"results, by the moments", sizes(1, 1, 50, 1, 1, 1, 100), 1 + 100 + 100 * 103},
      {"yobs", sizes(10, 1000, 1, 2, 1, 1, 1), 10 * 1000},
      {"lists, with every item a member", sizes(1, 1000, 1, 1, 1, 1, 1), 1 + 1000 + 1000 + 2 + 1000},
      {"reals, by the specific nodes", sizes(1, 1, 100, 1, 1, 10, 10), 1 + 10 + 10 + 10 * 100 * 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.largest);
    for (const bool binding : {true, false}) {
      gpu::DeviceLimits l = roomy_limits();
      std::uint64_t& limit = binding ? l.max_storage_binding_size : l.max_buffer_size;
      limit = 4 * c.elements;
      EXPECT_TRUE(gd::plan(c.z, l, 8));
      limit -= 4;
      EXPECT_FALSE(gd::plan(c.z, l, 8));
    }
  }
}

TEST(GpuBifactorPlan, SizesBeyondThirtyTwoBitsOrAGridDecline) {
  // Element counts that wrap 64 bits, or reach 2^32 although the limits would hold the bytes.
  EXPECT_FALSE(gd::plan(sizes(std::size_t{1} << 32, std::size_t{1} << 32, 1, 2, 1, 1, 1), roomy_limits(), 8));
  EXPECT_FALSE(gd::plan(sizes(1, 1, 1, 1, kSizeMax, 2, 1), roomy_limits(), 8));
  EXPECT_FALSE(gd::plan(sizes(1, 1, 1, 1, 65536, 65536, 1), roomy_limits(), 8));
  EXPECT_FALSE(gd::plan(sizes(1, 1, kSizeMax / 2, 1, 1, 1, 1), roomy_limits(), 8));
  EXPECT_FALSE(gd::plan(sizes(1, 1, 1, 1, 1, 1, kSizeMax / 2), roomy_limits(), 8));
  // 65537 x 65535 = 2^32 - 1 counts fit 32 bits alone, but not behind ll and before the moments.
  EXPECT_FALSE(gd::plan(sizes(1, 1, 1, 1, 65537, 65535, 1), roomy_limits(), 8));
  // 65530 x 65542 = 2^32 - 36 counts (results 2^32 - 30) make 2^26 workgroups: a grid of exactly 2^32
  // invocations with 65536 groups per dimension, and of more (a work index that wraps) with 65535.
  gpu::DeviceLimits l = roomy_limits();
  l.max_workgroups_per_dimension = 65536;
  EXPECT_TRUE(gd::plan(sizes(1, 1, 1, 1, 65530, 65542, 1), l, 8));
  l.max_workgroups_per_dimension = 65535;
  EXPECT_FALSE(gd::plan(sizes(1, 1, 1, 1, 65530, 65542, 1), l, 8));
  // A grid of at most 2 x 2 x 2 workgroups: 512 invocations per pass fit, 513 do not.
  l.max_workgroups_per_dimension = 2;
  EXPECT_TRUE(gd::plan(sizes(1, 128, 1, 2, 2, 1, 1), l, 8));  // counts passes: 128 x 2 x 2 = 512
  EXPECT_FALSE(gd::plan(sizes(1, 129, 1, 2, 2, 1, 1), l, 8));
  // The uniform record needs 96 bytes.
  l = roomy_limits();
  l.max_uniform_binding_size = 96;
  EXPECT_TRUE(gd::plan(sizes(1, 1, 1, 2, 1, 1, 1), l, 8));
  l.max_uniform_binding_size = 95;
  EXPECT_FALSE(gd::plan(sizes(1, 1, 1, 2, 1, 1, 1), l, 8));
}

TEST(GpuBifactorPack, CompressedRowOffsetsMustFitThirtyTwoBits) {
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(gd::offsets_u32(std::vector<std::size_t>{}), V{0});
  EXPECT_EQ(gd::offsets_u32(std::vector<std::size_t>{3, 0, 4}), (V{0, 3, 3, 7}));
  EXPECT_EQ(gd::offsets_u32(std::vector<std::size_t>{kU32Max}), (V{0, std::uint32_t(kU32Max)}));
  EXPECT_EQ(gd::offsets_u32(std::vector<std::size_t>{kU32Max, 1}), std::nullopt);
  EXPECT_EQ(gd::offsets_u32(std::vector<std::size_t>{kSizeMax, 2}), std::nullopt);
}

// A small problem: items 0, 1 in block 0, items 2, 3 in block 1, item 4 general-only; persons
// alternate between groups 0 and 1, so any further group is empty.
struct Problem {
  std::size_t np = 40, ni = 5, ns = 2, nc = 3, qg = 5, qs = 3, ng = 2;
  std::vector<std::size_t> y, gid;
  std::vector<std::uint8_t> obs;
  std::vector<std::optional<std::size_t>> item_block{0, 0, 1, 1, std::nullopt};
  std::vector<std::vector<std::size_t>> blocks{{0, 1}, {2, 3}};
  std::vector<std::vector<std::vector<double>>> tables;  // [group][item]
  std::vector<std::vector<double>> tg;
  std::vector<std::vector<std::vector<double>>> ts;
  std::vector<double> log_wg, log_ws;

  explicit Problem(std::size_t groups = 2) : ng(groups) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> cat(0, 2);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t c = 0; c < np * ni; ++c) {
      y.push_back(static_cast<std::size_t>(cat(rng)));
      obs.push_back(u(rng) < 0.8 ? 1 : 0);
    }
    for (std::size_t p = 0; p < np; ++p) gid.push_back(p % 2);
    for (std::size_t g = 0; g < ng; ++g) {
      tables.emplace_back();
      for (std::size_t i = 0; i < ni; ++i) {
        const std::size_t rows = item_block[i] ? qg * qs : qg;
        std::vector<double> t;
        for (std::size_t r = 0; r < rows; ++r) {
          const double a = u(rng) + 0.1, b = u(rng) + 0.1, c = u(rng) + 0.1, s = a + b + c;
          for (double x : {a, b, c}) t.push_back(std::log(x / s));
        }
        tables[g].push_back(std::move(t));
      }
      tg.push_back({-2.0 + 0.1 * g, -1.0, 0.0, 1.0, 2.0});
      ts.push_back({{-1.0, 0.0, 1.0}, {-1.5, 0.0, 1.5}});
    }
    log_wg = {std::log(0.1), std::log(0.2), std::log(0.4), std::log(0.2), std::log(0.1)};
    log_ws = {std::log(0.25), std::log(0.5), std::log(0.25)};
  }

  gb::ReducedEstepInputs inputs() const {
    gb::ReducedEstepInputs in;
    in.y = y;
    in.tables = tables;
    in.item_block = item_block;
    in.blocks = blocks;
    in.tg = tg;
    in.ts = ts;
    in.log_wg = log_wg;
    in.log_ws = log_ws;
    in.observed = std::span<const std::uint8_t>(obs);
    in.group_id = std::span<const std::size_t>(gid);
    in.n_persons = np;
    in.n_items = ni;
    in.n_specific = ns;
    in.n_cat = nc;
    in.q_general = qg;
    in.q_specific = qs;
    in.n_groups = ng;
    return in;
  }
};

TEST(GpuBifactorPack, BuildsThe32BitBuffers) {
  Problem pr;
  pr.y[0] = 7;  // not observed: never converted
  pr.obs[0] = 0;
  const auto packed = gd::pack(pr.inputs(), roomy_limits(), 8);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->yobs[0], -1);
  for (std::size_t c = 1; c < pr.np * pr.ni; ++c)
    ASSERT_EQ(packed->yobs[c], pr.obs[c] ? static_cast<std::int32_t>(pr.y[c]) : -1) << c;
  const gd::Dims& d = packed->layout.dims;
  const auto lists = [&](std::uint32_t at, std::size_t n) {
    return std::vector<std::uint32_t>(packed->lists.begin() + at, packed->lists.begin() + at + n);
  };
  // 40 group ids, 10 table offsets, 5 item blocks, 3 block offsets and 4 members.
  ASSERT_EQ(packed->lists.size(), 40u + 10 + 5 + 3 + 4);
  for (std::size_t p = 0; p < pr.np; ++p) ASSERT_EQ(packed->lists[d.gid + p], p % 2) << p;
  // Four block tables of 5 x 3 x 3 floats and one general-only table of 5 x 3, per group.
  EXPECT_EQ(lists(d.tab_off, 10), (std::vector<std::uint32_t>{0, 45, 90, 135, 180, 195, 240, 285, 330, 375}));
  EXPECT_EQ(lists(d.item_block, 5), (std::vector<std::uint32_t>{0, 0, 1, 1, 0xffffffffu}));  // -1 as i32 bits
  EXPECT_EQ(lists(d.blk_off, 3), (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(lists(d.blk_members, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  ASSERT_EQ(packed->tables.size(), 390u);
  EXPECT_EQ(packed->tables[240 + 7], static_cast<float>(pr.tables[1][1][7]));
  ASSERT_EQ(packed->reals.size(), 5u + 3 + 10 + 12);
  EXPECT_EQ(packed->reals[d.log_wg + 2], static_cast<float>(pr.log_wg[2]));
  EXPECT_EQ(packed->reals[d.log_ws + 1], static_cast<float>(pr.log_ws[1]));
  EXPECT_EQ(packed->reals[d.tg + 5], static_cast<float>(pr.tg[1][0]));
  EXPECT_EQ(packed->reals[d.ts + 9], -1.5f);  // group 1, block 1, node 0 at (g * ns + s) * qs + h
}

TEST(GpuBifactorPack, InputsOutsideTheirPromisedShapesDecline) {
  const auto declines = [](const Problem& pr) { return !gd::pack(pr.inputs(), roomy_limits(), 8); };
  ASSERT_FALSE(declines(Problem{}));
  Problem p;
  p.y[7] = 3;  // an observed category at n_cat
  p.obs[7] = 1;
  EXPECT_TRUE(declines(p));
  p = Problem{};
  p.gid[5] = 2;  // a group id at n_groups
  EXPECT_TRUE(declines(p));
  p = Problem{};
  p.blocks = {{0, 1, 1}, {2, 3}};  // an item listed twice
  EXPECT_TRUE(declines(p));
  p = Problem{};
  p.blocks = {{0, 2}, {1, 3}};  // members that belong to the other block
  EXPECT_TRUE(declines(p));
  p = Problem{};
  p.blocks = {{0, 1}, {2}};  // an item of a block missing from its list
  EXPECT_TRUE(declines(p));
  p = Problem{};
  p.tables[1][4].pop_back();
  EXPECT_TRUE(declines(p));
  p = Problem{};
  p.ts[0].pop_back();
  EXPECT_TRUE(declines(p));
  p = Problem{};
  p.log_ws.pop_back();
  EXPECT_TRUE(declines(p));
}

// Read-back lists of the right lengths holding v.
std::vector<std::vector<float>> readback(const Problem& pr, float v) {
  return {std::vector<float>(pr.np, v), std::vector<float>(pr.ng * pr.ni * pr.qg * pr.qs * pr.nc, v),
          std::vector<float>(pr.ng * (3 + 2 * pr.ns), v)};
}

TEST(GpuBifactorFinish, NonFiniteOrShortReadBacksDecline) {
  const Problem pr;
  const auto in = pr.inputs();
  ASSERT_TRUE(gd::finish(in, readback(pr, 0.5f)));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (std::size_t list = 0; list < 3; ++list) {
    for (const float bad : {nan, inf, -inf}) {
      auto r = readback(pr, 0.5f);
      r[list].back() = bad;
      EXPECT_FALSE(gd::finish(in, r)) << list << " " << bad;
    }
    auto r = readback(pr, 0.5f);
    r[list].pop_back();
    EXPECT_FALSE(gd::finish(in, r)) << list;
  }
  auto two = readback(pr, 0.5f);
  two.pop_back();
  EXPECT_FALSE(gd::finish(in, two));
  // The host log-likelihood comes from the tables: a NaN there declines whatever the read-back says.
  Problem broken;
  broken.tables[0][4].assign(broken.tables[0][4].size(), std::nan(""));
  EXPECT_FALSE(gd::finish(broken.inputs(), readback(broken, 0.5f)));
}

// Per-person marginal log-likelihood by brute force over every (general, specific...) node tuple.
double brute_person_loglik(const Problem& pr, std::size_t p) {
  const std::size_t g = pr.gid[p];
  double total = 0.0;
  for (std::size_t t = 0; t < pr.qg; ++t) {
    for (std::size_t h0 = 0; h0 < pr.qs; ++h0) {
      for (std::size_t h1 = 0; h1 < pr.qs; ++h1) {
        double l = pr.log_wg[t] + pr.log_ws[h0] + pr.log_ws[h1];
        for (std::size_t i = 0; i < pr.ni; ++i) {
          const std::size_t c = p * pr.ni + i;
          if (!pr.obs[c]) continue;
          const auto& tab = pr.tables[g][i];
          if (!pr.item_block[i]) {
            l += tab[t * pr.nc + pr.y[c]];
          } else {
            const std::size_t h = *pr.item_block[i] == 0 ? h0 : h1;
            l += tab[(t * pr.qs + h) * pr.nc + pr.y[c]];
          }
        }
        total += std::exp(l);
      }
    }
  }
  return std::log(total);
}

TEST(GpuBifactorFinish, MapsTheReadBackAndComputesTheLogLikelihoodOnTheHost) {
  const Problem pr;
  const auto in = pr.inputs();
  auto r = readback(pr, 0.0f);
  for (std::size_t k = 0; k < r[1].size(); ++k) r[1][k] = 0.25f * static_cast<float>(k);
  for (std::size_t k = 0; k < r[2].size(); ++k) r[2][k] = static_cast<float>(k);
  const auto out = gd::finish(in, r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stride, 15u);
  EXPECT_EQ(out->counts.size(), r[1].size());
  EXPECT_EQ(out->counts[11], 2.75);
  // Rows of 7 per group: mass, first and second general moment, two specific masses, two second moments.
  EXPECT_EQ(out->w, (std::vector<double>{0, 7}));
  EXPECT_EQ(out->s1, (std::vector<double>{1, 8}));
  EXPECT_EQ(out->s2, (std::vector<double>{2, 9}));
  EXPECT_EQ(out->w_spec, (std::vector<double>{3, 4, 10, 11}));
  EXPECT_EQ(out->s2_spec, (std::vector<double>{5, 6, 12, 13}));
  // The read-back per-person values (all 0 here) do not enter the log-likelihood.
  const auto person = gd::host_person_logliks(in);
  double brute = 0.0;
  for (std::size_t p = 0; p < pr.np; ++p) {
    const double want = brute_person_loglik(pr, p);
    EXPECT_NEAR(person[p], want, 1e-12 * std::fabs(want)) << p;
    brute += want;
  }
  EXPECT_NEAR(out->loglik, brute, 1e-12 * std::fabs(brute));
}

// Installs a stand-in device for the scope.
class StandIn {
 public:
  explicit StandIn(gd::DeviceStandIn d) : d_(std::move(d)) { gd::set_device_stand_in(&d_); }
  ~StandIn() { gd::set_device_stand_in(nullptr); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  gd::DeviceStandIn d_;
};

TEST(GpuBifactorEStep, DeclinesBeforeAnyWorkAndOnAFailedReadBack) {
  const Problem pr;
  int calls = 0;
  std::optional<std::vector<std::vector<float>>> answer;
  const auto make = [&](std::uint32_t storage, gpu::DeviceLimits limits) {
    gd::DeviceStandIn d;
    d.limits = limits;
    d.storage_buffer_limit = storage;
    d.run = [&](const gb::ReducedEstepInputs&, const gd::Packed&) {
      ++calls;
      return answer;
    };
    return d;
  };
  answer = readback(pr, 0.5f);
  {
    StandIn s(make(8, roomy_limits()));
    EXPECT_TRUE(gb::e_step_reduced_gpu(pr.inputs()));
  }
  EXPECT_EQ(calls, 1);
  gpu::DeviceLimits tight = roomy_limits();
  tight.max_storage_binding_size = 4 * 40 * 2 * 5 * 3 - 4;  // blockacc does not fit
  for (const auto& [storage, limits] : {std::pair{7u, roomy_limits()}, std::pair{8u, tight}}) {
    StandIn s(make(storage, limits));
    EXPECT_FALSE(gb::e_step_reduced_gpu(pr.inputs()));
  }
  EXPECT_EQ(calls, 1);  // nothing was run
  for (const auto& failed : {std::optional<std::vector<std::vector<float>>>{},
                             std::optional<std::vector<std::vector<float>>>{std::vector<std::vector<float>>{}}}) {
    answer = failed;
    StandIn s(make(8, roomy_limits()));
    EXPECT_FALSE(gb::e_step_reduced_gpu(pr.inputs()));
  }
  EXPECT_EQ(calls, 3);
}

TEST(GpuBifactorEStep, WithoutTheSharedContextItDeclines) {
  if (gpu::CONTEXT.get() != nullptr) GTEST_SKIP() << "this adapter runs the shared context";
  EXPECT_FALSE(gb::e_step_reduced_gpu(Problem{}.inputs()));
}

// ---- on the shared context's device ----

// The E-step by brute force in f64 over every (general, specific 0, specific 1) node triple.
gb::ReducedEstepOutputs brute_estep(const Problem& pr) {
  const std::size_t qg = pr.qg, qs = pr.qs, nc = pr.nc, ns = pr.ns, stride = qg * qs;
  gb::ReducedEstepOutputs out;
  out.counts.assign(pr.ng * pr.ni * stride * nc, 0.0);
  out.w.assign(pr.ng, 0.0);
  out.s1.assign(pr.ng, 0.0);
  out.s2.assign(pr.ng, 0.0);
  out.w_spec.assign(pr.ng * ns, 0.0);
  out.s2_spec.assign(pr.ng * ns, 0.0);
  out.stride = stride;
  for (std::size_t p = 0; p < pr.np; ++p) {
    const std::size_t g = pr.gid[p];
    const double ll = brute_person_loglik(pr, p);
    out.loglik += ll;
    bool any[2] = {false, false};
    for (std::size_t i = 0; i < pr.ni; ++i)
      if (pr.obs[p * pr.ni + i] && pr.item_block[i]) any[*pr.item_block[i]] = true;
    for (std::size_t t = 0; t < qg; ++t) {
      for (std::size_t h0 = 0; h0 < qs; ++h0) {
        for (std::size_t h1 = 0; h1 < qs; ++h1) {
          const std::size_t h[2] = {h0, h1};
          double l = pr.log_wg[t] + pr.log_ws[h0] + pr.log_ws[h1];
          for (std::size_t i = 0; i < pr.ni; ++i) {
            const std::size_t c = p * pr.ni + i;
            if (!pr.obs[c]) continue;
            l += pr.tables[g][i][(pr.item_block[i] ? t * qs + h[*pr.item_block[i]] : t) * nc + pr.y[c]];
          }
          const double post = std::exp(l - ll), node = pr.tg[g][t];
          for (std::size_t i = 0; i < pr.ni; ++i) {
            const std::size_t c = p * pr.ni + i;
            if (!pr.obs[c]) continue;
            const std::size_t slot = pr.item_block[i] ? t * qs + h[*pr.item_block[i]] : t;
            out.counts[((g * pr.ni + i) * stride + slot) * nc + pr.y[c]] += post;
          }
          out.w[g] += post;
          out.s1[g] += post * node;
          out.s2[g] += post * node * node;
          for (std::size_t b = 0; b < ns; ++b) {
            if (!any[b]) continue;
            const double z = pr.ts[g][b][h[b]];
            out.w_spec[g * ns + b] += post;
            out.s2_spec[g * ns + b] += post * z * z;
          }
        }
      }
    }
  }
  return out;
}

// The f32 pass against the f64 reference: every value within `rel` of the largest of its kind.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 0.0;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], rel * scale) << what << " " << k;
}

const char* const kNoSharedContext = "the shared GPU context is not available on this adapter";

TEST(GpuBifactorDevice, ReducedEStepAgreesWithBruteForceAtF32Accuracy) {
  if (gpu::CONTEXT.get() == nullptr) GTEST_SKIP() << kNoSharedContext;
  // Three groups (the last without persons), person 0 without a response in block 0, and a general
  // node whose weight underflowed to zero.
  Problem pr(3);
  pr.obs[0] = pr.obs[1] = 0;
  pr.log_wg[4] = -std::numeric_limits<double>::infinity();
  const auto out = gb::e_step_reduced_gpu(pr.inputs());
  ASSERT_TRUE(out) << "the pass declined on the shared context";
  const gb::ReducedEstepOutputs want = brute_estep(pr);
    expect_close(out->counts, want.counts, 2e-6, "counts");
  expect_close(out->w, want.w, 2e-6, "w");
  expect_close(out->s1, want.s1, 2e-6, "s1");
  expect_close(out->s2, want.s2, 2e-6, "s2");
  expect_close(out->w_spec, want.w_spec, 2e-6, "w_spec");
  expect_close(out->s2_spec, want.s2_spec, 2e-6, "s2_spec");
  EXPECT_NEAR(out->loglik, want.loglik, 1e-12 * std::fabs(want.loglik));
  // The empty group and the zero-weight node hold exact zeros.
  for (std::size_t k = 2 * pr.ni * out->stride * pr.nc; k < out->counts.size(); ++k) ASSERT_EQ(out->counts[k], 0.0);
  EXPECT_EQ(out->w[2], 0.0);
  EXPECT_EQ(out->w_spec[4], 0.0);
  EXPECT_EQ(out->w_spec[5], 0.0);
  for (std::size_t h = 0; h < pr.qs; ++h)
    for (std::size_t k = 0; k < pr.nc; ++k) EXPECT_EQ(out->counts[(4 * pr.qs + h) * pr.nc + k], 0.0);  // item 0, node 4
  EXPECT_NEAR(out->w[0], 20.0, 1e-4);  // the 20 persons of group 0
}

// ---- through the bifactor E-steps and fit ----

bool gpu_allowed() { return gpu::adapter_allowed(Device::Gpu); }

// Data of the bifactor model: items 0-2 in block 0, 3-5 in block 1, 6 general-only.
struct FitData {
  std::size_t np = 400, ni = 7, ns = 2, nc = 3;
  std::vector<std::size_t> y;
  std::vector<std::uint8_t> obs;
  std::vector<std::int32_t> smap{0, 0, 0, 1, 1, 1, -1};
  FitData() {
    std::mt19937 rng(11);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t p = 0; p < np; ++p) {
      const double g = z(rng), s[2] = {z(rng), z(rng)};
      for (std::size_t i = 0; i < ni; ++i) {
        const double eta = 1.3 * g + (smap[i] >= 0 ? 0.8 * s[smap[i]] : 0.0);
        std::size_t k = 0;
        const double r = u(rng);
        if (r < 1.0 / (1.0 + std::exp(-(eta + 0.8)))) k = 1;
        if (r < 1.0 / (1.0 + std::exp(-(eta - 0.8)))) k = 2;
        y.push_back(k);
        obs.push_back(u(rng) < 0.9 ? 1 : 0);
      }
    }
  }
};

TEST(GpuBifactorEStep, SingleGroupFitRunsOnTheServedCountsAndTheHostLogLikelihood) {
  if (!gpu_allowed()) GTEST_SKIP() << "no adapter: the E-steps never try the GPU";
  const FitData d;
  bg::BifactorConfig c;
  c.q_general = 9;
  c.q_specific = 5;
  c.max_iter = 40;
  const bg::Mask mask = std::span<const std::uint8_t>(d.obs);
  const auto cpu = bg::fit_bifactor_grm(d.y, mask, d.smap, d.np, d.ni, d.ns, d.nc, c);
  ASSERT_TRUE(cpu);
  auto v = bg::validate(d.y, mask, d.smap, d.np, d.ni, d.ns, d.nc, c);
  ASSERT_TRUE(v);
  // The stand-in serves the CPU E-step's counts in the GPU layout, rounded to f32, and per-person
  // values far from the truth: the fit must take its log-likelihood from the host.
  int calls = 0;
  gd::DeviceStandIn stand_in;
  stand_in.limits = roomy_limits();
  stand_in.storage_buffer_limit = gd::kStorageBuffers;
  stand_in.run = [&](const gb::ReducedEstepInputs& in, const gd::Packed& p) {
    ++calls;
    const auto es = bg::e_step(*v, d.y, mask, in.tables[0], in.log_wg, in.log_ws, in.q_general, in.q_specific,
                               in.tg[0], in.ts[0][0], Device::Cpu);
    std::vector<float> counts(p.layout.work[gd::kCounts], 0.0f);
    const std::size_t stride = in.q_general * in.q_specific;
    for (std::size_t i = 0; i < in.n_items; ++i)
      for (std::size_t k = 0; k < es.counts[i].size(); ++k)
        counts[i * stride * in.n_cat + k] = static_cast<float>(es.counts[i][k]);
    return std::optional<std::vector<std::vector<float>>>{
        {std::vector<float>(in.n_persons, -1.0f), counts, std::vector<float>(p.layout.work[gd::kMoments], 1.0f)}};
  };
  c.device = Device::Gpu;
  std::optional<Result<bg::BifactorGrmResult>> served;
  {
    StandIn s(stand_in);
    served.emplace(bg::fit_bifactor_grm(d.y, mask, d.smap, d.np, d.ni, d.ns, d.nc, c));
  }
  ASSERT_TRUE(*served);
  const auto& r = **served;
  // every point of the trace had a served E-step (trials that gain nothing have theirs too)
  EXPECT_GE(static_cast<std::size_t>(calls), r.loglik_trace.size());
  EXPECT_EQ(r.n_iter, cpu->n_iter);
  EXPECT_EQ(r.termination_reason, cpu->termination_reason);
  EXPECT_NEAR(r.loglik_trace[0], cpu->loglik_trace[0], 1e-9 * std::fabs(cpu->loglik_trace[0]));
  for (std::size_t i = 0; i < d.ni; ++i) {
    EXPECT_NEAR(r.a_general[i], cpu->a_general[i], 1e-4);
    EXPECT_NEAR(r.a_specific[i], cpu->a_specific[i], 1e-4);
  }
}

TEST(GpuBifactorEStep, MultigroupStepTakesCountsAndMomentsFromTheResult) {
  if (!gpu_allowed()) GTEST_SKIP() << "no adapter: the E-steps never try the GPU";
  const FitData d;
  std::vector<std::size_t> gid(d.np);
  for (std::size_t p = 0; p < d.np; ++p) gid[p] = p % 2;
  bg::BifactorConfig c;
  c.q_general = 5;
  c.q_specific = 3;
  const bg::Mask mask = std::span<const std::uint8_t>(d.obs);
  auto v = bg::validate(d.y, mask, d.smap, d.np, d.ni, d.ns, d.nc, c);
  ASSERT_TRUE(v);
  const auto gr = bg::gh_rule(5), sr = bg::gh_rule(3);
  std::vector<double> lwg, lws;
  for (double w : gr->weights) lwg.push_back(std::log(w));
  for (double w : sr->weights) lws.push_back(std::log(w));
  std::vector<bg::ItemParams> items(d.ni);
  for (std::size_t i = 0; i < d.ni; ++i) {
    items[i].thresholds = {0.8, -0.8};
    if (d.smap[i] >= 0) items[i].a_specific = 0.7;
  }
  const std::vector<std::vector<bg::ItemParams>> params{items, items};
  const std::vector<std::vector<double>> tg{gr->nodes, gr->nodes};
  const std::vector<std::vector<std::vector<double>>> ts(2, std::vector<std::vector<double>>(2, sr->nodes));
  gd::DeviceStandIn stand_in;
  stand_in.limits = roomy_limits();
  stand_in.storage_buffer_limit = gd::kStorageBuffers;
  stand_in.run = [&](const gb::ReducedEstepInputs&, const gd::Packed& p) {
    std::vector<float> counts(p.layout.work[gd::kCounts]), moments(p.layout.work[gd::kMoments]);
    for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = static_cast<float>(k);
    for (std::size_t k = 0; k < moments.size(); ++k) moments[k] = static_cast<float>(100 + k);
    return std::optional<std::vector<std::vector<float>>>{{std::vector<float>(p.layout.work[gd::kLl]), counts, moments}};
  };
  const auto cpu = bg::e_step_multigroup(*v, d.y, mask, gid, 2, params, tg, ts, lwg, lws, 5, 3, Device::Cpu);
  std::optional<bg::MultigroupEStepStats> st;
  {
    StandIn s(stand_in);
    st.emplace(bg::e_step_multigroup(*v, d.y, mask, gid, 2, params, tg, ts, lwg, lws, 5, 3, Device::Gpu));
  }
  EXPECT_NEAR(st->loglik, cpu.loglik, 1e-12 * std::fabs(cpu.loglik));
  // Rows of 3 + 2 x 2 moments per group; each item's region holds stride (15) slots of 3 categories,
  // of which a general-only item keeps the first 5.
  EXPECT_EQ(st->general_mass, (std::vector<double>{100, 107}));
  EXPECT_EQ(st->general_m1, (std::vector<double>{101, 108}));
  EXPECT_EQ(st->general_m2, (std::vector<double>{102, 109}));
  EXPECT_EQ(st->specific_mass, (std::vector<std::vector<double>>{{103, 104}, {110, 111}}));
  EXPECT_EQ(st->specific_m2, (std::vector<std::vector<double>>{{105, 106}, {112, 113}}));
  ASSERT_EQ(st->counts.size(), 2u);
  EXPECT_EQ(st->counts[1][0].size(), 45u);
  EXPECT_EQ(st->counts[1][0][0], (7.0 + 0.0) * 45);
  EXPECT_EQ(st->counts[1][6].size(), 15u);
  EXPECT_EQ(st->counts[1][6].back(), (7.0 + 6.0) * 45 + 14);
}

// A decline (here: one storage buffer short) under "gpu" writes the notice once per E-step and the fit
// is the CPU fit, bit for bit; under "auto" nothing is written.
TEST(GpuBifactorEStep, DeclinesWriteTheNoticeOncePerEStepUnderGpuOnly) {
  const FitData d;
  std::vector<std::size_t> gid(d.np);
  for (std::size_t p = 0; p < d.np; ++p) gid[p] = p % 2;
  const bg::Mask mask = std::span<const std::uint8_t>(d.obs);
  bg::BifactorMultigroupConfig c;
  c.base.q_general = 5;
  c.base.q_specific = 3;
  c.base.max_iter = 3;
  const auto single = [&](Device device) {
    c.base.device = device;
    return bg::fit_bifactor_grm(d.y, mask, d.smap, d.np, d.ni, d.ns, d.nc, c.base);
  };
  const auto groups = [&](Device device) {
    c.base.device = device;
    return bg::fit_bifactor_grm_multigroup(d.y, mask, gid, 2, d.smap, d.np, d.ni, d.ns, d.nc, std::nullopt, c);
  };
  const auto cpu = single(Device::Cpu);
  const auto cpu_groups = groups(Device::Cpu);
  ASSERT_TRUE(cpu && cpu_groups);
  gd::DeviceStandIn short_one;
  short_one.limits = roomy_limits();
  short_one.storage_buffer_limit = gd::kStorageBuffers - 1;
  int runs = 0;
  short_one.run = [&](const gb::ReducedEstepInputs&, const gd::Packed&) {
    ++runs;
    return std::optional<std::vector<std::vector<float>>>{};
  };
  // A fit's result and what it wrote on standard error; "gpu" writes one notice per E-step.
  const auto captured = [](auto&& fit) {
    testing::internal::CaptureStderr();
    auto result = fit();
    return std::pair{std::move(result), testing::internal::GetCapturedStderr()};
  };
  const auto notices = [](Device device, std::size_t e_steps) {
    std::string all;
    for (std::size_t k = 0; device == Device::Gpu && k < e_steps; ++k) all += std::string(gb::kFallbackNotice) + "\n";
    return all;
  };
  StandIn s(short_one);
  for (const Device device : {Device::Gpu, Device::Auto}) {
    SCOPED_TRACE(device == Device::Gpu ? "gpu" : "auto");
    const auto [fit, err] = captured([&] { return single(device); });
    ASSERT_TRUE(fit);
    EXPECT_EQ(err, notices(device, fit->loglik_trace.size()));
    EXPECT_EQ(fit->loglik_trace, cpu->loglik_trace);
    EXPECT_EQ(fit->a_general, cpu->a_general);
    EXPECT_EQ(fit->a_specific, cpu->a_specific);
    EXPECT_EQ(fit->thresholds, cpu->thresholds);
    const auto [fit_groups, err_groups] = captured([&] { return groups(device); });
    ASSERT_TRUE(fit_groups);
    EXPECT_EQ(err_groups, notices(device, fit_groups->loglik_trace.size()));
    EXPECT_EQ(fit_groups->loglik_trace, cpu_groups->loglik_trace);
    EXPECT_EQ(fit_groups->a_general, cpu_groups->a_general);
    EXPECT_EQ(fit_groups->threshold, cpu_groups->threshold);
    EXPECT_EQ(fit_groups->general_mean, cpu_groups->general_mean);
  }
  EXPECT_EQ(runs, 0);  // declined before any work
}

}  // namespace

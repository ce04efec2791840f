// GPU passes of scoring, summed scores and crossed person effects. Host side (no device): each pass's
// count, limit and read-back checks with small limits and replaced read-back values. On the machine's
// adapter: which contexts exist, the passes that cannot run decline, the summed-score passes run, and
// "auto" on a software adapter is silent and bit-equal to "cpu".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "gpu/eapsum.hpp"
#include "gpu/multilevel.hpp"
#include "gpu/pass_helpers.hpp"
#include "gpu/runtime.hpp"
#include "gpu/scoring_context.hpp"
#include "gpu/scoring_information.hpp"
#include "gpu/scoring_plausible.hpp"
#include "gpu/scoring_reliability.hpp"
#include "gpu_test_limits.hpp"
#include "multilevel/multilevel.hpp"
#include "scoring/eapsum.hpp"
#include "scoring/information.hpp"
#include "scoring/plausible.hpp"
#include "scoring/reliability.hpp"

using namespace ortavel_core;
using gpu::DeviceLimits;

namespace {

constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Limits that never bind, and a copy with one limit lowered.
DeviceLimits roomy() { return gpu::test_limits::roomy(16); }
DeviceLimits with(void (*change)(DeviceLimits&)) { return gpu::test_limits::with(roomy(), change); }

TEST(GpuPassHelpers, CheckedF32RefusesWhatF32CannotHold) {
  EXPECT_EQ(gpu::checked_f32(std::vector<double>{1.5, -3e38, 1e-50}), (std::vector<float>{1.5f, -3e38f, 0.0f}));
  for (double bad : {1e39, -1e39, kInf, kNaN}) EXPECT_FALSE(gpu::checked_f32(std::vector<double>{0.0, bad})) << bad;
  EXPECT_TRUE(std::isinf(gpu::rounded_f32(std::vector<double>{1e39})[0]));
}

// ---- bank information ----

struct InfoCase {
  std::vector<double> alpha{0.1, -0.2, 0.3}, b{0.0, 0.5, -0.5}, zeta{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  std::vector<std::size_t> factor{0, 1, 0};
  std::vector<double> theta{0.0, 1.0, -1.0, 0.5}, xi{0.1, 0.1, -0.2, 0.3};
  gpu_scoring::InformationRequest request() const {
    gpu_scoring::InformationRequest r;
    r.alpha = alpha;
    r.b = b;
    r.zeta = zeta;
    r.factor_id = factor;
    r.theta = theta;
    r.xi = xi;
    r.n_points = 2;
    r.n_items = 3;
    r.n_dims = 2;
    r.latent_dim = 2;
    r.interaction_kind = 1;
    r.gamma = 0.8;
    r.eps_distance = 0.01;
    return r;
  }
};

TEST(GpuInformationHost, CountsAndIndicesMustFit32Bits) {
  EXPECT_TRUE(gpu_scoring::information_counts_ok(65535, 65537, 1, 1));  // 2^32 - 1 cells
  EXPECT_FALSE(gpu_scoring::information_counts_ok(65536, 65536, 1, 1));
  EXPECT_FALSE(gpu_scoring::information_counts_ok(1, 2, std::size_t{1} << 32, 1));
  EXPECT_TRUE(gpu_scoring::information_counts_ok(1 << 16, 1, 1, (1 << 16) - 1));
  EXPECT_FALSE(gpu_scoring::information_counts_ok(1 << 16, 1, 1, 1 << 16));  // xi coordinates of the points
  EXPECT_FALSE(gpu_scoring::information_counts_ok(1, 1 << 16, 1, 1 << 16));  // zeta coordinates of the items
  EXPECT_FALSE(gpu_scoring::information_counts_ok(0, 3, 1, 1));
  EXPECT_FALSE(gpu_scoring::information_counts_ok(3, 0, 1, 1));
  // The bank table holds 2 n_items + 2 values.
  EXPECT_TRUE(gpu_scoring::information_counts_ok(1, (std::size_t{1} << 31) - 2, 1, 1));
  EXPECT_FALSE(gpu_scoring::information_counts_ok(1, (std::size_t{1} << 31) - 1, 1, 1));
  InfoCase c;
  EXPECT_TRUE(gpu_scoring::information_request_ok(c.request()));
  c.factor[1] = 2;
  EXPECT_FALSE(gpu_scoring::information_request_ok(c.request()));
}

TEST(GpuInformationHost, DeclinesBeyondTheDeviceLimits) {
  const InfoCase info;
  const auto r = info.request();
  EXPECT_TRUE(gpu_scoring::information_fits(r, roomy()));
  // The context and the pass need 7 storage buffers, within the 8 every WebGPU adapter offers.
  const DeviceLimits seven = with([](DeviceLimits& l) { l.max_storage_buffers_per_stage = 7; });
  const DeviceLimits six = with([](DeviceLimits& l) { l.max_storage_buffers_per_stage = 6; });
  EXPECT_TRUE(gpu::context_fits(seven, gpu_scoring::kScoringStorageBuffers));
  EXPECT_FALSE(gpu::context_fits(six, gpu_scoring::kScoringStorageBuffers));
  EXPECT_TRUE(gpu_scoring::information_fits(r, seven));
  EXPECT_FALSE(gpu_scoring::information_fits(r, six));
  // The bank table of 3 log slopes, 3 intercepts, gamma and eps is the largest binding: 32 bytes.
  EXPECT_TRUE(gpu_scoring::information_fits(r, with([](DeviceLimits& l) { l.max_storage_binding_size = 32; })));
  EXPECT_FALSE(gpu_scoring::information_fits(r, with([](DeviceLimits& l) { l.max_storage_binding_size = 28; })));
  EXPECT_FALSE(gpu_scoring::information_fits(r, with([](DeviceLimits& l) { l.max_buffer_size = 28; })));
  std::vector<double> theta(2 * 65 * 2), xi(2 * 65 * 2);
  auto many = r;
  many.theta = theta;
  many.xi = xi;
  many.n_points = 130;  // 390 item values: 7 workgroups
  EXPECT_TRUE(gpu_scoring::information_fits(many, with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 7; })));
  EXPECT_FALSE(gpu_scoring::information_fits(many, with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 6; })));
}

TEST(GpuInformationHost, ReadBackMustBeFiniteAndNotNegative) {
  EXPECT_TRUE(gpu_scoring::finish_information({0.25, -0.0, 0.0}, {0.25}));
  for (double bad : {kNaN, kInf, -1e-30}) {
    EXPECT_FALSE(gpu_scoring::finish_information({0.25, bad}, {0.25})) << bad;
    EXPECT_FALSE(gpu_scoring::finish_information({0.25}, {bad})) << bad;
  }
}

// ---- empirical reliability ----

TEST(GpuReliabilityHost, CountsLengthsAndLimits) {
  EXPECT_TRUE(gpu_scoring::reliability_request_ok(6, 6, 3, 2));
  EXPECT_FALSE(gpu_scoring::reliability_request_ok(6, 5, 3, 2));
  EXPECT_FALSE(gpu_scoring::reliability_request_ok(0, 0, 0, 2));
  EXPECT_FALSE(gpu_scoring::reliability_request_ok(0, 0, 3, 0));
  EXPECT_TRUE(gpu_scoring::reliability_request_ok(kU32Max, kU32Max, 65535, 65537));
  EXPECT_FALSE(gpu_scoring::reliability_request_ok(std::size_t{1} << 32, std::size_t{1} << 32, 65536, 65536));
  EXPECT_TRUE(gpu_scoring::reliability_fits(100, 3, roomy()));
  EXPECT_FALSE(gpu_scoring::reliability_fits(100, 3, with([](DeviceLimits& l) { l.max_storage_binding_size = 1196; })));
  EXPECT_TRUE(gpu_scoring::reliability_fits(1, 128, with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 2; })));
  EXPECT_FALSE(
      gpu_scoring::reliability_fits(1, 129, with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 2; })));
}

TEST(GpuReliabilityHost, ReadBackRangeAndNaN) {
  // Dimension 0 varies; dimension 1 is constant with zero SDs (its reliability is undefined).
  const std::vector<double> eap{0.5, 2.0, -1.0, 2.0}, sd{0.1, 0.0, 0.2, 0.0};
  auto finish = [&](std::vector<double> v) { return gpu_scoring::finish_reliability(std::move(v), eap, sd, 2, 2); };
  const auto clamped = finish({1.0000005, kNaN});
  ASSERT_TRUE(clamped);
  EXPECT_EQ((*clamped)[0], 1.0);
  EXPECT_TRUE(std::isnan((*clamped)[1]));
  EXPECT_EQ(finish({0.0, kNaN}).value()[0], 0.0);
  for (double bad : {1.00001, -1e-9, kInf, -kInf}) EXPECT_FALSE(finish({bad, kNaN})) << bad;
  // A NaN where the dimension varies is f32 overflow, not an undefined reliability.
  EXPECT_FALSE(finish({kNaN, kNaN}));
  EXPECT_FALSE(finish({0.5}));
}

// ---- plausible values ----

struct PlausibleCase {
  // 2 persons, 2 items on 2 dimensions, 3 theta nodes, 2 latent nodes, 2 draws.
  std::vector<double> logp0 = std::vector<double>(12, -0.7), logp1 = std::vector<double>(12, -0.7),
                      c0 = std::vector<double>(12, -0.7);
  std::vector<double> t_logw{-1.8, -0.4, -1.8}, x_logw{-0.7, -0.7}, t_nodes{-1.7, 0.0, 1.7};
  std::vector<double> mean{0.5, -1.0}, sd{2.0, 1.0};
  std::vector<std::size_t> factor{0, 1};
  std::vector<std::uint32_t> pos_off{0, 1, 1}, pos_items{1}, miss_off{0, 0, 1}, miss_items{0};
  std::vector<double> stream = std::vector<double>(12, 0.5);
  gpu_plausible::PlausibleGpuRequest request() const {
    gpu_plausible::PlausibleGpuRequest r;
    r.logp0 = logp0;
    r.logp1 = logp1;
    r.c0 = c0;
    r.theta_log_weights = t_logw;
    r.xi_log_weights = x_logw;
    r.theta_nodes = t_nodes;
    r.prior_mean = mean;
    r.prior_sd = sd;
    r.factor_id = factor;
    r.pos_off = pos_off;
    r.pos_items = pos_items;
    r.miss_off = miss_off;
    r.miss_items = miss_items;
    r.uniforms = stream;
    r.n_persons = 2;
    r.n_items = 2;
    r.n_dims = 2;
    r.n_theta = 3;
    r.n_xi = 2;
    r.n_draws = 2;
    return r;
  }
};

TEST(GpuPlausibleHost, CountsAndIndicesMustFit32Bits) {
  EXPECT_TRUE(gpu_plausible::plausible_counts_ok(2, 2, 2, 3, 2, 2));
  EXPECT_FALSE(gpu_plausible::plausible_counts_ok(0, 2, 2, 3, 2, 2));
  EXPECT_FALSE(gpu_plausible::plausible_counts_ok(2, 2, 2, 3, 2, 0));
  // The stream of n_persons x n_draws x (n_dims + 1) uniforms is indexed in 32 bits as well.
  EXPECT_TRUE(gpu_plausible::plausible_counts_ok(65535, 1, 1, 1, 1, 32768));   // 2^32 - 2 uniforms
  EXPECT_FALSE(gpu_plausible::plausible_counts_ok(65536, 1, 1, 1, 1, 32768));  // 2^32
  EXPECT_FALSE(gpu_plausible::plausible_counts_ok(1, 1, std::numeric_limits<std::size_t>::max(), 1, 1, 1));
  EXPECT_FALSE(gpu_plausible::plausible_counts_ok(1, 1 << 16, 1, 1 << 8, 1 << 8, 1));    // item x cell of the tables
  EXPECT_FALSE(gpu_plausible::plausible_counts_ok(1 << 12, 1, 1 << 10, 1, 1 << 10, 1));  // person x dim x node
  PlausibleCase c;
  EXPECT_TRUE(gpu_plausible::plausible_request_ok(c.request()));
  c.stream.pop_back();
  EXPECT_FALSE(gpu_plausible::plausible_request_ok(c.request()));
  c = PlausibleCase();
  c.miss_off = {0, 0, 2};  // does not end at the list's length
  EXPECT_FALSE(gpu_plausible::plausible_request_ok(c.request()));
  c = PlausibleCase();
  c.pos_items = {2};
  EXPECT_FALSE(gpu_plausible::plausible_request_ok(c.request()));
}

TEST(GpuPlausibleHost, NeedsSevenStorageBuffersAndDeclinesBeyondLimits) {
  const PlausibleCase c;
  const auto r = c.request();
  EXPECT_TRUE(gpu_plausible::plausible_fits(r, roomy()));
  EXPECT_TRUE(gpu_plausible::plausible_fits(r, with([](DeviceLimits& l) { l.max_storage_buffers_per_stage = 7; })));
  EXPECT_FALSE(gpu_plausible::plausible_fits(r, with([](DeviceLimits& l) { l.max_storage_buffers_per_stage = 6; })));
  EXPECT_FALSE(gpu_plausible::plausible_fits(r, with([](DeviceLimits& l) { l.max_uniform_binding_size = 79; })));
  // The largest binding holds c0 (12 values), the grid (3 + 2 + 3) and the prior (2 + 2): 96 bytes.
  EXPECT_TRUE(gpu_plausible::plausible_fits(r, with([](DeviceLimits& l) { l.max_storage_binding_size = 96; })));
  EXPECT_FALSE(gpu_plausible::plausible_fits(r, with([](DeviceLimits& l) { l.max_storage_binding_size = 92; })));
  EXPECT_FALSE(gpu_plausible::plausible_fits(r, with([](DeviceLimits& l) { l.max_buffer_size = 92; })));
  EXPECT_FALSE(gpu_plausible::plausible_fits(r, with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 0; })));
}

TEST(GpuPlausibleHost, ReadBackMustLieOnThePriorScaledGrid) {
  const PlausibleCase c;
  const auto r = c.request();
  // Dimension 0's grid: 0.5 + 2 x {-1.7, 0, 1.7}; dimension 1's: -1 + {-1.7, 0, 1.7}.
  const std::vector<double> on{-2.9, -2.7, 0.5, -1.0, 3.9, 0.7, 0.5, -1.0};
  EXPECT_EQ(gpu_plausible::finish_plausible(on, r), on);
  auto nudged = on;
  nudged[4] = 3.9 * (1 + 1.9e-5);
  EXPECT_TRUE(gpu_plausible::finish_plausible(nudged, r));
  nudged[4] = 3.9 + 4.9 * 2.1e-5;
  EXPECT_FALSE(gpu_plausible::finish_plausible(nudged, r));
  auto wrong_dim = on;
  wrong_dim[1] = 0.5;  // a grid value of dimension 0, not of dimension 1
  EXPECT_FALSE(gpu_plausible::finish_plausible(wrong_dim, r));
  auto nan = on;
  nan[7] = kNaN;
  EXPECT_FALSE(gpu_plausible::finish_plausible(nan, r));
  EXPECT_FALSE(gpu_plausible::finish_plausible(std::vector<double>(on.begin(), on.end() - 1), r));
}

// ---- summed-score tables and lookup ----

TEST(GpuEapsumHost, TableRowsAndTheItemCap) {
  const std::vector<std::size_t> factor{1, 0, 1, 1};
  const auto index = gpu_eapsum::table_index(factor, 4, 3);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->dim_item_offsets, (std::vector<std::uint32_t>{0, 1, 4, 4}));
  EXPECT_EQ(index->dim_items, (std::vector<std::uint32_t>{1, 0, 2, 3}));
  EXPECT_EQ(index->score_offsets, (std::vector<std::uint32_t>{0, 2, 6, 7}));
  EXPECT_EQ(index->score_dims, (std::vector<std::uint32_t>{0, 0, 1, 1, 1, 1, 2}));
  EXPECT_EQ(index->score_values, (std::vector<std::uint32_t>{0, 1, 0, 1, 2, 3, 0}));
  EXPECT_TRUE(gpu_eapsum::table_index(std::vector<std::size_t>(256, 0), 256, 1));
  EXPECT_FALSE(gpu_eapsum::table_index(std::vector<std::size_t>(257, 0), 257, 1));
  std::vector<std::size_t> split(257, 0);
  for (std::size_t i = 0; i < split.size(); i += 2) split[i] = 1;  // 129 and 128 items
  EXPECT_TRUE(gpu_eapsum::table_index(split, 257, 2));
}

TEST(GpuEapsumHost, TablesNeedSevenStorageBuffersAndDeclineBeyondLimits) {
  const std::vector<std::size_t> factor{0, 1, 1};
  const auto index = *gpu_eapsum::table_index(factor, 3, 2);  // 5 rows
  EXPECT_TRUE(gpu_eapsum::tables_fit(index, 3, 2, 4, 2, roomy()));
  // The summed-score passes share a context of 7 storage buffers.
  EXPECT_TRUE(gpu_eapsum::tables_fit(index, 3, 2, 4, 2, gpu::test_limits::roomy(7)));
  EXPECT_FALSE(gpu_eapsum::tables_fit(index, 3, 2, 4, 2, gpu::test_limits::roomy(6)));
  EXPECT_TRUE(gpu_eapsum::lookup_fits(2, 3, 2, 5, gpu::test_limits::roomy(7)));
  EXPECT_FALSE(gpu_eapsum::lookup_fits(2, 3, 2, 5, gpu::test_limits::roomy(6)));
  // The largest binding holds P(1) and P(0) of 3 items x 8 cells, 16 bytes each (the score
  // distributions take 5 rows x 8 cells x 8 bytes).
  EXPECT_TRUE(
      gpu_eapsum::tables_fit(index, 3, 2, 4, 2, with([](DeviceLimits& l) { l.max_storage_binding_size = 384; })));
  EXPECT_FALSE(
      gpu_eapsum::tables_fit(index, 3, 2, 4, 2, with([](DeviceLimits& l) { l.max_storage_binding_size = 380; })));
  const auto no_items = *gpu_eapsum::table_index(std::vector<std::size_t>{0}, 1, 4);  // 2 + 1 + 1 + 1 rows
  EXPECT_TRUE(gpu_eapsum::tables_fit(no_items, 1, 4, 4, 2,
                                     with([](DeviceLimits& l) { l.max_storage_binding_size = 320; })));
  EXPECT_FALSE(gpu_eapsum::tables_fit(no_items, 1, 4, 4, 2,
                                      with([](DeviceLimits& l) { l.max_storage_binding_size = 316; })));
  // 2 dimensions x 128 cells: 4 workgroups for the recursion.
  EXPECT_TRUE(
      gpu_eapsum::tables_fit(index, 3, 2, 64, 2, with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 4; })));
  EXPECT_FALSE(
      gpu_eapsum::tables_fit(index, 3, 2, 64, 2, with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 3; })));
  // The score_dist index row x cell + c stays 32-bit: 5 x 2^29 cells fit, 5 x 2^30 do not.
  const DeviceLimits wide = with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 0xFFFFFFFFu; });
  EXPECT_TRUE(gpu_eapsum::tables_fit(index, 3, 2, 1 << 14, 1 << 15, wide));
  EXPECT_FALSE(gpu_eapsum::tables_fit(index, 3, 2, 1 << 15, 1 << 15, wide));
  // The packed f32 binding (the theta weights as two entries each, the nodes, the latent weights as
  // two entries, prior means and SDs) stays 32-bit: one dimension without items, 3 n + 2 + 2 values.
  const auto empty = *gpu_eapsum::table_index({}, 0, 1);
  EXPECT_TRUE(gpu_eapsum::tables_fit(empty, 0, 1, 1431655763, 1, wide));  // 2^32 - 3 values
  EXPECT_FALSE(gpu_eapsum::tables_fit(empty, 0, 1, 1431655764, 1, wide));
}

// Read-back rows (mantissa, exponent, EAP, SD) of these probabilities, means and SDs.
std::vector<double> table_rows(const std::vector<double>& prob, const std::vector<double>& eap,
                               const std::vector<double>& sd) {
  std::vector<double> rows;
  for (std::size_t r = 0; r < prob.size(); ++r) {
    int e = 0;
    const double m = std::frexp(prob[r], &e);
    rows.insert(rows.end(), {m, static_cast<double>(e), eap[r], sd[r]});
  }
  return rows;
}

TEST(GpuEapsumHost, ScaledProbabilitiesFromLogs) {
  // exp(v) = m 2^e with m in [0.5, 1) to f32 accuracy, also far below the f32 range.
  for (double v : {0.0, -1e-30, -0.6931471805599453, -1.0, -103.0, -745.0, -20000.0}) {
    const auto s = gpu_eapsum::scaled_from_log(v);
    ASSERT_TRUE(s) << v;
    EXPECT_GE(s->m, 0.5f) << v;
    EXPECT_LT(s->m, 1.0f) << v;
    EXPECT_NEAR(std::log(s->m) + s->e * std::numbers::ln2, v, 6e-8) << v;
    if (v > -700.0) EXPECT_NEAR(std::ldexp(double{s->m}, s->e), std::exp(v), 6e-8 * std::exp(v)) << v;
  }
  // 1 - 1e-30 rounds to 1 in f32: 0.5 x 2^1, as 1 itself.
  for (double v : {0.0, -1e-30}) {
    EXPECT_EQ(gpu_eapsum::scaled_from_log(v)->m, 0.5f);
    EXPECT_EQ(gpu_eapsum::scaled_from_log(v)->e, 1);
  }
  // Beyond the exponents the kernels are sized for, or not finite.
  EXPECT_TRUE(gpu_eapsum::scaled_from_log(-32767.5 * std::numbers::ln2));
  EXPECT_FALSE(gpu_eapsum::scaled_from_log(-32768.5 * std::numbers::ln2));
  EXPECT_FALSE(gpu_eapsum::scaled_from_log(64.5 * std::numbers::ln2));
  EXPECT_FALSE(gpu_eapsum::scaled_from_log(-kInf));
  EXPECT_FALSE(gpu_eapsum::scaled_from_log(kNaN));
}

TEST(GpuEapsumHost, TableRowChecksAndRenormalisation) {
  const std::vector<std::size_t> factor{0, 0};
  const auto index = *gpu_eapsum::table_index(factor, 2, 2);  // dimension 0: 3 rows, dimension 1: 1 row
  const std::vector<double> low{-2.0, 0.0}, high{2.0, 1.0};
  const std::vector<double> eap{-1.0, 0.0, 1.0, 0.3}, sd{0.5, 0.4, 0.5, 0.5};
  const auto tables = gpu_eapsum::finish_tables(index, table_rows({0.25, 0.5, 0.2502, 0.9999}, eap, sd), low, high);
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 2u);
  const auto& t0 = (*tables)[0];
  EXPECT_EQ(t0.n_items_dim, 2u);
  EXPECT_DOUBLE_EQ(t0.score_prob[0], 0.25 / 1.0002);
  EXPECT_EQ(t0.score_prob[1], 1.0 - (t0.score_prob[0] + t0.score_prob[2]));  // the largest
  EXPECT_EQ(t0.eap, (std::vector<double>{-1.0, 0.0, 1.0}));
  EXPECT_EQ((*tables)[1].score_prob, std::vector<double>{1.0});
  EXPECT_EQ((*tables)[1].sd, std::vector<double>{0.5});
  // A probability far below f32 keeps its relative accuracy, as the last score too.
  const double tiny = std::ldexp(0.75, -700);
  const auto far = gpu_eapsum::finish_tables(index, table_rows({0.5, 0.5, tiny, 1.0}, eap, sd), low, high);
  ASSERT_TRUE(far);
  EXPECT_EQ((*far)[0].score_prob[2], tiny);
  // Off by more than 5e-4, not finite.
  for (const auto& prob : std::vector<std::vector<double>>{{0.25, 0.5, 0.2506, 1.0}, {0.25, 0.5, 0.25, 1.0006},
                                                          {kNaN, 0.5, 0.5, 1.0}, {kInf, 0.5, 0.5, 1.0}})
    EXPECT_FALSE(gpu_eapsum::finish_tables(index, table_rows(prob, eap, sd), low, high));
  // A mantissa outside [0.5, 1) (a negative or zero sum), an exponent that is not whole or beyond the
  // bound, a mean outside the nodes or not finite, an SD negative or beyond half the nodes' distance
  // (to the slack of 4e-5 in dimension 0, 1e-5 in dimension 1).
  const std::vector<double> good = table_rows({0.25, 0.5, 0.25, 1.0}, eap, sd);
  const std::vector<std::pair<std::size_t, double>> faults = {
      {0, -0.5},  {0, 0.0},      {0, 1.0},     {4, 0.49},     {1, -1.5},   {1, 1 << 25}, {2, 2.00005},
      {2, kNaN},  {14, -1e-5 - 1e-9}, {3, -1e-9}, {3, 2.00005}, {15, 0.50002}, {15, kInf}};
  for (const auto& [at, value] : faults) {
    std::vector<double> rows = good;
    rows[at] = value;
    EXPECT_FALSE(gpu_eapsum::finish_tables(index, rows, low, high)) << at << " " << value;
  }
  std::vector<double> edges = good;
  edges[2] = 2.00003;          // within the slack
  edges[3] = -0.0;             // an SD of -0
  edges[14] = -0.5e-5;         // dimension 1's mean just below its node
  edges[15] = 0.5 + 0.5e-5;    // its SD at half the distance
  EXPECT_TRUE(gpu_eapsum::finish_tables(index, edges, low, high));
  EXPECT_FALSE(gpu_eapsum::finish_tables(index, good, high, low));  // the range is the nodes'
  EXPECT_FALSE(gpu_eapsum::finish_tables(index, std::vector<double>(good.begin(), good.end() - 1), low, high));
}

TEST(GpuEapsumHost, LookupTablesLimitsAndReadBack) {
  std::vector<scoring::EapSumTable> tables(2);
  tables[0] = {1, 1, {}, {0.1, 0.2}, {1.0, 0.9}};
  tables[1] = {0, 2, {}, {-1.0, 0.0, 1.0}, {0.5, 0.4, 0.5}};
  const std::vector<std::size_t> factor{0, 1, 0};
  const auto concatenated = gpu_eapsum::lookup_tables(tables, factor, 2);
  ASSERT_TRUE(concatenated);
  EXPECT_EQ(concatenated->offsets, (std::vector<std::uint32_t>{0, 3, 5}));
  EXPECT_EQ(concatenated->eap, (std::vector<double>{-1.0, 0.0, 1.0, 0.1, 0.2}));
  tables[0].dim = 0;  // no table for dimension 1
  EXPECT_FALSE(gpu_eapsum::lookup_tables(tables, factor, 2));

  EXPECT_TRUE(gpu_eapsum::lookup_fits(65535, 65537, 1, 2, roomy()));
  EXPECT_FALSE(gpu_eapsum::lookup_fits(65536, 65536, 1, 2, roomy()));  // person x n_items + item
  EXPECT_FALSE(gpu_eapsum::lookup_fits(65536, 1, 65536, 2, roomy()));
  EXPECT_TRUE(gpu_eapsum::lookup_fits(64, 2, 2, 5, with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 2; })));
  EXPECT_FALSE(gpu_eapsum::lookup_fits(65, 2, 2, 5, with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 2; })));
  EXPECT_FALSE(gpu_eapsum::lookup_fits(10, 2, 2, 5, with([](DeviceLimits& l) { l.max_buffer_size = 76; })));

  // Declined before any context is asked for: no persons, or a table value beyond f32 or, not zero,
  // below its normal range.
  tables[0].dim = 1;
  EXPECT_FALSE(gpu_eapsum::score_eapsum_gpu({}, factor, tables, 0, 3, 2));
  for (const auto& [sd_entry, v] : std::vector<std::pair<bool, double>>{{true, 1e39}, {true, 1e-39}, {false, -1e-39},
                                                                         {false, 1e-50}}) {
    auto faulty = tables;
    (sd_entry ? faulty[1].sd : faulty[1].eap)[2] = v;
    EXPECT_FALSE(gpu_eapsum::score_eapsum_gpu(std::vector<double>{1.0, 0.0, 1.0}, factor, faulty, 1, 3, 2)) << v;
  }

  EXPECT_TRUE(gpu_eapsum::finish_lookup({0.1, -2.0}, {0.0, 1.0}));
  EXPECT_FALSE(gpu_eapsum::finish_lookup({kNaN, -2.0}, {0.0, 1.0}));
  EXPECT_FALSE(gpu_eapsum::finish_lookup({0.1, -2.0}, {-0.5, 1.0}));
  EXPECT_FALSE(gpu_eapsum::finish_lookup({0.1, -2.0}, {kInf, 1.0}));
}

// ---- crossed person effects ----

TEST(GpuMultilevelHost, CountsLengthsAndLimits) {
  EXPECT_TRUE(gpu_multilevel::scores_fit(6, 3, 3, 2, 2, 3, roomy()));
  EXPECT_FALSE(gpu_multilevel::scores_fit(5, 3, 3, 2, 2, 3, roomy()));
  EXPECT_FALSE(gpu_multilevel::scores_fit(6, 3, 2, 2, 2, 3, roomy()));
  EXPECT_FALSE(gpu_multilevel::scores_fit(6, 3, 3, 3, 2, 3, roomy()));
  // The kernel's cell index person x n_items + item is 32-bit.
  EXPECT_TRUE(gpu_multilevel::scores_fit(kU32Max, 65537, 65537, 65535, 65535, 65537, roomy()));
  EXPECT_FALSE(gpu_multilevel::scores_fit(std::size_t{1} << 32, 65536, 65536, 65536, 65536, 65536, roomy()));
  EXPECT_FALSE(
      gpu_multilevel::scores_fit(6, 3, 3, 2, 2, 3, with([](DeviceLimits& l) { l.max_storage_buffers_per_stage = 5; })));
  EXPECT_TRUE(
      gpu_multilevel::scores_fit(24, 3, 3, 8, 8, 3, with([](DeviceLimits& l) { l.max_storage_binding_size = 96; })));
  EXPECT_FALSE(
      gpu_multilevel::scores_fit(24, 3, 3, 8, 8, 3, with([](DeviceLimits& l) { l.max_storage_binding_size = 92; })));
  EXPECT_TRUE(gpu_multilevel::scores_fit(128, 1, 1, 128, 128, 1,
                                         with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 2; })));
  EXPECT_FALSE(gpu_multilevel::scores_fit(129, 1, 1, 129, 129, 1,
                                          with([](DeviceLimits& l) { l.max_workgroups_per_dimension = 2; })));
}

TEST(GpuMultilevelHost, InputsAndReadBack) {
  const std::vector<double> slopes{1.0, 1.5}, intercepts{0.0, -0.5}, at{0.2};
  const auto in = gpu_multilevel::score_inputs(std::vector<double>{1.0, kNaN}, slopes, intercepts, at);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->y, (std::vector<float>{1.0f, -1.0f}));  // a missing cell reaches the kernel as -1
  EXPECT_EQ(gpu_multilevel::score_inputs(std::vector<double>{-3.0, 0.0}, slopes, intercepts, at)->y,
            (std::vector<float>{-1.0f, 0.0f}));
  for (double bad : {kInf, -kInf})
    EXPECT_FALSE(gpu_multilevel::score_inputs(std::vector<double>{bad, 0.0}, slopes, intercepts, at)) << bad;
  EXPECT_FALSE(
      gpu_multilevel::score_inputs(std::vector<double>{1.0, 0.0}, std::vector<double>{1e39, 1.0}, intercepts, at));
  EXPECT_FALSE(
      gpu_multilevel::score_inputs(std::vector<double>{1.0, 0.0}, slopes, intercepts, std::vector<double>{kNaN}));
  EXPECT_TRUE(gpu_multilevel::finish_scores({0.1, -0.2}, {0.3, 0.0}));
  EXPECT_FALSE(gpu_multilevel::finish_scores({0.1, kNaN}, {0.3, 0.0}));
  EXPECT_FALSE(gpu_multilevel::finish_scores({0.1, 0.2}, {kInf, 0.0}));
}

// ---- loop budget ----

// Whether `fits(limits)` holds with a loop budget of exactly `budget` and fails with one less: the
// pass's longest kernel makes budget / 2 loop passes per invocation.
template <class Fits>
void expect_budget_edge(std::uint64_t budget, Fits fits, const char* what) {
  DeviceLimits l = roomy();
  l.loop_budget = budget;
  EXPECT_TRUE(fits(l)) << what;
  l.loop_budget = budget - 1;
  EXPECT_FALSE(fits(l)) << what;
}

TEST(GpuLoopBudgetHost, EachPassDeclinesWhereItsLongestKernelExceedsHalfTheBudget) {
  // Reliability: two loops over 100 persons, 2 x 101 passes.
  expect_budget_edge(404, [](const DeviceLimits& l) { return gpu_scoring::reliability_fits(100, 3, l); },
                     "reliability");
  // Information: the item pass's loops over 2 coordinates (2 x 3 passes); with 40 items the test
  // pass's loop over them (41).
  const InfoCase info;
  const auto r = info.request();
  expect_budget_edge(12, [&](const DeviceLimits& l) { return gpu_scoring::information_fits(r, l); },
                     "information, 3 items");
  InfoCase wide;
  wide.alpha.assign(40, 0.1);
  wide.b.assign(40, 0.0);
  wide.factor.assign(40, 0);
  wide.zeta.assign(80, 0.1);
  auto many = wide.request();
  many.n_items = 40;
  expect_budget_edge(82, [&](const DeviceLimits& l) { return gpu_scoring::information_fits(many, l); },
                     "information, 40 items");
  // Crossed person effects and the summed-score lookup: one loop over 1000 items.
  expect_budget_edge(
      2002, [](const DeviceLimits& l) { return gpu_multilevel::scores_fit(2000, 1000, 1000, 2, 2, 1000, l); },
      "person scores");
  expect_budget_edge(2002, [](const DeviceLimits& l) { return gpu_eapsum::lookup_fits(2, 1000, 1, 2, l); },
                     "summed-score lookup");
  // Summed-score tables: the recursion over 256 items updates scores k .. 1 for item k (k + 2
  // passes) and stores 257 scores (258 passes): 256 x 259 / 2 + 1 + 258.
  const auto full = *gpu_eapsum::table_index(std::vector<std::size_t>(256, 0), 256, 1);
  expect_budget_edge(
      2 * 33411, [&](const DeviceLimits& l) { return gpu_eapsum::tables_fit(full, 256, 1, 3, 2, l); },
      "tables, 256 items");
  // With 2 items the reduction's loop over 64 x 2 grid cells is the longer one (129 passes).
  const auto two = *gpu_eapsum::table_index(std::vector<std::size_t>{0, 1, 1}, 3, 2);
  expect_budget_edge(258, [&](const DeviceLimits& l) { return gpu_eapsum::tables_fit(two, 3, 2, 64, 2, l); },
                     "tables, 128 cells");
  // Plausible values (2 dimensions, 3 theta and 2 latent nodes, answer lists of at most 1 entry):
  // a person's likelihood walks both lists (4 passes), the theta normaliser makes 2 x (3 x 5 + 1); the
  // sample pass makes 3 x 9 over the latent nodes, 3 for a failed draw, and 2 x (32 + 3 + 16 + 1) + 1
  // over the dimensions: 135.
  const PlausibleCase pv;
  expect_budget_edge(270, [&](const DeviceLimits& l) { return gpu_plausible::plausible_fits(pv.request(), l); },
                     "plausible values");
  // Person 0 answering both items: 5 passes a likelihood, 27 + 3 + 2 x (2 x 19 + 3 + 19 + 1) + 1 = 153.
  PlausibleCase longer;
  longer.pos_off = {0, 2, 2};
  longer.pos_items = {0, 1};
  expect_budget_edge(306, [&](const DeviceLimits& l) { return gpu_plausible::plausible_fits(longer.request(), l); },
                     "plausible values, longer list");
}

// ---- on the machine's adapter ----

class GpuScoringDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gpu::wgpu::load_status() == gpu::wgpu::LoadStatus::NotFound)
      GTEST_SKIP() << "no WebGPU implementation installed (" << gpu::wgpu::kLibraryName << " not found)";
    ASSERT_NE(gpu::adapter(), nullptr) << "the implementation offers no adapter";
  }
  static const DeviceLimits& limits() { return gpu::adapter()->limits; }
};

TEST_F(GpuScoringDevice, EachPassHasItsOwnContextWhereTheAdapterAllowsIt) {
  EXPECT_EQ(gpu_scoring::CONTEXT.get() != nullptr, gpu::context_fits(limits(), gpu_scoring::kScoringStorageBuffers));
  EXPECT_EQ(gpu_scoring::CONTEXT.get(), gpu_scoring::CONTEXT.get());  // remembered
  // The multilevel pass asks for no minimum: it runs on every adapter.
  const std::vector<double> y{1.0, 0.0, kNaN, 1.0}, slopes{1.0, 2.0}, intercepts{0.0, 0.5}, at{0.0, -1.0};
  const auto scores = gpu_multilevel::person_irt_scores_gpu(y, slopes, intercepts, at, 2, 2);
  ASSERT_TRUE(scores);
  // Person 0 at 0: 1 x (1 - 0.5) + 2 x (0 - s(0.5)); person 1 at -1 has item 1 only: 2 x (1 - s(-1.5)).
  const double s05 = 1.0 / (1.0 + std::exp(-0.5)), sm15 = 1.0 / (1.0 + std::exp(1.5));
  EXPECT_NEAR(scores->first[0], 0.5 - 2.0 * s05, 1e-6);
  EXPECT_NEAR(scores->first[1], 2.0 * (1.0 - sm15), 1e-6);
  EXPECT_NEAR(scores->second[0], 0.25 + 4.0 * s05 * (1.0 - s05), 1e-6);
  EXPECT_NEAR(scores->second[1], 4.0 * sm15 * (1.0 - sm15), 1e-6);
}

TEST_F(GpuScoringDevice, PersonScoresKeepRelativeAccuracyFarFromTheItems) {
  // Logits 20 and 23 from the items for person 0 (answering both), -23 and -20 for person 1
  // (answering neither): P rounds to 1 or 0 in f32, and the residuals (1 - P, or -P) and the
  // informations P (1 - P) formed from a rounded P would be 0. The f32 logits are exact here, so
  // exp(-|eta|) and the values keep f32 relative accuracy (to 1e-6).
  const std::vector<double> y{1.0, 1.0, 0.0, 0.0}, slopes{1.0, 1.0}, intercepts{20.0, 23.0}, at{0.0, -43.0};
  const auto scores = gpu_multilevel::person_irt_scores_gpu(y, slopes, intercepts, at, 2, 2);
  ASSERT_TRUE(scores);
  const double q20 = 1.0 / (1.0 + std::exp(20.0)), q23 = 1.0 / (1.0 + std::exp(23.0));
  const double info = q20 * (1.0 - q20) + q23 * (1.0 - q23);
  EXPECT_NEAR(scores->first[0], q20 + q23, 1e-6 * (q20 + q23));
  EXPECT_NEAR(scores->first[1], -(q20 + q23), 1e-6 * (q20 + q23));
  for (double v : scores->second) EXPECT_NEAR(v, info, 1e-6 * info);
}

TEST_F(GpuScoringDevice, SummedScorePassesRunWhereSevenStorageBuffersAreOffered) {
  // One item per dimension with P = 1/2 at every cell: the score says nothing, so both rows have
  // probability 1/2 and the prior's mean and SD (the nodes and weights have mean 0 and variance 1).
  // The lookup copies table entries in f32.
  const std::vector<std::size_t> factor{0, 1};
  const std::vector<double> logp1(2 * 3 * 2, std::log(0.5)), t_logw{std::log(1.0 / 6), std::log(2.0 / 3),
                                                                     std::log(1.0 / 6)},
      x_logw{std::log(0.5), std::log(0.5)}, t_nodes{-std::sqrt(3.0), 0.0, std::sqrt(3.0)}, mean{0.0, 1.0},
      sd{1.0, 2.0};
  const auto tables =
      gpu_eapsum::eapsum_tables_gpu(factor, logp1, logp1, t_logw, x_logw, t_nodes, mean, sd, 2, 2, 3, 2);
  std::vector<scoring::EapSumTable> given(2);
  given[0] = {0, 1, {}, {0.1, 0.2}, {1.0, 0.9}};
  given[1] = {1, 1, {}, {-0.3, 0.4}, {1.1, 0.7}};
  const auto scores = gpu_eapsum::score_eapsum_gpu(std::vector<double>{1.0, 0.0}, factor, given, 1, 2, 2);
  ASSERT_EQ(tables.has_value(), gpu::context_fits(limits(), 7)) << gpu::adapter()->device;
  ASSERT_EQ(scores.has_value(), tables.has_value());
  if (!tables) GTEST_SKIP() << gpu::adapter()->device << " offers fewer than 7 storage buffers";
  for (const auto& t : *tables) {
    ASSERT_EQ(t.n_items_dim, 1u);
    EXPECT_NEAR(t.score_prob[0], 0.5, 1e-6);
    for (std::size_t s = 0; s < 2; ++s) {
      EXPECT_NEAR(t.eap[s], mean[t.dim], 1e-6);
      EXPECT_NEAR(t.sd[s], sd[t.dim], 1e-6);
    }
  }
  EXPECT_EQ(scores->theta_eap, (std::vector<double>{0.2f, -0.3f}));
  EXPECT_EQ(scores->theta_sd, (std::vector<double>{0.9f, 1.1f}));
}

TEST_F(GpuScoringDevice, LoopsUpToHalfTheMeasuredBudgetRunAndLongerOnesDecline) {
  const gpu_scoring::GpuContext* scoring = gpu_scoring::CONTEXT.get();
  if (scoring == nullptr) GTEST_SKIP() << "no scoring context on " << gpu::adapter()->device;
  const std::uint64_t budget = scoring->base.limits().loop_budget;
  if (budget == gpu::kUnboundedLoops) GTEST_SKIP() << gpu::adapter()->device << " ends no loops early";
  const std::size_t allowed = budget / 2;
  // One loop over the items, each adding exactly 1/2 to the score and 1/4 to the information (f32
  // sums of such values are exact): a loop the adapter cut short would show.
  for (std::size_t n_items : {allowed - 1, allowed}) {
    const std::vector<double> y(n_items, 1.0), slopes(n_items, 1.0), intercepts(n_items, 0.0), at{0.0};
    const auto scores = gpu_multilevel::person_irt_scores_gpu(y, slopes, intercepts, at, 1, n_items);
    if (n_items == allowed) {
      EXPECT_FALSE(scores) << n_items;
      continue;
    }
    ASSERT_TRUE(scores) << n_items;
    EXPECT_EQ(scores->first[0], 0.5 * static_cast<double>(n_items));
    EXPECT_EQ(scores->second[0], 0.25 * static_cast<double>(n_items));
  }
  // The test-information pass sums one 1/4 per item at a point where every P is 1/2.
  for (std::size_t n_items : {allowed - 1, allowed}) {
    const std::vector<double> zeros(n_items, 0.0), theta{0.0}, xi{0.0};
    const std::vector<std::size_t> factor(n_items, 0);
    gpu_scoring::InformationRequest r;
    r.alpha = r.b = r.zeta = zeros;
    r.factor_id = factor;
    r.theta = theta;
    r.xi = xi;
    r.n_points = r.n_dims = r.latent_dim = 1;
    r.n_items = n_items;
    const auto info = gpu_scoring::bank_information_gpu(r);
    if (n_items == allowed) {
      EXPECT_FALSE(info) << n_items;
      continue;
    }
    ASSERT_TRUE(info) << n_items;
    EXPECT_EQ(info->test_info[0], 0.25 * static_cast<double>(n_items));
  }
  // Reliability loops twice over the persons: 2 (n + 1) passes.
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  for (std::size_t n : {allowed / 2 - 1, allowed / 2}) {
    std::vector<double> eap(n), sd(n);
    for (std::size_t p = 0; p < n; ++p) {
      eap[p] = normal(rng);
      sd[p] = 0.3 + 0.1 * std::fabs(normal(rng));
    }
    const auto gpu = gpu_scoring::empirical_reliability_gpu(eap, sd, n, 1);
    if (n == allowed / 2) {
      EXPECT_FALSE(gpu) << n;
      continue;
    }
    ASSERT_TRUE(gpu) << n;
    EXPECT_NEAR((*gpu)[0], scoring::empirical_reliability_device(eap, sd, n, 1, Device::Cpu).value()[0], 1e-5);
  }
}

TEST_F(GpuScoringDevice, PlausibleValuesRunAndDrawTheCpuNodes) {
  // Flat tables and uniforms of 1/2: the latent posterior is even and each theta posterior has 0.165
  // below the middle node and 0.835 up to it, so every draw is the prior mean (exact in f32).
  const auto flat = gpu_plausible::plausible_values_gpu(PlausibleCase().request());
  ASSERT_TRUE(flat) << "declined on " << gpu::adapter()->device;
  EXPECT_EQ(*flat, (std::vector<double>{0.5, -1.0, 0.5, -1.0, 0.5, -1.0, 0.5, -1.0}));

  // Through the scoring entry: 40 persons, 12 items on 2 dimensions, a 2-dimensional latent grid.
  // The GPU draws the CPU's node every time; its value is prior_mean + prior_sd x node formed in f32
  // (within 1e-6 relative; neighbouring grid values lie 0.1 apart or more). A draw could move to a
  // neighbouring node only where a uniform lies within f32 rounding (about 1e-6) of a cumulative
  // weight, which none of these does.
  const std::size_t n_items = 12, n_persons = 40;
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  std::vector<double> alpha(n_items), b(n_items), zeta(2 * n_items), y(n_persons * n_items);
  std::vector<std::size_t> factor(n_items);
  for (std::size_t i = 0; i < n_items; ++i) {
    alpha[i] = 0.3 * normal(rng);
    b[i] = normal(rng);
    factor[i] = i % 2;
  }
  for (double& v : zeta) v = 0.8 * normal(rng);
  const std::unique_ptr<bool[]> observed(new bool[n_persons * n_items]);
  for (std::size_t k = 0; k < y.size(); ++k) {
    y[k] = normal(rng) > 0.0 ? 1.0 : 0.0;
    observed[k] = normal(rng) > -0.85;  // about one answer in five missing
  }
  const scoring::BankView bank{alpha, b, zeta, factor, -0.4, 2, 2, 0.01, ModelType::KVD2PLM};
  const scoring::PriorSpec prior{{0.5, -1.0}, {1.0, 2.0}};
  const std::span<const bool> obs(observed.get(), y.size());
  auto draw = [&](Device d) {
    return scoring::plausible_values_device(bank, y, obs, n_persons, prior, 15, XiRule::gauss_hermite(5), 6, 3, d)
        .value();
  };
  const auto cpu = draw(Device::Cpu);
  ::testing::internal::CaptureStderr();
  const auto gpu = draw(Device::Gpu);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(gpu.size(), cpu.size());
  for (std::size_t k = 0; k < cpu.size(); ++k) EXPECT_NEAR(gpu[k], cpu[k], 1e-6 * (std::fabs(cpu[k]) + 1)) << k;
  EXPECT_NE(gpu, cpu);  // the values were formed in f32
}

// The result of `run(device)` under "auto" next to "cpu": bit-equal and nothing on standard error
// when "auto" refuses the adapter (a software one).
template <class Run>
void expect_auto_as_cpu(Run run) {
  const auto cpu = run(Device::Cpu);
  ::testing::internal::CaptureStderr();
  const auto automatic = run(Device::Auto);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(automatic, cpu);
}

TEST_F(GpuScoringDevice, AutoIsSilentAndBitEqualToCpuOnASoftwareAdapter) {
  if (gpu::adapter_allowed(Device::Auto)) GTEST_SKIP() << "\"auto\" uses " << gpu::adapter()->device;
  const std::vector<double> alpha{0.1, -0.2, 0.3}, b{0.0, 0.5, -0.5}, zeta{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  const std::vector<std::size_t> factor{0, 1, 0};
  const scoring::BankView bank{alpha, b, zeta, factor, -0.2, 2, 2, 0.01, ModelType::KVD2PLM};
  const std::vector<double> theta{0.0, 1.0, -1.0, 0.5}, xi{0.1, 0.1, -0.2, 0.3};
  expect_auto_as_cpu([&](Device d) {
    auto r = scoring::bank_information_device(bank, theta, xi, 2, d).value();
    return std::make_pair(r.item_info, r.test_info);
  });
  const std::vector<double> sds{0.4, 0.3, 0.5, 0.2};
  expect_auto_as_cpu([&](Device d) { return scoring::empirical_reliability_device(theta, sds, 2, 2, d).value(); });
  const scoring::PriorSpec prior{{0.0, 0.5}, {1.0, 2.0}};
  const std::vector<double> y{1.0, 0.0, 1.0, 0.0, 1.0, 1.0};
  const std::unique_ptr<bool[]> observed(new bool[6]{true, true, true, true, false, true});
  const std::span<const bool> obs(observed.get(), 6);
  expect_auto_as_cpu([&](Device d) {
    return scoring::plausible_values_device(bank, y, obs, 2, prior, 9, XiRule::gauss_hermite(3), 4, 7, d).value();
  });
  expect_auto_as_cpu([&](Device d) {
    std::vector<std::vector<double>> flat;
    const auto tables = scoring::eapsum_tables_device(bank, prior, 9, XiRule::gauss_hermite(3), d).value();
    for (const auto& t : tables) flat.insert(flat.end(), {t.score_prob, t.eap, t.sd});
    return flat;
  });
  std::vector<scoring::EapSumTable> tables =
      scoring::eapsum_tables_device(bank, prior, 9, XiRule::gauss_hermite(3), Device::Cpu).value();
  const std::unique_ptr<bool[]> all(new bool[6]{true, true, true, true, true, true});
  expect_auto_as_cpu([&](Device d) {
    auto r = scoring::score_eapsum_device(y, std::span<const bool>(all.get(), 6), 2, factor, 2, tables, d).value();
    return std::make_pair(r.theta_eap, r.theta_sd);
  });
  const std::vector<double> ml_y{1, 0, 1, 1, 0, 0, 0, 1}, ml_slopes{1.0, 1.2}, ml_b{0.1, -0.3}, w{1, 1, 1, 1};
  const std::vector<std::size_t> rows{0, 1, 2, 3, 4}, contexts{0, 1, 0, 1}, classes{0, 2};
  multilevel::estimator::Design design{ml_y, rows, contexts, w, ml_slopes, ml_b, {}, classes, 4, 2, 2};
  expect_auto_as_cpu([&](Device d) {
    multilevel::estimator::CrossedEffectsConfig config;
    config.device = d;
    auto fit = multilevel::estimator::estimate_crossed_person_effects(design, config).value();
    return std::make_tuple(fit.effects, fit.loglik, fit.n_iter, fit.used_gpu);
  });
}

}  // namespace

// GPU marginal E-step and scoring pass: the host-side size checks, the item-major lists, the host
// finishing of the E-step driven by an f64 stand-in for the kernels (and by stand-ins that inject
// faults), and on the machine's adapter the agreement of both passes with the CPU paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gpu/marginal_context.hpp"
#include "gpu/marginal_estep.hpp"
#include "gpu/runtime.hpp"
#include "gpu/scoring_eap.hpp"
#include "gpu_test_limits.hpp"
#include "marginal/estep.hpp"
#include "marginal/gpu_estep.hpp"
#include "marginal/tables.hpp"
#include "scoring/eap.hpp"

using namespace ortavel_core;
using namespace ortavel_core::marginal;
using gpu_marginal::EStepSizes;
using gpu_marginal::GpuEStepInputs;
using gpu_marginal::GpuEStepOutput;
using gpu_marginal::OuterWeights;
using gpu_marginal::ScoreSizes;

namespace {

// One past the largest 32-bit value, so a count of this size no longer fits the u32 indices of a
// WGSL kernel.
constexpr std::size_t kBig = std::size_t{1} << 32;
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// An adapter offering the marginal context's storage buffers and no more, with the software adapter's
// binding, buffer and dispatch limits.
gpu::DeviceLimits roomy_limits() {
  // 128 MiB per binding is 32 << 20 four-byte values, and 65535 workgroups of 64 are 4,194,240
  // invocations; the boundary cases below are built from these two numbers.
  return gpu::test_limits::record(gpu_marginal::kContextStorageBuffers, 12, 65535, std::uint64_t{128} << 20, 65536,
                                  std::uint64_t{2} << 30);
}

// Most limits are approached from both sides, with the largest size that still fits and the
// smallest that does not, so a bound that is off by one in either direction fails a row.
TEST(GpuMarginalLimits, EStepDeclinesEachSizeBeyondTheKernelsOrTheDevice) {
  // The initialisers are positional: persons, items, dimensions, contexts, theta nodes, latent
  // nodes, positive entries, missing entries. The three longest-list lengths that follow are left
  // out, since they matter only to the loop budget, which has its own test.
  const EStepSizes base{1000, 20, 2, 1, 41, 25, 10000, 1000};
  struct Case {
    const char* what;
    EStepSizes sizes;
    bool fits;
  };
  // The change is applied to a copy, so base stays the fitting set and a row differs from it only
  // in what its lambda touches.
  auto with = [&](auto change) {
    EStepSizes s = base;
    change(s);
    return s;
  };
  // The item cell row multiplies 65536 items by 8 x 8 nodes, which is 4,194,304 cells and one
  // workgroup too many. The wrapping rows pick products that would look small after overflow:
  // 65536 x 65536 is 0 in 32 bits, so an unchecked multiplication would accept them.
  const Case cases[] = {
      {"41 theta nodes", base, true},
      {"42 theta nodes", with([](EStepSizes& s) { s.q_t = 42; }), false},
      // One lp_pass invocation per (person, context): at most 65535 workgroups of 64.
      {"4,194,240 pairs", {65535 * 64, 1, 1, 1, 1, 1, 0, 0}, true},
      {"one pair more", {65535 * 64 + 1, 1, 1, 1, 1, 1, 0, 0}, false},
      {"4,194,240 pairs over two contexts", {65535 * 32, 1, 1, 2, 1, 1, 0, 0}, true},
      // lp and logz share a binding: 1024 + 1024 x 32767 values are exactly 128 MiB; one person more
      // does not bind, nor does a logz of 128 MiB alone.
      {"lp and logz at the binding limit", {1024, 1, 1, 1, 1, 32767, 0, 0}, true},
      {"lp and logz beyond the binding limit", {1025, 1, 1, 1, 1, 32767, 0, 0}, false},
      {"logz of the binding limit", {1024, 1, 1, 1, 1, 32768, 0, 0}, false},
      // The answer lists share a binding with factor_id and the offsets.
      {"lists at the binding limit", {1, 2, 1, 1, 1, 1, (32u << 20) - 7, 0}, true},
      {"lists beyond the binding limit", {1, 2, 1, 1, 1, 1, (32u << 20) - 6, 0}, false},
      // nbar / item passes dispatch one invocation per cell.
      {"item cells beyond the dispatch", {10, 65535 + 1, 1, 1, 8, 8, 0, 0}, false},
      {"2^32 positive entries", with([](EStepSizes& s) { s.n_positive = kBig; }), false},
      {"2^32 missing entries", with([](EStepSizes& s) { s.n_missing = kBig; }), false},
      {"2^32 persons", with([](EStepSizes& s) { s.n_persons = kBig; }), false},
      {"2^32 items", with([](EStepSizes& s) { s.n_items = kBig; }), false},
      {"table cells wrapping 32 bits", {1, 65536, 1, 65536, 1, 1, 0, 0}, false},
      {"sizes wrapping 64 bits", {kSizeMax, 1, kSizeMax, 2, 1, 1, 0, 0}, false},
      {"no persons", {0, 20, 2, 1, 21, 25, 0, 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(gpu_marginal::e_step_fits(roomy_limits(), c.sizes), c.fits) << c.what;
  // The first row shows that base fits with the full number of buffers, so a refusal here can only
  // come from the one that was taken away.
  gpu::DeviceLimits fewer = roomy_limits();
  fewer.max_storage_buffers_per_stage = gpu_marginal::kContextStorageBuffers - 1;
  EXPECT_FALSE(gpu_marginal::e_step_fits(fewer, base));
}

TEST(GpuMarginalLimits, ScoreDeclinesBeyondEightDimensionsAndTheDevice) {
  // Positional again, but with the latent coordinates in fourth place where the E-step sizes have
  // the contexts: persons, items, dimensions, latent coordinates, theta nodes, latent nodes,
  // positive and missing entries.
  const ScoreSizes base{500, 12, 2, 2, 21, 25, 3000, 300};
  auto with = [&](auto change) {
    ScoreSizes s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    ScoreSizes sizes;
    bool fits;
  };
  // The table row takes the first item count whose cells overflow a binding: 33,554,432 / 525
  // rounds down to 63,913, and one item more gives 63,914 x 525 = 33,554,850 values.
  const Case cases[] = {
      {"base", base, true},
      {"8 dims, 8 latent coordinates", with([](ScoreSizes& s) { s.n_dims = s.latent_dim = 8; }), true},
      {"9 dims", with([](ScoreSizes& s) { s.n_dims = 9; }), false},
      {"9 latent coordinates", with([](ScoreSizes& s) { s.latent_dim = 9; }), false},
      {"no latent space", with([](ScoreSizes& s) { s.latent_dim = 0; }), true},
      {"41 theta nodes", with([](ScoreSizes& s) { s.q_t = 41; }), true},
      {"42 theta nodes", with([](ScoreSizes& s) { s.q_t = 42; }), false},
      {"4,194,240 persons", with([](ScoreSizes& s) { s.n_persons = 65535 * 64; }), true},
      {"one person more", with([](ScoreSizes& s) { s.n_persons = 65535 * 64 + 1; }), false},
      {"2^32 positive entries", with([](ScoreSizes& s) { s.n_positive = kBig; }), false},
      {"tables beyond the binding limit", with([](ScoreSizes& s) { s.n_items = (32u << 20) / (21 * 25) + 1; }),
       false},
      {"sizes wrapping 64 bits", with([](ScoreSizes& s) { s.n_items = s.n_x = kSizeMax; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(gpu_marginal::score_fits(roomy_limits(), c.sizes), c.fits) << c.what;
  gpu::DeviceLimits fewer = roomy_limits();
  fewer.max_storage_buffers_per_stage = gpu_marginal::kContextStorageBuffers - 1;
  EXPECT_FALSE(gpu_marginal::score_fits(fewer, base));
}

// A kernel may use at most half of the device's loop budget. The sizes must fit at exactly twice
// the longest kernel's passes and be declined at one less, so a kernel whose loops change needs
// its numbers here recounted.
TEST(GpuMarginalLimits, EachKernelStaysWithinHalfTheLoopBudget) {
  // The smallest budget each size set fits: twice the passes of its longest kernel, counted by hand
  // from the WGSL. E-step base: 10 persons, 1 dimension, 3 theta and 2 latent nodes, answer lists of
  // at most 4 positive and no missing items (a likelihood walks 5 + 1 passes, a person term adds 2),
  // items answered by at most 10 persons: lp_pass 2 x (1 x (3 x 7 + 1 + 1) + 1) + 1 = 51, nbar_pass and
  // item_pass 10 x 9 + 1 = 91.
  const EStepSizes e{10, 4, 1, 1, 3, 2, 40, 0, 4, 0, 10};
  auto with = [&](auto change) {
    EStepSizes s = e;
    change(s);
    return s;
  };
  // With 5 positives the likelihood grows from 6 to 7 passes, so an item or nbar loop over 10
  // persons takes 10 x 10 + 1 = 101 passes and needs a budget of 202. A row's budget follows
  // whichever kernel is longest for its sizes.
  const std::pair<EStepSizes, std::uint64_t> e_steps[] = {
      {e, 182},
      {with([](EStepSizes& s) { s.max_positive = 5; }), 202},
      {with([](EStepSizes& s) { s.max_missing = 3; }), 242},       // likelihood 9, nbar 121 = lp
      {with([](EStepSizes& s) { s.q_t = 41; }), 1166},             // lp_pass 2 x (41 x 7 + 3) + 1
      {with([](EStepSizes& s) { s.max_item_persons = 20; }), 362},  // item_pass 20 x 9 + 1
  };
  for (const auto& [sizes, budget] : e_steps) {
    gpu::DeviceLimits l = roomy_limits();
    // The budget is the only limit that changes between the two checks, so the switch from fitting
    // to declining is due to it alone.
    l.loop_budget = budget;
    EXPECT_TRUE(gpu_marginal::e_step_fits(l, sizes)) << budget;
    l.loop_budget = budget - 1;
    EXPECT_FALSE(gpu_marginal::e_step_fits(l, sizes)) << budget;
  }
  // Scoring, the same grid with 1 latent coordinate: two loops over the latent nodes of 51 and 103
  // passes, then 2 + 2 for the stores; with 2 dimensions 97 + 195 + 3 + 2.
  const ScoreSizes one{10, 4, 1, 1, 3, 2, 20, 0, 4, 0}, two{10, 4, 2, 1, 3, 2, 20, 0, 4, 0};
  // The explicit std::uint64_t gives both pairs the same type, which a braced list in a
  // range-based for needs to deduce its element type.
  for (const auto& [sizes, budget] : {std::pair{one, std::uint64_t{316}}, std::pair{two, std::uint64_t{594}}}) {
    gpu::DeviceLimits l = roomy_limits();
    l.loop_budget = budget;
    EXPECT_TRUE(gpu_marginal::score_fits(l, sizes)) << budget;
    l.loop_budget = budget - 1;
    EXPECT_FALSE(gpu_marginal::score_fits(l, sizes)) << budget;
  }
}

// item_major_lists turns the lists of items per person into lists of persons per item, with
// offsets[i] to offsets[i + 1] bounding the persons of item i.
TEST(GpuMarginalHost, ItemMajorListsMatchBruteForce) {
  // Persons 0..3 over 4 items: {1, 3}, {}, {0, 1, 3}, {3}.
  const std::vector<std::size_t> offsets = {0, 2, 2, 5, 6};
  const std::vector<std::uint32_t> items = {1, 3, 0, 1, 3, 3};
  const auto lists = item_major_lists(offsets, items, 4);
  ASSERT_TRUE(lists.has_value());
  // Item 0 was answered by person 2, item 1 by persons 0 and 2, item 2 by nobody and item 3 by
  // persons 0, 2 and 3. The repeated offset 3 is the empty list of item 2, and persons ascend
  // within an item.
  EXPECT_EQ(lists->offsets, (std::vector<std::uint32_t>{0, 1, 3, 3, 6}));
  EXPECT_EQ(lists->persons, (std::vector<std::uint32_t>{2, 0, 2, 0, 2, 3}));
  // An item index outside the bank, and offsets that do not cover the items.
  EXPECT_FALSE(item_major_lists(offsets, items, 3).has_value());
  // The last offset is 5 while there are 6 items, so one entry would belong to no person.
  EXPECT_FALSE(item_major_lists(std::vector<std::size_t>{0, 2, 5}, items, 4).has_value());
  // No answers at all is a valid input: the result holds a value, with one offset per item plus
  // the closing one, all zero.
  const auto empty = item_major_lists(std::vector<std::size_t>{0, 0}, {}, 2);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->offsets, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_TRUE(empty->persons.empty());
}

TEST(GpuMarginalHost, ScoreReadbacksMustBeFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The four vectors are in the order theta_eap, theta_sd, xi_eap, loglik. Their values are exact
  // in binary, so the widened doubles can be compared with EXPECT_EQ, and the empty third vector
  // must pass as it is.
  std::array<std::vector<float>, 4> read = {std::vector<float>{0.5f, -1.25f}, std::vector<float>{0.75f, 0.0f},
                                            std::vector<float>{}, std::vector<float>{-3.5f}};
  const auto ok = gpu_marginal::finish_scores(read);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->theta_eap, (std::vector<double>{0.5, -1.25}));
  EXPECT_EQ(ok->theta_sd, (std::vector<double>{0.75, 0.0}));
  EXPECT_TRUE(ok->xi_eap.empty());
  EXPECT_EQ(ok->loglik, (std::vector<double>{-3.5}));
  for (std::size_t k = 0; k < 4; ++k)
    for (float bad : {nan, inf, -inf}) {
      // A fresh copy per round keeps it to one bad value in one vector, so each of the four has to
      // be scanned by itself, including the one that was empty.
      auto faulty = read;
      faulty[k].push_back(bad);
      EXPECT_FALSE(gpu_marginal::finish_scores(faulty).has_value()) << k << " " << bad;
    }
}

// ---- the E-step's host side ----

// A small E-step of one population design: 60 persons, 7 items on 2 dimensions, missing answers and
// persons without any positive answer (flagged for zero inflation).
struct Problem {
  ModelSpec spec{60, 7, 2, 1, 1e-3, ModelType::KVD2PLM};
  PopulationSpec population;
  Grids grids;
  Contexts contexts;
  ItemLogProbTables tables;
  ResponseIndex index;
  std::vector<std::size_t> factor_id;
  // zi.flags is a view of this vector, so the vector must be complete before the view is taken and
  // must not be resized afterwards. A copy of a Problem would still view the flags of the
  // original.
  std::vector<std::uint8_t> flags;
  ZeroInflation zi;

  // The seed is fixed and no draw depends on the arguments, so every design gets the same items
  // and answers and differs only in population, contexts and zero inflation. The later members are
  // built from the earlier ones: grids, then contexts, then tables.
  Problem(PopulationKind kind, bool zero_inflation) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::size_t np = spec.n_persons, ni = spec.n_items, nd = spec.n_dims;
    std::vector<double> alpha(ni), b(ni), zeta(ni), means, sds;
    for (std::size_t i = 0; i < ni; ++i) {
      alpha[i] = 0.4 * u(rng) - 0.2;
      b[i] = 2.0 * u(rng) - 1.0;
      zeta[i] = u(rng) - 0.5;
      // Items alternate between the two dimensions: 0, 1, 0, 1, 0, 1, 0.
      factor_id.push_back(i % nd);
    }
    std::vector<double> y(np * ni);
    // A std::vector<bool> packs its bits and cannot be viewed as a span of bool, hence the plain
    // array. It starts uninitialised, and the loop below writes every cell.
    std::unique_ptr<bool[]> observed(new bool[np * ni]);
    for (std::size_t c = 0; c < np * ni; ++c) {
      // Cells are stored person by person, so c / ni is the person. Persons 0, 9, 18 and so on up
      // to 54 answer 0 everywhere, which guarantees seven persons without a positive answer
      // whatever the draws give.
      y[c] = (c / ni) % 9 == 0 ? 0.0 : (u(rng) < 0.55 ? 1.0 : 0.0);
      observed[c] = u(rng) >= 0.2;
    }
    std::vector<std::size_t> ids(np);
    for (std::size_t p = 0; p < np; ++p) ids[p] = (p * 5) % 3;  // MultiLevel: cluster 3 stays empty
    // Number of groups or clusters handed to build_contexts; it stays 0 for the single-population
    // kinds, which also carry no ids.
    std::size_t count = 0;
    if (kind == PopulationKind::MultiGroup) {
      population = PopulationSpec::multi_group(3, ids);
      count = 3;
    } else if (kind == PopulationKind::MultiLevel) {
      population = PopulationSpec::multi_level(4, ids);
      count = 4;
    } else {
      population = {kind, 0, {}};
    }
    // Six values cover three groups on two dimensions. The means run from -0.4 to 0.6 and the SDs
    // from 0.8 to 1.3, all different, so mixing up groups or dimensions changes the result.
    for (std::size_t k = 0; k < 3 * nd; ++k) {
      means.push_back(0.2 * static_cast<double>(k) - 0.4);
      sds.push_back(0.8 + 0.1 * static_cast<double>(k));
    }
    grids = *build_grids(spec.model, spec.latent_dim, 7, XiRule::gauss_hermite(5));
    contexts = build_contexts(kind, count, means, sds, nd, 0.5, 5);
    tables = build_tables_offset(alpha, b, zeta, spec, -0.2, factor_id, contexts, grids, std::nullopt);
    index = index_responses(y, std::span<const bool>(observed.get(), np * ni), np, ni);
    // Taken from the index and not from y, so a person whose positive answers all happened to be
    // missing is flagged too.
    for (std::size_t p = 0; p < np; ++p) flags.push_back(index.positives(p).empty() ? 1 : 0);
    if (zero_inflation) {
      zi.pi = 0.35;
      zi.flags = std::span<const std::uint8_t>(flags);
    }
  }

  EStep cpu() const { return e_step(tables, index, factor_id, spec, population, contexts, grids, zi); }
  bool gpu_with(const EStepGpuPass& pass, EStep& out) const {
    return e_step_gpu_with(pass, tables, index, factor_id, spec, population, contexts, grids, zi, out);
  }
};

// The faults strike at different stages: Declines before any work, NanLogMarginal and
// ZeroLikelihood in lp before the outer weights are computed, NanCount and InfiniteCount in the
// finished counts. SkipsWeights returns plausible counts without ever calling the weight callback.
enum class Fault { None, Declines, NanLogMarginal, ZeroLikelihood, NanCount, InfiniteCount, SkipsWeights };

// The kernels' arithmetic in f64 on the host (the CPU person pass and accumulation, with the kernels'
// skip of weights below 1e-14), with an optional fault.
EStepGpuPass reference_pass(const Problem& pb, Fault fault, bool* weights_refused = nullptr) {
  // The returned pass holds pb by reference and weights_refused as a pointer, so both must outlive
  // it.
  return [&pb, fault, weights_refused](const ModelSpec& spec, const GpuEStepInputs& in,
                                       const OuterWeights& outer) -> std::optional<GpuEStepOutput> {
    if (fault == Fault::Declines) return std::nullopt;
    const std::size_t np = spec.n_persons, nc = in.n_ctx;
    // A person is evaluated in all contexts when all_ctx is set, and otherwise only in the one
    // assigned to that person.
    auto evaluated = [&](std::size_t p, std::size_t s) { return in.all_ctx || in.ctx_of_person[p] == s; };
    PersonScratch sc(spec.n_dims, pb.grids);
    GpuEStepOutput out;
    // Stored person by person, lp[p * nc + s]. Pairs that are not evaluated keep 0.
    out.lp.assign(np * nc, 0.0);
    for (std::size_t p = 0; p < np; ++p)
      for (std::size_t s = 0; s < nc; ++s)
        if (evaluated(p, s)) out.lp[p * nc + s] = person_pass(p, s, pb.tables, pb.index, pb.factor_id, pb.grids, sc);
    if (fault == Fault::NanLogMarginal) out.lp[np * nc / 2] = std::numeric_limits<double>::quiet_NaN();
    if (fault == Fault::ZeroLikelihood) out.lp[np * nc - 1] = -std::numeric_limits<double>::infinity();
    // The weights are stored the other way round from lp, context by context: w[s * np + p]. The
    // ones remain in use only when the callback is skipped.
    std::vector<double> w(nc * np, 1.0);
    if (fault != Fault::SkipsWeights) {
      // The weights need the log marginals of all persons, so the pass has two phases with this
      // host callback between them. An empty result means that lp was unusable, and the pass must
      // then give up as well.
      const auto weights = outer(out.lp);
      if (weights_refused != nullptr) *weights_refused = !weights.has_value();
      if (!weights) return std::nullopt;
      w = *weights;
    }
    EStepCounts counts;
    const std::size_t c = pb.grids.cell();
    counts.nbar.assign(nc * spec.n_dims * c, 0.0);
    counts.rbar.assign(nc * spec.n_items * c, 0.0);
    counts.mbar.assign(nc * spec.n_items * c, 0.0);
    for (std::size_t p = 0; p < np; ++p)
      for (std::size_t s = 0; s < nc; ++s) {
        if (!evaluated(p, s) || w[s * np + p] < 1e-14) continue;
        // The first phase left only its last pair in the scratch, so the pair is evaluated again
        // to refill sc right before accumulate_person reads it.
        const double ll = person_pass(p, s, pb.tables, pb.index, pb.factor_id, pb.grids, sc);
        accumulate_person(p, s, pb.index, pb.factor_id, spec.n_dims, spec.n_items, pb.grids, w[s * np + p], ll, sc,
                          counts);
      }
    out.nbar = std::move(counts.nbar);
    out.rbar = std::move(counts.rbar);
    out.mbar = std::move(counts.mbar);
    // Planted after the counts are moved into out, so the bad value is in what the host receives
    // and its check of the counts has to find it.
    if (fault == Fault::NanCount) out.rbar[3] = std::numeric_limits<double>::quiet_NaN();
    if (fault == Fault::InfiniteCount) out.nbar.back() = std::numeric_limits<double>::infinity();
    return out;
  };
}

// Relative for values above 1 and absolute below: with rel 1e-12 a count of 200 may be off by
// 2e-10, one of 0.01 by 1e-12. The sizes are compared first because the loop indexes both vectors,
// and a failed ASSERT leaves only this helper, not the calling test.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k)
    ASSERT_NEAR(got[k], want[k], rel * std::max(1.0, std::fabs(want[k]))) << what << "[" << k << "]";
}

// Relative tolerances of the counts, absolute of the zero-class responsibilities, relative of the
// log-likelihood and of the cluster second moment.
struct Tolerance {
  double counts, zero_responsibility, loglik, u_sq_sum;
};

// cluster_post is not compared here, because the GPU path leaves it empty; the tests check that
// separately.
void expect_close(const EStep& got, const EStep& want, const Tolerance& tol) {
  expect_close(got.counts.nbar, want.counts.nbar, tol.counts, "nbar");
  expect_close(got.counts.rbar, want.counts.rbar, tol.counts, "rbar");
  expect_close(got.counts.mbar, want.counts.mbar, tol.counts, "mbar");
  expect_close(got.zero_responsibility, want.zero_responsibility, tol.zero_responsibility, "zero_responsibility");
  EXPECT_NEAR(got.loglik, want.loglik, tol.loglik * std::fabs(want.loglik));
  EXPECT_NEAR(got.u_sq_sum, want.u_sq_sum, tol.u_sq_sum * std::max(1.0, want.u_sq_sum));
}

// Exact equality is meant for a run that took the CPU path itself, where the same arithmetic must
// give the same bits.
void expect_identical(const EStep& got, const EStep& want) {
  EXPECT_EQ(got.counts.nbar, want.counts.nbar);
  EXPECT_EQ(got.counts.rbar, want.counts.rbar);
  EXPECT_EQ(got.counts.mbar, want.counts.mbar);
  EXPECT_EQ(got.zero_responsibility, want.zero_responsibility);
  EXPECT_EQ(got.loglik, want.loglik);
  EXPECT_EQ(got.u_sq_sum, want.u_sq_sum);
  EXPECT_EQ(got.cluster_post, want.cluster_post);
}

struct Design {
  const char* name;
  PopulationKind kind;
  bool zero_inflation;
};
const Design kDesigns[] = {
    {"Single", PopulationKind::Single, false},         {"Single, zero inflation", PopulationKind::Single, true},
    {"SingleFree", PopulationKind::SingleFree, false}, {"MultiGroup", PopulationKind::MultiGroup, false},
    {"MultiGroup, zero inflation", PopulationKind::MultiGroup, true},
    {"MultiLevel", PopulationKind::MultiLevel, false},
    {"MultiLevel, zero inflation", PopulationKind::MultiLevel, true},
};

TEST(GpuMarginalHost, HostFinishingOfEveryDesignMatchesTheCpuEStep) {
  for (const Design& d : kDesigns) {
    SCOPED_TRACE(d.name);
    const Problem pb(d.kind, d.zero_inflation);
    // What the kernels are handed: the person lists, the contexts of the persons and the flag.
    const EStepGpuPass check_inputs = [&](const ModelSpec& spec, const GpuEStepInputs& in,
                                          const OuterWeights& outer) {
      EXPECT_EQ(in.n_ctx, pb.contexts.n_ctx);
      EXPECT_EQ(in.all_ctx, d.kind == PopulationKind::MultiLevel);
      for (std::size_t p = 0; p < spec.n_persons; ++p)
        EXPECT_EQ(in.ctx_of_person[p], d.kind == PopulationKind::MultiGroup ? pb.population.ids[p] : 0u);
      EXPECT_TRUE(std::equal(in.pos_off.begin(), in.pos_off.end(), pb.index.pos_offsets.begin(),
                             pb.index.pos_offsets.end()));
      EXPECT_TRUE(std::equal(in.miss_items.begin(), in.miss_items.end(), pb.index.miss_items.begin(),
                             pb.index.miss_items.end()));
      // Walks the item-major list backwards: every person listed under item i must have i among
      // the missing items of the person-major index.
      for (std::size_t i = 0; i < spec.n_items; ++i)
        for (std::uint32_t e = in.item_off_miss[i]; e < in.item_off_miss[i + 1]; ++e) {
          const auto miss = pb.index.missing(in.item_persons_miss[e]);
          EXPECT_NE(std::find(miss.begin(), miss.end(), i), miss.end());
        }
      EXPECT_EQ(in.item_persons_pos.size(), pb.index.pos_items.size());
      return reference_pass(pb, Fault::None)(spec, in, outer);
    };
    EStep gpu;
    ASSERT_TRUE(pb.gpu_with(check_inputs, gpu));
    const EStep cpu = pb.cpu();
    // Both sides compute in f64, so only summation order and the skipped tiny weights can separate
    // them, hence the tight tolerance.
    expect_close(gpu, cpu, Tolerance{1e-12, 1e-12, 1e-12, 1e-12});
    EXPECT_TRUE(gpu.cluster_post.empty());
    if (d.kind == PopulationKind::MultiLevel) {
      // Two zeros would also agree, so this makes sure that the second moment was really computed.
      EXPECT_GT(gpu.u_sq_sum, 0.0);
    }
  }
}

TEST(GpuMarginalHost, InjectedFaultsDecline) {
  // MultiLevel evaluates every person in every context, so the planted log marginals fall on pairs
  // that are really used.
  const Problem pb(PopulationKind::MultiLevel, true);
  struct Case {
    const char* what;
    Fault fault;
    // Tells where a fault was caught: true when the weight callback rejected the log marginals,
    // false when the refusal came later or the callback was never called.
    bool weights_refused;
  };
  const Case cases[] = {
      {"the pass declines", Fault::Declines, false},
      {"a NaN log marginal", Fault::NanLogMarginal, true},
      {"a person of zero likelihood", Fault::ZeroLikelihood, true},
      {"a NaN expected count", Fault::NanCount, false},
      {"an infinite expected count", Fault::InfiniteCount, false},
      {"no outer weights asked for", Fault::SkipsWeights, false},
  };
  for (const Case& c : cases) {
    bool refused = false;
    EStep out;
    EXPECT_FALSE(pb.gpu_with(reference_pass(pb, c.fault, &refused), out)) << c.what;
    EXPECT_EQ(refused, c.weights_refused) << c.what;
  }
  // Inconsistent inputs never reach the pass.
  Problem bad(PopulationKind::MultiGroup, false);
  // Three groups allow ids 0 to 2. The id is changed after construction, so it is the E-step's own
  // input check that must notice it.
  bad.population.ids[5] = 3;
  bool called = false;
  EStep out;
  EXPECT_FALSE(bad.gpu_with(
      [&](const ModelSpec&, const GpuEStepInputs&, const OuterWeights&) -> std::optional<GpuEStepOutput> {
        // The pass would make gpu_with return false in any case, so only this flag shows that the
        // inputs were rejected beforehand.
        called = true;
        return std::nullopt;
      },
      out));
  EXPECT_FALSE(called);
}

// ---- on the machine's adapter ----

// The sizes an E-step of `pb` hands the kernels.
EStepSizes e_step_sizes(const Problem& pb) {
  const auto item_pos = item_major_lists(pb.index.pos_offsets, pb.index.pos_items, pb.spec.n_items);
  const auto item_miss = item_major_lists(pb.index.miss_offsets, pb.index.miss_items, pb.spec.n_items);
  // The longest list of any person bounds the likelihood loops; the longest list of any item,
  // taken over positives and missing, bounds the item loops.
  std::size_t longest_pos = 0, longest_miss = 0;
  for (std::size_t p = 0; p < pb.spec.n_persons; ++p) {
    longest_pos = std::max(longest_pos, pb.index.positives(p).size());
    longest_miss = std::max(longest_miss, pb.index.missing(p).size());
  }
  return {pb.spec.n_persons,
          pb.spec.n_items,
          pb.spec.n_dims,
          pb.contexts.n_ctx,
          pb.grids.n_theta,
          pb.grids.n_xi,
          pb.index.pos_items.size(),
          pb.index.miss_items.size(),
          longest_pos,
          longest_miss,
          std::max(gpu::longest_list(item_pos->offsets), gpu::longest_list(item_miss->offsets))};
}

class GpuMarginalDevice : public ::testing::Test {
 protected:
  // A missing library or an adapter with too few buffers skips the test. A library that is found
  // but does not load, a missing adapter, or a context that fails to build on an adapter that
  // could hold it is a failure.
  void SetUp() override {
    if (gpu::wgpu::load_status() == gpu::wgpu::LoadStatus::NotFound)
      GTEST_SKIP() << "no WebGPU implementation installed (" << gpu::wgpu::kLibraryName << " not found)";
    ASSERT_EQ(gpu::wgpu::load_status(), gpu::wgpu::LoadStatus::Loaded);
    ASSERT_NE(gpu::adapter(), nullptr) << "the implementation offers no adapter";
    if (gpu_marginal::context() == nullptr) {
      // Only an adapter below the conformant minimum (8 storage buffers, one uniform buffer) has none.
      ASSERT_FALSE(gpu::context_fits(gpu::adapter()->limits, gpu_marginal::kContextStorageBuffers));
      GTEST_SKIP() << "the adapter " << gpu::adapter()->device << " offers fewer than "
                   << gpu_marginal::kContextStorageBuffers << " storage buffers or no uniform buffer per stage";
    }
  }
  // Dereferences the context, so it is only valid in a test body, after SetUp has established that
  // there is one.
  static const gpu::DeviceLimits& limits() { return gpu_marginal::context()->base.limits(); }
};

TEST_F(GpuMarginalDevice, ContextIsBuiltOnceWithEightStorageBuffers) {
  EXPECT_EQ(gpu_marginal::kContextStorageBuffers, 8u);  // what every conformant adapter offers
  EXPECT_TRUE(gpu::context_fits(gpu::adapter()->limits, gpu_marginal::kContextStorageBuffers));
  // The same pointer from two calls shows that the context is kept and not built again.
  EXPECT_EQ(gpu_marginal::context(), gpu_marginal::context());
}

TEST_F(GpuMarginalDevice, EStepOfEveryDesignRunsUnderGpuAndAgreesWithTheCpu) {
  for (const Design& d : kDesigns) {
    SCOPED_TRACE(d.name);
    const Problem pb(d.kind, d.zero_inflation);
    // GTEST_SKIP returns from the whole test, so the remaining designs are not run either.
    if (!gpu_marginal::e_step_fits(limits(), e_step_sizes(pb)))
      GTEST_SKIP() << "the E-step exceeds the loop budget of " << gpu::adapter()->device;
    const EStep cpu = pb.cpu();
    // Stderr is captured around each single run, so err holds only that run's notices and replaces
    // those of the run before.
    auto run = [&](Device device, std::string& err) {
      testing::internal::CaptureStderr();
      EStep out = e_step_device(device, pb.tables, pb.index, pb.factor_id, pb.spec, pb.population, pb.contexts,
                                pb.grids, pb.zi);
      err = testing::internal::GetCapturedStderr();
      return out;
    };
    std::string err;
    const EStep gpu = run(Device::Gpu, err);
    // No notice: the kernels ran, in f32 (the counts differ from the CPU's in their low bits).
    EXPECT_EQ(err, "");
    // A silent fall back to the CPU would give identical counts, so the difference is the proof
    // that the kernels ran.
    EXPECT_NE(gpu.counts.nbar, cpu.counts.nbar);
    EXPECT_TRUE(gpu.cluster_post.empty());
    // Counts to 3e-5 of their size (measured 1.0e-6 on llvmpipe), the responsibilities to 1e-6
    // (6e-8), the log-likelihood to 1e-6 relative (2.2e-8), the cluster second moment to 1e-5 (2.2e-7).
    const Tolerance f32{3e-5, 1e-6, 1e-6, 1e-5};
    expect_close(gpu, cpu, f32);
    // "auto" is silent; it runs the kernels only on a hardware adapter.
    const EStep automatic = run(Device::Auto, err);
    EXPECT_EQ(err, "");
    // Without a permitted adapter the automatic choice must be the CPU path itself, so its result
    // has to be identical and not merely close.
    if (gpu::adapter_allowed(Device::Auto))
      expect_close(automatic, cpu, f32);
    else
      expect_identical(automatic, cpu);
  }
}

TEST_F(GpuMarginalDevice, ScoringRunsUnderGpuAndAgreesWithTheCpu) {
  // Only the person count and the factor assignment are taken from this problem; item parameters,
  // prior and answers are set below, with seven entries per parameter to match its seven items.
  const Problem pb(PopulationKind::Single, false);
  const std::vector<double> alpha = {0.1, -0.2, 0.3, 0.0, 0.2, -0.1, 0.05};
  const std::vector<double> b = {-0.5, 0.2, 0.8, -1.0, 0.4, 0.0, 1.1};
  const std::vector<double> zeta = {0.3, -0.4, 0.1, 0.6, -0.2, 0.0, 0.5};
  scoring::BankView bank{alpha, b, zeta, pb.factor_id, -0.2, 2, 1, 1e-3, ModelType::KVD2PLM};
  const scoring::PriorSpec prior{{0.3, -0.2}, {0.9, 1.4}};
  std::vector<double> y(pb.spec.n_persons * 7);
  std::unique_ptr<bool[]> observed(new bool[y.size()]);
  // A fixed pattern without random draws: two cells in every five are positive and every sixth
  // cell, starting with the first, is missing.
  for (std::size_t c = 0; c < y.size(); ++c) {
    y[c] = (c * 7) % 5 < 2 ? 1.0 : 0.0;
    observed[c] = c % 6 != 0;
  }
  const std::span<const bool> obs(observed.get(), y.size());
  auto score = [&](Device device, std::string& err) {
    testing::internal::CaptureStderr();
    auto r = scoring::score_eap_device(bank, y, obs, pb.spec.n_persons, prior, 11, XiRule::gauss_hermite(5), device);
    err = testing::internal::GetCapturedStderr();
    return *r;
  };
  std::string err;
  const scoring::EapScores cpu = score(Device::Cpu, err);
  // The GPU run comes last, so the err checked below is its own and not the CPU run's.
  const scoring::EapScores gpu = score(Device::Gpu, err);
  // No notice: the kernel ran, in f32. Means and SDs to 2e-5 (measured 2.8e-7 on llvmpipe),
  // log-likelihoods to 1e-5 relative (1.4e-7).
  EXPECT_EQ(err, "");
  // As in the E-step test, identical log-likelihoods would mean that the CPU path had answered.
  EXPECT_NE(gpu.loglik, cpu.loglik);
  expect_close(gpu.theta_eap, cpu.theta_eap, 2e-5, "theta_eap");
  expect_close(gpu.theta_sd, cpu.theta_sd, 2e-5, "theta_sd");
  expect_close(gpu.xi_eap, cpu.xi_eap, 2e-5, "xi_eap");
  expect_close(gpu.loglik, cpu.loglik, 1e-5, "loglik");
}

}  // namespace

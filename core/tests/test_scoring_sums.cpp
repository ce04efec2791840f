#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lanes.hpp"
#include "scoring/eapsum.hpp"
#include "scoring/lord_wingersky.hpp"

using namespace ortavel_core;
using namespace ortavel_core::scoring;

namespace {

// P(score s | node k) by summing the probability of every response pattern.
std::vector<double> enumerate_scores(const std::vector<double>& p, std::size_t n_items, std::size_t n_nodes) {
  std::vector<double> out((n_items + 1) * n_nodes, 0.0);
  for (std::size_t mask = 0; mask < (std::size_t{1} << n_items); ++mask) {
    std::size_t score = 0;
    for (std::size_t i = 0; i < n_items; ++i) score += (mask >> i) & 1;
    for (std::size_t k = 0; k < n_nodes; ++k) {
      double like = 1.0;
      for (std::size_t i = 0; i < n_items; ++i)
        like *= ((mask >> i) & 1) ? p[i * n_nodes + k] : 1.0 - p[i * n_nodes + k];
      out[score * n_nodes + k] += like;
    }
  }
  return out;
}

}  // namespace

TEST(ScoringLordWingersky, MatchesPatternEnumeration) {
  const std::size_t n_items = 6, n_nodes = 5;
  std::vector<double> p(n_items * n_nodes);
  for (std::size_t j = 0; j < p.size(); ++j) p[j] = 0.05 + 0.9 * std::fmod(0.37 * static_cast<double>(j * j + 3), 1.0);
  const auto got = lord_wingersky(p, n_items, n_nodes);
  const auto want = enumerate_scores(p, n_items, n_nodes);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-15) << j;
  for (std::size_t k = 0; k < n_nodes; ++k) {
    double total = 0.0;
    for (std::size_t s = 0; s <= n_items; ++s) total += got[s * n_nodes + k];
    EXPECT_NEAR(total, 1.0, 1e-15);
  }
}

TEST(ScoringLordWingersky, EdgeResultsAndLayout) {
  EXPECT_EQ(lord_wingersky({}, 0, 3), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_TRUE(lord_wingersky({}, 0, 0).empty());
  EXPECT_TRUE(lord_wingersky({}, 2, 0).empty());
  EXPECT_EQ(lord_wingersky(std::vector<double>{0.3}, 1, 1), (std::vector<double>{0.7, 0.3}));
  EXPECT_EQ(lord_wingersky(std::vector<double>{0.5, 0.5}, 2, 1), (std::vector<double>{0.25, 0.5, 0.25}));
  // item-major input, score-major output
  const double a0 = 0.2, a1 = 0.9, b0 = 0.6, b1 = 0.35;
  const auto r = lord_wingersky(std::vector<double>{a0, a1, b0, b1}, 2, 2);
  const std::vector<double> want{(1 - a0) * (1 - b0),
                                 (1 - a1) * (1 - b1),
                                 (1 - b0) * a0 + b0 * (1 - a0),
                                 (1 - b1) * a1 + b1 * (1 - a1),
                                 a0 * b0,
                                 a1 * b1};
  for (std::size_t j = 0; j < 6; ++j) EXPECT_DOUBLE_EQ(r[j], want[j]);
  // certain answers leave exact zeros at the unreachable scores
  const auto c = lord_wingersky(std::vector<double>{1.0, 0.0, 1.0}, 3, 1);
  EXPECT_EQ(c, (std::vector<double>{0.0, 0.0, 1.0, 0.0}));
}

namespace {

double log_of(Scaled v) { return std::log(v.m) + 256.0 * v.e * std::log(2.0); }

// ln P(1) and ln P(0) rows of n_items items at n_nodes nodes: item i at node k has ln P(1) = lp(i, k).
template <class F>
std::vector<double> log_rows(std::size_t n_items, std::size_t n_nodes, F lp) {
  std::vector<double> logs(2 * n_items * n_nodes);
  for (std::size_t i = 0; i < n_items; ++i)
    for (std::size_t k = 0; k < n_nodes; ++k) {
      const double l = lp(i, k);
      logs[(2 * i + 1) * n_nodes + k] = l;
      logs[2 * i * n_nodes + k] = std::log1p(-std::exp(l));
    }
  return logs;
}

ScoreDistribution distribution(const std::vector<double>& logs, std::size_t n_items, std::size_t n_nodes) {
  std::vector<const double*> rows(2 * n_items);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = logs.data() + r * n_nodes;
  return summed_score_distribution(rows, n_items, 2, n_nodes);
}

}  // namespace

TEST(ScoringLordWingersky, ScoresFarBelowTheDoubleRange) {
  // 40 equal items with ln P(1) from -300 to -600 over the nodes: P(score s) = C(40, s) P^s (1 - P)^(40 - s)
  // reaches e^-24000, and every value keeps its digits.
  const std::size_t n_items = 40, n_nodes = 7;
  auto lp = [](std::size_t, std::size_t k) { return -300.0 - 50.0 * static_cast<double>(k); };
  const ScoreDistribution d = distribution(log_rows(n_items, n_nodes, lp), n_items, n_nodes);
  ASSERT_EQ(d.n_scores(), n_items + 1);
  for (std::size_t k = 0; k < n_nodes; ++k)
    for (std::size_t s = 0; s <= n_items; ++s) {
      const double n = static_cast<double>(n_items), x = static_cast<double>(s);
      const double want = std::lgamma(n + 1) - std::lgamma(x + 1) - std::lgamma(n - x + 1) + x * lp(0, k) +
                          (n - x) * std::log1p(-std::exp(lp(0, k)));
      EXPECT_NEAR(log_of(d.at(s, k)), want, 1e-12 * std::fabs(want) + 1e-12) << s << " " << k;
    }
  // as doubles: 40 e^-300 (1 - e^-300)^39 is held, C(40, 3) e^-900 lies below the range
  EXPECT_NEAR(to_double(d.at(1, 0)) / (40.0 * std::exp(-300.0)), 1.0, 1e-12);
  EXPECT_EQ(to_double(d.at(3, 0)), 0.0);
}

TEST(ScoringLordWingersky, SameValuesAtEveryVectorWidth) {
  // Ordinary and near-certain items in turn, so that nodes of one vector take both the equal-scale
  // sum and the aligned one; 7 nodes leave a scalar tail at every width.
  const std::size_t n_items = 120, n_nodes = 7;
  auto lp = [](std::size_t i, std::size_t k) {
    const double eta = (i % 3 == 0 ? 45.0 : -0.5) * (i % 2 == 0 ? 1.0 : -1.0) + 2.0 * static_cast<double>(k) - 6.0;
    return eta >= 0.0 ? -std::log1p(std::exp(-eta)) : eta - std::log1p(std::exp(eta));
  };
  const std::vector<double> logs = log_rows(n_items, n_nodes, lp);
  const ScoreDistribution widest = distribution(logs, n_items, n_nodes);
  for (std::size_t lanes : {4, 2}) {
    lanes::cap_lanes(lanes);
    const ScoreDistribution narrow = distribution(logs, n_items, n_nodes);
    for (std::size_t s = 0; s <= n_items; ++s)
      for (std::size_t k = 0; k < n_nodes; ++k) {
        EXPECT_EQ(narrow.at(s, k).m, widest.at(s, k).m) << lanes << " " << s << " " << k;
        EXPECT_EQ(narrow.at(s, k).e, widest.at(s, k).e) << lanes << " " << s << " " << k;
      }
  }
  lanes::cap_lanes(8);
}

TEST(ScoringLordWingersky, ScaledValues) {
  EXPECT_EQ(to_double(scaled_from_log(-800.0)), 0.0);
  EXPECT_EQ(to_double(scaled_from_log(-1.5)), std::exp(-1.5));
  EXPECT_NEAR(scaled_ratio(scaled_from_log(-2000.0), scaled_from_log(-2001.0)), std::exp(1.0), 1e-12);
  EXPECT_EQ(to_double(scaled_from_log(-std::numeric_limits<double>::infinity())), 0.0);
  for (double v : {1e-310, -3e-200, 0.75, 1e300})
    EXPECT_EQ(to_double(scaled_from_value(v)), v) << v;
  // a sum keeps the larger term where the other is far below its rounding
  const Scaled big = scaled_from_log(-900.0), tiny = scaled_from_log(-9000.0);
  EXPECT_EQ(scaled_sum(big, tiny).m, big.m);
  EXPECT_NEAR(log_of(scaled_sum(big, big)), -900.0 + std::log(2.0), 1e-12);
  EXPECT_NEAR(log_of(scaled_product(big, tiny)), -9900.0, 1e-9);
}

namespace {

EapSumTable table(std::size_t dim, std::vector<double> eap, std::vector<double> sd) {
  EapSumTable t;
  t.dim = dim;
  t.n_items_dim = eap.size() - 1;
  t.eap = std::move(eap);
  t.sd = std::move(sd);
  return t;
}

}  // namespace

TEST(ScoringEapSum, TableChecksAndOrder) {
  // items 0, 2 on dimension 0 and item 1 on dimension 1; two persons
  const std::vector<double> y{1, 0, 1, 0, 1, 0};
  const bool obs[6] = {true, true, true, true, true, true};
  const std::vector<std::size_t> fid{0, 1, 0};
  const std::vector<EapSumTable> ordered{table(0, {-1, 0, 1}, {0.5, 0.4, 0.5}), table(1, {-0.5, 0.5}, {0.9, 0.8})};
  const std::vector<EapSumTable> reversed{ordered[1], ordered[0]};
  auto run = [&](const std::vector<EapSumTable>& tables) {
    return score_eapsum_device(y, obs, 2, fid, 2, tables, Device::Cpu);
  };
  const auto a = run(ordered);
  const auto b = run(reversed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->theta_eap, (std::vector<double>{1, -0.5, -1, 0.5}));
  EXPECT_EQ(a->theta_sd, (std::vector<double>{0.5, 0.9, 0.5, 0.8}));
  EXPECT_EQ(a->theta_eap, b->theta_eap);
  EXPECT_EQ(a->theta_sd, b->theta_sd);

  struct Case {
    std::vector<EapSumTable> tables;
    const char* message;
  };
  const std::vector<Case> cases{
      {{ordered[0]}, "eapsum tables must contain exactly one table per dimension"},
      // a repeated dimension is reported even though the second table's length is also wrong
      {{ordered[0], table(0, {0, 0}, {1, 1})}, "eapsum table dimensions must be unique values in 0..n_dims-1"},
      {{ordered[0], table(2, {0, 0}, {1, 1})}, "eapsum table dimensions must be unique values in 0..n_dims-1"},
      {{table(0, {0, 0}, {1, 1}), ordered[1]}, "eapsum table lengths do not match factor_id"},
      {{ordered[0], table(1, {0, 0}, {1})}, "eapsum table lengths do not match factor_id"},
      // each table is checked completely before the next
      {{table(0, {0, NAN, 0}, {1, 1, 1}), table(0, {0, 0}, {1, 1})},
       "eapsum table values must be finite and SDs non-negative"},
  };
  for (const Case& c : cases) {
    const auto r = run(c.tables);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

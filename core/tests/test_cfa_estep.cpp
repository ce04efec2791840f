/*
 * Compares the blocked E-step with a plain loop over persons on one simulated design. Design holds
 * the responses, log weights and log-probability tables; run passes them through EStep by way of a
 * fill callback, and reference computes the same sums directly. Both return Sums, so the tests can
 * compare counts, node weights and log-likelihood in turn. Agreement with the reference is up to
 * rounding, while different entry points and vector widths of EStep must agree exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "cfa/estep.hpp"
#include "lanes.hpp"

namespace {

using namespace ortavel_core::cfa;

// A small polytomous design: a node count with a tail past the widest vectors, several person
// blocks, one item most persons skip and one person without responses.
struct Design {
  // N persons, J items, K categories and Q nodes. With groups of eight, 45 nodes leave a tail of
  // five.
  std::size_t N = 4500, J = 6, K = 3, Q = 45;
  std::vector<std::size_t> code;  // category, or K where not observed
  std::vector<double> log_w, tables;

  Design() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    code.resize(N * J);
    for (std::size_t c = 0; c < N * J; ++c) {
      const std::size_t j = c % J;
      const bool seen = j == 0 ? u(rng) < 0.2 : u(rng) < 0.9;
      // The condition c >= J blanks the first J cells, which are all of person 0. Category 1 gets
      // about 0.6 + 0.4 / 3 = 0.73 of the observed responses, which makes it the prevailing one.
      code[c] = seen && c >= J ? (u(rng) < 0.6 ? 1 : static_cast<std::size_t>(u(rng) * K)) : K;
    }
    log_w.resize(Q);
    // The weights peak at node 22 and do not sum to one; both computations take them as they are.
    for (std::size_t g = 0; g < Q; ++g) log_w[g] = -0.5 * std::pow((g - 22.0) / 8.0, 2) - 2.5;
    tables.resize(J * K * Q);
    for (std::size_t j = 0; j < J; ++j)
      for (std::size_t g = 0; g < Q; ++g) {
        double z[3], m = 0.0, s = 0.0;
        for (std::size_t k = 0; k < K; ++k) {
          // Row j * K + k of the table holds category k of item j over all nodes. Subtracting the
          // largest z before exponentiating keeps each term at most 1, and the log of the sum then
          // normalises the categories at each node.
          z[k] = (static_cast<double>(k) - 1.0) * (g / 9.0 - 2.5) * (0.5 + 0.2 * j) + 0.3 * k;
          m = std::max(m, z[k]);
        }
        for (std::size_t k = 0; k < K; ++k) s += std::exp(z[k] - m);
        for (std::size_t k = 0; k < K; ++k) tables[(j * K + k) * Q + g] = z[k] - m - std::log(s);
      }
  }

  EStep make() const {
    return EStep({N, J, K, Q, CountLayout::PerCategory},
                 CellRows::build(N, J, K, [&](std::size_t c) { return code[c]; }), log_w);
  }
};

struct Sums {
  std::vector<double> counts, weights;
  double loglik = 0.0;
};

// Persons one at a time, items in order, with the library exponential.
Sums reference(const Design& d) {
  Sums out{std::vector<double>(d.J * d.K * d.Q, 0.0), std::vector<double>(d.Q, 0.0), 0.0};
  std::vector<double> ell(d.Q);
  for (std::size_t i = 0; i < d.N; ++i) {
    ell = d.log_w;
    for (std::size_t j = 0; j < d.J; ++j)
      if (d.code[i * d.J + j] < d.K)
        for (std::size_t g = 0; g < d.Q; ++g) ell[g] += d.tables[(j * d.K + d.code[i * d.J + j]) * d.Q + g];
    // Removing the maximum stops long sums of log-probabilities from underflowing to zero; adding
    // m back restores the log-likelihood.
    double m = -INFINITY, s = 0.0;
    for (double v : ell) m = std::max(m, v);
    // Overwrites ell with the scaled exponentials, so ell[g] / s below is the person's posterior
    // weight at node g. A person without responses adds only the normalised start weights there,
    // and nothing to the counts.
    for (double& v : ell) s += (v = std::exp(v - m));
    out.loglik += m + std::log(s);
    for (std::size_t g = 0; g < d.Q; ++g) out.weights[g] += ell[g] / s;
    for (std::size_t j = 0; j < d.J; ++j)
      if (d.code[i * d.J + j] < d.K)
        for (std::size_t g = 0; g < d.Q; ++g) out.counts[(j * d.K + d.code[i * d.J + j]) * d.Q + g] += ell[g] / s;
  }
  return out;
}

Sums run(const Design& d) {
  EStep e = d.make();
  EStepSums sums;
  std::vector<double> tables(d.tables.size());
  // Writes only the nodes from g0 up to but not including g1, in each row. The tables start as
  // zeros, so a node that EStep used without asking for it first would show up as a wrong sum.
  auto fill = [&](std::size_t g0, std::size_t g1) {
    for (std::size_t r = 0; r < d.J * d.K; ++r)
      for (std::size_t g = g0; g < g1; ++g) tables[r * d.Q + g] = d.tables[r * d.Q + g];
  };
  e.counts(tables, fill, sums);
  Sums out{std::vector<double>(sums.row(0), sums.row(0) + d.J * d.K * d.Q),
           std::vector<double>(sums.weights(), sums.weights() + d.Q), sums.loglik()};
  EXPECT_EQ(e.loglik(tables, fill), out.loglik);  // the same value without the counts
  return out;
}

TEST(ConfirmatoryEStep, MatchesPersonByPersonSums) {
  const Design d;
  const Sums want = reference(d), got = run(d);
  EXPECT_NEAR(got.loglik, want.loglik, 1e-10 * std::fabs(want.loglik));
  for (std::size_t c = 0; c < want.counts.size(); ++c) EXPECT_NEAR(got.counts[c], want.counts[c], 1e-11) << c;
  for (std::size_t g = 0; g < d.Q; ++g) EXPECT_NEAR(got.weights[g], want.weights[g], 1e-11) << g;
}

TEST(ConfirmatoryEStep, ImpossibleCategoryAtANode) {
  // A zero probability in an item's most frequent category cannot be folded into the shared start
  // row (it would meet +inf differences); the persons then add their own rows.
  Design d;
  // Item 1, category 1, node 3. Persons with that response get posterior weight 0 at this node,
  // but the other 44 nodes keep their likelihood finite.
  d.tables[(1 * d.K + 1) * d.Q + 3] = -INFINITY;
  const Sums want = reference(d), got = run(d);
  ASSERT_TRUE(std::isfinite(got.loglik));
  EXPECT_NEAR(got.loglik, want.loglik, 1e-10 * std::fabs(want.loglik));
  for (std::size_t c = 0; c < want.counts.size(); ++c) EXPECT_NEAR(got.counts[c], want.counts[c], 1e-11) << c;
}

TEST(ConfirmatoryEStep, OneSweepOverTwoTablesGivesBothPasses) {
  // The second table cannot be folded (an impossible prevailing category), the first can.
  const Design d;
  std::vector<double> other_values = d.tables;
  // Scaling the logs by 1.1 makes the second table differ from the first, so mixing up the two
  // would change the results.
  for (double& v : other_values) v *= 1.1;
  other_values[(2 * d.K + 1) * d.Q + 7] = -INFINITY;
  std::vector<double> tables(d.tables.size()), other(d.tables.size());
  auto fill = [&](std::size_t g0, std::size_t g1) {
    for (std::size_t r = 0; r < d.J * d.K; ++r)
      for (std::size_t g = g0; g < g1; ++g) tables[r * d.Q + g] = d.tables[r * d.Q + g];
  };
  auto fill_other = [&](std::size_t g0, std::size_t g1) {
    for (std::size_t r = 0; r < d.J * d.K; ++r)
      for (std::size_t g = g0; g < g1; ++g) other[r * d.Q + g] = other_values[r * d.Q + g];
  };
  EStep e = d.make();
  EStepSums apart, together;
  const double l_main = e.counts(tables, fill, apart);
  const double l_other = e.loglik(other, fill_other);
  double l_other_together = 0.0;
  // The combined call must return the first table's log-likelihood and hand back the second's
  // through its last argument, both exactly equal to the separate passes, with counts from the
  // first table only.
  EXPECT_EQ(e.counts_and_loglik(tables, fill, together, other, fill_other, l_other_together), l_main);
  EXPECT_EQ(l_other_together, l_other);
  EXPECT_TRUE(std::isfinite(l_other));
  const std::size_t n = d.J * d.K * d.Q;
  EXPECT_EQ(std::vector<double>(together.row(0), together.row(0) + n),
            std::vector<double>(apart.row(0), apart.row(0) + n));
  EXPECT_EQ(std::vector<double>(together.weights(), together.weights() + d.Q),
            std::vector<double>(apart.weights(), apart.weights() + d.Q));
  EXPECT_EQ(together.loglik(), l_main);
}

TEST(ConfirmatoryEStep, SameBitsAtEveryVectorWidth) {
  const Design d;
  const Sums widest = run(d);
  // Exact equality means the result may not depend on how many nodes are handled at once,
  // including the order in which terms are added.
  for (std::size_t lanes : {4, 2}) {
    ortavel_core::lanes::cap_lanes(lanes);
    const Sums narrow = run(d);
    EXPECT_EQ(narrow.counts, widest.counts) << lanes;
    EXPECT_EQ(narrow.weights, widest.weights) << lanes;
    EXPECT_EQ(narrow.loglik, widest.loglik) << lanes;
  }
  // The cap outlives this test, so it is raised again for whatever runs later in the same process.
  ortavel_core::lanes::cap_lanes(8);
}

}  // namespace

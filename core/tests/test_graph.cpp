/*
 * Checks strong_components and unlinked_message on small hand-made graphs, a million-vertex cycle
 * and random matrices. Edge lists go through Csr, which turns them into the offset and target
 * arrays that ListSuccessors walks; count matrices go through DenseSuccessors. Component labels
 * run against the edges, so the highest label belongs to a component that no edge enters, and
 * several expectations rest on that order.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/graph.hpp"

namespace g = ortavel_core::graph;

namespace {

// Compressed adjacency: the successors of v are targets[offsets[v]] up to, not including,
// targets[offsets[v + 1]]. Every vertex in the edges must be below n, since the constructor
// indexes without a check.
struct Csr {
  std::vector<std::size_t> offsets, targets;
  explicit Csr(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges) : offsets(n + 1, 0) {
    // Degrees are counted one slot to the right, so the running sum below turns offsets[v] into
    // the start of v's row. With n = 3 and edges 0->1, 0->2, 2->0, the counts 0, 2, 0, 1 become 0,
    // 2, 2, 3.
    for (auto [a, b] : edges) ++offsets[a + 1];
    for (std::size_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
    targets.resize(edges.size());
    // A separate write cursor for each row, because advancing offsets itself would destroy the row
    // starts.
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (auto [a, b] : edges) targets[fill[a]++] = b;
  }
  g::ListSuccessors successors() const { return g::ListSuccessors(offsets, targets); }
};

}  // namespace

TEST(StrongComponents, LongCycleIsOneComponentWithoutDeepRecursion) {
  const std::size_t n = 1000000;
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t v = 0; v < n; ++v) edges.emplace_back(v, (v + 1) % n);
  const Csr csr(n, edges);
  EXPECT_EQ(g::strong_components(n, csr.successors()).count, 1u);
  edges.pop_back();  // a path: every vertex its own component, numbered against the edges
  const Csr path(n, edges);
  const g::Components c = g::strong_components(n, path.successors());
  ASSERT_EQ(c.count, n);
  for (std::size_t v = 0; v + 1 < n; ++v) ASSERT_GT(c.label[v], c.label[v + 1]);
}

TEST(StrongComponents, LastComponentHasNoEdgeComingInAndTheMessageNamesTheGroups) {
  // {0, 1} <-> each other, {2, 3} <-> each other, 4 alone; 0 -> 2, 2 -> 4: {0, 1} is never entered.
  const Csr csr(5, {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {0, 2}, {2, 4}});
  const g::Components c = g::strong_components(5, csr.successors());
  ASSERT_EQ(c.count, 3u);
  EXPECT_EQ(c.label[0], 2u);
  EXPECT_EQ(c.label[0], c.label[1]);
  EXPECT_EQ(g::unlinked_message(c, "players", "no player of {} beats one of {} ({})", "nothing is finite"),
            "the players cannot be linked: no player of {2, 3, 4} beats one of {0, 1} ({0, 1}), so nothing is "
            "finite (they fall into 3 groups: {0, 1}, {2, 3}, {4})");
  // Vertex 2 has no name and is left out of the lists, so its group {2, 3} prints as {5}, the name
  // of vertex 3 alone.
  const std::vector<std::size_t> names = {7, 8, g::kUnnamed, 5, 6};
  EXPECT_EQ(g::unlinked_message(c, "items", "{} over {}", "x", names),
            "the items cannot be linked: {5, 6} over {7, 8}, so x (they fall into 3 groups: {5}, {6}, {7, 8})");
}

TEST(StrongComponents, DenseCountsSkipTheDiagonal) {
  // Row 2 beats column 1 twice, so the only link between {0, 1} and 2 leaves 2, which therefore
  // gets the last label.
  const std::vector<double> wins = {5, 1, 0, 1, 5, 0, 0, 2, 0};  // no one beats 2; the diagonal is ignored
  const g::Components c = g::strong_components(3, g::DenseSuccessors(wins, 3));
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.label[0], c.label[1]);
  EXPECT_EQ(c.label[2], 1u);
}

TEST(StrongComponents, DenseSearchAgreesWithTarjan) {
  // Random dense and sparse count matrices: the quick test of strong connectivity on counts must give the
  // components the edge walk gives.
  std::uint64_t state = 7;
  const auto draw = [&] {
    // Unsigned overflow wraps, and the top 53 bits divided by 2^53 give a reproducible value in
    // [0, 1).
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (const double density : {0.9, 0.3, 0.1}) {
    for (int rep = 0; rep < 50; ++rep) {
      const std::size_t n = 12;
      std::vector<double> counts(n * n, 0.0);
      std::vector<std::pair<std::size_t, std::size_t>> edges;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          if (i != j && draw() < density) {
            counts[i * n + j] = 1.0;
            edges.emplace_back(i, j);
          }
      const Csr csr(n, edges);
      EXPECT_EQ(g::strong_components(n, g::DenseSuccessors(counts, n)).count,
                g::strong_components(n, csr.successors()).count);
    }
  }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "lib/interruptible_sort.hpp"
#include "rng.hpp"

using namespace ortavel_core;

// Keys with many ties, tagged by position: a stable sort must keep the tags of equal keys in order.
static std::vector<std::pair<int, std::size_t>> tagged(std::size_t n, int distinct, std::uint64_t seed) {
  Lcg64 rng(seed);
  std::vector<std::pair<int, std::size_t>> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = {static_cast<int>(rng.uniform() * distinct), i};
  return v;
}

// Sizes around the block of 2^14: one block, a partial second block, and odd and even numbers of
// merge passes (the result ends in the buffer or in place).
class InterruptibleSort : public ::testing::TestWithParam<std::size_t> {};

TEST_P(InterruptibleSort, GivesTheOrderOfStdStableSort) {
  for (int distinct : {3, 1000, 1 << 30}) {
    auto v = tagged(GetParam(), distinct, 7 + GetParam());
    auto want = v;
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(want.begin(), want.end(), by_key);
    interruptible_stable_sort(v, by_key);
    EXPECT_EQ(v, want);
  }
}

TEST_P(InterruptibleSort, UniqueMatchesStdUnique) {
  auto v = tagged(GetParam(), 50, 3);
  std::vector<int> keys(v.size()), want;
  for (std::size_t i = 0; i < v.size(); ++i) keys[i] = v[i].first;
  std::sort(keys.begin(), keys.end());
  want = keys;
  want.erase(std::unique(want.begin(), want.end()), want.end());
  interruptible_unique(keys);
  EXPECT_EQ(keys, want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, InterruptibleSort,
                         ::testing::Values(0, 1, 16384, 16385, 3 * 16384 + 5, 4 * 16384, 5 * 16384 + 1, 100000));

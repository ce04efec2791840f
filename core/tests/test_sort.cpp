#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "lib/interrupt.hpp"
#include "lib/sort.hpp"

namespace {

// Keys with many ties (few distinct values), each tagged with its position: a stable sort keeps
// the tags of equal keys ascending.
std::vector<std::pair<int, std::size_t>> tagged(std::size_t n, int distinct, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> key(0, distinct - 1);
  std::vector<std::pair<int, std::size_t>> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = {key(gen), i};
  return v;
}

}  // namespace

class StableSortChecked : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StableSortChecked, SameOrderAsStdStableSort) {
  // Sizes around the run length and its powers of two exercise partial runs and odd merge counts.
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (int distinct : {1, 7, 100000}) {
    auto v = tagged(GetParam(), distinct, 11);
    auto want = v;
    std::stable_sort(want.begin(), want.end(), by_key);
    ortavel_core::stable_sort_checked(v, by_key);
    EXPECT_EQ(v, want) << "distinct keys " << distinct;
  }
  std::vector<double> d(GetParam());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<double>((i * 7919) % 1013) - 500.0;
  auto want = d;
  std::stable_sort(want.begin(), want.end(), std::greater<double>());
  ortavel_core::stable_sort_checked(d, std::greater<double>());
  EXPECT_EQ(d, want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StableSortChecked,
                         ::testing::Values(0, 1, 2, 4095, 4096, 4097, 8192, 12289, 3 * 4096 + 17, 100003));

namespace {

struct StopHook {
  static bool poll(void*) { return true; }
};

}  // namespace

TEST(StableSortCheckedInterrupt, StopsWhenTheCallerAsks) {
  auto v = tagged(200000, 50, 3);
  ortavel_core::interrupt::Scope scope({&StopHook::poll, nullptr});
  std::this_thread::sleep_for(2 * ortavel_core::interrupt::kPollInterval);  // the first check polls
  EXPECT_THROW(ortavel_core::stable_sort_checked(v, [](const auto& a, const auto& b) { return a.first < b.first; }),
               ortavel_core::Interrupted);
}

/*
 * Pins the exact text of numbers, filled-in message templates and shortened lists, since messages
 * are compared character by character elsewhere. Plain reals never switch to an exponent; the
 * exponent forms are separate functions, with either a fixed number of decimals or the shortest
 * digits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "format.hpp"

using namespace ortavel_core;

TEST(Format, RealsInShortestPositionalForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},         {1.0, "1"},          {2.0, "2"},
      {-2.5, "-2.5"},       {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
      {-0.0, "-0"},         {0.0, "0"},          {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"}, {std::nan(""), "NaN"}, {inf, "inf"}, {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_real(c.v), c.text) << c.text;
  // The smallest positive double needs 323 zeros after the point, so no fixed short buffer would
  // hold it.
  EXPECT_EQ(fmt_real(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(Format, ExponentForms) {
  // The exponent carries no padding, unlike printf, which would write e-07.
  EXPECT_EQ(fmt_exp(1.5e-7, 6), "1.500000e-7");
  EXPECT_EQ(fmt_exp(2.5e-13, 3), "2.500e-13");
  EXPECT_EQ(fmt_exp(-4.0, 3), "-4.000e0");
  EXPECT_EQ(fmt_exp(1.25e20, 2), "1.25e20");
  EXPECT_EQ(fmt_exp(std::nan(""), 3), "NaN");
  EXPECT_EQ(fmt_exp_shortest(7.105427357601002e-15), "7.105427357601002e-15");
  EXPECT_EQ(fmt_exp_shortest(1.0), "1e0");
  EXPECT_EQ(fmt_exp_shortest(-3e100), "-3e100");
}

TEST(Format, Substitution) {
  EXPECT_EQ(format("max_iter must be in 1..={}, got {}", 100000, std::size_t{0}),
            "max_iter must be in 1..=100000, got 0");
  EXPECT_EQ(format("tol {} and {}", 0.5, std::string("x")), "tol 0.5 and x");
  EXPECT_EQ(format("{} {}: {}", "q_theta", 0, "quadrature node count must be >= 1"),
            "q_theta 0: quadrature node count must be >= 1");
  // surplus placeholders stay as they are
  EXPECT_EQ(format("a {} b {}", 1), "a 1 b {}");
}

TEST(Format, ListsNameTheFirstMembersAndCountTheRest) {
  std::vector<std::size_t> v(10);
  // Values start at 3 so that printing positions instead of members would show.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = k + 3;
  EXPECT_EQ(index_list(v), "3, 4, 5, 6, 7, 8, 9, 10, 11, 12");  // ten: every one
  v.push_back(13);
  v.push_back(14);
  EXPECT_EQ(index_list(v), "3, 4, 5, 6, 7, 8, 9, 10, 11, 12, ... and 2 more");
  EXPECT_EQ(index_list({}), "");
  std::size_t calls = 0;
  const std::string groups = listed(100000, [&](std::size_t k) {
    ++calls;
    return "{" + std::to_string(k) + "}";
  });
  EXPECT_EQ(groups, "{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, ... and 99990 more");
  // The callback runs for the ten shown only, so the cost does not grow with the 100000 members.
  EXPECT_EQ(calls, kListedMembers);  // the members not shown are never formatted
}

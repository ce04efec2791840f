/*
 * Checks the conversion of caller-supplied text and signed 64-bit integers into the library's
 * enums and unsigned index types, plus size arithmetic that detects overflow. The conversions
 * return either a value or an error message, and most failing cases compare that message word for
 * word, so rewording one breaks a test. Many inputs sit right at the edge of the accepted range,
 * where an off-by-one bound would show.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/checked.hpp"
#include "lib/convert.hpp"

using namespace vozo_ortavel_core;
using ortavel_core::checked_add_usize;
using ortavel_core::checked_mul_usize;
using ortavel_core::DeviceParser;
using ortavel_core::marginal::XiRuleKind;

TEST(Convert, DeviceParse) {
  EXPECT_EQ(DeviceParser::parse(" GPU\t"), Device::Gpu);
  EXPECT_EQ(DeviceParser::parse("Auto"), Device::Auto);
  EXPECT_EQ(DeviceParser::parse("\u00a0cpu\u3000"), Device::Cpu);  // Unicode white space is trimmed
  EXPECT_FALSE(DeviceParser::parse(""));
  EXPECT_FALSE(DeviceParser::parse("   "));
  EXPECT_FALSE(DeviceParser::parse("c p u"));
  EXPECT_FALSE(DeviceParser::parse("\u0130cpu"));  // only ASCII letters fold
  // The message quotes the text as it was passed in, blanks included, not the trimmed form used
  // for matching.
  auto r = parse_device(" tpu ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "device must be one of 'cpu', 'gpu', 'auto'; got ' tpu '");
}

TEST(Convert, XiRule) {
  auto gh = parse_xi_rule("Gauss-Hermite", 11, 256, 7);
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->kind, XiRuleKind::GaussHermite);
  EXPECT_EQ(gh->q, 11u);
  auto qmc = parse_xi_rule("  QMC ", 11, 100, 0);
  ASSERT_TRUE(qmc);
  EXPECT_EQ(qmc->kind, XiRuleKind::Halton);
  EXPECT_EQ(qmc->points, 100u);
  EXPECT_EQ(qmc->seed, 0u);
  auto mc = parse_xi_rule("mc", 11, 50, 0);
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->kind, XiRuleKind::MonteCarlo);
  // Seed 0 becomes 1 for Monte Carlo, while the Halton rule above keeps its 0.
  EXPECT_EQ(mc->seed, 1u);
  for (const char* t : {"monte carlo", "ghx", "", "halton2"}) {
    auto bad = parse_xi_rule(t, 11, 50, 0);
    ASSERT_FALSE(bad) << t;
    EXPECT_EQ(bad.error(), "xi_rule must be one of ['gh', 'qmc', 'mc']");
  }
}

TEST(Convert, IntegerArrays) {
  const std::vector<std::int64_t> ok{0, 1, 1}, two{0, 2}, neg{-1}, none{};
  EXPECT_EQ(convert_factor_id(ok, 2).value(), (std::vector<std::size_t>{0, 1, 1}));
  // With two dimensions the valid ids are 0 and 1, so 2 is the first value too large.
  EXPECT_EQ(convert_factor_id(two, 2).error(), "factor_id values must be in 0..n_dims-1");
  EXPECT_EQ(convert_factor_id(neg, 2).error(), "factor_id values must be in 0..n_dims-1");
  EXPECT_TRUE(convert_factor_id(none, 0));
  const std::vector<std::int64_t> bin{1, 0, 2};
  EXPECT_EQ(binary_u8(bin).error(), "responses must be 0 or 1");
  const std::vector<std::int64_t> idx{3, 0}, badidx{1, -2};
  EXPECT_EQ(convert_item_indices(idx).value(), (std::vector<std::size_t>{3, 0}));
  EXPECT_EQ(convert_item_indices(badidx).error(), "item indices must be non-negative");
}

TEST(Convert, PolyResponses) {
  const std::vector<std::int64_t> y{0, 2, -1};
  const std::vector<std::uint8_t> obs{1, 1, 0};
  EXPECT_EQ(poly_responses(y, std::span<const std::uint8_t>(obs), 3).value(), (std::vector<std::size_t>{0, 2, 0}));
  EXPECT_EQ(poly_responses(y, std::nullopt, 3).error(), "observed responses must be integer categories in 0..n_cat-1");
  const std::vector<std::int64_t> y2{0, 5};
  const std::vector<std::uint8_t> obs2{1, 0};
  // The masked 5 passes through unchanged, while the masked -1 above became 0; the output alone
  // does not show which entries were observed.
  EXPECT_EQ(poly_responses(y2, std::span<const std::uint8_t>(obs2), 3).value(), (std::vector<std::size_t>{0, 5}));
  EXPECT_EQ(poly_responses(y, std::span<const std::uint8_t>(obs2), 3).error(),
            "observed must have the same length as responses");
}

TEST(Convert, CheckedSizes) {
  // 2^32 * 2^32 = 2^64 is one more than a 64-bit size_t can hold.
  const std::size_t p32 = std::size_t{1} << 32;
  EXPECT_EQ(checked_mul_usize(p32, p32, "n_persons * n_items overflows usize").error(),
            "n_persons * n_items overflows usize");
  EXPECT_EQ(checked_mul_usize(p32, (std::size_t{1} << 31) - 1, "m").value(), p32 * ((std::size_t{1} << 31) - 1));
  EXPECT_EQ(checked_add_usize(SIZE_MAX, 1, "sum overflows").error(), "sum overflows");
  EXPECT_EQ(checked_add_usize(SIZE_MAX - 1, 1, "x").value(), SIZE_MAX);
}

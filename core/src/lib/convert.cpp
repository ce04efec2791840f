/*
 * Turns option texts and int64 codes into the core's types, reporting a bad value through a failed
 * Result. The array converters share one pattern: each value is tested before its cast, the first
 * bad one ends the pass and drops the partial output, and an accepted array keeps its length and
 * order. An empty array therefore converts to an empty vector.
 */
#include "lib/convert.hpp"

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace vozo_ortavel_core {

using ortavel_core::fail;
using ortavel_core::format;

Result<Device> parse_device(std::string_view text) {
  // The message is formatted before the parse, so its cost is paid on success too.
  return parse_device_or(text, format("device must be one of 'cpu', 'gpu', 'auto'; got '{}'", text));
}

Result<Device> parse_device_or(std::string_view text, std::string_view message) {
  if (auto d = ortavel_core::DeviceParser::parse(text)) return *d;
  return fail(std::string(message));
}

Result<XiRule> parse_xi_rule(std::string_view text, std::size_t q, std::size_t xi_points, std::uint64_t xi_seed) {
  auto kind = ortavel_core::marginal::XiRuleKindParser::parse(text);
  if (!kind) return fail("xi_rule must be one of ['gh', 'qmc', 'mc']");
  return XiRule::from_kind(*kind, q, xi_points, xi_seed);
}

// The converters below reserve their output and append to it along a checked pass, so that neither a
// zero fill nor the first touch of a table as long as the input (hundreds of millions of values) holds
// up Ctrl-C.

Result<std::vector<std::size_t>> convert_factor_id(std::span<const std::int64_t> values, std::size_t n_dims) {
  std::vector<std::size_t> out;
  out.reserve(values.size());
  unsigned tick = 0;
  for (const std::int64_t v : values) {
    ortavel_core::check_interrupt_every(tick);
    // With n_dims = 3, 2 passes and 3 fails; with n_dims = 0 every value fails. The sign test
    // comes first, so the unsigned cast keeps the value.
    if (v < 0 || static_cast<std::uint64_t>(v) >= n_dims) return fail("factor_id values must be in 0..n_dims-1");
    out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

Result<std::vector<std::uint8_t>> binary_u8(std::span<const std::int64_t> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size());
  unsigned tick = 0;
  for (const std::int64_t v : values) {
    ortavel_core::check_interrupt_every(tick);
    // Tested at full width: after the narrowing, 256 would read as 0 and 257 as 1.
    if (v != 0 && v != 1) return fail("responses must be 0 or 1");
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Result<std::vector<std::size_t>> convert_item_indices(std::span<const std::int64_t> values) {
  std::vector<std::size_t> out;
  out.reserve(values.size());
  unsigned tick = 0;
  for (const std::int64_t v : values) {
    ortavel_core::check_interrupt_every(tick);
    // Only the sign is tested, since no item count is passed in: the caller has to compare the
    // indices with its own table size.
    if (v < 0) return fail("item indices must be non-negative");
    out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

Result<std::vector<std::size_t>> poly_responses(std::span<const std::int64_t> y,
                                                std::optional<std::span<const std::uint8_t>> observed,
                                                std::size_t n_cat) {
  const char* bad = "observed responses must be integer categories in 0..n_cat-1";
  // The loop below indexes the mask by k up to y.size(), so the lengths must agree before it
  // starts.
  if (observed && observed->size() != y.size()) return fail("observed must have the same length as responses");
  std::vector<std::size_t> out;
  out.reserve(y.size());
  unsigned tick = 0;  // a large response array is a long pass: Ctrl-C is checked along it
  if (observed) {
    for (std::size_t k = 0; k < y.size(); ++k) {
      ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(1));
      const std::int64_t v = y[k];
      if ((*observed)[k]) {
        if (v < 0 || static_cast<std::uint64_t>(v) >= n_cat) return fail(bad);
        out.push_back(static_cast<std::size_t>(v));
      } else {
        // An unobserved cell still takes a slot, so that output and mask stay aligned. Its code is
        // not held to n_cat: with n_cat = 3, -1 becomes 0 but 7 stays 7, so consult the mask
        // before using an entry as a category.
        out.push_back(v < 0 ? 0 : static_cast<std::size_t>(v));
      }
    }
    return out;
  }
  // Without a mask every cell counts as observed, so a negative code fails here instead of
  // becoming 0.
  for (std::size_t k = 0; k < y.size(); ++k) {
    ortavel_core::check_interrupt_every(tick, ortavel_core::interrupt_period(1));
    const std::int64_t v = y[k];
    if (v < 0 || static_cast<std::uint64_t>(v) >= n_cat) return fail(bad);
    out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

}  // namespace vozo_ortavel_core

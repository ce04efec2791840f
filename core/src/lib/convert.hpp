// Shared converters of entry arguments that need no interpreter: device and node-rule texts and the
// int64 code arrays. (The Unicode-cased model parsers live with the extension, src/frame/convert.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace vozo_ortavel_core {

using ortavel_core::Device;
using ortavel_core::ModelType;
using ortavel_core::PolyModel;
using ortavel_core::Result;
using ortavel_core::XiRule;

// Device::parse, failing with "device must be one of 'cpu', 'gpu', 'auto'; got '{}'".
Result<Device> parse_device(std::string_view text);
// Device::parse, failing with the entry's own message.
Result<Device> parse_device_or(std::string_view text, std::string_view message);

// XiRuleKind::parse, then the rule with its data (sizes are checked when the nodes are built).
Result<XiRule> parse_xi_rule(std::string_view text, std::size_t q, std::size_t xi_points, std::uint64_t xi_seed);

Result<std::vector<std::size_t>> convert_factor_id(std::span<const std::int64_t> values, std::size_t n_dims);
Result<std::vector<std::uint8_t>> binary_u8(std::span<const std::int64_t> values);
Result<std::vector<std::size_t>> convert_item_indices(std::span<const std::int64_t> values);
// observed: optional 0/1 bytes (NumPy bool data).
Result<std::vector<std::size_t>> poly_responses(std::span<const std::int64_t> y,
                                                std::optional<std::span<const std::uint8_t>> observed,
                                                std::size_t n_cat);

}  // namespace vozo_ortavel_core

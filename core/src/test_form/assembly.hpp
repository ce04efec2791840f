// Greedy maximum-information assembly of one fixed test form under content limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::test_form {

using ContentCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Returns zero-based positions into information in the order they were chosen; items with
// non-finite information are passed over. content may be null only when both count lists are
// empty, otherwise it holds one label per item. Bad input and unreachable limits come back as an
// error.
Result<std::vector<std::size_t>> assemble_test_form_greedy(std::span<const double> information, std::size_t length,
                                                           const std::vector<std::string>* content,
                                                           const ContentCounts& min_per_content,
                                                           const ContentCounts& max_per_content,
                                                           std::span<const std::int64_t> exclude);

}  // namespace ortavel_core::test_form

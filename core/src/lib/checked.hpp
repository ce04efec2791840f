// Overflow-checked size arithmetic: the caller supplies the complete failure message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "format.hpp"
#include "result.hpp"

namespace ortavel_core {

Result<std::size_t> checked_add_usize(std::size_t a, std::size_t b, const std::string& message);
Result<std::size_t> checked_mul_usize(std::size_t a, std::size_t b, const std::string& message);

// a * b, or SIZE_MAX when the product does not fit (for work estimates compared against a cap).
inline std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_mul_overflow(a, b, &r) ? static_cast<std::size_t>(-1) : r;
}

// Iteration limits of the estimation loops: a loop whose tolerance is never met runs to its limit,
// so the limit itself is capped (the library-wide 1..=100000 of the iterative routines).
inline constexpr std::size_t kMaxIterations = 100000;

// A caller's count that sets the amount of work or memory without being bounded by the input data:
// fails with "{name} {value} exceeds the cap {limit}" when value > limit.
Status check_cap(std::size_t value, std::size_t limit, std::string_view name);

// Working tables whose cells are a product of the caller's counts (groups, items, categories, nodes,
// cuts, parameters squared) which no input data bound: the common budget, about 800 MB of doubles a
// table, checked before any pass over the data and before anything is allocated.
inline constexpr std::size_t kTableCellBudget = 100000000;

// Fails with "<shape> exceed the {budget}-cell budget" when the product of `counts` (saturated) is
// above `budget`; `shape` names the tables with one "{}" per count, as "tables of {} items x {} nodes".
template <class... Counts>
Status check_cell_budget(std::size_t budget, std::string_view shape, Counts... counts) {
  std::size_t cells = 1;
  ((cells = saturating_mul(cells, static_cast<std::size_t>(counts))), ...);
  if (cells <= budget) return {};
  return fail(format(std::string(shape) + " exceed the {}-cell budget", counts..., budget));
}

}  // namespace ortavel_core

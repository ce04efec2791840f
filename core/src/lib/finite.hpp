// Refusals of item parameters that are not finite name the first offending unit and its value, as
// "slope/cat_params must be finite (item 1: slope nan)": a fit's left-out item (+-inf or NaN entries)
// passed on to a consumer is then found at once and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace ortavel_core {

// One parameter array of a bank, unit-major with values.size() / n_units entries a unit. `name` is the
// entry's name in the message; a "{}" in it receives the entry's index within the unit ("threshold {}").
struct UnitValues {
  std::span<const double> values;
  std::string_view name;
};

// " (item 1: slope nan)" for the first unit (in index order, its arrays in the order given, each in
// entry order) with a non-finite entry, or "" when there is none. `only`, when not empty, restricts the
// scan to the units it flags; `unit` names them ("item", "measure").
std::string first_nonfinite(std::size_t n_units, std::initializer_list<UnitValues> arrays,
                            std::span<const std::uint8_t> only = {}, std::string_view unit = "item");

// The same scan for the first entry that `bad` flags, with its value: " (item 2: a -0.5)".
std::string first_flagged(std::size_t n_units, std::initializer_list<UnitValues> arrays, bool (*bad)(double),
                          std::span<const std::uint8_t> only = {}, std::string_view unit = "item");

// " (name inf)" for a scalar parameter outside the units (a bank's tau), "" when it is finite.
std::string nonfinite_scalar(std::string_view name, double v);

// first_nonfinite over a dichotomous bank's alpha, b and zeta (n_items x latent_dim), then
// nonfinite_scalar of tau (skipped when null); `suffix` follows each name ("b_old"), `only` as there.
std::string bank_nonfinite(std::span<const double> alpha, std::span<const double> b, std::span<const double> zeta,
                           std::size_t latent_dim, const double* tau, std::string_view suffix = {},
                           std::span<const std::uint8_t> only = {});

// fail(message + first_nonfinite(...)) when an entry is non-finite.
Status check_finite_units(std::string_view message, std::size_t n_units, std::initializer_list<UnitValues> arrays,
                          std::span<const std::uint8_t> only = {}, std::string_view unit = "item");

// fail(message + first_flagged(...)) when `bad` flags an entry.
Status check_flagged_units(std::string_view message, std::size_t n_units, std::initializer_list<UnitValues> arrays,
                           bool (*bad)(double));

}  // namespace ortavel_core

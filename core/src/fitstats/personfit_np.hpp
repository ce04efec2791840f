// Nonparametric person-fit indices of complete 0/1 data: Guttman errors G and Gnormed, NCI, U3 and
// ZU3, Sato's caution index and the modified caution index C*.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::personfit_np {

struct PersonFitNp {
  std::vector<double> g, gnormed, nci, u3, zu3, c_sato, cstar;
};

// Item indices by decreasing proportion, ties by increasing index.
std::vector<std::size_t> order_desc_stable(std::span<const double> p);

Result<PersonFitNp> person_fit_np(const std::vector<std::span<const double>>& rows);

}  // namespace ortavel_core::personfit_np

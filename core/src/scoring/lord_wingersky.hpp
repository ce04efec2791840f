// Lord-Wingersky recursion: the distribution of the number-correct score of a set of dichotomous
// items at every quadrature node, built by adding the items one at a time.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ortavel_core::scoring {

// p: n_items x n_nodes, item-major (p[i * n_nodes + k] = P(item i answered 1 | node k), used as is).
// Returns (n_items + 1) x n_nodes values, score-major: out[s * n_nodes + k] = P(score s | node k).
// With no items the score-0 row is all ones. p must hold exactly n_items x n_nodes values.
std::vector<double> lord_wingersky(std::span<const double> p, std::size_t n_items, std::size_t n_nodes);

}  // namespace ortavel_core::scoring

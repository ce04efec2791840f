// Loading-pattern helpers shared by the confirmatory item factor fits: free-dimension lists, pure
// anchor items and the sign convention that fixes each trait's orientation after estimation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ortavel_core::cfa {

// Free-dimension list of every item: the traits d with pattern (j, d) = 1, in increasing d.
std::vector<std::vector<std::size_t>> free_dims(std::span<const std::uint8_t> pattern, std::size_t n_items,
                                                std::size_t n_dims);

// Item j's pattern row holds exactly one 1, at trait d.
bool is_pure_anchor(std::span<const std::uint8_t> pattern, std::size_t j, std::size_t n_dims, std::size_t d);

// First trait without a pure anchor item, or n_dims when every trait has one.
std::size_t first_trait_without_anchor(std::span<const std::uint8_t> pattern, std::size_t n_items,
                                       std::size_t n_dims);

// Number of pattern entries equal to 1.
std::size_t count_free(std::span<const std::uint8_t> pattern);

// Index of the pair (k, l), k < l, in the packed order (0,1), (0,2), ..., (D-2,D-1).
inline std::size_t pair_index(std::size_t k, std::size_t l, std::size_t n_dims) {
  return k * n_dims - k * (k + 1) / 2 + (l - k - 1);
}

// Sign convention of the EM fits, trait by trait: the pure anchor of d with the largest |slope| on d
// (strictly larger replaces, so a zero slope is never chosen) decides; when its slope is negative,
// column d of `slope` (n_items x n_dims, every item) and of `theta` (n_persons x n_dims) is negated.
// Returns one flag per trait telling whether it was reflected.
std::vector<bool> reflect_negative_traits(std::span<const std::uint8_t> pattern, std::size_t n_items,
                                          std::size_t n_dims, std::span<double> slope, std::span<double> theta);

// Negate every packed correlation of a pair that contains a reflected trait (once per member).
void reflect_correlations(std::span<double> packed, const std::vector<bool>& reflected, std::size_t n_dims);

}  // namespace ortavel_core::cfa

// Probabilists' Gauss-Hermite rules (weight exp(-x^2/2), weights summing to 1), kept for the process.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ortavel_core::quadrature {

// Read-only views that stay valid until the process ends; safe to share between threads.
struct GaussHermiteRule {
  std::span<const double> nodes;
  std::span<const double> weights;
  std::size_t size() const { return nodes.size(); }
};

struct OwnedRule {
  std::vector<double> nodes;
  std::vector<double> weights;
};

// Built-in sizes, stored tables (61, 81), else the guarded cache of computed rules.
Result<GaussHermiteRule> resolve_gh_rule(std::size_t n);
// As resolve_gh_rule; a failure m becomes "{context} {n}: {m}".
Result<GaussHermiteRule> require_gh_rule(std::size_t n, std::string_view context);
// As require_gh_rule, but n = 121 gives the stored 121-node table rule.
Result<GaussHermiteRule> require_gh_rule_unidim(std::size_t n, std::string_view context);
// The cap on computed rules, alone: fails with "{context} {n}: quadrature node count {n} exceeds the
// cap {}" for sizes above the cap that the overflow check accepts. For callers whose own message for
// an unusable size would not name the limit.
Status check_node_cap(std::size_t n, std::string_view context);
// As resolve_gh_rule, dropping the message.
std::optional<GaussHermiteRule> gh_rule(std::size_t n);
// Golub-Welsch computation behind the cache (first eigenvector row only, O(n) memory).
Result<OwnedRule> gauss_hermite_probabilists(std::size_t n);

}  // namespace ortavel_core::quadrature

namespace ortavel_core::quadrature {

// Once-built table rules (first use builds under a one-time guard; later calls are lock-free).
GaussHermiteRule gh_rule_61();
GaussHermiteRule gh_rule_81();
// Reachable for callers through require_gh_rule_unidim(121, ...).
GaussHermiteRule gh_rule_121();

namespace detail {
// Runs `fn` while holding the computed-rule cache lock, with the same failure handling as a
// computation: an exception other than std::bad_alloc leaves the cache poisoned. For tests only.
void run_under_cache_lock(void (*fn)());
}  // namespace detail

}  // namespace ortavel_core::quadrature

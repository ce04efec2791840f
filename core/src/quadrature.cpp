/*
 * Supplies Gauss-Hermite nodes and weights as views into storage that is never freed. A request
 * tries the constant arrays first, then the 61- and 81-node tables, then a mutex-guarded map
 * filled by an eigenvalue solver. Invalid sizes and a solver that does not converge come back as
 * failed results, while an exception other than an allocation failure poisons the map for the rest
 * of the process. The 121-node table is used only by the unidimensional entry point; the general
 * one computes that size.
 */
#include "quadrature.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "format.hpp"
#include "lib/checked.hpp"
#include "quadrature_tables.hpp"

namespace ortavel_core::quadrature {

namespace {

constexpr std::size_t kMaxNodeCount = 4294967295u;  // q * q must fit in 64 bits
// The computation is O(n^2) under the cache lock; no integration needs more nodes than this.
constexpr std::size_t kNodeCountCap = 1000;

GaussHermiteRule view(const double* nodes, const double* weights, std::size_t n) {
  return GaussHermiteRule{std::span<const double>(nodes, n), std::span<const double>(weights, n)};
}

GaussHermiteRule view(const OwnedRule& r) {
  return GaussHermiteRule{std::span<const double>(r.nodes), std::span<const double>(r.weights)};
}

// Mirror a half table (0.0 then positive nodes ascending) into the full odd rule
// -h_m .. -h_1, 0, h_1 .. h_m; weights the same way.
OwnedRule mirror_half(const double* half_nodes, const double* half_weights, std::size_t half) {
  // The centre is shared by both halves: half = 31 gives n = 61 and mid = 30, so k = 30 fills
  // slots 60 and 0.
  const std::size_t n = 2 * half - 1;
  OwnedRule r{std::vector<double>(n), std::vector<double>(n)};
  const std::size_t mid = half - 1;
  for (std::size_t k = 0; k < half; ++k) {
    r.nodes[mid + k] = half_nodes[k];
    r.weights[mid + k] = half_weights[k];
    r.nodes[mid - k] = -half_nodes[k];
    r.weights[mid - k] = half_weights[k];
  }
  // At k = 0 the mirrored write stores -0.0 in the middle slot; this puts back +0.0.
  r.nodes[mid] = 0.0;
  return r;
}

std::optional<GaussHermiteRule> builtin_rule(std::size_t n) {
  using namespace tables;
  switch (n) {
    case 7: return view(kNodes7, kWeights7, 7);
    case 11: return view(kNodes11, kWeights11, 11);
    case 15: return view(kNodes15, kWeights15, 15);
    case 21: return view(kNodes21, kWeights21, 21);
    case 31: return view(kNodes31, kWeights31, 31);
    case 41: return view(kNodes41, kWeights41, 41);
    default: return std::nullopt;
  }
}

// The computed-rule cache. Entries are heap-allocated and never removed, so views stay valid.
struct Cache {
  std::mutex mutex;
  std::map<std::size_t, std::unique_ptr<const OwnedRule>> rules;
  bool poisoned = false;
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: views outlive static destruction
  return *c;
}

[[noreturn]] void throw_poisoned() { throw InternalError("gauss-hermite cache poisoned"); }

// Run `body` under the cache lock; an exception escaping it (other than an allocation failure,
// which leaves the map untouched) marks the cache unusable for every later request.
template <class F>
auto with_cache_lock(F&& body) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.poisoned) throw_poisoned();
  try {
    return body(c);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    c.poisoned = true;
    throw;
  }
}

Result<GaussHermiteRule> cached_rule(std::size_t n) {
  return with_cache_lock([n](Cache& c) -> Result<GaussHermiteRule> {
    const auto it = c.rules.find(n);
    if (it != c.rules.end()) return view(*it->second);
    // A failed computation is returned without being stored, so the next request for this n runs
    // the solver again.
    Result<OwnedRule> computed = gauss_hermite_probabilists(n);
    if (!computed) return std::move(computed).failure();
    auto owned = std::make_unique<const OwnedRule>(std::move(computed).value());
    // The view is taken before ownership moves into the map. Moving the unique_ptr leaves the
    // OwnedRule and its vector buffers where they are, so the spans still point at live data.
    const GaussHermiteRule out = view(*owned);
    c.rules.emplace(n, std::move(owned));
    return out;
  });
}

}  // namespace

// The function-local static is initialised once even under concurrent first calls, and the rule is
// never deleted, so its views last until exit.
GaussHermiteRule gh_rule_61() {
  static const OwnedRule* rule = new OwnedRule(mirror_half(tables::kHalfNodes61, tables::kHalfWeights61, 31));
  return view(*rule);
}

GaussHermiteRule gh_rule_81() {
  static const OwnedRule* rule = new OwnedRule{
      std::vector<double>(tables::kNodes81, tables::kNodes81 + 81),
      std::vector<double>(tables::kWeights81, tables::kWeights81 + 81)};
  return view(*rule);
}

GaussHermiteRule gh_rule_121() {
  static const OwnedRule* rule =
      new OwnedRule(mirror_half(tables::kHalfNodes121, tables::kHalfWeights121, 61));
  return view(*rule);
}

Result<GaussHermiteRule> resolve_gh_rule(std::size_t n) {
  if (n == 0) return fail("quadrature node count must be >= 1");
  if (auto r = builtin_rule(n)) return *r;
  if (n == 61) return gh_rule_61();
  if (n == 81) return gh_rule_81();
  // Tested ahead of the cap so that a size beyond 32 bits gets the overflow message, while 1001
  // gets the cap message.
  if (n > kMaxNodeCount)
    return fail(format("quadrature node count {} is too large: q * q overflows usize", n));
  OV_CHECK(check_cap(n, kNodeCountCap, "quadrature node count"));
  return cached_rule(n);
}

Result<GaussHermiteRule> require_gh_rule(std::size_t n, std::string_view context) {
  Result<GaussHermiteRule> r = resolve_gh_rule(n);
  if (!r) return fail(format("{} {}: {}", context, n, r.error()));
  return r;
}

Result<GaussHermiteRule> require_gh_rule_unidim(std::size_t n, std::string_view context) {
  if (n == 121) return gh_rule_121();
  return require_gh_rule(n, context);
}

// Success here does not mean that n is usable: 0 and sizes above kMaxNodeCount also pass, and are
// left for resolve_gh_rule to reject with its own message.
Status check_node_cap(std::size_t n, std::string_view context) {
  if (n > kNodeCountCap && n <= kMaxNodeCount)
    return fail(format("{} {}: quadrature node count {} exceeds the cap {}", context, n, n, kNodeCountCap));
  return {};
}

std::optional<GaussHermiteRule> gh_rule(std::size_t n) {
  Result<GaussHermiteRule> r = resolve_gh_rule(n);
  if (!r) return std::nullopt;
  return r.value();
}

// The eigenvalues of the Jacobi matrix are the nodes, and the squared first components of its
// eigenvectors are the weights. For n = 2 the single off-diagonal is 1, one sweep gives d = {-1,
// 1} and z = {0.707, 0.707}, and both weights become 1/2. The node cap is not applied here;
// resolve_gh_rule does that.
Result<OwnedRule> gauss_hermite_probabilists(std::size_t n) {
  if (n == 0) return fail("quadrature node count must be >= 1");
  if (n == 1) return OwnedRule{{0.0}, {1.0}};

  // Jacobi matrix of the probabilists' Hermite polynomials: zero diagonal, off-diagonal sqrt(k).
  std::vector<double> d(n, 0.0);
  std::vector<double> e(n, 0.0);
  std::vector<double> z(n, 0.0);
  // e[k - 1] couples rows k - 1 and k. The last slot, e[n - 1], stays as scratch space, since a
  // sweep writes e[m] with m as large as n - 1.
  for (std::size_t k = 1; k < n; ++k) e[k - 1] = std::sqrt(static_cast<double>(k));
  z[0] = 1.0;

  // Implicit-shift QL, carrying only the first row of the eigenvector matrix.
  constexpr double kEps = 2.220446049250313e-16;
  for (std::size_t l = 0; l < n; ++l) {
    int sweeps = 0;
    for (;;) {
      // Finds the end m of the unreduced block starting at l, stopping at the first off-diagonal
      // negligible beside its neighbouring diagonals. With m == l, d[l] has converged.
      std::size_t m = l;
      for (; m + 1 < n; ++m) {
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) <= kEps * dd) break;
      }
      if (m == l) break;
      if (sweeps == 100)
        return fail(format("Gauss-Hermite eigenvalue solve failed to converge for n={}", n));
      ++sweeps;
      // e[l] is nonzero here, because a zero would have ended the search at m == l.
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = std::hypot(g, 1.0);
      // Giving the root the sign of g avoids cancellation and keeps the denominator at least 1 in
      // magnitude.
      g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? std::fabs(r) : -std::fabs(r)));
      double s = 1.0, c = 1.0, p = 0.0;
      // Visits i = m - 1 down to l; comparing before the decrement keeps the unsigned index from
      // wrapping when l is 0.
      for (std::size_t i = m; i-- > l;) {
        const double f = s * e[i];
        const double b = c * e[i];
        r = std::hypot(f, g);
        e[i + 1] = r;
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        const double zi = z[i];
        const double zi1 = z[i + 1];
        z[i] = c * zi - s * zi1;
        z[i + 1] = s * zi + c * zi1;
      }
      d[l] -= p;
      e[l] = g;
      e[m] = 0.0;
    }
  }
  e = std::vector<double>();

  std::vector<std::pair<double, double>> pairs(n);
  for (std::size_t i = 0; i < n; ++i) pairs[i] = {d[i], z[i] * z[i]};
  // The solver yields eigenvalues in no guaranteed order, so each weight is sorted along with its
  // node.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Takes over the buffers of d and z as output storage; their values are already copied into
  // pairs.
  OwnedRule out{std::move(d), std::move(z)};
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += pairs[i].second;
  for (std::size_t i = 0; i < n; ++i) {
    out.nodes[i] = pairs[i].first;
    out.weights[i] = pairs[i].second / total;
  }

  // Exact symmetry: mirrored nodes are negatives, mirrored weights equal, middle node 0.0.
  for (std::size_t k = 0; k < n / 2; ++k) {
    const std::size_t j = n - 1 - k;
    const double h = (out.nodes[j] - out.nodes[k]) / 2.0;
    out.nodes[k] = -h;
    out.nodes[j] = h;
    const double w = (out.weights[k] + out.weights[j]) / 2.0;
    out.weights[k] = w;
    out.weights[j] = w;
  }
  if (n % 2 == 1) out.nodes[n / 2] = 0.0;
  return out;
}

namespace detail {

// `fn` must not request a computed rule, which would try to take the same mutex again.
void run_under_cache_lock(void (*fn)()) {
  with_cache_lock([fn](Cache&) {
    fn();
    return 0;
  });
}

}  // namespace detail

}  // namespace ortavel_core::quadrature

#include "bifactor/recursion.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::bifactor_recursion {

namespace {

double sigmoid(double e) { return e >= 0.0 ? 1.0 / (1.0 + std::exp(-e)) : std::exp(e) / (1.0 + std::exp(e)); }

double clip0(double x) { return x > 0.0 ? x : 0.0; }  // NaN gives 0

Status check_bank(const BifactorItemParams& b) {
  if (b.n_cat < 2) return fail("n_cat must be at least 2");
  const std::size_t n = b.a_general.size();
  if (b.a_specific.size() != n || b.item_domains.size() != n) return fail("Parameter vector lengths do not match n_items");
  std::size_t n_thresholds = 0;
  if (__builtin_mul_overflow(n, b.n_cat - 1, &n_thresholds) || b.thresholds.size() != n_thresholds)
    return fail("thresholds length does not match n_items * (n_cat - 1)");
  for (std::size_t d : b.item_domains) {
    if (d >= b.n_domains) return fail(format("item_domains contains invalid domain {} >= n_domains {}", d, b.n_domains));
  }
  return {};
}

// Items of each domain that has items, in ascending domain order (domains without items contribute
// the distribution [1] and are left out, so n_domains never sizes a table).
std::vector<std::vector<std::size_t>> domain_items(const BifactorItemParams& b) {
  std::map<std::size_t, std::vector<std::size_t>> by_domain;
  for (std::size_t i = 0; i < b.a_general.size(); ++i) by_domain[b.item_domains[i]].push_back(i);
  std::vector<std::vector<std::size_t>> out;
  out.reserve(by_domain.size());
  for (auto& entry : by_domain) out.push_back(std::move(entry.second));
  return out;
}

// Response patterns the direct enumeration visits at most (it costs patterns x nodes x items).
constexpr std::size_t kMaxPatterns = 1000000;

}  // namespace

std::vector<double> BifactorItemParams::category_probabilities(std::size_t item, double tg, double ts) const {
  const std::size_t k = n_cat;
  const double eta = a_general[item] * tg + a_specific[item] * ts;
  std::vector<double> cum(k + 1, 0.0), p(k);
  cum[0] = 1.0;
  for (std::size_t c = 1; c < k; ++c) cum[c] = sigmoid(eta + thresholds[item * (k - 1) + c - 1]);
  double s = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    p[c] = c + 1 < k ? clip0(cum[c] - cum[c + 1]) : clip0(cum[c]);
    s += p[c];
  }
  if (s > 0.0) {
    for (double& x : p) x /= s;
  }
  return p;
}

Result<std::vector<double>> bifactor_lord_wingersky(const BifactorItemParams& b, std::span<const double> theta_general,
                                                    std::span<const double> theta_specific,
                                                    std::span<const double> weights) {
  if (theta_specific.size() != weights.size()) return fail("weights_specific length must match theta_specific length");
  OV_CHECK(check_bank(b));
  const std::size_t kk = b.n_cat - 1, n_items = b.a_general.size(), width = n_items * kk + 1;
  const auto domains = domain_items(b);
  std::vector<double> out(theta_general.size() * width, 0.0);
  std::vector<double> r, r2, dist, total, next;
  for (std::size_t g = 0; g < theta_general.size(); ++g) {
    total.assign(1, 1.0);
    for (const auto& items : domains) {
      if (items.empty()) continue;  // the distribution [1]
      dist.assign(items.size() * kk + 1, 0.0);
      for (std::size_t q = 0; q < theta_specific.size(); ++q) {
        check_interrupt();  // a node convolves every item of the domain over its score range
        if (weights[q] == 0.0) continue;
        r.assign(dist.size(), 0.0);
        r[0] = 1.0;
        std::size_t max_score = 0;
        for (std::size_t i : items) {
          const auto p = b.category_probabilities(i, theta_general[g], theta_specific[q]);
          r2.assign(dist.size(), 0.0);
          for (std::size_t j = 0; j <= max_score; ++j) {
            if (r[j] == 0.0) continue;
            for (std::size_t c = 0; c <= kk; ++c) r2[j + c] += r[j] * p[c];
          }
          max_score += kk;
          r.swap(r2);
        }
        for (std::size_t s = 0; s < dist.size(); ++s) dist[s] += weights[q] * r[s];
      }
      next.assign(total.size() + dist.size() - 1, 0.0);
      for (std::size_t a = 0; a < total.size(); ++a) {
        if (total[a] == 0.0) continue;
        for (std::size_t c = 0; c < dist.size(); ++c) next[a + c] += total[a] * dist[c];
      }
      total.swap(next);
    }
    for (std::size_t s = 0; s < total.size() && s < width; ++s) out[g * width + s] = total[s];
  }
  return out;
}

Result<std::vector<double>> direct_enumeration_bifactor(const BifactorItemParams& b,
                                                        std::span<const double> theta_general,
                                                        std::span<const double> theta_specific,
                                                        std::span<const double> weights) {
  if (theta_specific.size() != weights.size()) return fail("weights_specific length must match theta_specific length");
  const std::size_t n_items = b.a_general.size();
  if (n_items > 12) {
    return fail(format("Direct enumeration requested for {} items, which would exceed combinatorial limits", n_items));
  }
  OV_CHECK(check_bank(b));
  const std::size_t k = b.n_cat, kk = k - 1, width = n_items * kk + 1;
  std::size_t n_patterns = 1;
  for (std::size_t i = 0; i < n_items; ++i) {
    if (n_patterns > kMaxPatterns / k) {
      return fail(format("Direct enumeration requested for {} items, which would exceed combinatorial limits", n_items));
    }
    n_patterns *= k;
  }
  const auto domains = domain_items(b);
  std::vector<double> out(theta_general.size() * width, 0.0);
  std::vector<std::size_t> cat(n_items);
  unsigned tick = 0;
  const unsigned period = interrupt_period(8 * k * n_items * theta_specific.size());
  for (std::size_t g = 0; g < theta_general.size(); ++g) {
    for (std::size_t f = 0; f < n_patterns; ++f) {
      check_interrupt_every(tick, period);
      std::size_t rest = f, score = 0;
      for (std::size_t i = 0; i < n_items; ++i) {
        cat[i] = rest % k;
        rest /= k;
        score += cat[i];
      }
      double prob = 1.0;
      for (const auto& items : domains) {
        if (items.empty()) continue;
        double mix = 0.0;
        for (std::size_t q = 0; q < theta_specific.size(); ++q) {
          if (weights[q] == 0.0) continue;
          double prod = 1.0;
          for (std::size_t i : items) prod *= b.category_probabilities(i, theta_general[g], theta_specific[q])[cat[i]];
          mix += weights[q] * prod;
        }
        prob *= mix;
      }
      out[g * width + score] += prob;
    }
  }
  return out;
}

}  // namespace ortavel_core::bifactor_recursion

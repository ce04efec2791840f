#include "bifactor/recursion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"
#include "scoring/lord_wingersky.hpp"

namespace ortavel_core::bifactor_recursion {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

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
// Specific nodes of one pass of the summed-score recursion.
constexpr std::size_t kNodeBlock = 64;
// Category probabilities the direct enumeration keeps for one general node.
constexpr std::size_t kMaxCachedProbabilities = std::size_t{1} << 20;

}  // namespace

void BifactorItemParams::log_category_probabilities(std::size_t item, double tg, double ts,
                                                    std::span<double> out) const {
  const std::size_t k = n_cat;
  const double eta = a_general[item] * tg + a_specific[item] * ts;
  poly::grm_logprobs_into(std::span<const double>(thresholds).subspan(item * (k - 1), k - 1), eta, out);
  // A category between disordered (or undefined) boundaries is impossible; the others are then
  // renormalised.
  double s = 0.0;
  for (double& v : out) {
    if (!(v > -kInf)) v = -kInf;  // NaN too
    s += std::exp(v);
  }
  if (s > 0.0) {
    const double ls = std::log(s);
    for (double& v : out) v -= ls;
  }
}

std::vector<double> BifactorItemParams::category_probabilities(std::size_t item, double tg, double ts) const {
  std::vector<double> p(n_cat);
  log_category_probabilities(item, tg, ts, p);
  for (double& x : p) x = std::exp(x);
  return p;
}

Result<std::vector<double>> bifactor_lord_wingersky(const BifactorItemParams& b, std::span<const double> theta_general,
                                                    std::span<const double> theta_specific,
                                                    std::span<const double> weights) {
  using scoring::Scaled;
  if (theta_specific.size() != weights.size()) return fail("weights_specific length must match theta_specific length");
  OV_CHECK(check_bank(b));
  const std::size_t k = b.n_cat, kk = k - 1, n_items = b.a_general.size(), width = n_items * kk + 1;
  const auto domains = domain_items(b);
  std::size_t n_out = 0;
  if (__builtin_mul_overflow(theta_general.size(), width, &n_out)) throw std::bad_alloc();
  // The specific nodes of nonzero weight are the nodes of each domain's recursion.
  std::vector<std::size_t> nodes;
  scoring::ScaledRow node_weight;
  unsigned tick = 0;
  for (std::size_t q = 0; q < weights.size(); ++q) {
    check_interrupt_every(tick, 1u << 16);
    if (weights[q] == 0.0) continue;
    nodes.push_back(q);
    const Scaled w = scoring::scaled_from_value(weights[q]);
    node_weight.m.push_back(w.m);
    node_weight.e.push_back(w.e);
  }
  const std::size_t nq = nodes.size();
  std::vector<double> out(n_out, 0.0);
  // With items, the thresholds' length bounds n_cat; without, nothing may be sized by it.
  std::vector<double> logs, cat(n_items == 0 ? 0 : k);
  std::vector<const double*> rows;
  std::vector<Scaled> total, mix, next;
  scoring::ScaledRow block_weight;
  for (std::size_t g = 0; g < theta_general.size(); ++g) {
    total.assign(1, Scaled{1.0, 0.0});
    for (const auto& items : domains) {
      // The domain's distribution mixed over its nodes, a block of nodes at a time (its tables stay
      // small whatever the number of nodes): ln P of every category of the domain's items at the
      // block's nodes, item-major, then category.
      const std::size_t n_d = items.size();
      mix.assign(n_d * kk + 1, Scaled{});
      rows.resize(n_d * k);
      for (std::size_t r0 = 0; r0 < nq; r0 += kNodeBlock) {
        const std::size_t bn = std::min(kNodeBlock, nq - r0);
        logs.resize(n_d * k * bn);
        for (std::size_t j = 0; j < n_d; ++j) {
          check_interrupt_every(tick, interrupt_period(8 * k * bn));
          for (std::size_t c = 0; c < k; ++c) rows[j * k + c] = logs.data() + (j * k + c) * bn;
          for (std::size_t r = 0; r < bn; ++r) {
            b.log_category_probabilities(items[j], theta_general[g], theta_specific[nodes[r0 + r]], cat);
            for (std::size_t c = 0; c < k; ++c) logs[(j * k + c) * bn + r] = cat[c];
          }
        }
        const scoring::ScoreDistribution dist = scoring::summed_score_distribution(rows, n_d, k, bn);
        block_weight.m.assign(node_weight.m.begin() + r0, node_weight.m.begin() + r0 + bn);
        block_weight.e.assign(node_weight.e.begin() + r0, node_weight.e.begin() + r0 + bn);
        for (std::size_t s = 0; s < dist.n_scores(); ++s) {
          check_interrupt_every(tick, interrupt_period(8 * bn));
          mix[s] = scoring::scaled_sum(mix[s], scoring::weighted_sum(dist.mantissas(s), dist.scales(s), block_weight, bn));
        }
      }
      // Then convolved into the total.
      next.assign(total.size() + mix.size() - 1, Scaled{});
      for (std::size_t a = 0; a < total.size(); ++a) {
        check_interrupt_every(tick, interrupt_period(8 * mix.size()));
        if (total[a].m == 0.0) continue;
        for (std::size_t c = 0; c < mix.size(); ++c)
          next[a + c] = scoring::scaled_sum(next[a + c], scoring::scaled_product(total[a], mix[c]));
      }
      total.swap(next);
    }
    for (std::size_t s = 0; s < total.size() && s < width; ++s) out[g * width + s] = scoring::to_double(total[s]);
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
  // The category probabilities at the general node, every specific node and item, formed once per
  // general node where they fit in the cache's budget, else where each is used.
  const std::size_t per_node = n_items * k;
  const bool cached = per_node == 0 || theta_specific.size() <= kMaxCachedProbabilities / per_node;
  std::vector<double> probs(cached ? theta_specific.size() * per_node : 0);
  for (std::size_t g = 0; g < theta_general.size(); ++g) {
    for (std::size_t q = 0; cached && q < theta_specific.size(); ++q) {
      check_interrupt_every(tick, period);
      for (std::size_t i = 0; i < n_items; ++i) {
        const auto p = b.category_probabilities(i, theta_general[g], theta_specific[q]);
        std::copy(p.begin(), p.end(), probs.begin() + static_cast<std::ptrdiff_t>(q * per_node + i * k));
      }
    }
    auto prob_of = [&](std::size_t q, std::size_t i, std::size_t c) {
      return cached ? probs[q * per_node + i * k + c] : b.category_probabilities(i, theta_general[g], theta_specific[q])[c];
    };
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
          for (std::size_t i : items) prod *= prob_of(q, i, cat[i]);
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

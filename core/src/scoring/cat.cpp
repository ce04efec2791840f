/*
 * Scores one test taker on a bank of binary items and picks the next item to give. Inputs are
 * validated first; for the EAP and MLE estimators, cat_interaction_terms then reduces each item to
 * a slope and an offset at a fixed latent position, which makes the logit linear in ability. Both
 * estimators work one trait dimension at a time, in chunks that are merged into one result.
 * Standard errors, item selection and ranking rest on the item information from
 * bank_information_device, evaluated at given or freshly estimated abilities.
 */
#include "scoring/cat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/sort.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"
#include "marginal/tables.hpp"
#include "parallel.hpp"
#include "scoring/eap.hpp"
#include "scoring/information.hpp"

namespace ortavel_core::scoring {

namespace {

// Keeps p * (1 - p) above zero, so extreme logits still contribute some information in the MLE
// steps.
constexpr double kProbFloor = 1e-12;
constexpr double kProbCeil = 0.999999999999;

// Logistic probability in the overflow-free branch form, clamped away from 0 and 1.
inline double clamped_logistic(double x) {
  double p;
  if (x >= 0.0) {
    p = 1.0 / (1.0 + std::exp(-x));
  } else {
    const double e = std::exp(x);
    p = e / (1.0 + e);
  }
  return std::clamp(p, kProbFloor, kProbCeil);
}

// The administered (item, response) pairs of dimension d, in administration order, into `items` / `ys`.
void dimension_pairs(const BankView& bank, std::span<const std::size_t> administered,
                     std::span<const double> responses, std::size_t d, std::vector<std::size_t>& items,
                     std::vector<double>& ys) {
  // Cleared here so that a worker can reuse both buffers for each of its dimensions.
  items.clear();
  ys.clear();
  unsigned tick = 0;
  for (std::size_t k = 0; k < administered.size(); ++k) {
    check_interrupt_every(tick, interrupt_period(1));
    if (bank.factor_id[administered[k]] != d) continue;
    items.push_back(administered[k]);
    ys.push_back(responses[k]);
  }
}

// One worker's results for the contiguous dimensions starting at first. The MLE worker leaves se
// empty, which is why place takes with_se.
struct DimChunk {
  std::size_t first = 0;
  std::vector<double> theta;
  std::vector<double> se;
  std::vector<std::uint8_t> flag;
};

void place(CatAbility& out, const std::vector<DimChunk>& chunks, bool with_se) {
  for (const DimChunk& c : chunks) {
    std::copy(c.theta.begin(), c.theta.end(), out.theta.begin() + static_cast<std::ptrdiff_t>(c.first));
    if (with_se) std::copy(c.se.begin(), c.se.end(), out.se.begin() + static_cast<std::ptrdiff_t>(c.first));
    std::copy(c.flag.begin(), c.flag.end(), out.finite.begin() + static_cast<std::ptrdiff_t>(c.first));
  }
}

// Stable ordering by information, largest first: an item moves ahead of another only when its
// information is strictly larger, so equal (or NaN) values keep their ascending item order.
void rank_by_information(std::vector<std::size_t>& items, const std::vector<double>& info) {
  stable_sort_checked(items, [&](std::size_t later, std::size_t earlier) { return info[later] > info[earlier]; });
}

}  // namespace

Status validate_cat_indices(std::size_t n_items, std::span<const std::size_t> administered,
                            std::optional<std::span<const double>> responses) {
  if (responses) {
    if (responses->size() != administered.size()) return fail("administered and responses must have equal length");
    for (double r : *responses)
      if (!std::isfinite(r) || (r != 0.0 && r != 1.0)) return fail("responses must be finite 0 or 1");
  }
  std::vector<char> seen(n_items, 0);
  unsigned tick = 0;
  for (std::size_t j : administered) {
    check_interrupt_every(tick, interrupt_period(4));
    // The range test must precede seen[j], which has n_items entries. Duplicates are refused
    // because an item listed twice would have its information counted twice: {2, 0, 2} fails at
    // the third entry.
    if (j >= n_items) return fail("administered item index out of range");
    if (seen[j]) return fail("administered items must be unique");
    seen[j] = 1;
  }
  return {};
}

// Precomputes, for one latent position xi_mean, the slope a and offset t of each item, so that the
// estimators only evaluate a * theta + b + t. The distance kind gives -gamma * sqrt(eps + squared
// distance): with tau = 0, a negligible eps and differences 3 and 4, t is about -5. The
// inner-product kind gives the dot product, and any other kind leaves t at 0.
Result<CatTerms> cat_interaction_terms(const BankView& bank, std::span<const double> xi_mean) {
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  const std::size_t latent_dim = bank.latent_dim;
  if (xi_mean.size() != latent_dim) return fail("xi_mean length must match latent_dim");
  for (double v : xi_mean)
    if (!std::isfinite(v)) return fail("xi_mean values must be finite");
  const marginal::InteractionKind kind = marginal::interaction_kind(bank.model);
  double gamma = 0.0;
  if (kind == marginal::InteractionKind::Distance) {
    gamma = std::exp(bank.tau);
    if (!std::isfinite(gamma)) return fail("latent-space weight must have a finite natural scale");
  }
  const bool free = free_slopes(bank.model);
  CatTerms out;
  out.slopes.resize(n_items);
  out.terms.resize(n_items);
  unsigned tick = 0;
  const unsigned period = interrupt_period(24 + 2 * latent_dim);
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, period);
    const double a = free ? std::exp(bank.alpha[i]) : 1.0;
    // alpha is a log slope: a very negative value underflows to 0 and a large one overflows to
    // infinity, and both are refused. When slopes are not free, a is 1 and alpha is not read.
    if (!std::isfinite(a) || a == 0.0) return fail("item discriminations must have a finite positive natural scale");
    const double* z = bank.zeta.data() + i * latent_dim;
    double t = 0.0;
    if (kind == marginal::InteractionKind::Distance) {
      double s = 0.0;
      for (std::size_t k = 0; k < latent_dim; ++k) {
        const double diff = xi_mean[k] - z[k];
        s += diff * diff;
      }
      t = -gamma * std::sqrt(bank.eps_distance + s);
    } else if (kind == marginal::InteractionKind::InnerProduct) {
      for (std::size_t k = 0; k < latent_dim; ++k) t += xi_mean[k] * z[k];
    }
    if (!std::isfinite(t)) return fail("CAT interaction terms must be finite");
    out.slopes[i] = a;
    out.terms[i] = t;
  }
  return out;
}

// Computes the posterior mean and standard deviation per dimension by summing over an even grid,
// with a normal prior whose density constant cancels in the normalisation. Each dimension uses
// only its own items, so dimensions can be handled in separate chunks.
Result<CatAbility> cat_ability_eap_device(const BankView& bank, std::span<const double> xi_mean,
                                          std::span<const std::size_t> administered,
                                          std::span<const double> responses, const PriorSpec& prior,
                                          std::size_t n_quad, double quad_range, Device /*device*/) {
  OV_CHECK(check_cap(n_quad, 10000, "n_quad"));  // an evenly spaced grid per trait dimension
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  OV_CHECK(validate_cat_indices(n_items, administered, responses));
  OV_CHECK(validate_prior(prior, bank.n_dims));
  // The grid spacing divides by n_quad - 1.
  if (n_quad < 2) return fail("n_quad must be an integer >= 2");
  if (!std::isfinite(quad_range) || !(quad_range > 0.0)) return fail("quad_range must be finite and positive");
  OV_TRY(const CatTerms cat, cat_interaction_terms(bank, xi_mean));

  const std::size_t n_dims = bank.n_dims;
  auto worker = [&](std::size_t first, std::size_t end) {
    DimChunk chunk;
    chunk.first = first;
    chunk.flag.assign(end - first, 1);
    std::vector<std::size_t> items;
    std::vector<double> ys;
    std::vector<double> nodes(n_quad), lp(n_quad);
    unsigned tick = 0;
    for (std::size_t d = first; d < end; ++d) {
      const double m = prior.mean[d], s = prior.sd[d];
      dimension_pairs(bank, administered, responses, d, items, ys);
      // The prior values stand when the dimension has no administered item or when the weights
      // cannot be normalised.
      double estimate = m, spread = s;
      if (!items.empty()) {
        const double width = 2.0 * quad_range, lo = m - quad_range;
        const double steps = static_cast<double>(n_quad - 1);
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t h = 0; h < n_quad; ++h) {
          // quad_range is an absolute half-width around the prior mean, not a multiple of its sd:
          // mean 0, range 4 and five nodes give -4, -2, 0, 2, 4.
          const double v = width * (static_cast<double>(h) / steps) + lo;
          double acc = 0.0;
          for (std::size_t k = 0; k < items.size(); ++k) {
            check_interrupt_every(tick, interrupt_period(32));
            const std::size_t i = items[k];
            // The log-likelihood from the logit itself: a clamped probability would flatten an
            // unlikely response to a near-certain item across the nodes and move the posterior.
            const double eta = cat.slopes[i] * v + bank.b[i] + cat.terms[i];
            acc += ys[k] == 1.0 ? poly::log_sigmoid(eta) : poly::log1m_sigmoid(eta);
          }
          const double z = (v - m) / s;
          acc += -0.5 * (z * z);
          nodes[h] = v;
          lp[h] = acc;
          if (acc > top) top = acc;
        }
        double total = 0.0;
        for (std::size_t h = 0; h < n_quad; ++h) {
          // Subtracting the maximum makes the largest weight 1; otherwise the likelihood of a long
          // test could underflow to 0 at every node. If all sums are minus infinity, the
          // difference is NaN and the check below keeps the prior.
          lp[h] = std::exp(lp[h] - top);
          total += lp[h];
        }
        if (std::isfinite(total) && total > 0.0) {
          double mean = 0.0;
          for (std::size_t h = 0; h < n_quad; ++h) {
            lp[h] /= total;
            mean += nodes[h] * lp[h];
          }
          double var = 0.0;
          for (std::size_t h = 0; h < n_quad; ++h) {
            const double dv = nodes[h] - mean;
            var += lp[h] * (dv * dv);
          }
          estimate = mean;
          spread = var > 0.0 ? std::sqrt(var) : 0.0;
        }
      }
      chunk.theta.push_back(estimate);
      chunk.se.push_back(spread);
    }
    return chunk;
  };
  CatAbility out;
  out.theta.assign(n_dims, 0.0);
  out.se.assign(n_dims, 0.0);
  out.finite.assign(n_dims, 1);
  place(out, run_chunks(n_dims, worker_count(n_dims), worker, "CAT EAP worker panicked"), true);
  return out;
}

// Fisher scoring per dimension: v moves by score / information until the step is under tol or
// max_iter is reached. From v = 0, a single correct item with a = 1 and zero offset has p = 0.5,
// score 0.5 and information 0.25, so the first step is +2 before clamping. A dimension without
// items keeps its start value.
Result<CatAbility> cat_ability_mle_device(const BankView& bank, std::span<const double> xi_mean,
                                          std::span<const std::size_t> administered,
                                          std::span<const double> responses,
                                          std::optional<std::span<const double>> start, std::size_t max_iter,
                                          double tol, double bound, Device device) {
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  if (administered.size() > n_items) return fail("administered cannot contain more items than the bank");
  OV_CHECK(validate_cat_indices(n_items, administered, responses));
  if (max_iter == 0) return fail("max_iter must be positive");
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and positive");
  if (!std::isfinite(bound) || !(bound > 0.0)) return fail("bound must be finite and positive");
  const std::size_t n_dims = bank.n_dims;
  std::vector<double> starts(n_dims, 0.0);
  if (start) {
    if (start->size() != n_dims) return fail("start must have one value per trait dimension");
    for (double v : *start)
      if (!std::isfinite(v)) return fail("start values must be finite");
    std::copy(start->begin(), start->end(), starts.begin());
  }
  OV_TRY(const CatTerms cat, cat_interaction_terms(bank, xi_mean));

  auto worker = [&](std::size_t first, std::size_t end) {
    DimChunk chunk;
    chunk.first = first;
    std::vector<std::size_t> items;
    std::vector<double> ys;
    unsigned tick = 0;
    for (std::size_t d = first; d < end; ++d) {
      dimension_pairs(bank, administered, responses, d, items, ys);
      double v = starts[d];
      bool varied = false;
      if (!items.empty()) {
        for (std::size_t step = 1;; ++step) {
          double score = 0.0, info = 0.0;
          for (std::size_t k = 0; k < items.size(); ++k) {
            check_interrupt_every(tick, interrupt_period(32));
            const std::size_t i = items[k];
            const double a = cat.slopes[i];
            const double p = clamped_logistic(a * v + bank.b[i] + cat.terms[i]);
            score += a * (ys[k] - p);
            info += a * a * p * (1.0 - p);
          }
          // With almost no information the quotient would be a huge or undefined step, so v stays
          // where it is.
          if (info <= 1e-12) break;
          // All-correct or all-wrong responses have no finite maximum; the clamp stops the drift
          // at bound, and once there an unchanged v ends the loop.
          const double next = std::clamp(v + score / info, -bound, bound);
          const bool done = step >= max_iter || std::fabs(next - v) < tol;
          v = next;
          if (done) break;
        }
        for (double y : ys) varied = varied || y != ys.front();
      }
      chunk.theta.push_back(v);
      // 0 marks a dimension whose responses are all equal, such as 1, 1, 1, where v is no true
      // maximum. An empty dimension counts as finite, though its standard error still becomes
      // infinite.
      chunk.flag.push_back(items.empty() || varied ? 1 : 0);
    }
    return chunk;
  };
  CatAbility out;
  out.theta.assign(n_dims, 0.0);
  out.finite.assign(n_dims, 1);
  place(out, run_chunks(n_dims, worker_count(n_dims), worker, "CAT MLE worker panicked"), false);

  // Runs after the merge, because the information is evaluated at the complete theta vector. The
  // loop below then overrides dimensions flagged as not finite, whose information at the clamped
  // value could suggest a finite error.
  OV_TRY(out.se, cat_ability_standard_error_device(bank, xi_mean, out.theta, administered, device));
  for (std::size_t d = 0; d < n_dims; ++d)
    if (!out.finite[d]) out.se[d] = std::numeric_limits<double>::infinity();
  return out;
}

Result<std::vector<double>> cat_ability_standard_error_device(
    const BankView& bank, std::span<const double> xi_mean, std::span<const double> theta,
    std::optional<std::span<const std::size_t>> administered, Device device) {
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  const std::size_t n_dims = bank.n_dims;
  if (theta.size() != n_dims) return fail("theta must have one value per trait dimension");
  for (double v : theta)
    if (!std::isfinite(v)) return fail("theta values must be finite");
  // A missing list and an empty one differ later: without a list the whole bank's test_info is
  // used, while an empty list gives zero information and infinite errors.
  const std::span<const std::size_t> listed = administered ? *administered : std::span<const std::size_t>{};
  OV_CHECK(validate_cat_indices(n_items, listed, std::nullopt));
  OV_TRY(const BankInformation info, bank_information_device(bank, theta, xi_mean, 1, device));

  std::vector<double> information(n_dims, 0.0);
  if (administered) {
    for (std::size_t i : listed) information[bank.factor_id[i]] += info.item_info[i];
  } else {
    information = info.test_info;
  }
  std::vector<double> se(n_dims);
  // Information 4 gives an error of 0.5; the cutoff matches the one in the MLE loop.
  for (std::size_t d = 0; d < n_dims; ++d)
    se[d] = information[d] > 1e-12 ? 1.0 / std::sqrt(information[d]) : std::numeric_limits<double>::infinity();
  return se;
}

Result<std::size_t> cat_select_item_device(const BankView& bank, std::span<const double> theta,
                                           std::span<const double> xi_mean,
                                           std::optional<std::span<const std::size_t>> administered, Device device) {
  OV_TRY(const BankInformation info, bank_information_device(bank, theta, xi_mean, 1, device));
  const std::size_t n_items = bank.n_items();
  const std::span<const std::size_t> listed = administered ? *administered : std::span<const std::size_t>{};
  OV_CHECK(validate_cat_indices(n_items, listed, std::nullopt));
  std::vector<char> taken(n_items, 0);
  for (std::size_t i : listed) taken[i] = 1;
  std::optional<std::size_t> best;
  double best_info = -std::numeric_limits<double>::infinity();
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, interrupt_period(2));
    const double v = info.item_info[i];
    if (taken[i] || !std::isfinite(v)) continue;
    // The strict comparison keeps the lowest index on ties: {0.2, 0.5, 0.5} selects item 1, or
    // item 2 if 1 is taken.
    if (!best || v > best_info) {
      best = i;
      best_info = v;
    }
  }
  // Also reached when the items left have no finite information.
  if (!best) return fail("no candidate items remain");
  return *best;
}

// Estimates abilities by EAP, targets the dimension with the largest posterior sd, and ranks the
// items not yet given by their information at those estimates. The values in y are checked only
// where administered is true.
Result<CatNextItem> cat_next_item_device(const BankView& bank, std::span<const double> y,
                                         std::span<const bool> administered, const PriorSpec& prior,
                                         std::size_t q_theta, const XiRule& xi_rule, Device device) {
  OV_TRY(const std::size_t n_items, validate_bank(bank));
  if (y.size() != n_items || administered.size() != n_items) return fail("y and administered must have length n_items");
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, interrupt_period(1));
    if (administered[i] && (!std::isfinite(y[i]) || (y[i] != 0.0 && y[i] != 1.0)))
      return fail("administered responses must be 0 or 1");
  }
  OV_TRY(EapScores eap, score_eap_device(bank, y, administered, 1, prior, q_theta, xi_rule, device));

  CatNextItem out;
  out.theta_eap = std::move(eap.theta_eap);
  out.theta_sd = std::move(eap.theta_sd);
  out.xi_eap = std::move(eap.xi_eap);
  std::size_t target = 0;
  // The negated test lets a later dimension win a tie: sds 0.5, 0.8, 0.8 give target 2.
  for (std::size_t d = 1; d < out.theta_sd.size(); ++d)
    if (!(out.theta_sd[target] > out.theta_sd[d])) target = d;
  out.target_dim = target;

  OV_TRY(const BankInformation info, bank_information_device(bank, out.theta_eap, out.xi_eap, 1, device));
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, interrupt_period(2));
    if (!administered[i] && bank.factor_id[i] == target) candidates.push_back(i);
  }
  // When the target dimension is exhausted, items of all dimensions compete. If none are left at
  // all, the ranked lists come back empty without an error, unlike in cat_select_item_device.
  if (candidates.empty())
    for (std::size_t i = 0; i < n_items; ++i)
      if (!administered[i]) candidates.push_back(i);
  rank_by_information(candidates, info.item_info);
  out.ranked_info.reserve(candidates.size());
  // Must run before candidates is moved; it follows the ranked order, so ranked_info[k] belongs to
  // ranked_items[k].
  for (std::size_t i : candidates) out.ranked_info.push_back(info.item_info[i]);
  out.ranked_items = std::move(candidates);
  return out;
}

}  // namespace ortavel_core::scoring

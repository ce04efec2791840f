/*
 * Tests how well a one-dimensional model for ordered categories reproduces the one-item and
 * two-item margins of the responses. For M2, observed and model moments of cumulative indicators
 * are listed in one common order, and their differences, a numerical Jacobian and the moment
 * covariance go into a projected quadratic form. The local-dependence part instead compares a full
 * category table per item pair with its model expectation. Both integrate over the trait at
 * Gauss-Hermite nodes, from probability tables laid out by item, node and category. Size limits
 * are checked before the large tables are built.
 */
#include "fitstats/poly_m2.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "fitstats/passes.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "poly/items.hpp"
#include "quadrature.hpp"

namespace ortavel_core::fitstats {

namespace {

// Shared shape and parameter checks of the two polytomous pair statistics, after the item-count check
// (the pass over the responses comes after the size-only budgets).
Status validate_poly_shapes(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                            std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                            std::span<const double> slope, std::span<const double> cat_params, PolyModel model) {
  if (n_cat < 2) return fail("n_cat must be >= 2");
  std::size_t cells = 0;
  // A wrapped product could match the length of a short buffer, so overflow is refused before the
  // sizes are compared.
  if (__builtin_mul_overflow(n_persons, n_items, &cells))
    return fail("n_persons * n_items exceeds the response buffer size");
  if (y.size() != cells) return fail("y must have length n_persons * n_items");
  if (observed && observed->size() != cells) return fail("observed must have length n_persons * n_items");
  return poly::validate_poly_item_parameters(slope, cat_params, n_items, n_cat, model);
}

// Category probabilities P_i(k | t_q) at ((i Q + q) K + k).
std::vector<double> category_table(std::span<const double> slope, std::span<const double> cat_params,
                                   std::size_t n_items, std::size_t k, PolyModel model,
                                   const quadrature::GaussHermiteRule& gh) {
  const std::size_t q = gh.size();
  std::vector<double> out = filled_checked(n_items * q * k, 0.0);
  std::vector<double> lp(k), icpt(k), scores(k);
  for (std::size_t c = 0; c < k; ++c) scores[c] = static_cast<double>(c);
  const unsigned period = interrupt_period(q * k);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, period);
    // cat_params holds K-1 values per item, item after item.
    const auto params = cat_params.subspan(i * (k - 1), k - 1);
    for (std::size_t n = 0; n < q; ++n) {
      poly::item_logprobs_into(model, params, slope[i] * gh.nodes[n], lp, icpt, scores);
      for (std::size_t c = 0; c < k; ++c) out[(i * q + n) * k + c] = std::exp(lp[c]);
    }
  }
  return out;
}

// Cumulative P(Y_i >= c | t_q), c = 1..K-1, at ((i Q + q)(K-1) + c - 1).
void cumulative_table(std::span<const double> slope, std::span<const double> cat_params, std::size_t n_items,
                      std::size_t k, PolyModel model, const quadrature::GaussHermiteRule& gh,
                      std::vector<double>& out, std::vector<double>& lp, std::vector<double>& icpt,
                      std::span<const double> scores) {
  const std::size_t q = gh.size();
  out.assign(n_items * q * (k - 1), 0.0);
  const unsigned period = interrupt_period(q * k);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, period);
    const auto params = cat_params.subspan(i * (k - 1), k - 1);
    for (std::size_t n = 0; n < q; ++n) {
      poly::item_logprobs_into(model, params, slope[i] * gh.nodes[n], lp, icpt, scores);
      double run = 0.0;
      double* dst = out.data() + (i * q + n) * (k - 1);
      // Summing from the top category down gives every tail probability in one sweep:
      // probabilities 0.2, 0.5, 0.3 store 0.8 for c = 1 and 0.3 for c = 2. Category 0 is left out
      // because its tail probability is 1 whatever the parameters are.
      for (std::size_t c = k - 1; c >= 1; --c) {
        run += std::exp(lp[c]);
        dst[c - 1] = run;
      }
    }
  }
}

// Moment of a list of indicators (indicator u = item u / (K-1), category u % (K-1) + 1).
double indicator_moment(std::span<const double> cum, const quadrature::GaussHermiteRule& gh, std::size_t km1,
                        std::span<const std::size_t> inds) {
  const std::size_t q = gh.size();
  double e = 0.0;
  for (std::size_t n = 0; n < q; ++n) {
    double prod = gh.weights[n];
    // Items are independent given the trait, so the joint probability at a node is a product. This
    // holds only if the list names each item at most once: two cumulative indicators of one item
    // are nested, and their product would be too small.
    for (std::size_t u : inds) {
      const std::size_t i = u / km1, c = u % km1;
      prod *= cum[(i * q + n) * km1 + c];
    }
    e += prod;
  }
  return e;
}

// Difference step of GRM threshold idx of one item (d strictly decreasing): h unless a probe v +- h
// would reach a neighbouring threshold, else a quarter of the smaller gap, so both probes keep the
// item's thresholds strictly decreasing.
double grm_threshold_step(std::span<const double> d, std::size_t idx, double h) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double v = d[idx];
  // An end threshold has a neighbour on one side only; infinity on the other side keeps that side
  // from limiting the step.
  const double above = idx > 0 ? d[idx - 1] : kInf;
  const double below = idx + 1 < d.size() ? d[idx + 1] : -kInf;
  if (v + h < above && v - h > below) return h;
  // For example, thresholds 1.0 and 0.99995 with h = 2e-4 give a step of 1.25e-5 for the first
  // one, since the gap is 5e-5.
  return 0.25 * std::min(above - v, v - below);
}

// The refusal of a moment whose indicators leave no variance, naming each indicator's item and
// category (the cumulative indicator "response >= category").
std::string degenerate_moment(std::size_t m, std::span<const std::size_t> indicators, std::size_t km1) {
  std::string msg = format("degenerate moment {} (empty/boundary category); M2 df invalid", m);
  const char* sep = ": ";
  for (std::size_t u : indicators) {
    msg += format("{}item {} category {}", sep, u / km1, u % km1 + 1);
    sep = ", ";
  }
  return msg;
}

}  // namespace

Status check_poly_m2_sizes(std::size_t n_items, std::size_t k) {
  if (n_items < 3) return fail("M2 needs at least 3 items");
  if (k < 2) return fail("n_cat must be >= 2");
  // The slope and K-1 cut parameters of every item are charged (n_items K, more than the
  // independence model's n_items (K-1)).
  OV_TRY(const std::size_t nm, pair_moment_count(n_items, k - 1));
  const std::size_t np = n_items * k;
  // The df is moments minus parameters. With K = 2, 3 items give 3 + 3 = 6 moments against 6
  // parameters and are refused, while 4 items give 10 against 8 and leave 2 df.
  if (np >= nm) return fail(format("M2 df non-positive: {} moments <= {} parameters (need more items)", nm, np));
  return check_projected_m2_budget(nm, np);
}

Result<M2Result> poly_m2(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                         std::size_t n_persons, std::size_t n_items, std::size_t k, std::span<const double> slope,
                         std::span<const double> cat_params, PolyModel model, std::size_t q_theta) {
  // The size-only limits come before the moments are listed or the responses read.
  OV_CHECK(check_poly_m2_sizes(n_items, k));
  OV_CHECK(validate_poly_shapes(y, observed, n_persons, n_items, k, slope, cat_params, model));
  const std::size_t km1 = k - 1;
  const std::size_t n_uni = n_items * km1;
  const std::size_t nm = pair_moment_count(n_items, km1).value();
  const std::size_t np = n_items * k;
  OV_TRY(const auto gh, quadrature::require_gh_rule_unidim(q_theta, "quadrature size"));
  OV_CHECK(validate_observed_categories(y, observed, k));
  // Moments as indicator lists; indicator u = i (K-1) + c - 1.
  std::vector<std::vector<std::size_t>> sets;
  // The one-item moments come first and in indicator order, so for m < n_uni the moment number is
  // also the indicator number. The checks on the first n_uni entries below rely on this.
  for (std::size_t u = 0; u < n_uni; ++u) sets.push_back({u});
  std::vector<SrmsrPair> pairs;
  for (std::size_t i = 0; i < n_items; ++i)
    for (std::size_t j = i + 1; j < n_items; ++j) {
      // Each pair keeps the position of its first moment; its (K-1)^2 moments follow from there
      // with the category of item j running fastest.
      pairs.push_back({i * km1, j * km1, sets.size()});
      for (std::size_t c = 0; c < km1; ++c)
        for (std::size_t d = 0; d < km1; ++d) sets.push_back({i * km1 + c, j * km1 + d});
    }
  std::vector<std::size_t> complete;
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n_items);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, row_period);
    bool all = true;
    if (observed)
      for (std::size_t j = 0; j < n_items && all; ++j) all = (*observed)[p * n_items + j];
    // Only persons with every item observed enter M2, so that all moments share one sample size n.
    if (all) complete.push_back(p);
  }
  const std::size_t nc = complete.size();
  if (nc < np + 2) return fail(format("too few complete cases for M2: {}", nc));
  std::vector<double> obs(nm, 0.0);
  const unsigned moment_period = interrupt_period(2 * nm);
  for (std::size_t p : complete) {
    check_interrupt_every(tick, moment_period);
    const std::size_t* row = y.data() + p * n_items;
    for (std::size_t m = 0; m < nm; ++m) {
      bool hit = true;
      // With K = 3, indicator 5 reads as item 5 / 2 = 2 and category 5 % 2 + 1 = 2, so it is hit
      // when the response to item 2 is at least 2.
      for (std::size_t u : sets[m]) hit = hit && row[u / km1] >= u % km1 + 1;
      if (hit) obs[m] += 1.0;
    }
  }
  const double n = static_cast<double>(nc);
  // At this point obs still holds counts, which are passed together with n; the division into
  // proportions has to come after.
  OV_CHECK(check_no_constant_items(std::span<const double>(obs).first(n_uni), km1, n));
  for (double& v : obs) v /= n;

  std::vector<double> lp(k), icpt(k), scores(k), cum;
  for (std::size_t c = 0; c < k; ++c) scores[c] = static_cast<double>(c);
  // Every call overwrites the shared table cum with the probabilities at the parameters it was
  // given.
  auto expected_at = [&](std::span<const double> s, std::span<const double> cp) {
    cumulative_table(s, cp, n_items, k, model, gh, cum, lp, icpt, scores);
    std::vector<double> e(nm);
    const unsigned period = interrupt_period(2 * gh.size());
    for (std::size_t m = 0; m < nm; ++m) {
      check_interrupt_every(tick, period);
      e[m] = indicator_moment(cum, gh, km1, sets[m]);
    }
    return e;
  };
  const std::vector<double> em = expected_at(slope, cat_params);
  // Keep the table at the estimates now: the difference probes below reuse cum, and the moment
  // covariance must be taken at the estimates.
  const std::vector<double> cum0 = cum;
  // A moment at a boundary, or a middle category the model leaves (nearly) empty: the moments of its
  // two cumulative indicators then (nearly) coincide and the moment covariance is singular at working
  // precision; below 1e-8 of probability the statistic keeps fewer than about five digits.
  for (std::size_t m = 0; m < nm; ++m) {
    // For one item, neighbouring moments differ by the probability of the category between them:
    // with K = 4, em[0] - em[1] is P(Y = 1). The last indicator of an item is exempt because em[m
    // + 1] already belongs to another item or to a pair.
    const bool empty_middle = m < n_uni && m % km1 + 1 < km1 && em[m] - em[m + 1] < 1e-8;
    if (em[m] * (1.0 - em[m]) < 1e-10 || empty_middle) return fail(degenerate_moment(m, sets[m], km1));
  }
  std::vector<double> resid(nm);
  for (std::size_t m = 0; m < nm; ++m) resid[m] = obs[m] - em[m];

  // Jacobian of the moments, one row per moment and one column per parameter, filled a column at a
  // time by central differences.
  std::vector<double> delta(nm * np, 0.0);
  std::vector<double> s(slope.begin(), slope.end()), cp(cat_params.begin(), cat_params.end());
  auto cp_item = [&](std::size_t i) { return std::span<const double>(cp).subspan(i * km1, km1); };
  for (std::size_t col = 0; col < np; ++col) {
    check_interrupt();
    // Each item owns K neighbouring columns, the slope first and then its K-1 category parameters:
    // with K = 3, column 5 is item 1, r = 2, which is cp[3].
    const std::size_t i = col / k, r = col % k;
    double& target = r == 0 ? s[i] : cp[i * km1 + r - 1];
    const double v = target;
    const double h0 = (std::fabs(v) + 1.0) * 1e-4;
    // Only graded-model thresholds have to stay in order, so slopes and the parameters of other
    // models use the plain step.
    const double h = model == PolyModel::Grm && r > 0 ? grm_threshold_step(cp_item(i), r - 1, h0) : h0;
    const double vp = v + h, vm = v - h;
    // Thresholds a few ulps apart leave no room for a probe: the category between them is empty.
    if (h != h0 && !(vp > vm))
      return fail(degenerate_moment(i * km1 + r - 1, sets[i * km1 + r - 1], km1));
    target = vp;
    const auto ep = expected_at(s, cp);
    target = vm;
    const auto emn = expected_at(s, cp);
    // The saved value is put back rather than computed from vm + h, which could round differently
    // and shift all later columns.
    target = v;
    // A shortened step divides by the probes' own spacing (v +- h rounds at that scale).
    const double scale = h == h0 ? 0.5 / h : 1.0 / (vp - vm);
    for (std::size_t m = 0; m < nm; ++m) delta[m * np + col] = scale * (ep[m] - emn[m]);
  }
  std::vector<std::size_t> item_of(n_uni);
  for (std::size_t u = 0; u < n_uni; ++u) item_of[u] = u / km1;
  std::vector<double> xi(nm * nm);
  std::vector<std::size_t> uni;
  const unsigned union_period = interrupt_period(4 * gh.size() + 16);
  for (std::size_t a = 0; a < nm; ++a) {
    for (std::size_t b = a; b < nm; ++b) {
      check_interrupt_every(tick, union_period);
      moment_union(sets[a], sets[b], item_of, uni);
      // The covariance of two 0/1 moments is the probability that both hold minus the product of
      // their means; on the diagonal a moment of 0.3 gives 0.3 - 0.09 = 0.21. Only the upper
      // triangle is integrated, then mirrored.
      const double v = indicator_moment(cum0, gh, km1, uni) - em[a] * em[b];
      xi[a * nm + b] = v;
      xi[b * nm + a] = v;
    }
  }
  // xi is moved into the call and must not be read afterwards.
  OV_TRY(const double m2, projected_m2(resid, delta, std::move(xi), nm, np, n));
  OV_TRY(const double null_m2, null_model_m2(sets, n_uni, obs, n, item_of));
  // The last argument is the df of the independence model, which spends one parameter on each of
  // the n_uni cumulative proportions.
  return m2_summary(m2, nm, np, nc, obs, em, pairs, null_m2, static_cast<double>(nm) - static_cast<double>(n_uni));
}

Status check_local_dependence_sizes(std::size_t n_items, std::size_t n_cat, std::size_t n_nodes) {
  if (n_items < 2) return {};
  OV_CHECK(check_cell_budget(kTableCellBudget, "local dependence tables of {} items x {} theta nodes x {} categories",
                             n_items, n_nodes, n_cat));
  // The product saturates instead of wrapping, so a huge item count cannot come out as a small
  // number of pairs.
  return check_cell_budget(kTableCellBudget, "local dependence tables of {} item pairs",
                           saturating_mul(n_items, n_items - 1) / 2);
}

// Every pair gets one entry in each result vector, in the order (0, 1), (0, 2) and so on, whether
// or not its statistics could be computed.
Result<PolyLdResult> poly_local_dependence(std::span<const std::size_t> y,
                                           std::optional<std::span<const bool>> observed, std::size_t n_persons,
                                           std::size_t n_items, std::size_t k, std::span<const double> slope,
                                           std::span<const double> cat_params, PolyModel model, std::size_t q_theta) {
  if (n_items < 2) return fail("local dependence needs at least 2 items");
  OV_CHECK(validate_poly_shapes(y, observed, n_persons, n_items, k, slope, cat_params, model));
  OV_TRY(const auto gh, quadrature::require_gh_rule_unidim(q_theta, "quadrature size"));
  OV_CHECK(check_local_dependence_sizes(n_items, k, gh.size()));
  OV_CHECK(validate_observed_categories(y, observed, k));
  // The category probabilities are computed once per item and node and then shared by all pairs.
  const std::vector<double> tab = category_table(slope, cat_params, n_items, k, model, gh);
  const std::size_t q = gh.size();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  PolyLdResult r;
  // These are the df of a K x K independence table; nothing is subtracted for the estimated item
  // parameters.
  r.df = static_cast<double>((k - 1) * (k - 1));
  std::vector<double> ep(k * k), ob(k * k);
  // A pair costs its expected table and a pass over the persons: one check per node row and per
  // block of persons.
  unsigned tick = 0;
  const unsigned node_period = interrupt_period(k * k);
  for (std::size_t i = 0; i < n_items; ++i)
    for (std::size_t j = i + 1; j < n_items; ++j) {
      std::fill(ep.begin(), ep.end(), 0.0);
      for (std::size_t n = 0; n < q; ++n) {
        check_interrupt_every(tick, node_period);
        const double* pi = tab.data() + (i * q + n) * k;
        const double* pj = tab.data() + (j * q + n) * k;
        // Given the node the two items are independent, so the weighted sum of products over nodes
        // is the model proportion of cell (a, b).
        for (std::size_t a = 0; a < k; ++a)
          for (std::size_t b = 0; b < k; ++b) ep[a * k + b] += gh.weights[n] * pi[a] * pj[b];
      }
      std::fill(ob.begin(), ob.end(), 0.0);
      std::size_t m = 0;
      for (std::size_t first = 0; first < n_persons; first += kPassBlock) {
        check_interrupt();
        const std::size_t end = std::min(n_persons, first + kPassBlock);
        for (std::size_t p = first; p < end; ++p) {
          // Persons are dropped per pair, not for the whole analysis, so the count m can differ
          // from pair to pair.
          if (observed && !((*observed)[p * n_items + i] && (*observed)[p * n_items + j])) continue;
          // Rows are categories of item i and columns those of item j, the same layout as ep; the
          // index is in range only for categories below K.
          ob[y[p * n_items + i] * k + y[p * n_items + j]] += 1.0;
          ++m;
        }
      }
      r.pairs.emplace_back(i, j);
      r.n_pair.push_back(m);
      // Fewer than two persons per cell on average, such as under 18 for K = 3, is too sparse for
      // the statistics. NaN is still pushed into each vector to keep them aligned with pairs.
      if (m < 2 * k * k) {
        r.x2.push_back(kNaN);
        r.g2.push_back(kNaN);
        r.p_value.push_back(kNaN);
        r.cramers_v.push_back(kNaN);
        r.max_abs_std_resid.push_back(kNaN);
        continue;
      }
      double x2 = 0.0, g2 = 0.0, mx = 0.0;
      const double md = static_cast<double>(m);
      for (std::size_t c = 0; c < k * k; ++c) {
        check_interrupt_every(tick, kPassBlock);
        const double e = ep[c] * md;
        // Cells with practically no expected count are skipped, as they would divide by zero; the
        // negated test drops NaN as well.
        if (!(e > 1e-12)) continue;
        const double o = ob[c];
        x2 += (o - e) * (o - e) / e;
        const double sr = std::fabs(o - e) / std::sqrt(e);
        if (sr > mx) mx = sr;
        // An empty observed cell contributes 0, the limit of o log(o / e), where the logarithm
        // itself would be infinite.
        if (o > 0.0) g2 += 2.0 * o * std::log(o / e);
      }
      r.x2.push_back(x2);
      r.g2.push_back(g2);
      r.p_value.push_back(chi2_sf(x2, r.df));
      // For a square table the divisor is m (K-1): x2 = 16 with 200 persons and K = 3 gives
      // sqrt(16 / 400) = 0.2.
      r.cramers_v.push_back(std::sqrt(x2 / (static_cast<double>(k - 1) * md)));
      r.max_abs_std_resid.push_back(mx);
    }
  return r;
}

}  // namespace ortavel_core::fitstats

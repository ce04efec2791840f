/*
 * Measures how well a fitted bank reproduces the single-item and item-pair proportions in 0/1
 * responses. m2_rmsea2_impl does the work, and the two public entry points differ only in the spec
 * they pass to it. It checks sizes and the workspace budget, builds a node grid with icc_nodes and
 * tallies complete cases into observed moments. It then differentiates the model moments
 * numerically, builds their covariance and hands residuals, Jacobian and covariance to
 * projected_m2. Moment vectors share one order, singles first and then pairs (i, j) with i < j,
 * and Jacobian columns follow visit_m2_parameters; changing either order means changing every
 * producer and consumer together.
 */
#include "fitstats/m2.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::fitstats {

// Given the latent node, items on different dimensions are independent, so each dimension is
// summed over its own q trait nodes and the sums are multiplied. For items 0 and 1 on dimension 0
// and item 2 on dimension 1, node k contributes sw[k] * (sum of tw P0 P1) * (sum of tw P2). The
// set must hold no duplicates: a repeated item would multiply its probability in twice, while the
// square of a 0/1 response is the response itself.
double factorized_set_moment(std::span<const double> probs, std::span<const double> tw, std::span<const double> sw,
                             std::span<const std::size_t> factor_id, std::size_t n_dims,
                             std::span<const std::size_t> set) {
  const std::size_t q = tw.size();
  const std::size_t ns = sw.size();
  if (ns == 0) return 0.0;
  double total = 0.0;
  // An empty product is 1, so the moment reduces to the total space weight.
  if (set.empty() || n_dims == 0) {
    for (double w : sw) total += w;
    return total;
  }
  const std::size_t nn = q * ns;
  // Dimensions the set loads on, ascending.
  std::size_t dims_buf[16];
  // The number of distinct dimensions cannot exceed the set size, so the stack buffer is enough
  // for up to 16 items and the heap is used only beyond that.
  std::vector<std::size_t> dims_heap;
  std::size_t n_used = 0;
  std::size_t* dims = dims_buf;
  if (set.size() > 16) {
    dims_heap.resize(set.size());
    dims = dims_heap.data();
  }
  for (std::size_t i : set) {
    const std::size_t d = factor_id[i];
    if (std::find(dims, dims + n_used, d) == dims + n_used) dims[n_used++] = d;
  }
  // Sorting makes the order in which the per-dimension factors multiply independent of the order
  // of items in the set.
  std::sort(dims, dims + n_used);
  // Callers check between sets; a set over a large node grid also checks between latent nodes.
  const unsigned period = interrupt_period(q * set.size());
  unsigned tick = 0;
  for (std::size_t k = 0; k < ns; ++k) {
    check_interrupt_every(tick, period);
    double prod = 1.0;
    for (std::size_t di = 0; di < n_used; ++di) {
      const std::size_t d = dims[di];
      double inner = 0.0;
      for (std::size_t l = 0; l < q; ++l) {
        double pp = tw[l];
        // Nodes run trait first, then latent: with ns = 5, l = 2 and k = 3 give g = 13. This must
        // match the layout icc_nodes writes.
        const std::size_t g = l * ns + k;
        for (std::size_t i : set)
          if (factor_id[i] == d) pp *= probs[i * nn + g];
        inner += pp;
      }
      prod *= inner;
    }
    total += sw[k] * prod;
  }
  return total;
}

// Row sums of the node weights give the trait weights and column sums the space weights. That
// recovers the two factors when the weights are a product whose factors each sum to 1: {0.1, 0.3,
// 0.15, 0.45} with q_theta = 2 gives tw = {0.4, 0.6} and sw = {0.25, 0.75}.
std::vector<double> factorized_trait_moments_joint(std::span<const double> probs, std::span<const double> weights,
                                                   std::size_t q_theta, std::span<const std::size_t> factor_id,
                                                   std::size_t n_dims,
                                                   const std::vector<std::vector<std::size_t>>& sets) {
  const std::size_t n_xi = q_theta == 0 ? 0 : weights.size() / q_theta;
  std::vector<double> tw(q_theta, 0.0), sw(n_xi, 0.0);
  for (std::size_t l = 0; l < q_theta && n_xi > 0; ++l)
    for (std::size_t k = 0; k < n_xi; ++k) {
      tw[l] += weights[l * n_xi + k];
      sw[k] += weights[l * n_xi + k];
    }
  std::vector<double> out(sets.size(), 0.0);
  // No space nodes, or q_theta of 0, yields one zero per set instead of a division by zero.
  if (n_xi == 0) return out;
  const unsigned period = interrupt_period(2 * weights.size());  // a set of one or two items
  unsigned tick = 0;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    check_interrupt_every(tick, period);
    out[s] = factorized_set_moment(probs, tw, sw, factor_id, n_dims, sets[s]);
  }
  return out;
}

// Reads the value a descriptor points at. Positions are stored item by item, so index 2, coord 1
// with ld = 3 is zeta[7]; ld must be the bank's latent_dim. Indices are not range checked.
double get_m2_structured_param(const M2Mutable& v, const M2Param& p, std::size_t ld) {
  switch (p.kind) {
    case M2ParamKind::Intercept: return v.b[p.index];
    case M2ParamKind::LogSlope: return v.alpha[p.index];
    case M2ParamKind::Position: return v.zeta[p.index * ld + p.coord];
    case M2ParamKind::LogDistanceWeight: return v.tau;
    case M2ParamKind::PriorMean: return v.mean[p.index];
    case M2ParamKind::PriorSd: return v.sd[p.index];
  }
  return 0.0;
}

// Mirrors get_m2_structured_param case by case; the Jacobian loop reads through one and writes
// through the other, so a new kind has to be added to both.
void set_m2_structured_param(M2Mutable& v, const M2Param& p, double value, std::size_t ld) {
  switch (p.kind) {
    case M2ParamKind::Intercept: v.b[p.index] = value; break;
    case M2ParamKind::LogSlope: v.alpha[p.index] = value; break;
    case M2ParamKind::Position: v.zeta[p.index * ld + p.coord] = value; break;
    case M2ParamKind::LogDistanceWeight: v.tau = value; break;
    case M2ParamKind::PriorMean: v.mean[p.index] = value; break;
    case M2ParamKind::PriorSd: v.sd[p.index] = value; break;
  }
}

namespace {

// Decides whether tau counts as a parameter. A model for which icc_nodes applies tau has to be
// listed here, or the Jacobian lacks that column and df comes out too large.
bool is_distance_model(ModelType m) {
  return m == ModelType::KVD2PLM || m == ModelType::KVDRM || m == ModelType::ULS2PLM || m == ModelType::ULSRM;
}

// Visits the fitted model's free parameters in their fixed order.
template <class Visit>
void visit_m2_parameters(const scoring::BankView& bank, const M2StructuredSpec& spec, Visit&& visit) {
  const std::size_t n_items = bank.n_items();
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick);
    // A fixed item contributes no parameters at all: intercept, slope and positions are all
    // skipped. The mask is indexed by item, so its length must already be known to equal n_items.
    if (spec.fixed_items && (*spec.fixed_items)[i]) continue;
    visit(M2Param{M2ParamKind::Intercept, i});
    // This model gets an intercept and a slope per item and no positions, whatever latent_dim
    // says.
    if (bank.model == ModelType::MIRT) {
      visit(M2Param{M2ParamKind::LogSlope, i});
      continue;
    }
    if (free_slopes(bank.model)) visit(M2Param{M2ParamKind::LogSlope, i});
    for (std::size_t c = 0; c < bank.latent_dim; ++c) visit(M2Param{M2ParamKind::Position, i, c});
  }
  if (is_distance_model(bank.model) && !spec.tau_fixed) visit(M2Param{M2ParamKind::LogDistanceWeight});
  if (spec.estimate_population) {
    // All means come before all sds, and they are free only when the population is estimated.
    for (std::size_t d = 0; d < bank.n_dims; ++d) visit(M2Param{M2ParamKind::PriorMean, d});
    for (std::size_t d = 0; d < bank.n_dims; ++d) visit(M2Param{M2ParamKind::PriorSd, d});
  }
}

// Their count, for the size checks made before the list is built.
std::size_t m2_parameter_count(const scoring::BankView& bank, const M2StructuredSpec& spec) {
  // Counting runs the same visitor that builds the list, so the count used for the df and budget
  // checks cannot drift from the number of Jacobian columns.
  std::size_t n = 0;
  visit_m2_parameters(bank, spec, [&](const M2Param&) { ++n; });
  return n;
}

std::vector<M2Param> m2_parameters(const scoring::BankView& bank, const M2StructuredSpec& spec) {
  std::vector<M2Param> params;
  visit_m2_parameters(bank, spec, [&](const M2Param& p) { params.push_back(p); });
  return params;
}

}  // namespace

// Runs the cheap refusals first (sizes, anchoring, df, budget), then the grid, then the data, so
// that an impossible request fails before large arrays are filled. Later steps lean on these
// checks: m2_summary divides by df and by the case count minus one, both of which are positive by
// then.
Result<M2Result> m2_rmsea2_impl(const scoring::BankView& bank, std::span<const double> y,
                                std::span<const bool> observed, std::size_t n_persons,
                                const scoring::PriorSpec& prior, std::size_t q_theta, const XiRule& rule,
                                const M2StructuredSpec& spec) {
  const std::size_t n_items = bank.n_items();
  if (n_items < 3) return fail("M2 needs at least 3 items");
  OV_CHECK(scoring::validate_prior(prior, bank.n_dims));
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_persons, n_items, &cells) || y.size() != observed.size() || y.size() != cells)
    return fail("y and observed must both have length n_persons * n_items");
  if (spec.fixed_items && spec.fixed_items->size() != n_items) return fail("fixed_items must have length n_items");
  // A free prior mean (sd) on a dimension whose items are all free is a combination of their intercept
  // (slope) columns: the Jacobian loses rank and df is too small. A fixed item anchors the scale. (A
  // bank with too few factor ids fails on its own message below.)
  if (spec.estimate_population && bank.factor_id.size() >= n_items) {
    // An out-of-range factor id is passed over here to avoid writing beyond the array; icc_nodes
    // rejects such a bank later.
    std::vector<char> anchored(bank.n_dims, 0);
    if (spec.fixed_items)
      for (std::size_t i = 0; i < n_items; ++i)
        if ((*spec.fixed_items)[i] && bank.factor_id[i] < bank.n_dims) anchored[bank.factor_id[i]] = 1;
    for (std::size_t d = 0; d < bank.n_dims; ++d)
      if (!anchored[d])
        return fail(format("dimension {} has no fixed item: each dimension needs at least one fixed item when the "
                           "population is estimated",
                           d));
  }

  // One indicator per item gives n + n(n-1)/2 moments, for example 10 + 45 = 55 for 10 items.
  OV_TRY(const std::size_t n_moments, pair_moment_count(n_items, 1));
  // The parameter list holds latent_dim positions per item: the bank must carry them (as the node
  // grid requires below) before the list is built.
  if (uses_latent(bank.model)) {
    std::size_t zeta_need = 0;
    if (__builtin_mul_overflow(n_items, bank.latent_dim, &zeta_need) || bank.zeta.size() < zeta_need)
      return fail("item bank arrays are too short for the model");
  }
  if (const std::string where = scoring::bank_nonfinite(bank); !where.empty())
    return fail("item bank parameters must be finite" + where);
  const std::size_t n_params = m2_parameter_count(bank, spec);
  // Equality is refused too, since df = 0 would leave nothing to test. For 10 free items with an
  // intercept, a slope and 2 coordinates each plus tau, there are 41 parameters against 55
  // moments, so df = 14.
  if (n_moments <= n_params)
    return fail(format("M2 df non-positive: {} moments <= {} parameters (need more items)", n_moments, n_params));
  // The fitted and the independence model's projections (n_items parameters) share the budget.
  OV_CHECK(check_projected_m2_budget(n_moments, std::max(n_params, n_items)));
  const std::vector<M2Param> params = m2_parameters(bank, spec);
  // The node grid (and its size caps) before the responses are read.
  OV_TRY(const IccNodeGrid grid, icc_nodes(bank, prior, q_theta, rule));
  const auto sets = univariate_bivariate_sets(n_items);

  // Only persons with every item observed are kept, so all moments share the single denominator
  // nc.
  std::vector<std::size_t> complete;
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n_items);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, row_period);
    const bool* row = observed.data() + p * n_items;
    if (std::all_of(row, row + n_items, [](bool b) { return b; })) complete.push_back(p);
  }
  const std::size_t nc = complete.size();
  // The floor grows with the model: 41 parameters need at least 43 complete cases. It also
  // guarantees nc of 2 or more, which the RMSEA denominator relies on.
  if (nc < n_params + 2) {
    if (!spec.is_default() && nc <= 1) return fail("each population needs at least two complete cases for M2");
    return fail(format("too few complete cases for M2: {}", nc));
  }
  std::vector<double> obs(n_moments, 0.0);
  const unsigned moment_period = interrupt_period(n_moments);
  for (std::size_t p : complete) {
    check_interrupt_every(tick, moment_period);
    const double* row = y.data() + p * n_items;
    // The pair index restarts after the singles for each person and advances even when a response
    // is 0. With 4 items, slots 4 to 9 hold (0,1), (0,2), (0,3), (1,2), (1,3), (2,3), the order of
    // univariate_bivariate_sets.
    std::size_t idx = n_items;
    for (std::size_t i = 0; i < n_items; ++i) {
      // Any nonzero response counts as 1.
      const bool yi = row[i] != 0.0;
      if (yi) obs[i] += 1.0;
      for (std::size_t j = i + 1; j < n_items; ++j, ++idx)
        if (yi && row[j] != 0.0) obs[idx] += 1.0;
    }
  }
  const double n = static_cast<double>(nc);
  // Must run before the division below, because it compares raw counts with 0 and n exactly.
  OV_CHECK(check_no_constant_items(std::span<const double>(obs).first(n_items), 1, n));
  for (double& v : obs) v /= n;

  const std::vector<double> pi =
      factorized_trait_moments_joint(grid.probs, grid.weights, q_theta, bank.factor_id, bank.n_dims, sets);
  std::vector<double> resid(n_moments);
  for (std::size_t m = 0; m < n_moments; ++m) resid[m] = obs[m] - pi[m];

  // Row-major, one row per moment and one column per parameter. With every item fixed and nothing
  // else free it stays empty, and projected_m2 then has no projection to subtract.
  std::vector<double> delta(n_moments * n_params, 0.0);
  if (n_params > 0) {
    M2Mutable base{std::vector<double>(bank.alpha.begin(), bank.alpha.end()),
                   std::vector<double>(bank.b.begin(), bank.b.end()),
                   std::vector<double>(bank.zeta.begin(), bank.zeta.end()),
                   bank.tau,
                   prior.mean,
                   prior.sd};
    M2Mutable work = base;
    const std::size_t ld = bank.latent_dim;
    // Recomputes all model moments at a shifted parameter point. A new prior moves the trait nodes
    // but not their weights, which depend only on q_theta and the rule, so the original grid's
    // weights are reused.
    auto moments_at = [&](const M2Mutable& v) -> Result<std::vector<double>> {
      scoring::BankView pb = bank;
      pb.alpha = v.alpha;
      pb.b = v.b;
      pb.zeta = v.zeta;
      pb.tau = v.tau;
      const scoring::PriorSpec pp{v.mean, v.sd};
      OV_TRY(const IccNodeGrid g, icc_nodes(pb, pp, q_theta, rule));
      return factorized_trait_moments_joint(g.probs, grid.weights, q_theta, bank.factor_id, bank.n_dims, sets);
    };
    for (std::size_t c = 0; c < n_params; ++c) {
      check_interrupt();
      const M2Param& prm = params[c];
      const double x = get_m2_structured_param(base, prm, ld);
      // The step scales with the parameter but never vanishes: x = 0 gives 1e-4 and x = 3 gives
      // 4e-4.
      double h = (std::fabs(x) + 1.0) * 1e-4;
      // Keeps x - h at no less than 0.75 x, so a small positive sd stays positive on the lower
      // side. For x = 0.0002 the step drops from about 1e-4 to 5e-5.
      if (prm.kind == M2ParamKind::PriorSd) h = std::min(h, 0.25 * x);
      set_m2_structured_param(work, prm, x + h, ld);
      OV_TRY(const auto mp, moments_at(work));
      set_m2_structured_param(work, prm, x - h, ld);
      OV_TRY(const auto mm, moments_at(work));
      // Writes back the exact base value rather than adding h again, so just one parameter is
      // shifted at a time and rounding does not build up over the columns.
      set_m2_structured_param(work, prm, x, ld);
      for (std::size_t r = 0; r < n_moments; ++r) delta[r * n_params + c] = (0.5 / h) * (mp[r] - mm[r]);
    }
  }

  // Moment covariance: the union of two sets of 0/1 products is again a product moment.
  const std::size_t n_xi = grid.weights.size() / q_theta;
  // The same marginal weights as in factorized_trait_moments_joint, built once here because the
  // loop below calls factorized_set_moment directly.
  std::vector<double> tw(q_theta, 0.0), sw(n_xi, 0.0);
  for (std::size_t l = 0; l < q_theta; ++l)
    for (std::size_t k = 0; k < n_xi; ++k) {
      tw[l] += grid.weights[l * n_xi + k];
      sw[k] += grid.weights[l * n_xi + k];
    }
  std::vector<double> xi(n_moments * n_moments, 0.0);
  std::vector<std::size_t> uni;
  const unsigned set_period = interrupt_period(4 * grid.n_nodes);  // a joint moment of up to four items
  // Each entry is E[union] - pi[a] * pi[b2]. For sets {0} and {0, 1} the union is {0, 1}, giving
  // pi01 - pi0 * pi01. The matrix is symmetric, so only b2 >= a is computed and then mirrored.
  for (std::size_t a = 0; a < n_moments; ++a) {
    for (std::size_t b2 = a; b2 < n_moments; ++b2) {
      check_interrupt_every(tick, set_period);
      // Starting from set a and adding only the unseen items of b2 keeps the union free of
      // duplicates, as factorized_set_moment requires.
      uni.assign(sets[a].begin(), sets[a].end());
      for (std::size_t i : sets[b2])
        if (std::find(sets[a].begin(), sets[a].end(), i) == sets[a].end()) uni.push_back(i);
      const double e = factorized_set_moment(grid.probs, tw, sw, bank.factor_id, bank.n_dims, uni);
      const double c = e - pi[a] * pi[b2];
      xi[a * n_moments + b2] = c;
      xi[b2 * n_moments + a] = c;
    }
  }
  // The covariance is given up here because projected_m2 overwrites it with its factor; it must
  // not be read afterwards.
  OV_TRY(const double m2, projected_m2(resid, delta, std::move(xi), n_moments, n_params, n));
  // The baseline treats items as independent with the observed proportions as its n_items
  // parameters, so its df is the number of pairs: 10 - 4 = 6 for 4 items.
  OV_TRY(const double null_m2, null_model_m2(sets, n_items, obs, n));
  const double null_df = static_cast<double>(n_moments) - static_cast<double>(n_items);
  const auto pairs = item_pair_terms(n_items);
  return m2_summary(m2, n_moments, n_params, nc, obs, pi, pairs, null_m2, null_df);
}

// Uses the default spec: all items free, the prior held as given, and tau free for the distance
// models.
Result<M2Result> m2_rmsea2(const scoring::BankView& bank, std::span<const double> y, std::span<const bool> observed,
                           std::size_t n_persons, const scoring::PriorSpec& prior, std::size_t q_theta,
                           const XiRule& rule) {
  return m2_rmsea2_impl(bank, y, observed, n_persons, prior, q_theta, rule, M2StructuredSpec{});
}

// Lets the caller hold items, tau or the prior fixed, which changes only the Jacobian columns and
// df, not the fitted values in the bank. Estimating the population also requires a fixed item on
// each dimension.
Result<M2Result> m2_rmsea2_structured(const scoring::BankView& bank, std::span<const double> y,
                                      std::span<const bool> observed, std::size_t n_persons,
                                      const scoring::PriorSpec& prior, std::size_t q_theta, const XiRule& rule,
                                      std::optional<std::span<const bool>> fixed_items, bool estimate_population,
                                      bool tau_fixed) {
  M2StructuredSpec spec;
  spec.fixed_items = fixed_items;
  spec.estimate_population = estimate_population;
  spec.tau_fixed = tau_fixed;
  return m2_rmsea2_impl(bank, y, observed, n_persons, prior, q_theta, rule, spec);
}

}  // namespace ortavel_core::fitstats

// Fixed-item calibration of the bifactor graded model: the anchors keep the caller's parameters, the
// other items and the focal group's general mean, SD and specific SDs are estimated.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "bifactor/bifactor_grm.hpp"
#include "bifactor/group_prior.hpp"
#include "bifactor/climb.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "quadrature.hpp"

namespace ortavel_core::bifactor_grm {

namespace {

// The single-group settings the calibration validates its data with.
BifactorConfig fipc_base(const FipcConfig& fc) {
  BifactorConfig bc;
  bc.q_general = fc.q_general;
  bc.q_specific = fc.q_specific;
  bc.max_iter = fc.max_iter;
  bc.tol = fc.tol;
  // One start is enough because the fit builds a single set of starting values; the device is
  // pinned to the CPU, as in its E-step.
  bc.n_starts = 1;
  bc.seed = 11400714819323198485ULL;
  bc.newton_iter = fc.newton_iter;
  bc.ridge = fc.ridge;
  bc.device = Device::Cpu;
  return bc;
}

}  // namespace

// Works from lengths and settings alone, so a bad call fails before any response is read. The
// settings come first, then the size checks shared with the other fits.
Status check_fipc_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t specific_map_size,
                        std::size_t n_persons, std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                        const FipcConfig& fc) {
  // The returned rules are discarded: the lookup is made only so that an unsupported node count
  // fails under its setting's name.
  OV_TRY([[maybe_unused]] const auto rg, quadrature::require_gh_rule(fc.q_general, "q_general"));
  OV_TRY([[maybe_unused]] const auto rs, quadrature::require_gh_rule(fc.q_specific, "q_specific"));
  if (fc.max_iter == 0) return fail("max_iter must be >= 1");
  OV_CHECK(check_cap(fc.max_iter, kMaxIterations, "max_iter"));
  if (!std::isfinite(fc.tol) || !(fc.tol > 0.0)) return fail("tol must be finite and positive");
  if (fc.newton_iter == 0) return fail("newton_iter must be >= 1");
  if (!std::isfinite(fc.ridge) || !(fc.ridge > 0.0)) return fail("ridge must be finite and positive");
  return check_sizes(y_size, observed_size, specific_map_size, n_persons, n_items, n_specific, n_cat, fipc_base(fc));
}

// The EM is wired as lambdas that capture the locals below by reference: the run moves params, mu,
// sigma and sds in place, and the results are read from them afterwards.
Result<BifactorFipcResult> fit_bifactor_grm_fipc(std::span<const std::size_t> y, const Mask& observed,
                                                 std::span<const std::int32_t> specific_map, std::size_t n_persons,
                                                 std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                                                 std::span<const std::uint8_t> anchor,
                                                 std::span<const double> fixed_a_general,
                                                 std::span<const double> fixed_a_specific,
                                                 std::span<const double> fixed_threshold, const FipcConfig& fc) {
  OV_CHECK(check_fipc_sizes(y.size(), observed ? std::optional(observed->size()) : std::nullopt, specific_map.size(),
                            n_persons, n_items, n_specific, n_cat, fc));
  OV_TRY(const Validated v, validate(y, observed, specific_map, n_persons, n_items, n_specific, n_cat, fipc_base(fc)));
  const std::size_t nt = v.n_thresholds;
  if (anchor.size() != n_items) return fail("anchor must have length n_items");
  // The focal mean and SD are free, so with no fixed item a shift or stretch of the general factor
  // could be absorbed by the items' slopes and thresholds, leaving the scale undetermined.
  if (std::none_of(anchor.begin(), anchor.end(), [](std::uint8_t x) { return x != 0; })) {
    return fail("at least one anchored (fixed) item is required to identify the focal scale");
  }
  if (fixed_a_general.size() != n_items || fixed_a_specific.size() != n_items) {
    return fail("fixed_a_general/fixed_a_specific must have length n_items");
  }
  if (fixed_threshold.size() != n_items * nt) return fail("fixed_threshold must have length n_items * (n_cat - 1)");
  auto finite = [](std::span<const double> s) {
    return std::all_of(s.begin(), s.end(), [](double x) { return std::isfinite(x); });
  };
  // Covers the entries of free items too, although only the anchors' values enter the fit.
  if (!finite(fixed_a_general) || !finite(fixed_a_specific) || !finite(fixed_threshold)) {
    return fail("fixed anchor parameters must be finite" +
                first_nonfinite(n_items, {{fixed_a_general, "general slope"},
                                          {fixed_a_specific, "specific slope"},
                                          {fixed_threshold, "threshold {}"}}));
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    // Such an item gets no specific slope further down, so a nonzero value would be dropped
    // silently; it is refused instead.
    if (!v.item_specific[j] && fixed_a_specific[j] != 0.0) {
      return fail(format(
          "fixed_a_specific[{}] must be exactly 0.0 for general-only items (specific_map[{}] == -1); got {}", j, j,
          fixed_a_specific[j]));
    }
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    if (!anchor[j]) continue;
    // Compares neighbours only, so thresholds {1.0, 1.0} are refused, while an item with a single
    // threshold has nothing to compare and passes.
    for (std::size_t k = 0; k + 1 < nt; ++k) {
      if (!(fixed_threshold[j * nt + k] > fixed_threshold[j * nt + k + 1])) {
        return fail(format("fixed thresholds of anchor item {} must be strictly decreasing", j));
      }
    }
  }
  // One group, in the nested shape the multigroup E-step takes. The parameter blocks refer to
  // these items during the run, so neither vector may be resized after this.
  std::vector<std::vector<ItemParams>> params(1, std::vector<ItemParams>(n_items));
  for (std::size_t j = 0; j < n_items; ++j) {
    ItemParams& p = params[0][j];
    if (anchor[j]) {
      p.a_general = fixed_a_general[j];
      if (v.item_specific[j]) p.a_specific = fixed_a_specific[j];
      // Thresholds lie item by item: with nt = 3, item 2 takes entries 6 to 8.
      p.thresholds.assign(fixed_threshold.begin() + static_cast<std::ptrdiff_t>(j * nt),
                          fixed_threshold.begin() + static_cast<std::ptrdiff_t>((j + 1) * nt));
    } else {
      // A free item starts from thresholds based on its own responses and from fixed slopes; the
      // caller's values for it are not used as starts.
      p.thresholds = detail::start_thresholds(y, observed, n_persons, n_items, n_cat, j, {}, std::nullopt);
      p.a_general = 1.0;
      if (v.item_specific[j]) p.a_specific = 0.8;
    }
  }
  double mu = 0.0, sigma = 1.0;
  // Where the specific SDs are not estimated, set_prior copies nothing over these.
  std::vector<std::vector<double>> sds(1, std::vector<double>(n_specific, 1.0));
  OV_TRY(const Rule gr, gh_rule(fc.q_general));
  OV_TRY(const Rule sr, gh_rule(fc.q_specific));
  const auto lwg = log_weights(gr), lws = log_weights(sr);
  BifactorFipcResult res;
  // tg, ts and st describe the last E-step together; the M-step, the gradient and the curvature
  // read all three and need them to belong to the same point.
  Positions tg;
  SpecificPositions ts;
  reduced_pass::Workspace workspace;
  MultigroupEStepStats st;
  // Zero switches off specific SD estimation everywhere: in the E-step, the prior vector, the
  // parameter blocks and the gradient.
  const std::size_t n_sp = fc.estimate_specific_vars ? n_specific : 0;
  std::optional<MultigroupEStepStats> ready;  // the E-step at the point of the last M-step, run by its prior step
  em::Hooks hooks;
  auto e_step_at = [&] {
    const double mu_v[1] = {mu}, sd_v[1] = {sigma};
    // The nodes depend on the prior's mean and SDs, so they are placed anew before each pass.
    place_nodes(gr, sr, mu_v, sd_v, sds, tg, ts);
    return detail::e_step_groups(v, y, observed, {}, 1, params, tg, ts, lwg, lws, fc.q_general, fc.q_specific,
                                 Device::Cpu, n_sp > 0, workspace);
  };
  set_e_steps(hooks, st, ready, e_step_at);
  // The focal prior as its M-step sees it: (general mean, general SD, then the specific SDs estimated).
  auto prior = [&](std::size_t) {
    // With two specific SDs estimated this is {mu, sigma, sd0, sd1}; set_prior, the last blocks
    // and the gradient's tail rely on the same order.
    std::vector<double> x{mu, sigma};
    x.insert(x.end(), sds[0].begin(), sds[0].begin() + static_cast<std::ptrdiff_t>(n_sp));
    return x;
  };
  auto set_prior = [&](std::size_t, std::span<const double> x) {
    mu = x[0];
    sigma = x[1];
    std::copy(x.begin() + 2, x.end(), sds[0].begin());  // in place: the driver holds spans over it
  };
  auto prior_objective = [&](std::size_t, const MultigroupEStepStats& at) {
    return PriorObjective(v, gr, sr, params[0], 0, at, sds[0], n_sp > 0);
  };
  const PriorAccess access{prior, set_prior, prior_objective};
  const std::size_t focal[1] = {0};
  // The free items at the nodes of the last E-step, then the focal prior at the new items, the
  // posteriors held (a conditional M-step).
  auto m_step = [&]() -> Status {
    detail::for_each_item(n_items, [&](std::size_t j) {
      if (anchor[j]) return;
      ItemParams& p = params[0][j];
      std::vector<double> ng, nsp;
      // Rows come from the nodes the counts were collected at, and an item writes only its own
      // parameters, so the items can be updated in any order.
      append_rows(v, j, 0, tg, ts, ng, nsp);
      const auto x = m_step_item(detail::pack_item(p), p.a_specific.has_value(), ng, nsp, st.counts[0][j],
                                 fc.newton_iter, fc.ridge);
      detail::unpack_item(p, x);
    });
    if (n_sp > 0) {
      // A specific factor without posterior mass gives its SD nothing to be estimated from, so the
      // fit fails before the prior step.
      if (const auto s = factor_without_data(v, st, 0)) return fail(format("focal specific-{} has no posterior mass", *s));
    }
    // Must follow the item updates: it is handed e_step_at, which moves tg and ts, the nodes those
    // updates read.
    ready = prior_m_step(focal, st, n_sp, access, e_step_at, fc.newton_iter, fc.ridge);
    return {};
  };
  // The hook returns nothing, so a failure is kept here for the status hook; later M-steps are
  // then skipped and the first error survives.
  Status m_status;
  hooks.m_step = [&] {
    if (m_status) m_status = m_step();
  };
  hooks.status = [&] { return m_status; };
  hooks.project = [&] {
    for (std::size_t j = 0; j < n_items; ++j) {
      // Anchors are left out, as projecting them could change the caller's values.
      if (!anchor[j]) detail::project_item(params[0][j]);
    }
    sigma = std::max(sigma, kTrialSdFloor);
    for (double& sd : sds[0]) sd = std::max(sd, kTrialSdFloor);
  };
  hooks.stop = [&](const em::StopInput& s) {
    // The tolerance is relative, with 1 added so that it does not vanish near zero. With tol =
    // 1e-6 and a previous objective of -1000 the limit is 0.001001: a gain of 0.001 meets the
    // test, one of 0.002 does not. A fall in the objective meets it as well.
    return s.objective - s.previous_objective <= fc.tol * (std::fabs(s.previous_objective) + 1.0);
  };
  std::vector<ItemParams> free_items;  // the anchors' slopes are the caller's, whatever their size
  auto collect_free = [&] {
    free_items.clear();
    for (std::size_t j = 0; j < n_items; ++j) {
      if (!anchor[j]) free_items.push_back(params[0][j]);
    }
  };
  hooks.halt = [&] {
    for (std::size_t j = 0; j < n_items; ++j) {
      // One free item running off ends the run; an anchor's size does not count.
      if (!anchor[j] && detail::item_ran_off(params[0][j])) return true;
    }
    return false;
  };
  // The free items, then the focal mean, SD and specific SDs.
  std::vector<em::ParamBlock> blocks;
  // With nt = 3, three items with specific slopes and item 1 anchored, a free item takes 5
  // entries: the offsets are 0 and 5, n ends at 10, and the mean sits at 10 and the SD at 11. An
  // anchor's entry stays 0 and must not be used.
  std::vector<std::size_t> item_at(n_items, 0);  // offsets of the free items in block order
  std::size_t n = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    if (anchor[j]) continue;
    detail::add_item_blocks(blocks, params[0][j]);
    item_at[j] = n;
    n += detail::pack_item(params[0][j]).size();
  }
  blocks.push_back({std::span<double>(&mu, 1), false});
  blocks.push_back({std::span<double>(&sigma, 1), false});
  if (n_sp > 0) blocks.push_back({std::span<double>(sds[0]), false});
  // For free items only; the length must match what pack_item yields.
  auto item_span = [&](std::span<double> w, std::size_t j) {
    const ItemParams& p = params[0][j];
    return w.subspan(item_at[j], p.thresholds.size() + (p.a_specific ? 2 : 1));
  };
  climb::Parts parts;
  parts.gradient = [&](std::span<double> grad) {
    std::fill(grad.begin(), grad.end(), 0.0);
    std::vector<double> anchor_grad, specific_grad(n_sp);
    double mean_grad = 0.0, sd_grad = 0.0;
    for (std::size_t j = 0; j < n_items; ++j) {
      const ItemParams& p = params[0][j];
      // Anchors are visited too, since their responses inform the focal mean and SDs; the gradient
      // for their own parameters goes to this scratch buffer and is dropped.
      anchor_grad.assign(p.thresholds.size() + (p.a_specific ? 2 : 1), 0.0);
      add_group_gradient(v, p, j, 0, tg, ts, mu, sigma, sds[0], st,
                         anchor[j] ? std::span<double>(anchor_grad) : item_span(grad, j), mean_grad, sd_grad,
                         specific_grad);
    }
    grad[n] = mean_grad;
    grad[n + 1] = sd_grad;
    for (std::size_t s = 0; s < n_sp; ++s) grad[n + 2 + s] = specific_grad[s];
  };
  parts.inverse_curvature = [&](std::span<double> w) {
    // Each free item's slice and the prior's tail are solved separately, so curvature between
    // items, or between items and prior, is left out.
    detail::for_each_item(n_items, [&](std::size_t j) {
      if (anchor[j]) return;
      std::vector<double> ng, nsp;
      append_rows(v, j, 0, tg, ts, ng, nsp);
      const ItemParams& p = params[0][j];
      item_inverse_curvature(detail::pack_item(p), p.a_specific.has_value(), ng, nsp, st.counts[0][j],
                             item_span(w, j));
    });
    climb::inverse_curvature(prior_objective(0, st), prior(0), w.subspan(n));  // the prior by its M-step's curvature
  };
  OV_TRY(em::Summary run, climb::run_em(hooks, blocks, std::move(parts), fc.max_iter));
  res.final_loglik_change = std::numeric_limits<double>::quiet_NaN();  // where the run has one point
  climb::record(run, res);
  collect_free();
  // Only free items are tested for slopes at the bound, so a large anchor slope does not affect
  // the reason reported.
  res.termination_reason = detail::end_reason(run, detail::slopes_at_bound(free_items), false);
  res.converged = res.termination_reason == "tolerance_met";
  {
    // The run makes no final E-step, and an undone climb restores the parameters after evaluating
    // other points, so the nodes may be stale. They are placed again at the final prior before
    // scoring.
    const double mu_v[1] = {mu}, sd_v[1] = {sigma};
    place_nodes(gr, sr, mu_v, sd_v, sds, tg, ts);
  }
  detail::score_general(v, y, observed, {}, params, tg, ts, lwg, lws, fc.q_general, fc.q_specific, res.theta_g_eap,
                        res.theta_g_sd);
  for (const ItemParams& p : params[0]) {
    res.a_general.push_back(p.a_general);
    // A general-only item reports 0.0, the value the input check demands for it.
    res.a_specific.push_back(p.a_specific.value_or(0.0));
    res.thresholds.insert(res.thresholds.end(), p.thresholds.begin(), p.thresholds.end());
  }
  res.general_mean = mu;
  res.general_sd = sigma;
  res.specific_sd = sds[0];
  res.category_counts = detail::category_counts(y, observed, n_persons, n_items, n_cat);
  // Starts at 2 for the focal mean and SD. With nt = 3, two free items with specific slopes add 5
  // each, and four estimated specific SDs bring the total to 16.
  std::size_t n_par = 2;
  for (std::size_t j = 0; j < n_items; ++j) {
    if (!anchor[j]) n_par += 1 + (v.item_specific[j] ? 1 : 0) + nt;
  }
  if (fc.estimate_specific_vars) n_par += n_specific;
  res.n_parameters = n_par;
  return res;
}

}  // namespace ortavel_core::bifactor_grm

// Fixed-item calibration of the bifactor graded model: the anchors keep the caller's parameters, the
// other items and the focal group's general mean, SD and specific SDs are estimated.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bifactor/bifactor_grm.hpp"
#include "bifactor/group_prior.hpp"
#include "bifactor/polish.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "quadrature.hpp"

namespace ortavel_core::bifactor_grm {

namespace {

// Trial points of the focal prior update after the full one, each halfway back to the previous values.
constexpr int kPriorHalvings = 20;

// The single-group settings the calibration validates its data with.
BifactorConfig fipc_base(const FipcConfig& fc) {
  BifactorConfig bc;
  bc.q_general = fc.q_general;
  bc.q_specific = fc.q_specific;
  bc.max_iter = fc.max_iter;
  bc.tol = fc.tol;
  bc.n_starts = 1;
  bc.seed = 11400714819323198485ULL;
  bc.newton_iter = fc.newton_iter;
  bc.ridge = fc.ridge;
  bc.device = Device::Cpu;
  return bc;
}

}  // namespace

Status check_fipc_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t specific_map_size,
                        std::size_t n_persons, std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                        const FipcConfig& fc) {
  OV_TRY([[maybe_unused]] const auto rg, quadrature::require_gh_rule(fc.q_general, "q_general"));
  OV_TRY([[maybe_unused]] const auto rs, quadrature::require_gh_rule(fc.q_specific, "q_specific"));
  if (fc.max_iter == 0) return fail("max_iter must be >= 1");
  OV_CHECK(check_cap(fc.max_iter, kMaxIterations, "max_iter"));
  if (!std::isfinite(fc.tol) || !(fc.tol > 0.0)) return fail("tol must be finite and positive");
  if (fc.newton_iter == 0) return fail("newton_iter must be >= 1");
  if (!std::isfinite(fc.ridge) || !(fc.ridge > 0.0)) return fail("ridge must be finite and positive");
  return check_sizes(y_size, observed_size, specific_map_size, n_persons, n_items, n_specific, n_cat, fipc_base(fc));
}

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
  if (!finite(fixed_a_general) || !finite(fixed_a_specific) || !finite(fixed_threshold)) {
    return fail("fixed anchor parameters must be finite" +
                first_nonfinite(n_items, {{fixed_a_general, "general slope"},
                                          {fixed_a_specific, "specific slope"},
                                          {fixed_threshold, "threshold {}"}}));
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    if (!v.item_specific[j] && fixed_a_specific[j] != 0.0) {
      return fail(format(
          "fixed_a_specific[{}] must be exactly 0.0 for general-only items (specific_map[{}] == -1); got {}", j, j,
          fixed_a_specific[j]));
    }
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    if (!anchor[j]) continue;
    for (std::size_t k = 0; k + 1 < nt; ++k) {
      if (!(fixed_threshold[j * nt + k] > fixed_threshold[j * nt + k + 1])) {
        return fail(format("fixed thresholds of anchor item {} must be strictly decreasing", j));
      }
    }
  }
  std::vector<std::vector<ItemParams>> params(1, std::vector<ItemParams>(n_items));
  for (std::size_t j = 0; j < n_items; ++j) {
    ItemParams& p = params[0][j];
    if (anchor[j]) {
      p.a_general = fixed_a_general[j];
      if (v.item_specific[j]) p.a_specific = fixed_a_specific[j];
      p.thresholds.assign(fixed_threshold.begin() + static_cast<std::ptrdiff_t>(j * nt),
                          fixed_threshold.begin() + static_cast<std::ptrdiff_t>((j + 1) * nt));
    } else {
      p.thresholds = detail::start_thresholds(y, observed, n_persons, n_items, n_cat, j, {}, std::nullopt);
      p.a_general = 1.0;
      if (v.item_specific[j]) p.a_specific = 0.8;
    }
  }
  double mu = 0.0, sigma = 1.0;
  std::vector<std::vector<double>> sds(1, std::vector<double>(n_specific, 1.0));
  OV_TRY(const Rule gr, gh_rule(fc.q_general));
  OV_TRY(const Rule sr, gh_rule(fc.q_specific));
  const auto lwg = log_weights(gr), lws = log_weights(sr);
  BifactorFipcResult res;
  res.termination_reason = "max_iter_reached";
  double last_change = std::numeric_limits<double>::quiet_NaN();
  Positions tg;
  SpecificPositions ts;
  reduced_pass::Workspace workspace;
  auto e_step_at = [&](double mean, double sd, const std::vector<std::vector<double>>& specific_sd) {
    const double mu_v[1] = {mean}, sd_v[1] = {sd};
    place_nodes(gr, sr, mu_v, sd_v, specific_sd, tg, ts);
    return detail::e_step_groups(v, y, observed, {}, 1, params, tg, ts, lwg, lws, fc.q_general, fc.q_specific,
                                 Device::Cpu, fc.estimate_specific_vars, workspace);
  };
  // The E-step at the current prior when the prior update already evaluated it.
  std::optional<MultigroupEStepStats> ready;
  MultigroupEStepStats st;
  auto e_step = [&] {
    st = e_step_at(mu, sigma, sds);
    return st.loglik;
  };
  auto m_step = [&]() -> Status {
    {
      const double mu_v[1] = {mu}, sd_v[1] = {sigma};
      place_nodes(gr, sr, mu_v, sd_v, sds, tg, ts);
    }
    detail::for_each_item(n_items, [&](std::size_t j) {
      if (anchor[j]) return;
      ItemParams& p = params[0][j];
      std::vector<double> ng, nsp;
      append_rows(v, j, 0, tg, ts, ng, nsp);
      const auto x = m_step_item(detail::pack_item(p), p.a_specific.has_value(), ng, nsp, st.counts[0][j],
                                 fc.newton_iter, fc.ridge);
      detail::unpack_item(p, x);
    });
    const double w = st.general_mass[0];
    if (!std::isfinite(w) || !(w > 0.0)) return fail("focal group has no posterior mass");
    const double m = st.general_m1[0] / w;
    const double var = st.general_m2[0] / w - m * m;
    if (!std::isfinite(m) || !std::isfinite(var)) return fail("non-finite focal general moment update");
    if (var <= 0.0) return fail(format("non-positive focal general variance update ({})", fmt_exp(var, 6)));
    std::vector<std::vector<double>> new_sds = sds;
    if (fc.estimate_specific_vars) {
      for (std::size_t s = 0; s < n_specific; ++s) {
        const double ws = st.specific_mass[0][s];
        if (!std::isfinite(ws) || !(ws > 0.0)) return fail(format("focal specific-{} has no posterior mass", s));
        const double e = st.specific_m2[0][s] / ws;
        if (!std::isfinite(e)) return fail(format("non-finite focal specific-{} update", s));
        if (e <= 0.0) return fail(format("non-positive focal specific-{} variance update ({})", s, fmt_exp(e, 6)));
        new_sds[0][s] = std::sqrt(e);
      }
    }
    // Moving the nodes is no EM step of the discretised model and can lower the log-likelihood: then
    // step back toward the previous (mean, log sd) by halving and take the first point that does not
    // lower it, else keep the previous values. The accepted point's E-step is the next iteration's.
    const double full_mean = m, full_log_sd = 0.5 * std::log(var);
    std::vector<double> full_log_sds(n_specific), old_log_sds(n_specific);
    for (std::size_t s = 0; s < n_specific; ++s) {
      full_log_sds[s] = std::log(new_sds[0][s]);
      old_log_sds[s] = std::log(sds[0][s]);
    }
    double step = 1.0;
    for (int trial = 0; trial <= kPriorHalvings; ++trial, step *= 0.5) {
      const double mean = trial == 0 ? full_mean : mu + step * (full_mean - mu);
      const double sd = trial == 0 ? std::sqrt(var) : std::exp(std::log(sigma) + step * (full_log_sd - std::log(sigma)));
      std::vector<std::vector<double>> trial_sds = new_sds;
      if (trial > 0) {
        for (std::size_t s = 0; s < n_specific; ++s) {
          trial_sds[0][s] = std::exp(old_log_sds[s] + step * (full_log_sds[s] - old_log_sds[s]));
        }
      }
      MultigroupEStepStats next = e_step_at(mean, sd, trial_sds);
      if (next.loglik >= st.loglik) {
        mu = mean;
        sigma = sd;
        sds[0] = trial_sds[0];  // in place: the stop check holds spans over it
        ready = std::move(next);
        break;
      }
    }
    return {};
  };
  auto project = [&] {
    for (std::size_t j = 0; j < n_items; ++j) {
      if (!anchor[j]) detail::project_item(params[0][j]);
    }
    sigma = std::max(sigma, kTrialSdFloor);
    for (double& sd : sds[0]) sd = std::max(sd, kTrialSdFloor);
  };
  // The free items, then the focal mean, SD and specific SDs.
  auto make_blocks = [&] {
    std::vector<em::ParamBlock> blocks;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (!anchor[j]) detail::add_item_blocks(blocks, params[0][j]);
    }
    blocks.push_back({std::span<double>(&mu, 1), false});
    blocks.push_back({std::span<double>(&sigma, 1), false});
    if (fc.estimate_specific_vars) blocks.push_back({std::span<double>(sds[0]), false});
    return blocks;
  };
  em::StopCheck check(make_blocks());
  Status m_status;
  auto checked_m_step = [&] {
    if (m_status) m_status = m_step();
  };
  std::size_t t = 0;
  for (;; ++t) {
    check_interrupt();
    double ll;
    if (check.has_trial()) {
      ll = check.take_trial();
    } else if (ready) {
      st = std::move(*ready);
      ll = st.loglik;
    } else {
      ll = e_step();
    }
    ready.reset();
    const bool has_prev = !res.loglik_trace.empty();
    const double prev = has_prev ? res.loglik_trace.back() : 0.0;
    OV_TRY(const auto change, checked_em_loglik_change(t, has_prev, ll, prev));
    res.loglik_trace.push_back(ll);
    bool ran_off = false;  // the anchors' slopes are the caller's, whatever their size
    for (std::size_t j = 0; j < n_items; ++j) {
      ran_off |= !anchor[j] && detail::item_ran_off(params[0][j]);
    }
    if (ran_off) {
      res.termination_reason = "slope_runaway";
      res.converged = false;
      res.n_iter = t;
      res.final_loglik_change = change ? *change : last_change;
      break;
    }
    if (change && check.due(t) && *change <= fc.tol * (std::fabs(prev) + 1.0)) {
      const auto verdict = check.met(t, ll, checked_m_step, e_step, project);
      OV_CHECK(m_status);
      if (verdict == em::StopCheck::Verdict::Converged) {
        res.termination_reason = "tolerance_met";
        res.converged = true;
        res.n_iter = t;
        res.final_loglik_change = *change;
        break;
      }
      last_change = *change;
      if (verdict == em::StopCheck::Verdict::Trial) ready.reset();  // the E-step is the trial's
      if (t == fc.max_iter) {
        check.iterates().restore_current();  // the point of the last trace entry
        res.converged = false;
        res.n_iter = fc.max_iter;
        res.final_loglik_change = last_change;
        break;
      }
      continue;
    }
    if (change) last_change = *change;
    if (t == fc.max_iter) {
      res.converged = false;
      res.n_iter = fc.max_iter;
      res.final_loglik_change = last_change;
      break;
    }
    check.before_m_step();
    OV_CHECK(m_step());
  }
  if (res.converged && t < fc.max_iter) {
    // Where the stop check passed, the quasi-Newton ascent confirms the maximum or goes on to it.
    const std::vector<em::ParamBlock> blocks = make_blocks();
    const std::size_t n_sp = fc.estimate_specific_vars ? n_specific : 0;
    std::vector<std::size_t> item_at(n_items, 0);
    std::size_t n = 0;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (anchor[j]) continue;
      item_at[j] = n;
      n += detail::pack_item(params[0][j]).size();
    }
    std::vector<double> anchor_grad, specific_grad(n_sp);
    auto e_step_grad = [&](std::vector<double>& grad) {
      const double ll = e_step();
      if (!std::isfinite(ll)) return ll;
      double mean_grad = 0.0, sd_grad = 0.0;
      std::fill(specific_grad.begin(), specific_grad.end(), 0.0);
      for (std::size_t j = 0; j < n_items; ++j) {
        const ItemParams& p = params[0][j];
        const std::size_t size = p.thresholds.size() + (p.a_specific ? 2 : 1);
        anchor_grad.assign(size, 0.0);
        add_group_gradient(v, p, j, 0, tg, ts, mu, sigma, sds[0], st,
                           anchor[j] ? std::span<double>(anchor_grad) : std::span<double>(grad).subspan(item_at[j], size),
                           mean_grad, sd_grad, specific_grad);
      }
      grad[n] = mean_grad;
      grad[n + 1] = sd_grad;
      for (std::size_t s = 0; s < n_sp; ++s) grad[n + 2 + s] = specific_grad[s];
      return ll;
    };
    const auto polished = polish::ascend_blocks(blocks, fc.max_iter - t, e_step_grad, project);
    std::size_t n_iter = t;
    std::vector<ItemParams> free_items;  // the anchors' slopes are the caller's, whatever their size
    for (std::size_t j = 0; j < n_items; ++j) {
      if (!anchor[j]) free_items.push_back(params[0][j]);
    }
    polish::record(polished, free_items, res.loglik_trace, res.final_loglik_change, res.termination_reason, n_iter);
    res.n_iter = n_iter;
    res.converged = res.termination_reason == "tolerance_met";
  }
  {
    const double mu_v[1] = {mu}, sd_v[1] = {sigma};
    place_nodes(gr, sr, mu_v, sd_v, sds, tg, ts);
  }
  detail::score_general(v, y, observed, {}, params, tg, ts, lwg, lws, fc.q_general, fc.q_specific, res.theta_g_eap,
                        res.theta_g_sd);
  for (const ItemParams& p : params[0]) {
    res.a_general.push_back(p.a_general);
    res.a_specific.push_back(p.a_specific.value_or(0.0));
    res.thresholds.insert(res.thresholds.end(), p.thresholds.begin(), p.thresholds.end());
  }
  res.general_mean = mu;
  res.general_sd = sigma;
  res.specific_sd = sds[0];
  res.category_counts = detail::category_counts(y, observed, n_persons, n_items, n_cat);
  std::size_t n_par = 2;
  for (std::size_t j = 0; j < n_items; ++j) {
    if (!anchor[j]) n_par += 1 + (v.item_specific[j] ? 1 : 0) + nt;
  }
  if (fc.estimate_specific_vars) n_par += n_specific;
  res.n_parameters = n_par;
  return res;
}

}  // namespace ortavel_core::bifactor_grm

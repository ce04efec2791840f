/*
 * Updates each group's factor distribution, the general mean and standard deviation and the
 * specific standard deviations, within multigroup EM. Standard quadrature nodes are moved to the
 * group's scale, and the items' node gradients are carried over to these parameters by the chain
 * rule. The M-step tries posterior moments first and falls back to damped Newton on PriorObjective
 * when they do not hold up. An E-step run to check the moments is returned, and the hooks can take
 * such a result instead of computing it again.
 */
#include "bifactor/group_prior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/em_driver.hpp"
#include "poly/item_mstep.hpp"

namespace ortavel_core::bifactor_grm {

// Maps standard nodes to each group's scale: mean 0.5 and sd 2 send node 1 to 2.5. Specific
// factors are scaled only, so their mean stays zero.
void place_nodes(const Rule& gr, const Rule& sr, std::span<const double> mu, std::span<const double> sd,
                 const std::vector<std::vector<double>>& sds, Positions& tg, SpecificPositions& ts) {
  const std::size_t n_groups = mu.size();
  tg.assign(n_groups, std::vector<double>(gr.nodes.size()));
  ts.assign(n_groups, {});
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::size_t q = 0; q < gr.nodes.size(); ++q) tg[g][q] = mu[g] + sd[g] * gr.nodes[q];
    ts[g].assign(sds[g].size(), std::vector<double>(sr.nodes.size()));
    for (std::size_t s = 0; s < sds[g].size(); ++s) {
      for (std::size_t r = 0; r < sr.nodes.size(); ++r) ts[g][s][r] = sds[g][s] * sr.nodes[r];
    }
  }
}

// Appends without clearing, so callers pass empty vectors. The general node varies slowest,
// matching the order of the item's count rows.
void append_rows(const Validated& v, std::size_t j, std::size_t g, const Positions& tg, const SpecificPositions& ts,
                 std::vector<double>& ng, std::vector<double>& ns) {
  if (const auto s = v.item_specific[j]) {
    for (double a : tg[g]) {
      for (double b : ts[g][*s]) {
        ng.push_back(a);
        ns.push_back(b);
      }
    }
  } else {
    for (double a : tg[g]) {
      ng.push_back(a);
      ns.push_back(0.0);
    }
  }
}

// Adds one item's share to the gradients and returns its negative log-likelihood. Gradients
// accumulate as ascents, hence the subtractions, and the caller must have set them to a starting
// value.
double add_group_gradient(const Validated& v, const ItemParams& p, std::size_t j, std::size_t g, const Positions& tg,
                          const SpecificPositions& ts, double mean, double sd, std::span<const double> specific_sd,
                          const MultigroupEStepStats& st, std::span<double> item_grad, double& mean_grad,
                          double& sd_grad, std::span<double> specific_grad) {
  std::vector<double> ng, nsp;
  append_rows(v, j, g, tg, ts, ng, nsp);
  const auto r = item_neg_ll_grad(detail::pack_item(p), p.a_specific.has_value(), ng, nsp, st.counts[g][j]);
  for (std::size_t k = 0; k < r.grad.size(); ++k) item_grad[k] -= r.grad[k];
  const std::size_t n_slopes = p.a_specific ? 2 : 1;
  double boundaries = 0.0;
  // Moving the linear predictor shifts all boundaries equally, so the sum of the intercept
  // gradients is the derivative with respect to the predictor.
  for (std::size_t k = n_slopes; k < r.grad.size(); ++k) boundaries += r.grad[k];
  mean_grad -= p.a_general * boundaries;
  // A node sits at mean + sd * z, so its derivative in sd is z = (node - mean) / sd. With slope
  // 1.5, sd 2, mean 0.5, r.grad[0] = 3 and boundaries = 2, sd_grad changes by -0.75 * (3 - 1) =
  // -1.5.
  sd_grad -= p.a_general / sd * (r.grad[0] - mean * boundaries);
  // An empty specific_grad means the specific standard deviations are held fixed.
  if (p.a_specific && !specific_grad.empty()) {
    const std::size_t s = *v.item_specific[j];
    specific_grad[s] -= *p.a_specific / specific_sd[s] * r.grad[1];
  }
  return r.value;
}

PriorObjective::PriorObjective(const Validated& v, const Rule& gr, const Rule& sr, const std::vector<ItemParams>& items,
                               std::size_t g, const MultigroupEStepStats& st, std::span<const double> specific_sd,
                               bool specific)
    : v_(v), gr_(gr), sr_(sr), items_(items), g_(g), st_(st), specific_sd_(specific_sd.begin(), specific_sd.end()),
      specific_(specific) {
  // Sized to g + 1 so that the shared helpers can index by group number; only slot g is filled
  // during evaluation.
  tg_.resize(g + 1);
  ts_.resize(g + 1);
}

// x holds the mean, the general sd and, if specific_ is set, one sd per specific factor. Returns
// the negative expected log-likelihood at fixed counts; a nonempty grad receives its gradient.
double PriorObjective::operator()(std::span<const double> x, std::span<double> grad) {
  const std::size_t n_sp = specific_ ? specific_sd_.size() : 0;
  if (specific_) std::copy(x.begin() + 2, x.end(), specific_sd_.begin());
  const bool inside = std::all_of(x.begin() + 1, x.end(), [](double e) { return e > 0.0; });
  // A standard deviation that is zero, negative or NaN, or a mean that is not finite, yields
  // infinity, which no finite value loses to in a minimization. grad is left unwritten in that
  // case.
  if (!inside || !std::isfinite(x[0])) return std::numeric_limits<double>::infinity();
  const double mean[1] = {x[0]}, sd[1] = {x[1]};
  Positions tg;
  SpecificPositions ts;
  place_nodes(gr_, sr_, mean, sd, {specific_sd_}, tg, ts);
  tg_[g_] = std::move(tg[0]);
  ts_[g_] = std::move(ts[0]);
  // Each item's share in its own slot, summed in item order: the same at any number of threads.
  const std::size_t width = 3 + n_sp;
  terms_.assign(v_.n_items * width, 0.0);
  detail::for_each_item(v_.n_items, [&](std::size_t j) {
    const ItemParams& p = items_[j];
    std::vector<double> item_grad(p.thresholds.size() + (p.a_specific ? 2 : 1));
    // Slot layout: value, mean, general sd, then the specific sds, so two specific factors make a
    // width of 5.
    double* t = terms_.data() + j * width;
    t[0] = add_group_gradient(v_, p, j, g_, tg_, ts_, x[0], x[1], specific_sd_, st_, item_grad, t[1], t[2],
                              std::span<double>(t + 3, n_sp));
  });
  double value = 0.0;
  if (!grad.empty()) std::fill(grad.begin(), grad.end(), 0.0);
  for (std::size_t j = 0; j < v_.n_items; ++j) {
    const double* t = terms_.data() + j * width;
    value += t[0];
    for (std::size_t k = 0; k < grad.size(); ++k) grad[k] -= t[1 + k];  // the terms' gradients are ascents
  }
  return value;
}

std::optional<std::size_t> factor_without_data(const Validated& v, const MultigroupEStepStats& st, std::size_t g) {
  for (std::size_t s = 0; s < v.blocks.size(); ++s) {
    double mass = 0.0;
    for (std::size_t j : v.blocks[s]) {
      for (double c : st.counts[g][j]) mass += c;
    }
    // Returns the first factor whose items carry no expected counts in this group; the negated
    // test also catches a NaN sum.
    if (!(mass > 0.0)) return s;
  }
  return std::nullopt;
}

// With mass 100, first moment 50 and second moment 125 the mean is 0.5 and the sd sqrt(1.25 -
// 0.25) = 1. Specific factors have mean zero, so nothing is subtracted. An empty result tells the
// caller that the moments are unusable, for example after a division by zero mass.
std::vector<double> posterior_moments(const MultigroupEStepStats& st, std::size_t g, std::size_t n_specific) {
  std::vector<double> x(2 + n_specific);
  const double n = st.general_mass[g];
  x[0] = st.general_m1[g] / n;
  x[1] = std::sqrt(st.general_m2[g] / n - x[0] * x[0]);
  for (std::size_t s = 0; s < n_specific; ++s) x[2 + s] = std::sqrt(st.specific_m2[g][s] / st.specific_mass[g][s]);
  if (!std::all_of(x.begin(), x.end(), [](double e) { return std::isfinite(e); }) || !(x[1] > 0.0)) x.clear();
  return x;
}

// Returns the statistics of the trial E-step if that step was run and accepted, otherwise nothing.
// In both cases the new parameters are already stored through access.
std::optional<MultigroupEStepStats> prior_m_step(std::span<const std::size_t> groups, const MultigroupEStepStats& st,
                                                 std::size_t n_specific, const PriorAccess& access,
                                                 const std::function<MultigroupEStepStats()>& trial_e_step,
                                                 std::size_t newton_iter, double ridge) {
  const std::span<double> none;
  std::vector<std::vector<double>> before;
  bool moments = true, em_step = true;
  for (std::size_t g : groups) {
    before.push_back(access.get(g));
    std::vector<double> m = posterior_moments(st, g, n_specific);
    if (m.empty()) {
      moments = false;
      break;
    }
    PriorObjective f = access.objective(g, st);
    // The moments pass only if they do not raise the objective of any group; then they are kept
    // without a trial E-step.
    em_step = em_step && f(m, none) <= f(before.back(), none);
    access.set(g, m);
  }
  if (moments && em_step) return std::nullopt;
  if (moments) {
    MultigroupEStepStats next = trial_e_step();
    // Some group's objective rose, so the real log-likelihood decides; the margin lets a drop of
    // rounding size through.
    if (next.loglik >= st.loglik - em::kRounding * (std::fabs(st.loglik) + 1.0)) return next;
  }
  // before may be shorter than groups, since the loop above stops at the first group with unusable
  // moments. Restoring makes Newton start from the old values.
  for (std::size_t k = 0; k < before.size(); ++k) access.set(groups[k], before[k]);
  for (std::size_t g : groups) {
    std::vector<double> x = access.get(g);
    PriorObjective f = access.objective(g, st);
    poly::NewtonScratch scratch;
    poly::damped_newton_minimize(x, f, {.max_iter = newton_iter, .ridge = ridge}, scratch);
    access.set(g, x);
  }
  return std::nullopt;
}

void set_e_steps(em::Hooks& hooks, MultigroupEStepStats& st, std::optional<MultigroupEStepStats>& ready,
                 std::function<MultigroupEStepStats()> e_step_at) {
  // st and ready are captured by reference and must outlive the hooks. A plain E-step drops any
  // prepared result, which would belong to other parameters.
  hooks.e_step = [&st, &ready, e_step_at] {
    ready.reset();
    st = e_step_at();
    return st.loglik;
  };
  // Copies hooks.e_step, so that hook has to be assigned first.
  hooks.e_step_after_m_step = [&st, &ready, e_step = hooks.e_step] {
    if (!ready) return e_step();
    st = std::move(*ready);
    // Moving out of an optional leaves it engaged; without the reset the next call would take the
    // emptied statistics as ready.
    ready.reset();
    return st.loglik;
  };
}

std::vector<double> log_weights(const Rule& r) {
  std::vector<double> lw(r.weights.size());
  for (std::size_t i = 0; i < lw.size(); ++i) lw[i] = std::log(r.weights[i]);
  return lw;
}

}  // namespace ortavel_core::bifactor_grm

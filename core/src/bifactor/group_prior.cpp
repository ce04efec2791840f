#include "bifactor/group_prior.hpp"

#include <cmath>

namespace ortavel_core::bifactor_grm {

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

void add_group_gradient(const Validated& v, const ItemParams& p, std::size_t j, std::size_t g, const Positions& tg,
                        const SpecificPositions& ts, double mean, double sd, std::span<const double> specific_sd,
                        const MultigroupEStepStats& st, std::span<double> item_grad, double& mean_grad,
                        double& sd_grad, std::span<double> specific_grad) {
  std::vector<double> ng, nsp;
  append_rows(v, j, g, tg, ts, ng, nsp);
  const auto r = item_neg_ll_grad(detail::pack_item(p), p.a_specific.has_value(), ng, nsp, st.counts[g][j]);
  for (std::size_t k = 0; k < r.grad.size(); ++k) item_grad[k] -= r.grad[k];
  const std::size_t n_slopes = p.a_specific ? 2 : 1;
  double boundaries = 0.0;
  for (std::size_t k = n_slopes; k < r.grad.size(); ++k) boundaries += r.grad[k];
  mean_grad -= p.a_general * boundaries;
  sd_grad -= p.a_general / sd * (r.grad[0] - mean * boundaries);
  if (p.a_specific && !specific_grad.empty()) {
    const std::size_t s = *v.item_specific[j];
    specific_grad[s] -= *p.a_specific / specific_sd[s] * r.grad[1];
  }
}

std::vector<double> log_weights(const Rule& r) {
  std::vector<double> lw(r.weights.size());
  for (std::size_t i = 0; i < lw.size(); ++i) lw[i] = std::log(r.weights[i]);
  return lw;
}

}  // namespace ortavel_core::bifactor_grm

/*
 * Fits a nominal item model by alternating an E-step, which tabulates category log-probabilities
 * at the quadrature nodes and turns them into expected counts, with an M-step that minimises each
 * item's NominalItemObjective on those counts. The vector items is the shared state: each entry
 * holds one item's scores followed by its intercepts, and the hooks read and change it in place
 * while run_poly_em drives them. Items with a single observed category keep their slot but are
 * skipped by the M-step, and their output is filled in at the end. After the run, scores resting
 * on their bound are tested with a fresh E-step before the result is reported.
 */
#include "poly/nominal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "poly/em_common.hpp"
#include "poly/fit.hpp"
#include "poly/items.hpp"
#include "poly_kernels.hpp"
#include "quadrature.hpp"

namespace ortavel_core::poly {

NominalItemObjective::NominalItemObjective(std::span<const double> nodes, CountTable counts) { reset(nodes, counts); }

// Keeps views of the nodes and counts, not copies, so their storage must outlive the next
// evaluation. The work buffers are reallocated only when the category count changes, which lets
// one objective serve many items in turn.
void NominalItemObjective::reset(std::span<const double> nodes, CountTable counts) {
  nodes_ = nodes;
  counts_ = counts;
  const std::size_t k = counts.n_cat;
  if (scores_.size() != k) {
    scores_.assign(k, 0.0);
    intercepts_.assign(k, 0.0);
    logp_.assign(k, 0.0);
    d_int_.assign(k > 0 ? k - 1 : 0, 0.0);
    d_scores_.assign(k > 0 ? k - 1 : 0, 0.0);
  }
}

// Sums over the nodes the count-weighted log-probabilities and, if grad is not empty, their
// derivatives. An empty grad asks for the value alone.
double NominalItemObjective::operator()(std::span<const double> x, std::span<double> grad) {
  const std::size_t k_cat = counts_.n_cat;
  const std::size_t q_n = nodes_.size();
  const bool want_grad = !grad.empty();
  // Cleared first because the node loop accumulates into it; a call rejected below therefore
  // leaves zeros in grad next to its NaN value.
  if (want_grad) std::fill(grad.begin(), grad.end(), 0.0);
  // The k_cat < 2 test must come first: it guards both the unsigned k_cat - 1 and the division.
  // Dividing the table size instead of multiplying q_n * k_cat avoids overflow. With 3 categories
  // x needs 4 values.
  if (k_cat < 2 || x.size() != 2 * (k_cat - 1) || q_n == 0 || counts_.data.size() / k_cat < q_n ||
      (want_grad && grad.size() != x.size())) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const std::size_t m = k_cat - 1;
  scores_[0] = 0.0;
  intercepts_[0] = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    scores_[k + 1] = x[k];
    intercepts_[k + 1] = x[m + k];
  }
  double sum = 0.0;
  for (std::size_t q = 0; q < q_n; ++q) {
    const double theta = nodes_[q];
    const std::span<const double> r = counts_.data.subspan(q * k_cat, k_cat);
    gpcm_logprobs_into(scores_, intercepts_, theta, logp_);
    double dot = 0.0;
    for (std::size_t k = 0; k < k_cat; ++k) dot += r[k] * logp_[k];
    sum += dot;
    if (want_grad) {
      gpcm_node_gradient_into(scores_, intercepts_, r, theta, d_int_, d_scores_);
      // The kernel returns intercept derivatives before score derivatives, while x and grad hold
      // scores in the first m places and intercepts in the last m.
      for (std::size_t k = 0; k < m; ++k) {
        grad[k] += d_scores_[k];
        grad[m + k] += d_int_[k];
      }
    }
  }
  // The kernel differentiates the log-likelihood, but the value returned is its negative, so the
  // signs are turned to match.
  if (want_grad) {
    for (double& v : grad) v = -v;
  }
  return -sum;
}

ItemNegLL nominal_item_neg_ll_grad(std::span<const double> params, std::span<const double> nodes,
                                   CountTable counts) {
  NominalItemObjective obj(nodes, counts);
  ItemNegLL out;
  out.grad.assign(params.size(), 0.0);
  out.value = obj(params, out.grad);
  return out;
}

Result<UnidimNominalFit> fit_nominal(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                     std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                     std::size_t q_theta, double tol, std::size_t max_iter) {
  OV_CHECK(detail::check_em_sizes(n_persons, n_items, n_cat, max_iter, tol));
  // The product is checked for overflow before it is compared with y.size(), since a wrapped
  // product could match a wrong length.
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != n_cells) return fail("y must have length n_persons * n_items");
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  OV_TRY(const quadrature::GaussHermiteRule rule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  OV_CHECK(detail::check_table_budget(n_items, n_cat, rule.nodes.size()));
  OV_CHECK(validate_observed_categories(y, observed, n_cat));
  unsigned tick = 0;
  const std::span<const double> nodes = rule.nodes;
  const std::size_t n_nodes = nodes.size();
  const std::vector<double> log_w = detail::log_weights(rule.weights);
  const std::size_t m = n_cat - 1;

  // Start: scores a_k = k, intercepts ln(p_k / p_0) of the 0.001-smoothed proportions.
  const std::vector<double> raw = detail::category_counts(y, observed, n_persons, n_items, n_cat);
  OV_CHECK(detail::check_items_observed(raw, n_items, n_cat));
  std::vector<std::vector<double>> items;
  items.reserve(n_items);
  std::vector<double> p(n_cat);
  // Counts 10, 20, 0 give scores 1, 2 and intercepts ln(20.001 / 10.001), about 0.69, and ln(0.001
  // / 10.001), about -9.2. Without the 0.001 an unused category would start at minus infinity, or
  // an unused category 0 would divide by zero.
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(8 * n_cat));
    items.emplace_back(2 * m);
    double total = 0.0;
    for (std::size_t k = 0; k < n_cat; ++k) {
      p[k] = 0.001 + raw[j * n_cat + k];
      total += p[k];
    }
    for (double& v : p) v /= total;
    for (std::size_t k = 1; k < n_cat; ++k) {
      items[j][k - 1] = static_cast<double>(k);
      items[j][m + k - 1] = std::log(p[k] / p[0]);
    }
  }

  // Items answered alike are left out (scores NaN, intercepts at the supremum +-inf).
  const detail::ConstantItems constant = detail::constant_items(raw, n_items, n_cat);
  OV_CHECK(detail::check_items_left(constant, n_items));
  const detail::ResponseCells cells = detail::counted_cells(y, observed, n_persons, n_items, constant);
  detail::EStepEngine engine(cells, {}, 1, n_items, n_cat, n_nodes);
  std::vector<double> tables = filled_checked(n_items * n_cat * n_nodes, 0.0);
  // Per-worker states of the table fill and the item M-steps (items run over worker threads).
  struct TableWorker {
    std::vector<double> s_full, c_full, logp;
  };
  struct MStepWorker {
    std::vector<double> counts;
    NominalItemObjective objective;
    NewtonScratch scratch;
  };

  // The box of the scores: the slope bound per step of the category order (see detail::kSlopeBound).
  const double score_bound = detail::kSlopeBound * static_cast<double>(m);
  std::vector<double> lower(2 * m, -std::numeric_limits<double>::infinity());
  std::vector<double> upper(2 * m, std::numeric_limits<double>::infinity());
  std::fill_n(lower.begin(), m, -score_bound);
  std::fill_n(upper.begin(), m, score_bound);
  NewtonSettings box;
  box.lower = lower;
  box.upper = upper;
  // Rebuilds the tables from the current items, then lets the engine refresh the expected counts
  // that the M-step reads.
  auto e_step = [&] {
    detail::for_each_unit(
        n_items, 8 * n_cat * n_nodes,
        [&] { return TableWorker{std::vector<double>(n_cat), std::vector<double>(n_cat), std::vector<double>(n_cat)}; },
        [&](TableWorker& w, std::size_t j) {
          w.s_full[0] = 0.0;
          w.c_full[0] = 0.0;
          for (std::size_t k = 0; k < m; ++k) {
            w.s_full[k + 1] = items[j][k];
            w.c_full[k + 1] = items[j][m + k];
          }
          // Each item writes only its own block, so workers do not overlap. Within a block the
          // nodes of one category are contiguous, the transpose of the node-major layout the
          // objective takes.
          double* block = tables.data() + j * n_cat * n_nodes;
          for (std::size_t q = 0; q < n_nodes; ++q) {
            gpcm_logprobs_into(w.s_full, w.c_full, nodes[q], w.logp);
            for (std::size_t k = 0; k < n_cat; ++k) block[k * n_nodes + q] = w.logp[k];
          }
        });
    return engine.run(tables, log_w);
  };
  std::vector<em::ParamBlock> blocks = detail::item_blocks(items, constant.flag.span());
  detail::LastMove last_move(blocks);
  em::Hooks hooks;
  hooks.e_step = e_step;
  hooks.m_step = [&] {
    last_move.at_m_step();
    detail::for_each_unit(
        n_items, 64 * n_cat * n_nodes,
        [&] {
          // The objective starts with an empty count table, which would evaluate to NaN; the reset
          // for each item has to precede the minimisation.
          return MStepWorker{std::vector<double>(n_nodes * n_cat), NominalItemObjective(nodes, CountTable{{}, n_cat}),
                             NewtonScratch{}};
        },
        [&](MStepWorker& w, std::size_t j) {
          if (constant.flag.data[j]) return;
          detail::transpose_counts(engine.counts(0, j), n_cat, n_nodes, w.counts);
          w.objective.reset(nodes, CountTable{w.counts, n_cat});
          // Starts from the item's current parameters and updates them in place, so the next
          // E-step sees the result.
          damped_newton_minimize(std::span<double>(items[j]), ItemObjectiveRef(w.objective), box, w.scratch);
        });
  };
  hooks.project = [&] {
    for (std::vector<double>& item : items)
      for (std::size_t k = 0; k < m; ++k) item[k] = std::clamp(item[k], -score_bound, score_bound);
  };
  OV_TRY(std::optional<em::Summary> run, run_poly_em(std::move(hooks), std::move(blocks), max_iter, tol));
  if (!run) return fail("non-finite observed-data log-likelihood at iteration 0");
  // Copied out here because run is moved from in the report_run call below.
  const std::string going_on = run->end == em::End::MaxIter ? run->going_on : std::string();
  UnidimNominalFit fit;
  report_run(fit, std::move(*run), tol);
  // Where the iterations run out while the EM still goes on, most often an item's scores running off
  // towards a supremum beyond reach of max_iter: the reason names the item that moved most in the last step.
  if (const auto move = last_move.largest(); !going_on.empty() && move) {
    std::size_t item = 0;
    // Blocks number only the items kept, so this walks the flags to recover the item index. If
    // item 1 of 4 is constant, block 1 is item 2. The loop has no end test and relies on the block
    // belonging to a kept item.
    for (std::size_t b = 0;; ++item)
      if (!constant.flag.data[item] && b++ == move->block) break;
    fit.termination_reason = format("max_iter ({}: item {})", going_on, item);
  }
  // A score held at its face while the likelihood still rises through it (its gradient at the posteriors of
  // the E-step at the parameters left pointing out of the box): the item runs off to a supremum.
  const auto at_face = [&](std::size_t j) {
    return !constant.flag.data[j] && std::any_of(items[j].begin(), items[j].begin() + static_cast<std::ptrdiff_t>(m),
                                                 [&](double a) { return on_face(a, score_bound); });
  };
  bool any_at_face = false;
  for (std::size_t j = 0; j < n_items; ++j) any_at_face = any_at_face || at_face(j);
  if (any_at_face) {
    // Refreshes the counts at the final parameters; the gradient test below would otherwise rest
    // on the posteriors of earlier ones.
    e_step();
    std::vector<double> counts(n_nodes * n_cat), grad(2 * m);
    NominalItemObjective objective(nodes, CountTable{{}, n_cat});
    bool held = false;
    for (std::size_t j = 0; j < n_items && !held; ++j) {
      if (!at_face(j)) continue;
      detail::transpose_counts(engine.counts(0, j), n_cat, n_nodes, counts);
      objective.reset(nodes, CountTable{counts, n_cat});
      objective(items[j], grad);
      for (std::size_t k = 0; k < m && !held; ++k) {
        // grad belongs to the negative log-likelihood, so opposite signs mean the fit improves
        // further outwards. A score on the upper face with gradient -0.5 is held; with +0.5 it is
        // not, as the likelihood rises back into the box.
        held = on_face(items[j][k], score_bound) && grad[k] * items[j][k] < 0.0;
        // Index k is category k + 1, since category 0 has no free score. The first such score
        // found is reported and replaces any earlier termination reason.
        if (held) fit.termination_reason = format("score_at_bound (item {}, category {})", j, k + 1);
      }
    }
    // Overrides the driver's verdict: a run that met the tolerance only because a score was
    // stopped by the box does not count as converged.
    if (held) fit.converged = false;
  }
  fit.scores.reserve(n_items);
  fit.intercepts.reserve(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(4 * m));
    fit.scores.emplace_back(items[j].begin(), items[j].begin() + static_cast<std::ptrdiff_t>(m));
    fit.intercepts.emplace_back(items[j].begin() + static_cast<std::ptrdiff_t>(m), items[j].end());
  }
  // Constant items were copied out above with their untouched start values, which keeps the output
  // aligned with the item index; those values are replaced here.
  for (std::size_t i = 0; i < constant.items.size(); ++i) {
    const std::size_t j = constant.items[i];
    fit.scores[j].assign(m, std::numeric_limits<double>::quiet_NaN());
    fit.intercepts[j] = detail::constant_item_params(PolyModel::Gpcm, constant.category[i], n_cat);
  }
  fit.excluded_items = constant.items;
  return fit;
}

}  // namespace ortavel_core::poly

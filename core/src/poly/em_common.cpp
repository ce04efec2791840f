#include "poly/em_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "poly/items.hpp"

namespace ortavel_core::poly::detail {

Status check_em_sizes(std::size_t n_persons, std::size_t n_items, std::size_t n_cat, std::size_t max_iter,
                      double tol) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be >= 1");
  if (n_cat < 2 || n_cat > kMaxCategories) return fail(format("n_cat must be in 2..={}", kMaxCategories));
  if (max_iter < 1 || max_iter > kMaxEmIter) return fail(format("max_iter must be in 1..={}", kMaxEmIter));
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and > 0");
  return {};
}

Result<std::vector<double>> start_item(PolyModel model, std::span<const double> raw_counts) {
  const std::size_t k_cat = raw_counts.size();
  std::vector<double> p(k_cat);
  double total = 0.0;
  for (std::size_t k = 0; k < k_cat; ++k) {
    p[k] = 0.001 + raw_counts[k];
    total += p[k];
  }
  for (double& v : p) v /= total;
  std::vector<double> x(k_cat, 0.0);
  x[0] = 1.0;
  if (model == PolyModel::Grm) {
    double c = 0.0;
    for (std::size_t k = k_cat - 1; k >= 1; --k) {
      c += p[k];
      if (!(c > 0.0 && c < 1.0)) return fail("smoothed GRM cumulative probability must be in (0, 1)");
      x[k] = std::log(c / (1.0 - c));
    }
  } else {
    for (std::size_t k = 1; k < k_cat; ++k) x[k] = std::log(p[k] / p[0]);
  }
  return x;
}

std::vector<double> category_counts(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::size_t n_persons, std::size_t n_items, std::size_t n_cat) {
  std::vector<double> counts(n_items * n_cat, 0.0);
  for (std::size_t p = 0; p < n_persons; ++p) {
    for (std::size_t j = 0; j < n_items; ++j) {
      const std::size_t idx = p * n_items + j;
      if (observed && !(*observed)[idx]) continue;
      counts[j * n_cat + y[idx]] += 1.0;
    }
  }
  return counts;
}

TableFiller::TableFiller(std::size_t n_cat) : k_(n_cat), logp_(n_cat), intercepts_(n_cat), scores_(n_cat) {
  for (std::size_t k = 0; k < n_cat; ++k) scores_[k] = static_cast<double>(k);
}

void TableFiller::fill(PolyModel model, std::span<const double> params, std::span<const double> nodes,
                       std::span<double> out) {
  const std::size_t q_n = nodes.size();
  const double a = params[0];
  const std::span<const double> cat = params.subspan(1, k_ - 1);
  for (std::size_t q = 0; q < q_n; ++q) {
    item_logprobs_into(model, cat, a * nodes[q], logp_, intercepts_, scores_);
    for (std::size_t k = 0; k < k_; ++k) out[k * q_n + q] = logp_[k];
  }
}

ResponseCells ResponseCells::build(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                   std::size_t n_persons, std::size_t n_items) {
  ResponseCells out;
  out.offsets.resize(n_persons + 1);
  std::size_t n = 0;
  if (observed) {
    for (bool b : *observed) n += b ? 1 : 0;
  } else {
    n = y.size();
  }
  out.item.reserve(n);
  out.cat.reserve(n);
  out.offsets[0] = 0;
  for (std::size_t p = 0; p < n_persons; ++p) {
    const std::size_t base = p * n_items;
    for (std::size_t j = 0; j < n_items; ++j) {
      if (observed && !(*observed)[base + j]) continue;
      out.item.push_back(j);
      out.cat.push_back(y[base + j]);
    }
    out.offsets[p + 1] = out.item.size();
  }
  return out;
}

double person_posterior(std::span<const double> log_w, const double* tables, std::size_t n_cat,
                        const PersonCells& cells, std::span<double> work) {
  const std::size_t q_n = log_w.size();
  for (std::size_t q = 0; q < q_n; ++q) work[q] = log_w[q];
  for (std::size_t c = 0; c < cells.item.size(); ++c) {
    const double* row = tables + (cells.item[c] * n_cat + cells.cat[c]) * q_n;
    for (std::size_t q = 0; q < q_n; ++q) work[q] += row[q];
  }
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t q = 0; q < q_n; ++q)
    if (work[q] > m) m = work[q];
  double s = 0.0;
  for (std::size_t q = 0; q < q_n; ++q) {
    work[q] = std::exp(work[q] - m);
    s += work[q];
  }
  for (std::size_t q = 0; q < q_n; ++q) work[q] /= s;
  return m + std::log(s);
}

void add_counts(std::span<const double> post, double* counts, std::size_t n_cat, const PersonCells& cells) {
  const std::size_t q_n = post.size();
  for (std::size_t c = 0; c < cells.item.size(); ++c) {
    double* row = counts + (cells.item[c] * n_cat + cells.cat[c]) * q_n;
    for (std::size_t q = 0; q < q_n; ++q) row[q] += post[q];
  }
}

void transpose_counts(const double* counts_item, std::size_t n_cat, std::size_t n_nodes, std::span<double> out) {
  for (std::size_t k = 0; k < n_cat; ++k)
    for (std::size_t q = 0; q < n_nodes; ++q) out[q * n_cat + k] = counts_item[k * n_nodes + q];
}

std::pair<double, double> posterior_mean_sd(std::span<const double> post, std::span<const double> nodes) {
  double mean = 0.0, second = 0.0;
  for (std::size_t q = 0; q < post.size(); ++q) {
    mean += post[q] * nodes[q];
    second += post[q] * nodes[q] * nodes[q];
  }
  // Rounding below 0 is floored; a NaN variance (every node's likelihood underflowed) stays NaN.
  const double var = second - mean * mean;
  return {mean, var > 0.0 ? std::sqrt(var) : (std::isnan(var) ? var : 0.0)};
}

std::vector<double> log_weights(std::span<const double> weights) {
  std::vector<double> out(weights.size());
  for (std::size_t q = 0; q < weights.size(); ++q) out[q] = std::log(weights[q]);
  return out;
}

std::vector<double> bank_tables(PolyModel model, std::span<const double> slope, std::span<const double> cat_params,
                                std::size_t n_items, std::size_t n_cat, std::span<const double> nodes) {
  const std::size_t n_nodes = nodes.size(), m = n_cat - 1;
  std::vector<double> tables(n_items * n_cat * n_nodes);
  std::vector<double> params(n_cat);
  TableFiller filler(n_cat);
  for (std::size_t j = 0; j < n_items; ++j) {
    params[0] = slope[j];
    std::copy_n(cat_params.begin() + static_cast<std::ptrdiff_t>(j * m), m, params.begin() + 1);
    filler.fill(model, params, nodes, std::span<double>(tables).subspan(j * n_cat * n_nodes, n_cat * n_nodes));
  }
  return tables;
}

}  // namespace ortavel_core::poly::detail

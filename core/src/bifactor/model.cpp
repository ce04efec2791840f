// Bifactor graded model: validation, parameter packing, log-probability tables, the reduced E-steps
// (single-group and multigroup share one CPU pass) and the per-item Newton M-step.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "bifactor/bifactor_grm.hpp"
#include "bifactor/climb.hpp"
#include "bifactor/graded_item.hpp"
#include "bifactor/reduced_pass.hpp"
#include "format.hpp"
#include "gpu/bifactor.hpp"
#include "gpu/notice.hpp"
#include "gpu/runtime.hpp"
#include "lib/checked.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "poly/item_mstep.hpp"
#include "quadrature.hpp"

namespace ortavel_core::bifactor_grm {

namespace {
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
}

// Checks the settings and the array lengths without reading any data. Zero counts and caps come
// first, then the products, so that no length is compared with a product that wrapped around. An
// empty observed_size means there is no mask.
Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t specific_map_size,
                   std::size_t n_persons, std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                   const BifactorConfig& c) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be >= 1");
  if (n_specific == 0) return fail("n_specific must be >= 1");
  if (n_cat < 2) return fail("n_cat must be >= 2");
  if (c.q_general == 0) return fail(format("q_general must be >= 1; got {}", c.q_general));
  if (c.q_specific == 0) return fail(format("q_specific must be >= 1; got {}", c.q_specific));
  OV_CHECK(quadrature::check_node_cap(c.q_general, "q_general"));
  OV_CHECK(quadrature::check_node_cap(c.q_specific, "q_specific"));
  if (c.max_iter == 0) return fail("max_iter must be >= 1");
  OV_CHECK(check_cap(c.max_iter, kMaxIterations, "max_iter"));
  if (!std::isfinite(c.tol) || !(c.tol > 0.0)) return fail("tol must be finite and positive");
  if (c.n_starts == 0) return fail("n_starts must be >= 1");
  OV_CHECK(check_cap(c.n_starts, kMaxStarts, "n_starts"));
  if (c.newton_iter == 0) return fail("newton_iter must be >= 1");
  if (!std::isfinite(c.ridge) || !(c.ridge > 0.0)) return fail("ridge must be finite and positive");

  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  OV_TRY(const std::size_t q_pair, checked_mul_usize(c.q_general, c.q_specific,
                                                     "q_general * q_specific overflows usize"));
  OV_CHECK(check_cap(q_pair, kMaxNodePairs, "q_general * q_specific"));
  const std::string table_msg = "n_items * q_general * q_specific * n_cat overflows usize";
  OV_TRY(const std::size_t iq, checked_mul_usize(n_items, q_pair, table_msg));
  // Formed just for its overflow check; the value itself is not used.
  OV_TRY(const std::size_t iqk, checked_mul_usize(iq, n_cat, table_msg));
  (void)iqk;
  // The item tables and the E-step counts beside them: node counts are the caller's, no data bound them.
  // More categories than persons are refused by the data (a category never observed) before any table.
  if (n_cat <= n_persons)
    OV_CHECK(check_cell_budget(kTableCellBudget,
                               "bifactor tables of {} items x {} general nodes x {} specific nodes x {} categories",
                               n_items, c.q_general, c.q_specific, n_cat));

  if (y_size != n_cells) return fail("y must have length n_persons * n_items");
  if (observed_size && *observed_size != y_size) return fail("observed must have length n_persons * n_items");
  if (specific_map_size != n_items) return fail("specific_map must have length n_items");
  return {};
}

// Checks the arguments and builds the item layout the rest of this code indexes by. On success an
// item is either in general_only or in exactly one block, item_specific says the same per item,
// and each item has every category observed at least once. The first failure found is returned.
Result<Validated> validate(std::span<const std::size_t> y, const Mask& observed,
                           std::span<const std::int32_t> specific_map, std::size_t n_persons,
                           std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                           const BifactorConfig& c) {
  OV_CHECK(check_sizes(y.size(), observed ? std::optional(observed->size()) : std::nullopt, specific_map.size(),
                       n_persons, n_items, n_specific, n_cat, c));
  const std::size_t n_cells = y.size();

  for (std::size_t j = 0; j < n_items; ++j) {
    const std::int32_t s = specific_map[j];
    if (s != -1 && !(s >= 0 && static_cast<std::size_t>(s) < n_specific))
      return fail(format("specific_map[{}] must be -1 (general-only) or in 0..{}; got {}", j, n_specific, s));
  }
  // Every specific factor needs two items, so at most n_items / 2 of them pass; the first short
  // factor has an index below n_items / 2 + 1, which bounds the block table.
  Validated v;
  // With 10 items and 1000 declared factors the table holds 6 blocks; ten items can fill at most
  // five of them with two each, so one of the six is short and the loop below finds it.
  v.blocks.assign(std::min(n_specific, n_items / 2 + 1), {});
  v.item_specific.assign(n_items, std::nullopt);
  for (std::size_t j = 0; j < n_items; ++j) {
    const std::int32_t s = specific_map[j];
    if (s == -1) {
      v.general_only.push_back(j);
    } else {
      // An item whose factor lies past the table is not put in a block. The table is cut only
      // where a short block is certain, so such a layout ends in the failure below and never
      // leaves this function.
      if (static_cast<std::size_t>(s) < v.blocks.size()) v.blocks[static_cast<std::size_t>(s)].push_back(j);
      v.item_specific[j] = static_cast<std::size_t>(s);
    }
  }
  for (std::size_t s = 0; s < v.blocks.size(); ++s) {
    if (v.blocks[s].size() < 2) {
      return fail(format(
          "specific factor {} has {} item(s); at least two items per specific factor are required "
          "(implementation stability choice \xE2\x80\x94 smaller blocks leave the general/specific split weakly "
          "identified; see the module docs)",
          s, v.blocks[s].size()));
    }
  }
  unsigned tick = 0;
  for (std::size_t cell = 0; cell < n_cells; ++cell) {
    check_interrupt_every(tick, interrupt_period(1));
    // Unobserved cells are skipped, so they may hold any value, here and in the other loops that
    // test counted before they use y.
    if (counted(observed, cell) && y[cell] >= n_cat) return fail("observed response categories must be < n_cat");
  }
  // n_persons responses leave one of the categories 0..n_persons unseen: a table of that many
  // categories finds the first unseen one.
  std::vector<std::uint8_t> seen(std::min(n_cat, n_persons + 1));
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt();
    std::fill(seen.begin(), seen.end(), 0);
    bool any = false;
    for (std::size_t p = 0; p < n_persons; ++p) {
      const std::size_t cell = p * n_items + j;
      if (!counted(observed, cell)) continue;
      any = true;
      // A category past the table needs no mark: the table is shorter than n_cat only if some
      // category inside it must be unseen. With 3 persons and 100 categories it has 4 entries, and
      // at least one of 0..3 stays 0.
      if (y[cell] < seen.size()) seen[y[cell]] = 1;
    }
    // Without a mask each item has n_persons >= 1 responses, so this can happen only with one.
    // Tested before the categories, or the message would blame category 0.
    if (observed && !any) return fail(format("item {} has no observed responses", j));
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (!seen[k]) {
        return fail(format("item {} category {} is never observed (unidentified GRM boundary); every declared "
                           "category must be observed",
                           j, k));
      }
    }
  }
  v.n_persons = n_persons;
  v.n_items = n_items;
  v.n_specific = n_specific;
  v.n_cat = n_cat;
  v.n_thresholds = n_cat - 1;
  return v;
}

// Checks parameters given from outside against the layout of validate. The lengths go first
// because the later loops index by them, and finiteness goes before the comparisons so that a NaN
// is reported as such.
Status check_param_shapes(const Validated& v, std::span<const double> a_general,
                          std::span<const double> a_specific, std::span<const double> thresholds) {
  if (a_general.size() != v.n_items || a_specific.size() != v.n_items) {
    return fail("a_general/a_specific must have length n_items");
  }
  if (thresholds.size() != v.n_items * v.n_thresholds) {
    return fail("thresholds must have length n_items * (n_cat - 1)");
  }
  auto finite = [](std::span<const double> s) {
    return std::all_of(s.begin(), s.end(), [](double x) { return std::isfinite(x); });
  };
  if (!finite(a_general) || !finite(a_specific) || !finite(thresholds))
    return fail("parameters must be finite" + first_nonfinite(v.n_items, {{a_general, "general slope"},
                                                                          {a_specific, "specific slope"},
                                                                          {thresholds, "threshold {}"}}));
  for (std::size_t j = 0; j < v.n_items; ++j) {
    // pack_params leaves the specific slope of a general-only item empty, so a nonzero value here
    // would be dropped without a word.
    if (!v.item_specific[j] && a_specific[j] != 0.0) {
      return fail(format("a_specific[{}] must be exactly 0.0 for general-only items (specific_map[{}] == -1); got {}",
                         j, j, a_specific[j]));
    }
  }
  const std::size_t t = v.n_thresholds;
  for (std::size_t j = 0; j < v.n_items; ++j) {
    for (std::size_t k = 0; k + 1 < t; ++k) {
      // Strict order is needed because neighbouring thresholds bound a middle category: with a tie
      // its probability would be 0 and its logarithm minus infinity.
      if (!(thresholds[j * t + k] > thresholds[j * t + k + 1])) {
        return fail(format("thresholds of item {} must be strictly decreasing", j));
      }
    }
  }
  return {};
}

// Splits the flat arrays into one ItemParams per item; item j owns thresholds j * t up to (j + 1)
// * t. The lengths must already have passed check_param_shapes. a_specific holds a value exactly
// where the item has a specific factor, and pack_item, unpack_item and add_item_blocks take the
// layout from that alone.
std::vector<ItemParams> pack_params(const Validated& v, std::span<const double> a_general,
                                    std::span<const double> a_specific, std::span<const double> thresholds) {
  std::vector<ItemParams> out(v.n_items);
  const std::size_t t = v.n_thresholds;
  for (std::size_t j = 0; j < v.n_items; ++j) {
    out[j].a_general = a_general[j];
    if (v.item_specific[j]) out[j].a_specific = a_specific[j];
    out[j].thresholds.assign(thresholds.begin() + static_cast<std::ptrdiff_t>(j * t),
                             thresholds.begin() + static_cast<std::ptrdiff_t>((j + 1) * t));
  }
  return out;
}

Result<Rule> gh_rule(std::size_t n) {
  auto r = quadrature::resolve_gh_rule(n);
  if (!r) return fail(format("unsupported quadrature count {}", n));
  Rule rule;
  rule.nodes.assign(r->nodes.begin(), r->nodes.end());
  rule.weights.assign(r->weights.begin(), r->weights.end());
  return rule;
}

namespace {

// Table of one item at general positions tg and, for an item with a specific factor, specific
// positions ts: node-major (K values per node) or category-major (one row of nodes per category).
void item_table(const ItemParams& p, bool has_specific, std::span<const double> tg, std::span<const double> ts,
                std::size_t k, bool by_category, std::vector<double>& t) {
  std::vector<double> bases;
  if (has_specific) {
    const double as = p.a_specific.value_or(0.0);
    bases.reserve(tg.size() * ts.size());
    for (double g : tg) {
      // General positions run outside and specific ones inside, so with 5 specific nodes the pair
      // (2, 3) is row 2 * 5 + 3 = 13. The node rows given to the M-step have to follow the same
      // order as the counts.
      for (double h : ts) bases.push_back(p.a_general * g + as * h);
    }
  } else {
    for (double g : tg) bases.push_back(p.a_general * g);
  }
  t.resize(bases.size() * k);
  graded_logprobs(p.thresholds, bases, t);
  // graded_logprobs fills the table category by category, so only the node-major form takes a
  // second pass.
  if (!by_category) t = reduced_pass::node_major(t, k);
}

// Tables of every item of one population; ts holds the specific positions of each factor.
void build_tables(const Validated& v, std::span<const ItemParams> params, std::span<const double> tg,
                  std::span<const std::vector<double>> ts, bool by_category, Tables& out) {
  // Sized before the units start: each then writes just its own out[j], and the outer vector is
  // never resized under them.
  out.resize(v.n_items);
  for_units(
      v.n_items, 1,
      [&](std::size_t first, std::size_t end) {
        for (std::size_t j = first; j < end; ++j) {
          check_interrupt();  // an item fills q_general x q_specific x n_cat entries
          const auto s = v.item_specific[j];
          item_table(params[j], s.has_value(), tg, s ? std::span<const double>(ts[*s]) : std::span<const double>{},
                     v.n_cat, by_category, out[j]);
        }
      },
      "bifactor table worker failed");
}

// Replaces each table by its category-major form. The tables must be node-major on entry; a second
// call would scramble them.
void to_category_major(const Validated& v, std::vector<Tables>& tables) {
  for (Tables& tab : tables) {
    for_units(
        tab.size(), 1,
        [&](std::size_t first, std::size_t end) {
          for (std::size_t j = first; j < end; ++j) {
            check_interrupt();
            tab[j] = reduced_pass::category_major(tab[j], v.n_cat);
          }
        },
        "bifactor table worker failed");
  }
}

// Gathers the arguments of the reduced pass for both the E-step and the scoring, so the two read
// the same layout. An empty group_id goes with a single group. cpu_stats sets specific_mass itself
// afterwards.
reduced_pass::Inputs pass_inputs(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                 std::span<const std::size_t> group_id, std::span<const Tables> tables,
                                 std::span<const double> lwg, std::span<const double> lws, std::size_t qg,
                                 std::size_t qs) {
  reduced_pass::Inputs in;
  in.design.n_persons = v.n_persons;
  in.design.n_items = v.n_items;
  in.design.n_cat = v.n_cat;
  in.design.n_general = qg;
  in.design.n_specific = qs;
  in.design.blocks = v.blocks;
  in.design.general_only = v.general_only;
  in.design.item_block = v.item_specific;
  in.y = y;
  in.observed = observed;
  in.group_id = group_id;
  in.tables = tables;
  in.log_wg = lwg;
  in.log_ws = lws;
  return in;
}

}  // namespace

Tables fill_logprob_tables(const Validated& v, std::span<const ItemParams> params,
                           std::span<const double> general_nodes, std::span<const double> specific_nodes,
                           std::size_t q_general, std::size_t q_specific) {
  (void)q_general;
  (void)q_specific;
  // With one population each factor has the same specific positions, so they are repeated to fit
  // build_tables, which looks them up by factor.
  const std::vector<std::vector<double>> ts(v.n_specific,
                                            std::vector<double>(specific_nodes.begin(), specific_nodes.end()));
  Tables tables;
  build_tables(v, params, general_nodes, ts, false, tables);
  return tables;
}

// Log of a sum of exponentials, taken relative to the largest value so that the largest term is
// exp(0) = 1. For two values of -1000 each exp alone would underflow to 0; here the sum is 2 and
// the result -1000 + log 2 = -999.307.
double log_sum_exp(std::span<const double> values) {
  double m = kNegInf;
  for (double x : values) {
    if (x > m) m = x;  // NaN never compares greater
  }
  // Empty input or nothing but minus infinity. Going on would subtract infinity from infinity and
  // give NaN.
  if (m == kNegInf) return kNegInf;
  double s = 0.0;
  for (double x : values) s += std::exp(x - m);
  return m + std::log(s);
}

namespace {

// Offers the step to the GPU; nothing when it declines (notice written for device "gpu").
std::optional<gpu_bifactor::ReducedEstepOutputs> try_gpu(const Validated& v, std::span<const std::size_t> y,
                                                          const Mask& observed, std::span<const std::size_t> group_id,
                                                          std::size_t n_groups, std::span<const Tables> tables,
                                                          const std::vector<std::vector<double>>& tg,
                                                          const std::vector<std::vector<std::vector<double>>>& ts,
                                                          std::span<const double> lwg, std::span<const double> lws,
                                                          std::size_t qg, std::size_t qs, Device device) {
  if (device == Device::Cpu) return std::nullopt;
  gpu_bifactor::ReducedEstepInputs in;
  in.y = y;
  in.tables = tables;
  in.item_block = v.item_specific;
  in.blocks = v.blocks;
  in.tg = tg;
  in.ts = ts;
  in.log_wg = lwg;
  in.log_ws = lws;
  in.observed = observed;
  // Set only where there are groups; with a single group the field is left as it was constructed.
  if (!group_id.empty()) in.group_id = group_id;
  in.n_persons = v.n_persons;
  in.n_items = v.n_items;
  in.n_specific = v.n_specific;
  in.n_cat = v.n_cat;
  in.q_general = qg;
  in.q_specific = qs;
  in.n_groups = n_groups;
  // The adapter is asked about here as well, because e_step calls this function without having
  // tested it.
  auto out = gpu::adapter_allowed(device) ? gpu_bifactor::e_step_reduced_gpu(in) : std::nullopt;
  // Only an explicit request for the GPU is told about the fallback; any other setting moves to
  // the CPU without a notice.
  if (!out && device == Device::Gpu) gpu::write_notice(gpu_bifactor::kFallbackNotice);
  return out;
}

// Item counts of one group from the GPU's flat slot layout.
std::vector<std::vector<double>> gpu_counts(const Validated& v, const gpu_bifactor::ReducedEstepOutputs& r,
                                            std::size_t group, std::size_t qg, std::size_t qs) {
  const std::size_t k = v.n_cat;
  std::vector<std::vector<double>> counts(v.n_items);
  for (std::size_t j = 0; j < v.n_items; ++j) {
    // The slots have equal size, stride rows of k values, but a general-only item fills just its
    // first qg rows. With stride 15, 3 categories and 4 items, item 2 of group 1 starts at (1 * 4
    // + 2) * 15 * 3 = 270.
    const std::size_t rows = v.item_specific[j] ? qg * qs : qg;
    const auto first = r.counts.begin() + static_cast<std::ptrdiff_t>((group * v.n_items + j) * r.stride * k);
    counts[j].assign(first, first + static_cast<std::ptrdiff_t>(rows * k));
  }
  return counts;
}

// Splits the flat GPU output into the per-group form that cpu_stats also returns. The specific
// moments are laid out as group * ns + factor and are filled here whether or not the caller asked
// for them.
MultigroupEStepStats gpu_stats(const Validated& v, const gpu_bifactor::ReducedEstepOutputs& r, std::size_t n_groups,
                               std::size_t qg, std::size_t qs) {
  MultigroupEStepStats st;
  st.loglik = r.loglik;
  const std::size_t ns = v.n_specific;
  for (std::size_t g = 0; g < n_groups; ++g) {
    st.counts.push_back(gpu_counts(v, r, g, qg, qs));
    st.general_mass.push_back(r.w[g]);
    st.general_m1.push_back(r.s1[g]);
    st.general_m2.push_back(r.s2[g]);
    st.specific_mass.emplace_back(r.w_spec.begin() + static_cast<std::ptrdiff_t>(g * ns),
                                  r.w_spec.begin() + static_cast<std::ptrdiff_t>((g + 1) * ns));
    st.specific_m2.emplace_back(r.s2_spec.begin() + static_cast<std::ptrdiff_t>(g * ns),
                                r.s2_spec.begin() + static_cast<std::ptrdiff_t>((g + 1) * ns));
  }
  return st;
}

// The threaded CPU pass over category-major tables, with the group moments formed from its node masses.
MultigroupEStepStats cpu_stats(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                               std::span<const std::size_t> group_id, std::span<const Tables> tables,
                               const std::vector<std::vector<double>>& tg,
                               const std::vector<std::vector<std::vector<double>>>& ts, std::span<const double> lwg,
                               std::span<const double> lws, std::size_t qg, std::size_t qs, bool specific_moments,
                               reduced_pass::Workspace& ws) {
  reduced_pass::Inputs in = pass_inputs(v, y, observed, group_id, tables, lwg, lws, qg, qs);
  // The masses of the specific nodes are asked for only when their moments are wanted. Otherwise
  // specific_mass and specific_m2 stay at 0, which means not computed rather than no data.
  in.specific_mass = specific_moments;
  reduced_pass::Outputs out = reduced_pass::e_step(in, ws);
  const std::size_t n_groups = tables.size(), ns = v.n_specific;
  MultigroupEStepStats st;
  st.loglik = out.loglik;
  st.counts = std::move(out.counts);
  st.general_mass.assign(n_groups, 0.0);
  st.general_m1.assign(n_groups, 0.0);
  st.general_m2.assign(n_groups, 0.0);
  st.specific_mass.assign(n_groups, std::vector<double>(ns, 0.0));
  st.specific_m2.assign(n_groups, std::vector<double>(ns, 0.0));
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::size_t q = 0; q < qg; ++q) {
      // The moments are raw sums about 0 and not divided by the mass. Mass 2 at position 1 and
      // mass 2 at position 3 give 4, 8 and 20, hence mean 8 / 4 = 2 and variance 20 / 4 - 2^2 = 1.
      const double w = out.general_mass[g][q], x = tg[g][q];
      st.general_mass[g] += w;
      st.general_m1[g] += w * x;
      st.general_m2[g] += w * x * x;
    }
    if (!specific_moments) continue;
    for (std::size_t b = 0; b < ns; ++b) {
      for (std::size_t h = 0; h < qs; ++h) {
        const double w = out.specific_mass[g][b][h], x = ts[g][b][h];
        st.specific_mass[g][b] += w;
        // No first moment is kept: the specific nodes are placed as an SD times the rule's nodes,
        // with no mean to estimate.
        st.specific_m2[g][b] += w * x * x;
      }
    }
  }
  return st;
}

}  // namespace

// E-step of the single-group model on tables the caller has filled node-major, as
// fill_logprob_tables does. The GPU gets them as they are; if it declines, the CPU pass runs with
// one group and no specific moments, since only the log-likelihood and the counts are returned.
BifactorEStep e_step(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                     const Tables& tables, std::span<const double> log_wg, std::span<const double> log_ws,
                     std::size_t q_general, std::size_t q_specific, std::span<const double> general_nodes,
                     std::span<const double> specific_nodes, Device device) {
  const std::span<const Tables> tabs(&tables, 1);
  const std::vector<std::vector<double>> tg{std::vector<double>(general_nodes.begin(), general_nodes.end())};
  const std::vector<std::vector<std::vector<double>>> ts{
      std::vector<std::vector<double>>(v.n_specific, std::vector<double>(specific_nodes.begin(), specific_nodes.end()))};
  BifactorEStep out;
  if (auto r = try_gpu(v, y, observed, {}, 1, tabs, tg, ts, log_wg, log_ws, q_general, q_specific, device)) {
    out.loglik = r->loglik;
    out.counts = gpu_counts(v, *r, 0, q_general, q_specific);
    return out;
  }
  // Works on a copy, as the pass needs the other layout and the caller's tables are const.
  std::vector<Tables> by_category{tables};
  to_category_major(v, by_category);
  reduced_pass::Workspace ws;
  auto st = cpu_stats(v, y, observed, {}, by_category, tg, ts, log_wg, log_ws, q_general, q_specific, false, ws);
  out.loglik = st.loglik;
  out.counts = std::move(st.counts[0]);
  return out;
}

// E-step of several groups from their parameters and node positions, with the specific moments
// always formed. The workspace lasts for this one call; a caller that repeats the step can pass
// its own to detail::e_step_groups.
MultigroupEStepStats e_step_multigroup(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                       std::span<const std::size_t> group_id, std::size_t n_groups,
                                       const std::vector<std::vector<ItemParams>>& params,
                                       const std::vector<std::vector<double>>& tg,
                                       const std::vector<std::vector<std::vector<double>>>& ts,
                                       std::span<const double> log_wg, std::span<const double> log_ws,
                                       std::size_t qg, std::size_t qs, Device device) {
  reduced_pass::Workspace ws;
  return detail::e_step_groups(v, y, observed, group_id, n_groups, params, tg, ts, log_wg, log_ws, qg, qs, device,
                               true, ws);
}

MultigroupEStepStats detail::e_step_groups(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                           std::span<const std::size_t> group_id, std::size_t n_groups,
                                           const std::vector<std::vector<ItemParams>>& params,
                                           const std::vector<std::vector<double>>& tg,
                                           const std::vector<std::vector<std::vector<double>>>& ts,
                                           std::span<const double> log_wg, std::span<const double> log_ws,
                                           std::size_t qg, std::size_t qs, Device device, bool specific_moments,
                                           reduced_pass::Workspace& ws) {
  // The GPU takes node-major tables; the CPU pass reads them by category. Without an adapter the
  // tables are built for the CPU at once.
  const bool offer = gpu::adapter_allowed(device);
  std::vector<Tables> tables(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) build_tables(v, params[g], tg[g], ts[g], !offer, tables[g]);
  if (offer) {
    if (auto r = try_gpu(v, y, observed, group_id, n_groups, tables, tg, ts, log_wg, log_ws, qg, qs, device)) {
      return gpu_stats(v, *r, n_groups, qg, qs);
    }
    // The GPU declined after the tables had been built in its layout, so they are turned round
    // here rather than computed again.
    to_category_major(v, tables);
  } else if (device == Device::Gpu) {
    // try_gpu, which writes this notice when an offer is declined, is not reached on this path, so
    // the notice appears once either way.
    gpu::write_notice(gpu_bifactor::kFallbackNotice);
  }
  return cpu_stats(v, y, observed, group_id, tables, tg, ts, log_wg, log_ws, qg, qs, specific_moments, ws);
}

// ---- item M-step ----

namespace {

// x = [a_general, a_specific (with a specific factor), thresholds]: slope coordinates (node_general)
// or (node_general, node_specific).
GradedItemObjective item_objective(bool has_specific, std::span<const double> ng, std::span<const double> nsp,
                                   std::span<const double> counts, std::size_t n_cat) {
  const std::span<const double> cols[2] = {ng, nsp};
  return GradedItemObjective(std::span<const std::span<const double>>(cols, has_specific ? 2 : 1), counts, n_cat);
}

// Takes the number of categories from the length of x: the slopes are followed by n_cat - 1
// thresholds. Five values with a specific slope are 2 slopes and 3 thresholds, so 4 categories. A
// wrong has_specific shifts the count by one and reads a slope as a threshold.
std::size_t n_cat_of(std::span<const double> x, bool has_specific) { return x.size() - (has_specific ? 2 : 1) + 1; }

}  // namespace

// Evaluates once, at x, the objective that m_step_item minimises. The gradient follows the order
// of x: general slope, specific slope if there is one, thresholds.
ItemNegLL item_neg_ll_grad(std::span<const double> x, bool has_specific, std::span<const double> node_general,
                           std::span<const double> node_specific, std::span<const double> counts) {
  auto obj = item_objective(has_specific, node_general, node_specific, counts, n_cat_of(x, has_specific));
  ItemNegLL out;
  out.grad.assign(x.size(), 0.0);
  out.value = obj(x, out.grad);
  return out;
}

// Uses the same objective as the M-step, so the curvature belongs to the function that is
// minimised there.
void item_inverse_curvature(std::span<const double> x, bool has_specific, std::span<const double> node_general,
                            std::span<const double> node_specific, std::span<const double> counts, std::span<double> v) {
  auto obj = item_objective(has_specific, node_general, node_specific, counts, n_cat_of(x, has_specific));
  climb::inverse_curvature(obj, x, v);
}

// Moves one item's parameters with the expected counts held fixed. x comes in by value as the
// starting point and goes back as the result, so the caller's own vector changes only if the
// result is assigned to it. node_specific is not read for a general-only item.
std::vector<double> m_step_item(std::vector<double> x, bool has_specific, std::span<const double> node_general,
                                std::span<const double> node_specific, std::span<const double> counts,
                                std::size_t newton_iter, double ridge) {
  auto obj = item_objective(has_specific, node_general, node_specific, counts, n_cat_of(x, has_specific));
  poly::NewtonScratch scratch;
  poly::damped_newton_minimize(std::span<double>(x), obj, {.max_iter = newton_iter, .ridge = ridge}, scratch);
  return x;
}

// ---- shared helpers ----

namespace detail {

// Each start gets its own state from the one seed: the multiplier is odd, so different starts give
// different products modulo 2^64. The + 1 keeps start 0 from using the bare seed.
StartStream::StartStream(std::uint64_t seed, std::size_t start)
    : state(seed ^ ((static_cast<std::uint64_t>(start) + 1) * 0x9E3779B97F4A7C15ULL)) {}

// One SplitMix64 step. The shift by 11 leaves the 53 bits a double can hold, and the added half
// makes the smallest draw 2^-54 instead of 0.
double StartStream::uniform() {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return (static_cast<double>(z >> 11) + 0.5) * 0x1p-53;
}

double StartStream::normal() {
  // Box-Muller takes log(u1), so u1 is held away from 0 and from 1. The lower bound limits a draw
  // to sqrt(-2 log 1e-12), about 7.43 in size. Each call uses up two uniforms, so adding or
  // reordering calls changes all later draws of the stream.
  const double u1 = std::clamp(uniform(), 1e-12, 0.999999999999);
  const double u2 = uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

void sort_descending_total(std::vector<double>& v) {
  auto key = [](double x) {
    // Maps a double to an integer that sorts in the same order: for negative values all bits but
    // the sign are flipped, since their magnitude bits grow as the value falls. Comparing the
    // doubles directly would break the strict ordering stable_sort requires as soon as a NaN
    // turned up; here a NaN has a fixed place, and 0.0 comes before -0.0.
    auto i = std::bit_cast<std::int64_t>(x);
    return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
  };
  std::stable_sort(v.begin(), v.end(), [&](double a, double b) { return key(a) > key(b); });
}

bool item_ran_off(const ItemParams& p) {
  return slope_ran_off(p.a_general) || (p.a_specific && slope_ran_off(*p.a_specific));
}

bool slopes_ran_off(const std::vector<ItemParams>& items) {
  return std::any_of(items.begin(), items.end(), item_ran_off);
}

// project_slope leaves a slope exactly on the bound, so the test must be >=; with > a clamped
// slope would go unnoticed.
bool slopes_at_bound(std::span<const ItemParams> items) {
  const auto at = [](double a) { return std::fabs(a) >= kRunawaySlope; };
  return std::any_of(items.begin(), items.end(),
                     [&](const ItemParams& p) { return at(p.a_general) || (p.a_specific && at(*p.a_specific)); });
}

std::string end_reason(const em::Summary& run, bool slope_at_bound, bool unmoved) {
  // Tested before the run's own end: a run can meet its tolerance just because a slope is held at
  // the bound, and that must not be reported as convergence.
  if (slope_at_bound || run.end == em::End::Halted) return "slope_runaway";
  switch (run.end) {
    case em::End::Converged:
      // The run met its criterion, but the caller says that the parameters did not move, which
      // gets a name of its own.
      return unmoved ? "numerical_em_stall" : "tolerance_met";
    case em::End::Fell:
      return "loglik_decreased";
    default:
      return em::with_going_on("max_iter_reached", run);
  }
}

// Starting thresholds of one item from its observed proportions: entry k - 1 is the logit of the
// share of responses in category k or above. Counts 50, 30 and 20 give shares 0.5 and 0.2, so
// about 0 and -1.386. With `group` set only that group's persons count, and group_id must then
// have an entry per person; otherwise all persons are pooled.
std::vector<double> start_thresholds(std::span<const std::size_t> y, const Mask& observed, std::size_t n_persons,
                                     std::size_t n_items, std::size_t n_cat, std::size_t item,
                                     std::span<const std::size_t> group_id, std::optional<std::size_t> group) {
  // The small start count keeps the total above 0 even if the group has no response to this item.
  std::vector<double> c(n_cat, 0.001);
  check_interrupt();
  for (std::size_t p = 0; p < n_persons; ++p) {
    if (group && group_id[p] != *group) continue;
    const std::size_t cell = p * n_items + item;
    if (counted(observed, cell)) c[y[cell]] += 1.0;
  }
  double t = 0.0;
  for (double x : c) t += x;
  std::vector<double> d(n_cat - 1);
  double cum = 0.0;
  // Runs from the top category down, so cum is already the share at or above k, and d[k], which
  // the tie test reads, has been set.
  for (std::size_t k = n_cat - 1; k >= 1; --k) {
    cum += c[k] / t;
    // Keeps the logit finite when a share is 0 or 1; the clamp limits it to about 9.21 in size.
    const double v = std::min(std::max(cum, 1e-4), 0.9999);
    d[k - 1] = std::log(v / (1.0 - v));
    // the clamp can tie neighbours (a nearly empty category); keep the thresholds strictly decreasing
    if (k + 1 < n_cat && !(d[k - 1] > d[k])) d[k - 1] = d[k] + 1e-3;
  }
  return d;
}

// Flattens an item into the order item_objective expects: general slope, specific slope if
// present, thresholds. unpack_item is the inverse, and a change of order has to be made in both.
std::vector<double> pack_item(const ItemParams& p) {
  std::vector<double> x;
  x.reserve(p.thresholds.size() + 2);
  x.push_back(p.a_general);
  if (p.a_specific) x.push_back(*p.a_specific);
  x.insert(x.end(), p.thresholds.begin(), p.thresholds.end());
  return x;
}

void unpack_item(ItemParams& p, std::span<const double> x) {
  std::size_t i = 0;
  p.a_general = x[i++];
  // Whether x holds a specific slope is read from p and not from x, so p must already have the
  // layout of the item that was packed. Otherwise a threshold would be taken for a slope.
  if (p.a_specific) p.a_specific = x[i++];
  p.thresholds.assign(x.begin() + static_cast<std::ptrdiff_t>(i), x.end());
}

// The spans point into p itself, so writing through a block changes the item. p has to stay where
// it is, and its threshold vector must not reallocate, for as long as the blocks are used.
void add_item_blocks(std::vector<em::ParamBlock>& blocks, ItemParams& p) {
  blocks.push_back({std::span<double>(&p.a_general, 1), false});
  if (p.a_specific) blocks.push_back({std::span<double>(&*p.a_specific, 1), false});
  blocks.push_back({std::span<double>(p.thresholds), false});
}

// Holds a slope within the bound in both directions; slopes_at_bound later detects one that was
// stopped here.
void project_slope(double& a) { a = std::clamp(a, -kRunawaySlope, kRunawaySlope); }

// Restores the strictly decreasing order from left to right. The first threshold never moves, and
// each later one is compared with its neighbour as already corrected, so one push can carry on
// down the list. (1.0, 1.5, 0.9) becomes (1.0, 0.999998, 0.9).
void project_thresholds(std::span<double> d) {
  for (std::size_t k = 1; k < d.size(); ++k) {
    // The gap grows with the size of the threshold, since a fixed tiny one would be lost to
    // rounding at large values.
    const double cap = d[k - 1] - 1e-6 * (1.0 + std::fabs(d[k - 1]));
    // Written as a negation so that a NaN after a finite neighbour is replaced as well.
    if (!(d[k] < cap)) d[k] = cap;
  }
}

// Hands the items out one by one to workers, so m_step may write only what belongs to its item j.
void for_each_item(std::size_t n_items, const std::function<void(std::size_t)>& m_step) {
  for_units(
      n_items, 1,
      [&](std::size_t first, std::size_t end) {
        for (std::size_t j = first; j < end; ++j) m_step(j);
      },
      "bifactor M-step worker failed");
}

// Posterior mean and SD of the general factor for each person, at the given parameters and node
// positions. There is no GPU path here, so the tables are built category-major from the start. eap
// and sd are resized and overwritten.
void score_general(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                   std::span<const std::size_t> group_id, const std::vector<std::vector<ItemParams>>& params,
                   const std::vector<std::vector<double>>& tg, const std::vector<std::vector<std::vector<double>>>& ts,
                   std::span<const double> lwg, std::span<const double> lws, std::size_t qg, std::size_t qs,
                   std::vector<double>& eap, std::vector<double>& sd) {
  const std::size_t n_groups = params.size();
  std::vector<Tables> tables(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) build_tables(v, params[g], tg[g], ts[g], true, tables[g]);
  eap.assign(v.n_persons, 0.0);
  sd.assign(v.n_persons, 0.0);
  const reduced_pass::Inputs in = pass_inputs(v, y, observed, group_id, tables, lwg, lws, qg, qs);
  auto moments = [&](std::size_t p, std::span<const double> post) {
    // The positions are those of the person's own group, so the scores carry that group's mean and
    // SD instead of being relative to it.
    const auto& x = tg[group_id.empty() ? 0 : group_id[p]];
    double m1 = 0.0, m2 = 0.0;
    for (std::size_t q = 0; q < qg; ++q) {
      // post is taken as weights that sum to 1, so there is no division by a mass. Equal weights
      // at -1 and 1 give mean 0 and SD 1.
      m1 += post[q] * x[q];
      m2 += post[q] * x[q] * x[q];
    }
    eap[p] = m1;
    // When nearly all the weight sits on one node, rounding can make the difference slightly
    // negative, and the square root would be NaN.
    sd[p] = std::sqrt(std::max(m2 - m1 * m1, 0.0));
  };
  reduced_pass::general_posteriors(in, moments);
}

// Counts the observed responses per item and category in one flat table: with 4 categories,
// category 1 of item 2 is entry 2 * 4 + 1 = 9. Observed responses must be below n_cat, as validate
// checks, or the count would land in another item's row or past the end.
std::vector<std::size_t> category_counts(std::span<const std::size_t> y, const Mask& observed, std::size_t n_persons,
                                         std::size_t n_items, std::size_t n_cat) {
  std::vector<std::size_t> counts(n_items * n_cat, 0);
  for (std::size_t p = 0; p < n_persons; ++p) {
    // One person costs n_items cells, so the interval between interrupt checks is set in persons
    // from that cost.
    if (p % interrupt_period(n_items) == 0) check_interrupt();
    for (std::size_t j = 0; j < n_items; ++j) {
      const std::size_t cell = p * n_items + j;
      if (counted(observed, cell)) ++counts[j * n_cat + y[cell]];
    }
  }
  return counts;
}

}  // namespace detail

}  // namespace ortavel_core::bifactor_grm

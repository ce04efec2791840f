// Discrete mixture of Rasch or 2PL classes, started from the pooled 2PL fit of rasch/mmle.
#include "rasch/mixture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "format.hpp"
#include "lanes.hpp"
#include "lib/checked.hpp"
#include "lib/column.hpp"
#include "lib/em_driver.hpp"
#include "lib/interrupt.hpp"
#include "lib/rows.hpp"
#include "parallel.hpp"
#include "rasch/mmle.hpp"
#include "rng.hpp"

namespace ortavel_core::mixture {

namespace {

using mmle::kMaxIter;
using mmle::kNodes;

constexpr std::size_t kMaxClasses = 64;
constexpr std::size_t kMaxStarts = 1000;
constexpr std::size_t kWorkCap = 10000000;
constexpr std::size_t kCellCap = 60000000;

std::size_t parameter_count(std::size_t n_classes, std::size_t n_items, MixtureModel model) {
  const std::size_t per = model == MixtureModel::TwoPl ? 2 : 1;
  return n_classes * n_items * per + n_classes - 1;
}

// What one EM iteration reads: responses and the item-major log P / log(1 - P) tables.
struct EmTables {
  const double* y;
  const std::uint8_t* observed;
  const double* lp;
  const double* lq;
  const double* log_pi;
  const double* lw;
  std::size_t n_items, n_classes;
};

// Joint posterior of person i into `joint` (n_classes x 41); returns the person's log-likelihood.
// Responses are exactly 0 or 1, so the row of the answer is gathered instead of blending both.
// `picked` has room for n_items row pointers.
inline double person_posterior(const EmTables& t, std::size_t i, double* joint, const double** picked) {
  const std::size_t block = t.n_classes * kNodes;
  for (std::size_t c = 0; c < t.n_classes; ++c)
    for (std::size_t k = 0; k < kNodes; ++k) joint[c * kNodes + k] = t.log_pi[c] + t.lw[k];
  std::size_t n_rows = 0;
  for (std::size_t j = 0; j < t.n_items; ++j) {
    const std::size_t cell = i * t.n_items + j;
    if (t.observed[cell] != 0) picked[n_rows++] = (t.y[cell] != 0.0 ? t.lp : t.lq) + j * block;
  }
  rows::gather_add(joint, picked, n_rows, block);
  return rows::normalise_exp(joint, block);
}

// Per-worker scratch: the joint posterior and the row pointers of one person.
struct EmScratch {
  std::vector<double> joint;
  std::vector<const double*> rows;
  std::vector<double*> dsts;
};

// Persons [first, end) into seg = [log-likelihood, class masses, total posterior (block), posterior
// of the persons missing each item (n_items x block), of those answering 1 (same)]. The expected
// count of an item is the total less its missing part, so each person adds one row per missing or
// positive answer, not one per answer.
struct EStepBlock {
  template <class V>
  static OV_FORCE_INLINE void run(const EmTables& t, std::size_t first, std::size_t end, EmScratch& sc, double* seg) {
    const std::size_t block = t.n_classes * kNodes;
    double* mass = seg + 1;
    double* total = mass + t.n_classes;
    double* missing = total + block;
    double* r = missing + t.n_items * block;
    double* joint = sc.joint.data();
    unsigned tick = 0;
    const unsigned period = interrupt_period(t.n_items * block);
    for (std::size_t i = first; i < end; ++i) {
      check_interrupt_every(tick, period);  // one block may hold every person
      seg[0] += person_posterior(t, i, joint, sc.rows.data());
      for (std::size_t c = 0; c < t.n_classes; ++c)
        for (std::size_t k = 0; k < kNodes; ++k) mass[c] += joint[c * kNodes + k];
      std::size_t n_dsts = 0;
      sc.dsts[n_dsts++] = total;
      for (std::size_t j = 0; j < t.n_items; ++j) {
        const std::size_t cell = i * t.n_items + j;
        if (t.observed[cell] == 0) {
          sc.dsts[n_dsts++] = missing + j * block;
        } else if (t.y[cell] != 0.0) {
          sc.dsts[n_dsts++] = r + j * block;
        }
      }
      rows::scatter_add(sc.dsts.data(), n_dsts, joint, block);
    }
  }
};
void estep_block(const EmTables& t, std::size_t first, std::size_t end, EmScratch& sc, double* seg) {
  lanes::dispatch<EStepBlock>(t, first, end, sc, seg);
}

}  // namespace

Result<MixtureResult> run_mixture_em(std::span<const double> y, std::span<const std::uint8_t> observed, std::size_t n_persons,
                             std::size_t n_items, std::size_t n_classes, MixtureModel model, std::vector<double> a,
                             std::vector<double> b, std::vector<double> pi, const MixtureConfig& config) {
  const std::span<const double> x = mmle::nodes41();
  const std::span<const double> lw = mmle::log_weights41();
  const std::size_t block = n_classes * kNodes;  // one item's (class, node) cells
  // Item-major tables and counts: entry (j * n_classes + c) * 41 + k. The E-step output `acc` is
  // laid out as estep_block's segments; nk receives the expected counts, total less missing.
  std::vector<double> lp(n_items * block), lq(n_items * block), log_pi(n_classes), nk(n_items * block);
  const std::size_t off_total = 1 + n_classes, off_missing = off_total + block;
  const std::size_t off_r = off_missing + n_items * block;
  std::vector<double> acc(off_r + n_items * block), partial;
  const std::size_t person_block = accumulation_block_size(n_persons, acc.size());

  auto build_tables = [&] {
    for (std::size_t c = 0; c < n_classes; ++c) log_pi[c] = std::log(pi[c]);
    for (std::size_t j = 0; j < n_items; ++j)
      for (std::size_t c = 0; c < n_classes; ++c)
        for (std::size_t k = 0; k < kNodes; ++k) {
          const double z = x[k] * a[c * n_items + j] + b[c * n_items + j];
          const std::size_t e = (j * n_classes + c) * kNodes + k;
          lp[e] = mmle::log_p(z);
          lq[e] = mmle::log_q(z);
        }
  };
  const EmTables tab{y.data(), observed.data(), lp.data(), lq.data(), log_pi.data(), lw.data(), n_items, n_classes};
  auto scratch = [&] {
    return EmScratch{std::vector<double>(block), std::vector<const double*>(n_items), std::vector<double*>(1 + n_items)};
  };
  // One E-step: log-likelihood, class masses and expected counts summed in person-block order.
  auto e_step = [&] {
    block_accumulate(
        n_persons, person_block, std::span<double>(acc), partial, scratch,
        [&](EmScratch& sc, std::size_t first, std::size_t end, double* seg) {
          estep_block(tab, first, end, sc, seg);
        },
        "mixture E-step worker failed");
    for (std::size_t j = 0; j < n_items; ++j)
      for (std::size_t e = 0; e < block; ++e)
        nk[j * block + e] = acc[off_total + e] - acc[off_missing + j * block + e];
    return acc[0];
  };

  // The E-step at the parameters; returns the objective the M-step maximises, the log-likelihood (acc[0])
  // less the ridges.
  auto objective_e_step = [&] {
    build_tables();
    const double total = e_step();
    double ridge = config.ridge_b * mmle::sum_sq(b);
    if (model == MixtureModel::TwoPl) ridge += config.ridge_a * mmle::sum_sq(a);
    return total - 0.5 * ridge;
  };
  auto m_step = [&] {
    for (std::size_t c = 0; c < n_classes; ++c)
      for (std::size_t j = 0; j < n_items; ++j) {
        const std::span<const double> n(nk.data() + (j * n_classes + c) * kNodes, kNodes);
        const std::span<const double> r(acc.data() + off_r + (j * n_classes + c) * kNodes, kNodes);
        double& ac = a[c * n_items + j];
        double& bc = b[c * n_items + j];
        mmle::newton_2pl_item(ac, bc, n, r, model == MixtureModel::TwoPl ? config.ridge_a : 0.0, config.ridge_b,
                              config.newton_iter, model == MixtureModel::TwoPl);
      }
    double floored_sum = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
      const double share = acc[1 + c] / static_cast<double>(n_persons);
      pi[c] = share > config.pi_floor ? share : config.pi_floor;
      floored_sum += pi[c];
    }
    for (double& v : pi) v /= floored_sum;
  };
  // A trial keeps the slopes in their box and the class weights above their floor, summing to 1.
  auto project = [&] {
    for (double& v : a) v = std::clamp(v, -mmle::kSlopeBound, mmle::kSlopeBound);
    double sum = 0.0;
    for (double& v : pi) sum += (v = std::max(v, config.pi_floor));
    for (double& v : pi) v /= sum;
  };
  em::Hooks hooks;
  hooks.e_step = objective_e_step;
  hooks.m_step = m_step;
  hooks.project = project;
  hooks.trace_value = [&](double) { return acc[0]; };
  hooks.stop = [&](const em::StopInput& st) { return std::fabs(st.value - st.previous_value) < config.tol; };
  em::Options options;
  options.max_iter = config.max_iter;
  options.final_e_step = false;  // the scoring pass below reruns the person pass at the parameters left
  OV_TRY(em::Summary run, em::run_em(hooks, {{a, false}, {b, false}, {pi, true}}, options));

  MixtureResult res;
  res.n_classes = n_classes;
  res.model = model;
  res.loglik_trace = std::move(run.trace);
  res.n_iter = run.n_iter;
  res.converged = run.converged;
  res.termination_reason = mmle::run_reason(run);

  build_tables();
  res.class_posterior.assign(n_persons * n_classes, 0.0);
  res.map_class.assign(n_persons, 0);
  res.theta.assign(n_persons, 0.0);
  // Person scores at the final parameters (the person pass also sums their log-likelihood, unused).
  double total = 0.0;
  block_accumulate(
      n_persons, person_block, std::span<double>(&total, 1), partial, scratch,
      [&](EmScratch& sc, std::size_t first, std::size_t end, double* seg) {
        const double* joint = sc.joint.data();
        unsigned tick = 0;
        const unsigned period = interrupt_period(n_items * block);
        for (std::size_t i = first; i < end; ++i) {
          check_interrupt_every(tick, period);
          seg[0] += person_posterior(tab, i, sc.joint.data(), sc.rows.data());
          double th = 0.0;
          std::uint32_t best = 0;
          for (std::size_t c = 0; c < n_classes; ++c) {
            double pc = 0.0;
            for (std::size_t k = 0; k < kNodes; ++k) {
              pc += joint[c * kNodes + k];
              th += x[k] * joint[c * kNodes + k];
            }
            res.class_posterior[i * n_classes + c] = pc;
            if (pc > res.class_posterior[i * n_classes + best]) best = static_cast<std::uint32_t>(c);
          }
          res.map_class[i] = best;
          res.theta[i] = th;
        }
      },
      "mixture scoring worker failed");
  // A slope held at its bound is not a maximum of the likelihood the trace reports, nor is a class weight
  // held at its floor by a class whose posterior share lies below it: the first such unit ends the run.
  if (model == MixtureModel::TwoPl) {
    if (const std::size_t e = mmle::first_slope_at_bound(a); e < a.size()) {
      res.held_class = e / n_items;
      res.held_item = e % n_items;
    }
  }
  for (std::size_t c = 0; c < n_classes && res.held_class == MixtureResult::kNone; ++c) {
    double share = 0.0;
    for (std::size_t i = 0; i < n_persons; ++i) share += res.class_posterior[i * n_classes + c];
    if (share / static_cast<double>(n_persons) < config.pi_floor) res.held_class = c;
  }
  if (res.held_class != MixtureResult::kNone) res.converged = false;

  std::size_t big = 0;
  for (std::size_t e = 0; e < a.size(); ++e)
    if (std::fabs(a[e]) >= std::fabs(a[big])) big = e;
  if (!a.empty() && a[big] < 0.0) {
    for (double& v : a) v = -v;
    for (double& v : res.theta) v = -v;
  }
  res.a = std::move(a);
  res.b = std::move(b);
  res.pi = std::move(pi);
  res.n_parameters = parameter_count(n_classes, n_items, model);
  return res;
}

MixtureResult canonical_order(MixtureResult fit) {
  const std::size_t nc = fit.n_classes;
  const std::size_t nj = nc == 0 ? 0 : fit.a.size() / nc;
  std::vector<double> key(nc, 0.0);
  for (std::size_t c = 0; c < nc; ++c) {
    double s = 0.0;
    for (std::size_t j = 0; j < nj; ++j) s += fit.b[c * nj + j];
    key[c] = s / static_cast<double>(nj);
  }
  auto before = [&](std::size_t x, std::size_t y) {
    if (fit.pi[x] > fit.pi[y]) return true;
    if (fit.pi[y] > fit.pi[x]) return false;
    return key[x] < key[y];
  };
  // Stable insertion sort (at most 64 classes; the order need not be a strict weak ordering under NaN).
  std::vector<std::size_t> order(nc);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = 1; i < nc; ++i) {
    const std::size_t v = order[i];
    std::size_t p = i;
    while (p > 0 && before(v, order[p - 1])) {
      order[p] = order[p - 1];
      --p;
    }
    order[p] = v;
  }
  std::vector<std::uint32_t> new_index(nc);
  for (std::size_t c = 0; c < nc; ++c) new_index[order[c]] = static_cast<std::uint32_t>(c);
  MixtureResult out = fit;
  const std::size_t np = fit.map_class.size();
  for (std::size_t c = 0; c < nc; ++c) {
    const std::size_t o = order[c];
    std::copy_n(fit.a.begin() + static_cast<std::ptrdiff_t>(o * nj), nj, out.a.begin() + static_cast<std::ptrdiff_t>(c * nj));
    std::copy_n(fit.b.begin() + static_cast<std::ptrdiff_t>(o * nj), nj, out.b.begin() + static_cast<std::ptrdiff_t>(c * nj));
    out.pi[c] = fit.pi[o];
    for (std::size_t i = 0; i < np; ++i) out.class_posterior[i * nc + c] = fit.class_posterior[i * nc + o];
  }
  for (std::size_t i = 0; i < np; ++i) out.map_class[i] = new_index[fit.map_class[i]];
  if (fit.held_class < nc) out.held_class = new_index[fit.held_class];
  return out;
}

Status check_sizes(std::size_t y_size, std::size_t observed_size, std::size_t n_persons, std::size_t n_items,
                   std::size_t n_classes, const MixtureConfig& config) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be >= 1");
  if (n_classes < 1 || n_classes > kMaxClasses) return fail(format("n_classes must be in 1..={}", kMaxClasses));
  if (config.max_iter < 1 || config.max_iter > kMaxIter) return fail(format("max_iter must be in 1..={}", kMaxIter));
  if (!std::isfinite(config.tol) || config.tol < 0.0) return fail("tol must be finite and non-negative");
  if (config.newton_iter == 0) return fail("newton_iter must be positive");
  if (config.n_starts < 1 || config.n_starts > kMaxStarts) return fail(format("n_starts must be in 1..={}", kMaxStarts));
  if (!std::isfinite(config.ridge_a) || config.ridge_a < 0.0) return fail("ridge_a must be finite and non-negative");
  if (!std::isfinite(config.ridge_b) || config.ridge_b < 0.0) return fail("ridge_b must be finite and non-negative");
  if (!std::isfinite(config.start_spread) || config.start_spread < 0.0)
    return fail("start_spread must be finite and non-negative");
  if (!(std::isfinite(config.pi_floor) && config.pi_floor > 0.0 &&
        config.pi_floor < 1.0 / static_cast<double>(n_classes)))
    return fail("pi_floor must be finite and in (0, 1/n_classes)");
  const std::size_t work = config.max_iter * n_classes * config.n_starts;  // at most 6.4e9, no overflow
  if (work > kWorkCap) return fail(format("mixture work {} exceeds the cap {}", work, kWorkCap));
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  OV_TRY(const std::size_t ci, checked_mul_usize(n_classes, n_items, "n_classes * n_items overflows usize"));
  OV_TRY(const std::size_t cn, checked_mul_usize(n_classes, kNodes, "class-node size overflows"));
  (void)cn;
  OV_TRY(const std::size_t cin, checked_mul_usize(ci, kNodes, "class-item-node overflow"));
  OV_TRY(const std::size_t pc, checked_mul_usize(n_persons, n_classes, "person-class size overflows"));
  if (cin > kCellCap) return fail(format("{} buffer {} cells exceeds the cap {}", "class-item-node", cin, kCellCap));
  if (pc > kCellCap) return fail(format("{} buffer {} cells exceeds the cap {}", "person-class", pc, kCellCap));
  OV_TRY(const std::size_t two_ci, checked_mul_usize(ci, 2, "parameter count overflows"));
  OV_TRY(const std::size_t n_par, checked_add_usize(two_ci, n_classes - 1, "parameter count overflows"));
  (void)n_par;
  if (y_size != n_cells || observed_size != n_cells) return fail("y and observed must have length n_persons * n_items");
  return {};
}

namespace {

// The fit on validated responses in which every item has both answers.
Result<MixtureResult> fit_items(std::span<const double> y, std::span<const std::uint8_t> observed,
                                std::size_t n_persons, std::size_t n_items, std::size_t n_classes, MixtureModel model,
                                const MixtureConfig& config) {
  const std::size_t ci = n_classes * n_items;
  if (n_classes == 1) {
    std::vector<double> b(n_items);
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt();
      b[j] = mmle::start_intercept(y, observed, n_persons, n_items, j);
    }
    OV_TRY(MixtureResult run, run_mixture_em(y, observed, n_persons, n_items, 1, model,
                                             std::vector<double>(n_items, 1.0), std::move(b), {1.0}, config));
    return canonical_order(std::move(run));
  }

  const mmle::MmleConfig pre{config.max_iter, 1e-4, config.ridge_a, config.ridge_b, config.newton_iter};
  OV_TRY(const mmle::MmleResult pooled, mmle::fit_mmle_2pl(y, observed, n_persons, n_items, pre));
  std::optional<MixtureResult> best;
  for (std::size_t s = 0; s < config.n_starts; ++s) {
    check_interrupt();
    std::vector<double> a(ci), b(ci);
    for (std::size_t c = 0; c < n_classes; ++c)
      for (std::size_t j = 0; j < n_items; ++j) a[c * n_items + j] = model == MixtureModel::Rasch ? 1.0 : pooled.a[j];
    if (s == 0) {
      const double mid = static_cast<double>(n_classes - 1) / 2.0;
      for (std::size_t c = 0; c < n_classes; ++c)
        for (std::size_t j = 0; j < n_items; ++j)
          b[c * n_items + j] = pooled.b[j] + config.start_spread * (static_cast<double>(c) - mid);
    } else {
      Lcg64 gen(static_cast<std::uint64_t>(s) * 0x9E3779B97F4A7C15ULL ^ config.seed);
      for (std::size_t c = 0; c < n_classes; ++c)
        for (std::size_t j = 0; j < n_items; ++j)
          b[c * n_items + j] = config.start_spread * (2.0 * gen.uniform() - 1.0) + pooled.b[j];
    }
    std::vector<double> pi(n_classes, 1.0 / static_cast<double>(n_classes));
    OV_TRY(MixtureResult run, run_mixture_em(y, observed, n_persons, n_items, n_classes, model, std::move(a),
                                             std::move(b), std::move(pi), config));
    if (!best || run.loglik_trace.back() > best->loglik_trace.back()) best = std::move(run);
  }
  return canonical_order(std::move(*best));
}

// The reason the fit ended, naming a held unit by its class in the result's order and its item among the
// caller's (`kept` maps the items fitted to them; empty where every item was fitted).
MixtureResult with_reason(MixtureResult fit, std::span<const std::size_t> kept) {
  if (fit.held_class == MixtureResult::kNone) {
    // the run's own end
  } else if (fit.held_item == MixtureResult::kNone) {
    fit.termination_reason = format("pi_at_floor (class {})", fit.held_class);
  } else {
    fit.termination_reason = format("slope_at_bound (class {}, item {})", fit.held_class,
                                    kept.empty() ? fit.held_item : kept[fit.held_item]);
  }
  return fit;
}

}  // namespace

Result<MixtureResult> fit_mixture(std::span<const double> y, std::span<const std::uint8_t> observed,
                                  std::size_t n_persons, std::size_t n_items, std::size_t n_classes,
                                  MixtureModel model, const MixtureConfig& config) {
  OV_CHECK(check_sizes(y.size(), observed.size(), n_persons, n_items, n_classes, config));
  const std::size_t n_cells = y.size();
  unsigned tick = 0;
  // Per item: bit 1 some observed answer right, bit 0 some observed answer wrong.
  std::vector<std::uint8_t> answers(n_items, 0);
  for (std::size_t cell = 0; cell < n_cells; ++cell) {
    check_interrupt_every(tick, interrupt_period(1));
    if (observed[cell] == 0) continue;
    if (!(y[cell] == 0.0 || y[cell] == 1.0))
      return fail(format("y[{}] must be 0 or 1 where observed; got {}", cell, y[cell]));
    answers[cell % n_items] |= y[cell] == 1.0 ? 2 : 1;
  }
  for (std::size_t j = 0; j < n_items; ++j)
    if (answers[j] == 0) return fail(format("item {} has no observed responses", j));

  // Items answered alike by everyone who answers them have no finite intercept (and no slope): fit
  // the others and report those at their limits.
  std::vector<int> side(n_items, 0);  // +1 all right, -1 all wrong
  std::vector<std::size_t> kept, excluded;
  for (std::size_t j = 0; j < n_items; ++j) {
    side[j] = answers[j] == 3 ? 0 : answers[j] == 2 ? 1 : -1;
    (side[j] == 0 ? kept : excluded).push_back(j);
  }
  if (excluded.empty()) {
    OV_TRY(MixtureResult fit, fit_items(y, observed, n_persons, n_items, n_classes, model, config));
    return with_reason(std::move(fit), {});
  }
  const std::string list = index_list(excluded);
  if (kept.empty())
    return fail(format("every item is answered the same way by every person who answers it (constant item{} {}); "
                       "no item is left to fit",
                       excluded.size() > 1 ? "s" : "", list));
  const std::size_t m = kept.size();
  const std::vector<double> yk = without_columns(y, n_persons, n_items, excluded);
  const std::vector<std::uint8_t> ok = without_columns(observed, n_persons, n_items, excluded);
  OV_TRY(MixtureResult fit, fit_items(yk, ok, n_persons, m, n_classes, model, config));
  std::vector<double> a, b;
  a.reserve(n_classes * n_items);
  b.reserve(n_classes * n_items);
  const double inf = std::numeric_limits<double>::infinity();
  const double a_out = model == MixtureModel::Rasch ? 1.0 : std::numeric_limits<double>::quiet_NaN();
  for (std::size_t c = 0; c < n_classes; ++c) {
    const auto ac = with_columns(std::span<const double>(fit.a).subspan(c * m, m), n_items, excluded,
                                 [&](std::size_t) { return a_out; });
    const auto bc = with_columns(std::span<const double>(fit.b).subspan(c * m, m), n_items, excluded,
                                 [&](std::size_t j) { return side[j] > 0 ? inf : -inf; });
    a.insert(a.end(), ac.begin(), ac.end());
    b.insert(b.end(), bc.begin(), bc.end());
  }
  fit.a = std::move(a);
  fit.b = std::move(b);
  fit.excluded_items = std::move(excluded);
  return with_reason(std::move(fit), kept);
}

}  // namespace ortavel_core::mixture

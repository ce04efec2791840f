/*
 * Computes standard errors for a fitted bifactor graded model by packing the estimates into one
 * flat parameter vector and assembling the observed information matrix over it. An E-step at the
 * estimates gives expected counts per item, node and category, from which the analytic gradient
 * and Hessian of the expected log-likelihood are formed. One further E-step per parameter, at a
 * slightly moved vector, gives the mixed term by differencing gradients. The symmetrised, negated
 * sum is then inverted through a Cholesky factor. Packing, labels, gradient and Hessian all share
 * the index layout held in the item specs, so they must change together.
 */
#include "bifactor/oakes.hpp"

#include <cmath>

#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "lib/standard_error.hpp"
#include "poly_kernels.hpp"

namespace ortavel_core::bifactor_oakes {

namespace bg = bifactor_grm;

namespace {

// Maps an item to its indices in the flat parameter vector. With 3 categories, an item 0 that has
// a specific slope holds positions 0 to 3, and an item 1 without one holds 4 to 6.
struct ItemSpec {
  std::vector<std::size_t> positions;  // a_general, [a_specific], thresholds
  bool has_specific = false;
};

// Each vector is indexed by item first. Row m of an item's counts, n_cat values starting at m *
// n_cat, belongs to the node whose coordinates are entry m of the two node vectors.
struct OakesPosterior {
  std::vector<std::vector<double>> counts, node_general, node_specific;
};

class PosteriorProvider {
 public:
  virtual ~PosteriorProvider() = default;
  virtual Result<OakesPosterior> posterior_at(std::span<const double> theta) const = 0;
};

// Keeps its own copy of the responses and mask and takes over the validated data and rules, so
// repeated E-steps differ only in the parameters passed in.
class Stage1Provider final : public PosteriorProvider {
 public:
  Stage1Provider(std::span<const std::size_t> y, const bg::Mask& observed, bg::Validated v, bg::Rule gr, bg::Rule sr,
                 std::vector<ItemSpec> specs)
      : y_(y.begin(), y.end()), v_(std::move(v)), gr_(std::move(gr)), sr_(std::move(sr)), specs_(std::move(specs)) {
    if (observed) obs_.emplace(observed->begin(), observed->end());
    // The E-step takes log weights; they don't depend on the parameters, so they are formed once
    // here and reused by every call.
    for (double w : gr_.weights) lwg_.push_back(std::log(w));
    for (double w : sr_.weights) lws_.push_back(std::log(w));
  }

  // Reverses the packing done in bifactor_oakes_se. An item without a specific slope leaves
  // a_specific unset, and whatever follows the slopes is read as thresholds.
  std::vector<bg::ItemParams> unpack(std::span<const double> theta) const {
    std::vector<bg::ItemParams> params(specs_.size());
    for (std::size_t j = 0; j < specs_.size(); ++j) {
      const auto& pos = specs_[j].positions;
      std::size_t i = 0;
      params[j].a_general = theta[pos[i++]];
      if (specs_[j].has_specific) params[j].a_specific = theta[pos[i++]];
      for (; i < pos.size(); ++i) params[j].thresholds.push_back(theta[pos[i]]);
    }
    return params;
  }

  // Rebuilds the probability tables at theta and runs one E-step, then lists each item's nodes in
  // the row order of its counts so the derivative code needs no knowledge of the grid.
  Result<OakesPosterior> posterior_at(std::span<const double> theta) const override {
    const auto params = unpack(theta);
    const std::size_t qg = gr_.nodes.size(), qs = sr_.nodes.size();
    const auto tables = bg::fill_logprob_tables(v_, params, gr_.nodes, sr_.nodes, qg, qs);
    bg::Mask mask;
    if (obs_) mask = std::span<const std::uint8_t>(*obs_);
    auto es = bg::e_step(v_, y_, mask, tables, lwg_, lws_, qg, qs, gr_.nodes, sr_.nodes, Device::Cpu);
    OakesPosterior post;
    post.counts = std::move(es.counts);
    post.node_general.resize(specs_.size());
    post.node_specific.resize(specs_.size());
    for (std::size_t j = 0; j < specs_.size(); ++j) {
      if (specs_[j].has_specific) {
        // The general node is the outer loop, so node (t, h) becomes row t * qs + h; with qs = 11,
        // t = 2 and h = 3 give row 25. Swapping the loops would pair counts with the wrong
        // coordinates.
        for (std::size_t t = 0; t < qg; ++t) {
          for (std::size_t h = 0; h < qs; ++h) {
            post.node_general[j].push_back(gr_.nodes[t]);
            post.node_specific[j].push_back(sr_.nodes[h]);
          }
        }
      } else {
        // Without a specific slope there is one row per general node, and the zero coordinate
        // removes the specific term from the linear predictor.
        post.node_general[j] = gr_.nodes;
        post.node_specific[j].assign(qg, 0.0);
      }
    }
    return post;
  }

 private:
  std::vector<std::size_t> y_;
  std::optional<std::vector<std::uint8_t>> obs_;
  bg::Validated v_;
  bg::Rule gr_, sr_;
  std::vector<double> lwg_, lws_;
  std::vector<ItemSpec> specs_;
};

// Gradient of the expected log-likelihood at theta with the counts held fixed. Theta and the
// posterior are separate arguments because the mixed term needs them taken at different points.
std::vector<double> q_gradient_analytic(std::span<const double> theta, const OakesPosterior& post,
                                        std::span<const ItemSpec> specs, std::size_t n_cat) {
  std::vector<double> g(theta.size(), 0.0), thr(n_cat - 1), dd(n_cat - 1);
  for (std::size_t j = 0; j < specs.size(); ++j) {
    check_interrupt();  // an item's nodes times its parameters
    const auto& pos = specs[j].positions;
    const std::size_t e = specs[j].has_specific ? 2 : 1;
    const double a = theta[pos[0]], b = specs[j].has_specific ? theta[pos[1]] : 0.0;
    for (std::size_t l = 0; l + 1 < n_cat; ++l) thr[l] = theta[pos[e + l]];
    for (std::size_t m = 0; m < post.node_general[j].size(); ++m) {
      const double x = post.node_general[j][m], z = post.node_specific[j][m];
      const std::span<const double> r(post.counts[j].data() + m * n_cat, n_cat);
      const double db = poly::grm_node_gradient_into(thr, r, a * x + b * z, dd);
      // The kernel returns the derivative in the linear predictor a * x + b * z; the chain rule
      // multiplies it by x for the general slope and by z for the specific one.
      g[pos[0]] += db * x;
      if (specs[j].has_specific) g[pos[1]] += db * z;
      for (std::size_t l = 0; l + 1 < n_cat; ++l) g[pos[e + l]] += dd[l];
    }
  }
  return g;
}

// Second derivatives with the counts held fixed, as a full k x k row-major matrix. Parameters of
// different items never meet in a term, so entries between items stay zero.
std::vector<double> q_hessian_analytic(std::span<const double> theta, const OakesPosterior& post,
                                       std::span<const ItemSpec> specs, std::size_t n_cat) {
  const std::size_t k = theta.size(), nt = n_cat - 1;
  std::vector<double> h = filled_checked(k * k, 0.0), thr(nt), cross(nt), ddd(nt * nt);
  for (std::size_t j = 0; j < specs.size(); ++j) {
    check_interrupt();  // an item's nodes times its parameters
    const auto& pos = specs[j].positions;
    const bool sp = specs[j].has_specific;
    const std::size_t e = sp ? 2 : 1;
    // The 0 given to ib without a specific slope is only a filler: it is a real index of another
    // parameter, so each use of ib must stay behind sp.
    const std::size_t ia = pos[0], ib = sp ? pos[1] : 0;
    const double a = theta[ia], b = sp ? theta[ib] : 0.0;
    for (std::size_t l = 0; l < nt; ++l) thr[l] = theta[pos[e + l]];
    for (std::size_t m = 0; m < post.node_general[j].size(); ++m) {
      const double x = post.node_general[j][m], z = post.node_specific[j][m];
      const std::span<const double> r(post.counts[j].data() + m * n_cat, n_cat);
      const double dbb = poly::grm_node_hessian_into(thr, r, a * x + b * z, cross, ddd);
      h[ia * k + ia] += dbb * x * x;
      if (sp) {
        h[ib * k + ib] += dbb * z * z;
        h[ia * k + ib] += dbb * x * z;
        h[ib * k + ia] += dbb * x * z;
      }
      for (std::size_t l = 0; l < nt; ++l) {
        const std::size_t il = pos[e + l];
        h[ia * k + il] += x * cross[l];
        h[il * k + ia] += x * cross[l];
        if (sp) {
          h[ib * k + il] += z * cross[l];
          h[il * k + ib] += z * cross[l];
        }
        // This loop runs over both threshold indices and so fills both triangles itself, unlike
        // the slope terms above, which are written twice.
        for (std::size_t l2 = 0; l2 < nt; ++l2) h[il * k + pos[e + l2]] += ddd[l * nt + l2];
      }
    }
  }
  return h;
}

}  // namespace

// Factors a into L times its transpose, then for each unit vector solves forward with L and
// backward with the transpose to get one column of the inverse. For rows (4, 2) and (2, 3), L has
// 2, then 1 and sqrt(2), and the inverse is (0.375, -0.25) and (-0.25, 0.5).
Result<std::vector<double>> cholesky_inverse(std::span<const double> a, std::size_t n) {
  std::vector<double> l = filled_checked(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt();  // a row of the factor costs i^2
    for (std::size_t j = 0; j <= i; ++j) {
      double s = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
      if (j < i) {
        l[i * n + j] = s / l[j * n + j];
        continue;
      }
      // Tested before the size of the pivot, because a NaN compares false with the bound below and
      // would pass on into the square root.
      if (!std::isfinite(s)) {
        return fail(format("observed information is not positive definite (cholesky pivot {} is non-finite); SEs "
                           "unavailable",
                           i));
      }
      // The bound is absolute, not scaled to the matrix. It also keeps every later division by a
      // diagonal entry away from zero.
      if (s <= 1e-12) {
        return fail(format("observed information is not positive definite (cholesky pivot {} = {} <= {}); SEs "
                           "unavailable",
                           i, fmt_exp(s, 3), fmt_exp_shortest(1e-12)));
      }
      l[i * n + i] = std::sqrt(s);
    }
  }
  std::vector<double> inv = filled_checked(n * n, 0.0), r(n), q(n);
  for (std::size_t c = 0; c < n; ++c) {
    check_interrupt();  // a column of the inverse costs n^2
    for (std::size_t i = 0; i < n; ++i) {
      double s = (i == c) ? 1.0 : 0.0;
      for (std::size_t k = 0; k < i; ++k) s -= l[i * n + k] * r[k];
      r[i] = s / l[i * n + i];
    }
    // The index is unsigned, so it is tested and then decremented in one expression; a condition
    // of ii >= 0 would never end.
    for (std::size_t ii = n; ii-- > 0;) {
      double s = r[ii];
      for (std::size_t k = ii + 1; k < n; ++k) s -= l[k * n + ii] * q[k];
      q[ii] = s / l[ii * n + ii];
    }
    for (std::size_t i = 0; i < n; ++i) inv[i * n + c] = q[i];
  }
  return inv;
}

namespace {

// The settings the data are validated with (the fit's own checks, one pass of nothing).
bg::BifactorConfig validation_config(const BifactorOakesConfig& config) {
  // Only the two node counts come from the caller; this object goes to the size and data checks
  // and no fit is run with it.
  bg::BifactorConfig bc;
  bc.q_general = config.q_general;
  bc.q_specific = config.q_specific;
  bc.max_iter = 1;
  bc.tol = 1.0;
  bc.n_starts = 1;
  bc.seed = 0;
  bc.newton_iter = 1;
  bc.ridge = 1e-8;
  return bc;
}

}  // namespace

Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t specific_map_size,
                   std::size_t n_persons, std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                   const BifactorOakesConfig& config) {
  if (config.q_general == 0) return fail(format("q_general must be >= 1; got {}", config.q_general));
  if (config.q_specific == 0) return fail(format("q_specific must be >= 1; got {}", config.q_specific));
  // The step is a divisor in the forward difference, so zero must be refused; the negated
  // comparison and the finiteness test together also refuse NaN and infinity.
  if (!std::isfinite(config.fd_step) || !(config.fd_step > 0.0)) return fail("fd_step must be finite and positive");
  OV_CHECK(bg::check_sizes(y_size, observed_size, specific_map_size, n_persons, n_items, n_specific, n_cat,
                           validation_config(config)));
  // The information and its work matrices are k x k, k at most n_items x (n_cat + 1) parameters (two
  // slopes and n_cat - 1 thresholds an item); more categories than persons are refused by the data first.
  if (n_cat > n_persons) return {};
  // Saturating keeps an overflowing product huge instead of letting it wrap to a small count that
  // fits the budget. For 20 items of 5 categories the bound is 20 * 6 = 120 parameters.
  return check_information_budget(saturating_mul(n_items, n_cat + 1));
}

// Invalid input is returned as a failure, whereas an information matrix that can't be inverted is
// a normal result: labels and information are filled, non_pd_reason says why, and vcov and se stay
// unset.
Result<BifactorOakesOutput> bifactor_oakes_se(std::span<const double> a_general, std::span<const double> a_specific,
                                              std::span<const double> threshold, std::span<const std::size_t> y,
                                              const bg::Mask& observed, std::span<const std::int32_t> specific_map,
                                              std::size_t n_persons, std::size_t n_items, std::size_t n_specific,
                                              std::size_t n_cat, const BifactorOakesConfig& config) {
  OV_CHECK(check_sizes(y.size(), observed ? std::optional(observed->size()) : std::nullopt, specific_map.size(),
                       n_persons, n_items, n_specific, n_cat, config));
  OV_TRY(bg::Validated v,
         bg::validate(y, observed, specific_map, n_persons, n_items, n_specific, n_cat, validation_config(config)));
  OV_TRY(bg::Rule gr, bg::gh_rule(config.q_general));
  OV_TRY(bg::Rule sr, bg::gh_rule(config.q_specific));

  BifactorOakesOutput out;
  std::vector<ItemSpec> specs(n_items);
  std::size_t pos = 0;
  // Positions and labels are handed out in the same pass, so labels[i] names row and column i of
  // the information and entry i of the standard errors.
  for (std::size_t j = 0; j < n_items; ++j) {
    specs[j].has_specific = v.item_specific[j].has_value();
    specs[j].positions.push_back(pos++);
    out.labels.push_back(format("a_general:{}", j));
    if (specs[j].has_specific) {
      specs[j].positions.push_back(pos++);
      out.labels.push_back(format("a_specific:{}", j));
    }
    for (std::size_t l = 0; l + 1 < n_cat; ++l) {
      specs[j].positions.push_back(pos++);
      out.labels.push_back(format("d:{}:{}", j, l));
    }
  }
  // Must come before the packing loop, which indexes these spans directly, and before v is moved
  // into the provider.
  OV_CHECK(bg::check_param_shapes(v, a_general, a_specific, threshold));
  const std::size_t k = pos;
  std::vector<double> theta;
  theta.reserve(k);
  for (std::size_t j = 0; j < n_items; ++j) {
    theta.push_back(a_general[j]);
    if (specs[j].has_specific) theta.push_back(a_specific[j]);
    for (std::size_t l = 0; l + 1 < n_cat; ++l) theta.push_back(threshold[j * (n_cat - 1) + l]);
  }
  // The specs are copied, not moved, since the gradient and Hessian calls below still read them.
  const Stage1Provider provider(y, observed, std::move(v), std::move(gr), std::move(sr), specs);
  const PosteriorProvider& pp = provider;
  OV_TRY(const OakesPosterior p0, pp.posterior_at(theta));
  const auto h = q_hessian_analytic(theta, p0, specs, n_cat);
  const auto g0 = q_gradient_analytic(theta, p0, specs, n_cat);
  std::vector<double> cm = filled_checked(k * k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    check_interrupt();
    // The step grows with the parameter, and the added 1 keeps it nonzero at 0. With fd_step =
    // 1e-4, a value of 2 moves by 3e-4.
    const double step = config.fd_step * (std::fabs(theta[j]) + 1.0);
    std::vector<double> plus = theta;
    plus[j] += step;
    OV_TRY(const OakesPosterior pj, pp.posterior_at(plus));
    // Only the posterior comes from the moved point; the gradient is still taken at theta. Passing
    // plus here would add the curvature already held in h and count it twice.
    const auto gp = q_gradient_analytic(theta, pj, specs, n_cat);
    for (std::size_t l = 0; l < k; ++l) cm[j * k + l] = (gp[l] - g0[l]) / step;
  }
  out.information = filled_checked(k * k, 0.0);
  bool finite = true;
  for (std::size_t r = 0; r < k; ++r) {
    check_interrupt();
    for (std::size_t c = 0; c < k; ++c) {
      // Averages the sum of both terms with its transpose, since forward differences leave cm
      // slightly asymmetric. If h is -3 on both sides and cm holds 1.0 and 1.2, both entries
      // become 1.9.
      const double v2 = -0.5 * (((h[r * k + c] + cm[r * k + c]) + h[c * k + r]) + cm[c * k + r]);
      out.information[r * k + c] = v2;
      if (!std::isfinite(v2)) finite = false;
    }
  }
  if (!finite) {
    out.non_pd_reason = "observed information has non-finite entries; SEs unavailable";
    return out;
  }
  auto inv = cholesky_inverse(out.information, k);
  if (!inv) {
    out.non_pd_reason = inv.error();
    return out;
  }
  std::vector<double> se(k);
  // The diagonal is read before the next statement moves the matrix out of inv.
  for (std::size_t i = 0; i < k; ++i) se[i] = std::sqrt((*inv)[i * k + i]);
  out.vcov = std::move(inv).value();
  out.se = std::move(se);
  out.positive_definite = true;
  return out;
}

}  // namespace ortavel_core::bifactor_oakes

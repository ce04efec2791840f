// neg_loglik_and_grad: the penalized joint likelihood of the latent-space family.
#include "frame/args.hpp"
#include "frame/build.hpp"
#include "format.hpp"
#include "frame/convert.hpp"
#include "lib/latent.hpp"

namespace vozo_ortavel_core {

using namespace frame;
using namespace frame::types;
namespace oc = ortavel_core;

// Checks the shapes, copies the parameters into flat vectors, evaluates once on the chosen device
// and returns (objective, gradients, loglik). No optimisation happens here.
static PyObject* neg_loglik_and_grad(const Args& a) {
  const auto device = oc::DeviceParser::parse(a.str("device"));
  if (!device) throw_value_error("device must be one of ['cpu', 'gpu', 'auto']");

  const ArrayArg& y = a.array("y");
  // Null when no mask was given, and tested before each use below.
  const ArrayArg* mask = a.opt_array("mask");
  const ArrayArg& factor_id = a.array("factor_id");
  const ArrayArg& theta = a.array("theta");
  const ArrayArg& alpha = a.array("alpha");
  const ArrayArg& b = a.array("b");
  const ArrayArg& xi = a.array("xi");
  const ArrayArg& zeta = a.array("zeta");

  // The responses fix the numbers of persons and items, theta the trait dimensions and xi the
  // latent ones; the other arrays are measured against these four sizes.
  const std::size_t n_persons = y.shape(0), n_items = y.shape(1);
  const std::size_t n_dims = theta.shape(1), latent_dim = xi.shape(1);
  // The parameters travel on as flat vectors without their shapes, so a mismatch has to be caught
  // here. With 100 persons, 20 items and xi of shape (100, 2), zeta must be (20, 2).
  if (factor_id.shape(0) != n_items) throw_value_error("factor_id length must match number of items");
  if (theta.shape(0) != n_persons) throw_value_error("theta row count must match number of persons");
  if (alpha.shape(0) != n_items) throw_value_error("alpha length must match number of items");
  if (b.shape(0) != n_items) throw_value_error("b length must match number of items");
  if (xi.shape(0) != n_persons) throw_value_error("xi row count must match number of persons");
  if (zeta.shape(0) != n_items || zeta.shape(1) != latent_dim)
    throw_value_error("zeta shape must match number of items and xi latent dimension");
  // Zero-width arrays pass the comparisons above, since xi of shape (100, 0) agrees with zeta of
  // shape (20, 0).
  if (n_dims < 1 || latent_dim < 1) throw_value_error("parameter dimensions must be positive");
  if (mask != nullptr && (mask->shape(0) != n_persons || mask->shape(1) != n_items))
    throw_value_error("mask shape must match responses");

  // Needs n_dims, because the factor ids are converted against the number of trait dimensions.
  const auto fid = unwrap(convert_factor_id(factor_id.slice<std::int64_t>(), n_dims));
  const ModelType model = unwrap(parse_model_type(a.str("model")));
  if (n_dims != 1 && (model == ModelType::ULS2PLM || model == ModelType::ULSRM))
    throw_value_error(oc::format("{} requires one trait dimension", unicode_upper(a.str("model"))));

  oc::Params params;
  params.theta = theta.to_vector<double>();
  params.alpha = alpha.to_vector<double>();
  params.b = b.to_vector<double>();
  params.xi = xi.to_vector<double>();
  params.zeta = zeta.to_vector<double>();
  params.tau = a.f64("tau");

  const auto ys = y.slice<double>();
  // Declared outside the branch because mask_span points into it and must stay valid until the
  // evaluation below has returned.
  std::vector<std::uint8_t> mask_bytes;
  if (mask != nullptr) mask_bytes = mask->to_bytes();
  std::optional<std::span<const bool>> mask_span;
  if (mask != nullptr)
    mask_span = std::span<const bool>(reinterpret_cast<const bool*>(mask_bytes.data()), mask_bytes.size());

  const oc::ModelSpec spec{n_persons, n_items, n_dims, latent_dim, a.f64("eps_distance"), model};
  // The members are filled by position and are all doubles, so two swapped entries would still
  // compile. The order is four lambdas for theta, xi, zeta and b, then those for alpha and tau,
  // then the two mu values.
  const oc::PenaltySpec penalty{a.f64("lambda_theta"), a.f64("lambda_xi"),    a.f64("lambda_zeta"),
                                a.f64("lambda_b"),     a.f64("lambda_alpha"), a.f64("lambda_tau"),
                                a.f64("mu_alpha"),     a.f64("mu_tau")};

  const oc::JointResult r = oc::neg_loglik_and_grad_device(*device, ys, mask_span, fid, params, spec, penalty);

  // The scalar tau gradient is wrapped as a span of length one, so every entry of the dict is a
  // list.
  Dict grads;
  grads.set("theta", list_f64(r.gradients.theta))
      .set("alpha", list_f64(r.gradients.alpha))
      .set("b", list_f64(r.gradients.b))
      .set("xi", list_f64(r.gradients.xi))
      .set("zeta", list_f64(r.gradients.zeta))
      .set("tau", list_f64(std::span<const double>(&r.gradients.tau, 1)));
  // Both floats are held by PyRef until the tuple is built, so a failure in the second conversion
  // releases the first.
  PyRef objective(py_float(r.objective));
  PyRef loglik(py_float(r.loglik));
  return tuple_of({objective.release(), grads.release(), loglik.release()});
}

// The mask is optional in type but has no default text, whereas device falls back to "cpu".
OV_FUNCTION("_core", neg_loglik_and_grad, neg_loglik_and_grad, "",
            {"y", f64_2d}, {"mask", bool_2d.opt()}, {"factor_id", i64_1d}, {"theta", f64_2d},
            {"alpha", f64_1d}, {"b", f64_1d}, {"xi", f64_2d}, {"zeta", f64_2d}, {"tau", f64},
            {"model", str}, {"eps_distance", f64}, {"lambda_theta", f64}, {"lambda_xi", f64},
            {"lambda_zeta", f64}, {"lambda_b", f64}, {"lambda_alpha", f64}, {"lambda_tau", f64},
            {"mu_alpha", f64}, {"mu_tau", f64}, {"device", str, "\"cpu\""});

}  // namespace vozo_ortavel_core

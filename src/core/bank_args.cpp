/*
 * Reads the item bank, prior and device from an entry's arguments, leaving the bank's double
 * arrays borrowed from the caller while factor_id and the prior become owned vectors, and raising
 * through unwrap when a conversion or parse fails.
 */
#include "core/bank_args.hpp"

#include "frame/convert.hpp"

namespace vozo_ortavel_core {

using namespace frame;

BankArgs take_bank(const Args& a) {
  BankArgs bank;
  const std::size_t n_dims = a.usize("n_dims");
  bank.factor_id = unwrap(convert_factor_id(a.array("factor_id").slice<std::int64_t>(), n_dims));
  auto& v = bank.view;
  v.alpha = a.array("alpha").slice<double>();
  v.b = a.array("b").slice<double>();
  v.zeta = a.array("zeta").slice<double>();
  v.model = unwrap(parse_model_type(a.str("model")));
  // Set after the conversion has filled the vector; moving bank keeps that buffer, so the view
  // stays valid.
  v.factor_id = bank.factor_id;
  v.tau = a.f64("tau");
  v.n_dims = n_dims;
  v.latent_dim = a.usize("latent_dim");
  v.eps_distance = a.f64("eps_distance");
  return bank;
}

ortavel_core::scoring::PriorSpec take_prior(const Args& a) {
  ortavel_core::scoring::PriorSpec prior;
  prior.mean = a.array("prior_mean").to_vector<double>();
  prior.sd = a.array("prior_sd").to_vector<double>();
  return prior;
}

ortavel_core::Device take_device(const Args& a) {
  return unwrap(parse_device_or(a.str("device"), kScoringDeviceMessage));
}

}  // namespace vozo_ortavel_core

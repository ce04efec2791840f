/*
 * Turns the arguments pop_kind, pop_id and n_pop into the population specification that the
 * marginal fit and its standard errors both use. Ids are converted first, then the kind is matched
 * by name and picks the factory. The two kinds with units need the ids and take them over by move,
 * while the single-population kinds drop them after the sign check.
 */
#include "core/marginal_args.hpp"

#include <optional>
#include <vector>

namespace vozo_ortavel_core {

using namespace frame;
namespace om = ortavel_core::marginal;

om::PopulationSpec take_population(const Args& a) {
  std::optional<std::vector<std::size_t>> pop_ids;
  if (const ArrayArg* pop_id = a.opt_array("pop_id")) {
    const auto raw = pop_id->slice<std::int64_t>();
    std::vector<std::size_t> ids(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
      // Tested before the cast, which would turn -1 into a huge index. No upper bound is applied
      // here; n_pop goes to the factories together with the ids.
      if (raw[k] < 0) throw_value_error("population ids must be >= 0");
      ids[k] = static_cast<std::size_t>(raw[k]);
    }
    pop_ids = std::move(ids);
  }
  const std::string& pop_kind = a.str("pop_kind");
  if (pop_kind == "single") return om::PopulationSpec::single();
  if (pop_kind == "singlefree") return om::PopulationSpec::single_free();
  if (pop_kind == "multigroup") {
    if (!pop_ids) throw_value_error("multigroup requires pop_id");
    return om::PopulationSpec::multi_group(a.usize("n_pop"), std::move(*pop_ids));
  }
  if (pop_kind == "multilevel") {
    if (!pop_ids) throw_value_error("multilevel requires pop_id");
    return om::PopulationSpec::multi_level(a.usize("n_pop"), std::move(*pop_ids));
  }
  // Ends the function by throwing, so there is no return value for an unknown kind.
  throw_value_error("pop_kind must be one of ['single', 'singlefree', 'multigroup', 'multilevel']");
}

}  // namespace vozo_ortavel_core

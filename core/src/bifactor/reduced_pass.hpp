// The reduced E-step shared by the bifactor and two-tier fits: per person, the general-only items
// are gathered over the general nodes and every specific block over its (general, specific) grid and
// integrated over the specific nodes inside each general node; the general posterior follows, and
// the expected category counts are scattered per person block.
//
// Persons are cut into fixed-size blocks (a size set by the problem, never by the thread count);
// each block's counts, node masses and log-likelihood go into its own partial and the partials are
// added in block order, so the results are bit-identical for every number of worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "parallel.hpp"

namespace ortavel_core::reduced_pass {

using Mask = std::optional<std::span<const std::uint8_t>>;

struct Design {
  std::size_t n_persons = 0, n_items = 0, n_cat = 0;
  std::size_t n_general = 0;   // general nodes (or primary grid points)
  std::size_t n_specific = 0;  // nodes of every specific factor
  std::span<const std::vector<std::size_t>> blocks;        // items of each specific factor
  std::span<const std::size_t> general_only;               // items without a specific factor
  std::span<const std::optional<std::size_t>> item_block;  // specific factor of each item
};

// Node rows of item j: n_general * n_specific with a specific factor (node g * n_specific + h),
// n_general without.
std::size_t item_rows(const Design& d, std::size_t j);

// One population's item tables in category-major layout: ln P(category c) of item j at node n is
// tables[j][c * item_rows(j) + n].
using Tables = std::vector<std::vector<double>>;

// A table from its node-major form (n_cat values per node) and back.
std::vector<double> category_major(std::span<const double> node_major, std::size_t n_cat);
std::vector<double> node_major(std::span<const double> category_major, std::size_t n_cat);

struct Inputs {
  Design design;
  std::span<const std::size_t> y;
  Mask observed;
  std::span<const std::size_t> group_id;  // population of each person; empty: everyone in population 0
  std::span<const Tables> tables;         // one per population
  std::span<const double> log_wg, log_ws;
  bool specific_mass = false;  // also return the joint posterior mass per specific node
};

struct Outputs {
  double loglik = 0.0;
  std::vector<std::vector<std::vector<double>>> counts;  // [population][item] node-major rows of n_cat
  std::vector<std::vector<double>> general_mass;         // [population][general node] posterior mass
  std::vector<std::vector<std::vector<double>>> specific_mass;  // [population][factor][specific node]
};

// Reusable storage of one EM run (the block partials), so that iterations do not reallocate it.
struct Workspace {
  std::vector<double> partial, total;
};

Outputs e_step(const Inputs& in, Workspace& ws);

// Receiver of one person's general posterior (n_general values); called from worker threads, once
// per person, so it must only write that person's own outputs.
class PosteriorSink {
 public:
  template <class F>
  PosteriorSink(F& f) : obj_(&f), call_([](void* o, std::size_t p, std::span<const double> post) {
                          (*static_cast<F*>(o))(p, post);
                        }) {}
  void operator()(std::size_t person, std::span<const double> post) const { call_(obj_, person, post); }

 private:
  void* obj_;
  void (*call_)(void*, std::size_t, std::span<const double>);
};

void general_posteriors(const Inputs& in, PosteriorSink sink);

}  // namespace ortavel_core::reduced_pass

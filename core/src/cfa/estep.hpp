// The E-step shared by the confirmatory EM fits. Every item category has a table row of log
// probabilities over the nodes (node-contiguous). A person's log-likelihood at every node gathers the
// rows of its observed cells onto the prior log weights: an item with a prevailing category has that
// row folded into a start row shared by all persons and contributes only where a person differs from
// it (another category: the difference of the two rows; not observed: the row negated). The posterior
// is formed once per person, and expected counts are added row by row for small groups of persons.
// Persons are cut into fixed blocks whose partial sums (counts, node weights, log-likelihood) are added
// in block order, so every result is the same for any number of worker threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/interrupt.hpp"
#include "parallel.hpp"
#include "result.hpp"

namespace ortavel_core::cfa {

// Runs fn(first, end) over [0, n) on the scoped workers, each given at least about 2^16 operations
// (work_per_unit per unit), inline when one worker suffices. For units that write disjoint outputs
// (the items of a table or of an M-step), so the split never shows.
template <class F>
void for_units_by_work(std::size_t n, std::size_t work_per_unit, F&& fn, const std::string& fail_text) {
  constexpr std::size_t kWorkerOps = std::size_t{1} << 16;
  for_units(n, std::max<std::size_t>(1, kWorkerOps / std::max<std::size_t>(work_per_unit, 1)), fn, fail_text);
}

// How the observed cells feed the count rows.
enum class CountLayout {
  PerCategory,       // row item * n_cat + category
  TotalAndPositive,  // two categories: row 2 item counts every observed cell, row 2 item + 1 those of category 1
};

struct EStepShape {
  std::size_t n_persons = 0, n_items = 0, n_cat = 0, n_nodes = 0;
  CountLayout layout = CountLayout::PerCategory;
};

// Every person's observed cells as table rows (item * n_cat + category), items in order.
struct CellRows {
  std::vector<std::size_t> start;  // n_persons + 1 offsets into row
  std::vector<std::uint32_t> row;

  // category(cell) gives the category of an observed cell, or a value >= n_cat for a cell not observed.
  template <class Category>
  static CellRows build(std::size_t n_persons, std::size_t n_items, std::size_t n_cat, Category&& category) {
    if (n_cat != 0 && n_items > std::numeric_limits<std::uint32_t>::max() / n_cat)
      throw InternalError("confirmatory E-step: table rows do not fit 32 bits");
    CellRows out;
    out.start.resize(n_persons + 1);
    out.row.reserve(n_persons * n_items);
    unsigned tick = 0;
    const unsigned period = interrupt_period(n_items);
    for (std::size_t i = 0; i < n_persons; ++i) {
      check_interrupt_every(tick, period);
      out.start[i] = out.row.size();
      for (std::size_t j = 0; j < n_items; ++j) {
        const std::size_t k = category(i * n_items + j);
        if (k < n_cat) out.row.push_back(static_cast<std::uint32_t>(j * n_cat + k));
      }
    }
    out.start[n_persons] = out.row.size();
    return out;
  }
};

// Sums of one E-step.
class EStepSums {
 public:
  const double* row(std::size_t r) const { return data_.data() + r * n_nodes_; }  // count row r
  const double* weights() const { return data_.data() + n_rows_ * n_nodes_; }     // summed posteriors per node
  double loglik() const { return data_.back(); }

 private:
  friend class EStep;
  std::vector<double> data_;
  std::size_t n_rows_ = 0, n_nodes_ = 0;
};

// Non-owning reference to fill(first, end): writes the entries of every table row for the nodes
// [first, end). It is called on the workers for disjoint node ranges.
class TableFill {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TableFill>)
  TableFill(F&& f) noexcept  // NOLINT: implicit on purpose (lambdas at the call site)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::size_t first, std::size_t end) {
          (*static_cast<std::remove_reference_t<F>*>(o))(first, end);
        }) {}
  void operator()(std::size_t first, std::size_t end) const { call_(obj_, first, end); }

 private:
  void* obj_;
  void (*call_)(void*, std::size_t, std::size_t);
};

class EStep {
 public:
  EStep(const EStepShape& shape, CellRows cells, std::span<const double> log_weights);
  EStep(EStep&&) noexcept;
  ~EStep();

  std::size_t n_rows() const { return shape_.n_items * shape_.n_cat; }

  // Each pass first has `fill` write `tables`: n_rows() rows of n_nodes values, ln P(category | node),
  // which the pass then uses up. Expected counts, node weights and the observed-data log-likelihood
  // (also returned).
  double counts(std::span<double> tables, TableFill fill, EStepSums& out);
  // The observed-data log-likelihood alone.
  double loglik(std::span<double> tables, TableFill fill);
  // counts() on `tables` and, in the same sweep over the persons, loglik() on `other`, whose value
  // goes to other_loglik: the results of the two passes, with half the thread start-ups.
  double counts_and_loglik(std::span<double> tables, TableFill fill, EStepSums& out, std::span<double> other,
                           TableFill other_fill, double& other_loglik);
  // The log-likelihood and every person's posterior mean of the nodes (Q x n_dims) into theta
  // (n_persons x n_dims); a person without a finite posterior gets zeros.
  double scores(std::span<double> tables, TableFill fill, std::span<const double> nodes, std::size_t n_dims,
                std::span<double> theta);

 private:
  enum class Mode { Counts, Loglik, Scores };
  struct Scratch;
  // The tables of one sweep and how persons gather on them.
  struct Side {
    double* tables = nullptr;
    const CellRows* gather = nullptr;  // rows each person adds
    const double* start = nullptr;     // the row they are added to
  };
  struct Pass {
    Mode mode;
    Side main;
    Side extra;  // log-likelihood only, when its tables are set
    const double* nodes = nullptr;
    std::size_t n_dims = 0;
    double* theta = nullptr;
  };
  // Fills the tables of both sides; folds the prevailing rows into the start row and turns the other
  // rows into differences, node range by node range. A side with a prevailing row that is not finite
  // is filled again and gathered unfolded: persons add their own rows to the log weights.
  void prepare(Pass& pass, TableFill fill, const TableFill* extra_fill);
  // True when the rows of [g0, g1) were folded, false (nothing changed) when a prevailing entry there
  // is not finite.
  bool fold_range(double* tables, double* start, std::size_t g0, std::size_t g1) const;
  // Sweeps over the persons; out ends with the log-likelihoods of the main side, then of the extra one.
  void run(Pass& pass, TableFill fill, const TableFill* extra_fill, std::span<double> out);
  void block(Scratch& sc, const Pass& pass, std::size_t first, std::size_t end, double* seg) const;

  EStepShape shape_;
  CellRows cells_;                           // the rows of the observed cells (counts, unfolded gathers)
  CellRows folded_;                          // the rows gathered on the folded tables
  std::vector<std::size_t> prevailing_;      // per item its folded category, or n_cat
  std::vector<double> start_, extra_start_;  // the folded start rows
  std::size_t stride_;                       // posterior row length: the nodes padded to whole vectors
  std::size_t block_;                        // persons per accumulation block
  std::size_t group_;                        // persons whose posteriors are held together (at most 64)
  std::vector<double> log_w_;
  std::vector<double> partial_;
  std::vector<std::unique_ptr<Scratch>> scratch_;  // one per worker, kept between passes
};

}  // namespace ortavel_core::cfa

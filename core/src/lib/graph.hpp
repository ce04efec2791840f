// Strongly connected components of a directed graph, and the message that names the groups of units
// a comparison design cannot link (items of a conditional Rasch fit, players of paired comparisons).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ortavel_core::graph {

// The out-edges of each vertex, walked with a cursor: `first(v)` starts it and `next(v, cursor, target)`
// moves it to v's next edge, setting its target, or returns false at the end of v's edges.
class Successors {
 public:
  virtual ~Successors() = default;
  virtual std::size_t first(std::size_t v) const = 0;
  virtual bool next(std::size_t v, std::size_t& cursor, std::size_t& target) const = 0;
  // Graphs that can test one edge in constant time say so: a graph that is strongly connected is then
  // recognised by a search that tests only pairs with an end not yet reached (about n tests a direction
  // on dense graphs) before any component is built.
  virtual bool tests_edges() const { return false; }
  virtual bool has_edge(std::size_t, std::size_t) const { return false; }
};

// Edge i -> j wherever counts[i * n + j] > 0 (row-major n x n; the diagonal is skipped).
class DenseSuccessors final : public Successors {
 public:
  DenseSuccessors(std::span<const double> counts, std::size_t n) : counts_(counts), n_(n) {}
  std::size_t first(std::size_t) const override { return 0; }
  bool next(std::size_t v, std::size_t& cursor, std::size_t& target) const override;
  bool tests_edges() const override { return true; }
  bool has_edge(std::size_t u, std::size_t v) const override { return u != v && counts_[u * n_ + v] > 0.0; }

 private:
  std::span<const double> counts_;
  std::size_t n_;
};

// Compressed rows: the targets of v are targets[offsets[v] .. offsets[v + 1]).
class ListSuccessors final : public Successors {
 public:
  ListSuccessors(std::span<const std::size_t> offsets, std::span<const std::size_t> targets)
      : offsets_(offsets), targets_(targets) {}
  std::size_t first(std::size_t v) const override { return offsets_[v]; }
  bool next(std::size_t v, std::size_t& cursor, std::size_t& target) const override;

 private:
  std::span<const std::size_t> offsets_;
  std::span<const std::size_t> targets_;
};

// "{2, 3}": indices in the order given, comma-separated in braces (index_list: the first few of a long
// set, then "... and N more").
std::string index_set(std::span<const std::size_t> v);

struct Components {
  // Component of each vertex. Components are numbered so that every edge between two of them runs
  // from the higher number to the lower: the last one has no edge coming in from another.
  std::vector<std::size_t> label;
  std::size_t count = 0;
};

// Iterative Tarjan over n vertices (no recursion); answers Ctrl-C.
Components strong_components(std::size_t n, const Successors& edges);

// "the {what} cannot be linked: <reason>, so <consequence>", where the "{}" of the pattern `reason`
// receive the set of the vertices outside the last component, then the set of the last component (no
// edge runs from the first set into the second), then that set again. With more than two components
// " (they fall into K groups: {..}, {..}, ...)" follows. `names` maps vertex v to the index reported
// (empty: v itself; kUnnamed: a vertex that is no unit, left out of every set); sets are written
// "{2, 3}", in ascending order. Long sets and group lists name their first few members only (index_list).
inline constexpr std::size_t kUnnamed = static_cast<std::size_t>(-1);
std::string unlinked_message(const Components& c, std::string_view what, std::string_view reason,
                             std::string_view consequence, std::span<const std::size_t> names = {});

// A refusal with that message, `prefix` before it, when the n vertices of `edges` are not strongly
// connected.
Status check_linked(std::size_t n, const Successors& edges, std::string_view what, std::string_view reason,
                    std::string_view consequence, std::span<const std::size_t> names = {},
                    std::string_view prefix = {});

}  // namespace ortavel_core::graph

/*
 * Decides whether a directed graph is strongly connected and, where it is not, words which
 * vertices are cut off from which. check_linked takes the components from strong_components and
 * passes them to unlinked_message, which relies on their numbering to pick the group that no other
 * has an edge into. Graphs that can test single edges get a quick two-way search first; the full
 * component walk runs only when that does not settle it.
 */
#include "lib/graph.hpp"

#include <algorithm>
#include <limits>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::graph {

namespace {

constexpr std::size_t kUnvisited = std::numeric_limits<std::size_t>::max();

// Whether vertex 0 reaches every vertex (forward) or every vertex reaches vertex 0 (backward).
bool reaches_all(std::size_t n, const Successors& edges, bool forward) {
  std::vector<std::size_t> unreached, stack = {0};
  for (std::size_t v = 1; v < n; ++v) unreached.push_back(v);
  unsigned tick = 0;
  while (!stack.empty() && !unreached.empty()) {
    const std::size_t v = stack.back();
    stack.pop_back();
    std::size_t kept = 0;
    for (const std::size_t u : unreached) {
      check_interrupt_every(tick);
      if (forward ? edges.has_edge(v, u) : edges.has_edge(u, v)) {
        stack.push_back(u);
      } else {
        // Compacts the list in place: kept never passes the entry being read. From {1, 2, 3} with
        // 2 reached, {1, 3} remains, so a vertex is pushed at most once.
        unreached[kept++] = u;
      }
    }
    unreached.resize(kept);
  }
  return unreached.empty();
}

}  // namespace

std::string index_set(std::span<const std::size_t> v) {
  std::string s = "{";
  s += index_list(v);
  s += '}';
  return s;
}

bool DenseSuccessors::next(std::size_t v, std::size_t& cursor, std::size_t& target) const {
  const double* row = counts_.data() + v * n_;
  while (cursor < n_) {
    // The cursor moves before the test, so the next call resumes after this edge.
    const std::size_t j = cursor++;
    if (j != v && row[j] > 0.0) {
      target = j;
      return true;
    }
  }
  return false;
}

bool ListSuccessors::next(std::size_t v, std::size_t& cursor, std::size_t& target) const {
  // The cursor is a position in targets_ itself, not an offset within v's row, and offsets_ needs
  // an entry past the last vertex.
  if (cursor >= offsets_[v + 1]) return false;
  target = targets_[cursor++];
  return true;
}

Components strong_components(std::size_t n, const Successors& edges) {
  Components c;
  // If 0 reaches every vertex and every vertex reaches 0, any two are joined both ways through 0.
  if (n > 0 && edges.tests_edges() && reaches_all(n, edges, true) && reaches_all(n, edges, false)) {
    c.label.assign(n, 0);
    c.count = 1;
    return c;
  }
  c.label.assign(n, kUnvisited);
  std::vector<std::size_t> index(n, kUnvisited), low(n), open;  // `open`: Tarjan's stack of vertices
  std::vector<char> on_open(n, 0);
  struct Frame {
    std::size_t v, cursor;
  };
  std::vector<Frame> path;
  std::size_t counter = 0;
  unsigned tick = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    const auto enter = [&](std::size_t v) {
      index[v] = low[v] = counter++;
      open.push_back(v);
      on_open[v] = 1;
      path.push_back({v, edges.first(v)});
    };
    enter(root);
    while (!path.empty()) {
      check_interrupt_every(tick);
      Frame& f = path.back();
      // Copied out because v is still needed after its frame is popped.
      const std::size_t v = f.v;
      std::size_t w = 0;
      if (edges.next(v, f.cursor, w)) {
        if (index[w] == kUnvisited) {
          enter(w);  // invalidates f
        } else if (on_open[w]) {
          // Vertices no longer open belong to a finished component, which has no way back to v, so
          // they must not lower low[v].
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      path.pop_back();
      // Nothing found from v leads to an earlier open vertex, so v and all above it on `open` form
      // one component. Components are numbered as they finish: with the single edge 0 -> 1, vertex
      // 1 gets label 0 and vertex 0 gets label 1.
      if (low[v] == index[v]) {
        std::size_t u = 0;
        do {
          u = open.back();
          open.pop_back();
          on_open[u] = 0;
          c.label[u] = c.count;
        } while (u != v);
        ++c.count;
      }
      if (!path.empty()) low[path.back().v] = std::min(low[path.back().v], low[v]);
    }
  }
  return c;
}

std::string unlinked_message(const Components& c, std::string_view what, std::string_view reason,
                             std::string_view consequence, std::span<const std::size_t> names) {
  const std::size_t n = c.label.size();
  // Needs at least one component, or the subtraction wraps; check_linked calls this with two or
  // more.
  const std::size_t last = c.count - 1;
  std::vector<std::vector<std::size_t>> groups(c.count);
  std::vector<std::size_t> rest;
  for (std::size_t v = 0; v < n; ++v) {
    const std::size_t name = names.empty() ? v : names[v];
    if (name == kUnnamed) continue;
    groups[c.label[v]].push_back(name);
    if (c.label[v] != last) rest.push_back(name);
  }
  // Vertices come in index order, but `names` may map them to indices that do not ascend.
  std::sort(rest.begin(), rest.end());
  std::string msg = format("the {} cannot be linked: ", what) +
                    format(reason, index_set(rest), index_set(groups[last]), index_set(groups[last])) +
                    format(", so {}", consequence);
  // A component of unnamed vertices alone leaves an empty group, which must not count. This comes
  // after groups[last] is used, as erasing and sorting move the positions.
  std::erase_if(groups, [](const std::vector<std::size_t>& g) { return g.empty(); });
  if (groups.size() > 2) {
    std::sort(groups.begin(), groups.end());  // members ascending already, so by smallest member
    const std::string list = listed(groups.size(), [&](std::size_t k) { return index_set(groups[k]); });
    msg += format(" (they fall into {} groups: {})", groups.size(), list);
  }
  return msg;
}

Status check_linked(std::size_t n, const Successors& edges, std::string_view what, std::string_view reason,
                    std::string_view consequence, std::span<const std::size_t> names, std::string_view prefix) {
  const Components c = strong_components(n, edges);
  // No vertices give a count of 0, which passes as linked.
  if (c.count <= 1) return {};
  return fail(std::string(prefix) + unlinked_message(c, what, reason, consequence, names));
}

}  // namespace ortavel_core::graph

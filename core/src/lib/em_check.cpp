/*
 * Moves the fit's parameters between its own storage and flat snapshots, and measures the EM's
 * last two steps from those. Blocks are laid end to end in order, so a running index names the
 * same parameter in every snapshot. The step measures read only snapshots, so they hold even after
 * a trial has overwritten the parameters.
 */
#include "lib/em_check.hpp"

#include <algorithm>
#include <cstddef>

namespace ortavel_core::em {

void copy_out(const std::vector<ParamBlock>& blocks, std::vector<double>& to) {
  std::size_t n = 0;
  for (const auto& b : blocks) n += b.values.size();
  to.resize(n);
  std::size_t at = 0;
  for (const auto& b : blocks) {
    std::copy(b.values.begin(), b.values.end(), to.begin() + static_cast<std::ptrdiff_t>(at));
    at += b.values.size();
  }
}

// `from` must hold at least as many values as the blocks together.
void copy_in(std::span<const double> from, const std::vector<ParamBlock>& blocks) {
  std::size_t at = 0;
  for (const auto& b : blocks) {
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), b.values.size(), b.values.begin());
    at += b.values.size();
  }
}

Iterates::Iterates(std::vector<ParamBlock> blocks) : blocks_(std::move(blocks)) {
  std::size_t n = 0;
  for (const auto& b : blocks_) n += b.values.size();
  previous_.resize(n);
  current_.resize(n);
  mapped_.resize(n);
}

void Iterates::keep_previous() { copy_out(blocks_, previous_); }
void Iterates::keep_current() { copy_out(blocks_, current_); }
void Iterates::keep_mapped() { copy_out(blocks_, mapped_); }

void Iterates::restore_current() { copy_in(current_, blocks_); }

void Iterates::advance() {
  // Taken from the snapshot, since the live parameters may be a trial's by now.
  previous_ = current_;
  copy_in(mapped_, blocks_);
}

bool Iterates::creeping() const {
  std::size_t at = 0;
  for (const auto& b : blocks_) {
    for (std::size_t i = 0; i < b.values.size(); ++i, ++at) {
      const double c = current_[at], r = c - previous_[at], d = mapped_[at] - c;
      if (!(d * r > 0.0 && std::fabs(d) >= std::fabs(r))) continue;  // shrinking, or turning
      // A probability at 0.9 counts only when falling, by at least 0.001 * 0.1 = 0.0001.
      if (!b.probability) {
        if (std::fabs(d) >= kCreep) return true;
      } else if ((c < 0.5 ? d > 0.0 : d < 0.0) && std::fabs(d) >= kCreep * std::min(c, 1.0 - c)) {
        return true;
      }
    }
  }
  return false;
}

double Iterates::rate() const {
  double rr = 0.0, dd = 0.0;
  for (std::size_t i = 0; i < current_.size(); ++i) {
    const double r = current_[i] - previous_[i], d = mapped_[i] - current_[i];
    rr += r * r;
    dd += d * d;
  }
  // With rr = 0 this is infinite or NaN; look_ahead() tries growing steps on infinity and gives up
  // on NaN.
  return std::sqrt(dd / rr);
}

void Iterates::ahead(double s) {
  std::size_t at = 0;
  for (const auto& b : blocks_) {
    for (std::size_t i = 0; i < b.values.size(); ++i, ++at) {
      // From 0.9 towards 0.95, s = 4 gives 1.1, hence the projection afterwards.
      b.values[i] = current_[at] + s * (mapped_[at] - current_[at]);
    }
  }
}

}  // namespace ortavel_core::em

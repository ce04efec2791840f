// Filling and copying large tables in blocks with a Ctrl-C check between them. The first touch of a
// table of hundreds of millions of cells (the kernel zeroing its pages) takes seconds; done in one
// std::fill, resize or copy it would hold up the caller's interrupt for all that time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "lib/interrupt.hpp"

namespace ortavel_core {

// Elements written between two checks: 8 MiB of doubles, a few milliseconds of first touch.
inline constexpr std::size_t kFillBlock = std::size_t{1} << 20;

// Every element of `out` set to `value`.
template <class T>
void fill_checked(std::span<T> out, const T& value) {
  for (std::size_t at = 0; at < out.size(); at += kFillBlock) {
    check_interrupt();
    const std::size_t end = std::min(out.size(), at + kFillBlock);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(end), value);
  }
}

// `in` copied to the start of `out` (which holds at least in.size() elements).
template <class T>
void copy_checked(std::span<const T> in, T* out) {
  for (std::size_t at = 0; at < in.size(); at += kFillBlock) {
    check_interrupt();
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), std::min(kFillBlock, in.size() - at), out + at);
  }
}

// `in` appended to `out`, in blocks (reserve `out` first for a long run of appends).
template <class T>
void append_checked(std::vector<T>& out, std::span<const T> in) {
  for (std::size_t at = 0; at < in.size(); at += kFillBlock) {
    check_interrupt();
    const auto part = in.subspan(at, std::min(kFillBlock, in.size() - at));
    out.insert(out.end(), part.begin(), part.end());
  }
}

// A copy of `in`, made in blocks.
template <class T>
std::vector<T> copied_checked(std::span<const T> in) {
  std::vector<T> out;
  out.reserve(in.size());
  append_checked(out, in);
  return out;
}

// `v` sized to n elements, those it holds kept and new ones set to `value`; storage it must grow
// into is allocated untouched and written block by block (what it held is moved over in blocks too).
template <class T>
void resize_checked(std::vector<T>& v, std::size_t n, const T& value = T{}) {
  if (n <= v.size()) {
    v.resize(n);
    return;
  }
  if (n > v.capacity() && !v.empty()) {
    std::vector<T> grown;
    grown.reserve(n);
    for (std::size_t at = 0; at < v.size(); at += kFillBlock) {
      check_interrupt();
      const auto from = v.begin() + static_cast<std::ptrdiff_t>(at);
      grown.insert(grown.end(), from, from + static_cast<std::ptrdiff_t>(std::min(kFillBlock, v.size() - at)));
    }
    v.swap(grown);
  }
  v.reserve(n);
  while (v.size() < n) {
    check_interrupt();
    v.resize(std::min(n, v.size() + kFillBlock), value);
  }
}

// `v` holding n copies of `value` (its old contents dropped).
template <class T>
void assign_checked(std::vector<T>& v, std::size_t n, const T& value = T{}) {
  if (n > v.capacity()) {
    v.clear();
    v.shrink_to_fit();  // so that the new storage is not a copy of the old
  }
  fill_checked(std::span<T>(v.data(), std::min(n, v.size())), value);
  resize_checked(v, n, value);
}

// A vector of n copies of `value`.
template <class T>
std::vector<T> filled_checked(std::size_t n, const T& value = T{}) {
  std::vector<T> v;
  resize_checked(v, n, value);
  return v;
}

}  // namespace ortavel_core

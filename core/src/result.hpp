// Result<T>: a routine's result record or its failure message, never both.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace ortavel_core {

// A failure message that reaches Python unchanged as ValueError.
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

// A defect or an exhausted resource (failed worker, thread start, broken invariant).
// Entries map it to the library's internal-error exception, never to ValueError.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Failure& failure() const& { return std::get<1>(v_); }
  Failure&& failure() && { return std::get<1>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : f_(std::move(failure)) {}

  bool ok() const noexcept { return !f_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Failure& failure() const& { return *f_; }
  Failure&& failure() && { return std::move(*f_); }
  const std::string& error() const { return f_->message; }

 private:
  std::optional<Failure> f_;
};

using Status = Result<void>;

}  // namespace ortavel_core

#define OV_CAT_(a, b) a##b
#define OV_CAT(a, b) OV_CAT_(a, b)

// Propagate a failure from a Result-returning expression; on success bind its value to `decl`.
//   OV_TRY(auto rule, quadrature::resolve_gh_rule(q));
#define OV_TRY(decl, expr)                                         \
  auto OV_CAT(ov_try_, __LINE__) = (expr);                         \
  if (!OV_CAT(ov_try_, __LINE__)) return std::move(OV_CAT(ov_try_, __LINE__)).failure(); \
  decl = std::move(OV_CAT(ov_try_, __LINE__)).value()

// Propagate a failure from a Status-returning expression.
#define OV_CHECK(expr)                                             \
  do {                                                             \
    auto ov_check_ = (expr);                                       \
    if (!ov_check_) return std::move(ov_check_).failure();         \
  } while (0)

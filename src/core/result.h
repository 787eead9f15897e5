// Result<T>: a value or one English error text. Every fallible operation of the
// program returns one; no exception or error code crosses a module boundary.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// The failure side of a Result: one English text, naming what failed.
struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires: ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Requires: !ok().
  const std::string& error() const { return std::get<1>(state_).message; }
  Error take_error() && { return std::get<1>(std::move(state_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace qv

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// QV_TRY(auto x, expr): evaluates expr (a Result); on failure returns its error
// from the enclosing function, else declares x with the value.
#define QV_TRY(decl, expr)                                              \
  auto QV_CONCAT(qv_try_, __LINE__) = (expr);                           \
  if (!QV_CONCAT(qv_try_, __LINE__).ok())                               \
    return std::move(QV_CONCAT(qv_try_, __LINE__)).take_error();        \
  decl = std::move(QV_CONCAT(qv_try_, __LINE__)).value()

// QV_TRY_STATUS(expr): returns the error of a failed Status/Result from the
// enclosing function.
#define QV_TRY_STATUS(expr)                                             \
  do {                                                                  \
    auto qv_try_status_ = (expr);                                       \
    if (!qv_try_status_.ok()) return std::move(qv_try_status_).take_error(); \
  } while (0)

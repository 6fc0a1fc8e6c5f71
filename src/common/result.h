// Errors as values. A fallible operation returns Result<T>: either its value
// or an Error carrying the text the user will see. Exceptions are kept for
// the binding edge and for FatalError, the one failure (a failed write or
// sync of the log or the payload file) that may end a call.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

namespace quendal {

struct Error {
  std::string message;
};

// A storage failure after which the state of the database is not known to
// be sound; the binding turns it into its panic exception.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

// E is Error everywhere but in the SQL layer, whose errors keep their kind
// (ParseResult<T> is Result<T, ParseError>). A value that builds an E and
// cannot build a T also converts to the error side.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, E> && !std::is_same_v<E, Error> &&
             std::is_constructible_v<E, F> && !std::is_constructible_v<T, F>)
  Result(F error) : v_(std::in_place_index<1>, E(std::move(error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), ok_(false) {}
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, E> && !std::is_same_v<E, Error> &&
             std::is_constructible_v<E, F>)
  Result(F error) : error_(E(std::move(error))), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace quendal

// Propagates the error of a Result-returning expression.
#define QD_TRY(expr)                                   \
  do {                                                 \
    auto&& qd_try_result_ = (expr);                    \
    if (!qd_try_result_.ok())                          \
      return std::move(qd_try_result_).error();        \
  } while (0)

// Binds the value of a Result-returning expression or propagates its error.
#define QD_CONCAT_INNER_(a, b) a##b
#define QD_CONCAT_(a, b) QD_CONCAT_INNER_(a, b)
#define QD_ASSIGN_OR_RETURN(lhs, expr) \
  QD_ASSIGN_OR_RETURN_IMPL_(QD_CONCAT_(qd_result_, __LINE__), lhs, expr)
#define QD_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()

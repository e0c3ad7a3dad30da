#pragma once
// The boxed error value: every fallible operation returns Result<T>, and the
// error travels upward unchanged until the entry writes its debug form.
#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace zelnar {

// One kind of error. `message` is the short text (what a caller may show or
// compare); `debug` is the form the entry writes after "Error: ".
class ErrorKind {
 public:
  virtual ~ErrorKind() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
};

class Error {
 public:
  template <std::derived_from<ErrorKind> K>
  Error(K kind) : kind_(std::make_shared<const K>(std::move(kind))) {}

  // An error that carries nothing but its message.
  static Error plain(std::string message);

  std::string message() const { return kind_->message(); }
  std::string debug() const { return kind_->debug(); }

  // The concrete kind, for callers and tests that need to look inside.
  template <std::derived_from<ErrorKind> K>
  const K* as() const {
    return dynamic_cast<const K*>(kind_.get());
  }

 private:
  std::shared_ptr<const ErrorKind> kind_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace zelnar

// The early return of a failed step, in the manner of abseil's status macros:
// where `expr` (a Result, or any std::expected) fails, the enclosing function
// returns its error unchanged, so its own result type must take that error.
//
//   ZB_RETURN_IF_ERROR(reader.literal('-'));
//   ZB_ASSIGN_OR_RETURN(const auto& teams, store.find_teams(request));
//   ZB_ASSIGN_OR_RETURN(opts.debug, switch_value(matches, "debug"));
//
// ZB_ASSIGN_OR_RETURN keeps the result in a hidden variable of the enclosing
// scope, so `lhs` may be a reference into it; being a declaration, it cannot
// be the unbraced body of an `if`.
#define ZB_RETURN_IF_ERROR(...)                                  \
  do {                                                           \
    if (auto zb_result_ = (__VA_ARGS__); !zb_result_) {          \
      return ::std::unexpected(::std::move(zb_result_).error()); \
    }                                                            \
  } while (false)

#define ZB_ASSIGN_OR_RETURN(lhs, ...) ZB_ASSIGN_OR_RETURN_IN_(ZB_CONCAT_(zb_result_, __COUNTER__), lhs, __VA_ARGS__)
#define ZB_ASSIGN_OR_RETURN_IN_(result, lhs, ...)                 \
  auto result = (__VA_ARGS__);                                    \
  if (!result) return ::std::unexpected(::std::move(result).error()); \
  lhs = *::std::move(result)
#define ZB_CONCAT_(a, b) ZB_CONCAT_INNER_(a, b)
#define ZB_CONCAT_INNER_(a, b) a##b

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

/*
 * Implements Error::plain, whose kind PlainError holds one message and returns it both as the
 * short message and as the debug form.
 */
#include "common/error.hpp"

namespace zelnar {
namespace {

class PlainError final : public ErrorKind {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }
  std::string debug() const override { return message_; }

 private:
  std::string message_;
};

}  // namespace

Error Error::plain(std::string message) { return Error(PlainError(std::move(message))); }

}  // namespace zelnar

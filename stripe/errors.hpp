#pragma once
// The error kinds of the Stripe client. None of them ever holds the secret
// key: texts that come from outside (curl, Stripe's answer) are scrubbed of it
// before they are stored.
#include <optional>
#include <string>

#include "common/error.hpp"

namespace zelnar::stripe_api {

// Stripe's error object, as far as a reader of the error needs it.
struct StripeErrorObject {
  std::optional<std::string> type;
  std::optional<std::string> message;
  std::optional<std::string> code;
  std::optional<std::string> decline_code;
  std::optional<std::string> charge;
  std::optional<std::string> param;
};

// A request to Stripe that failed: no answer, an error answer, or an answer
// that does not decode. Callers that skip rather than stop on a failed
// request tell these from the other errors by this kind.
class RequestError : public ErrorKind {};

// Stripe answered with a status other than 2xx and its error object.
class ApiError final : public RequestError {
 public:
  ApiError(long status, StripeErrorObject error) : status_(status), error_(std::move(error)) {}
  long status() const { return status_; }
  const StripeErrorObject& error() const { return error_; }
  std::string message() const override;
  std::string debug() const override;

 private:
  long status_;
  StripeErrorObject error_;
};

// No answer: the connection, the TLS handshake or the transfer failed.
class ConnectionError final : public RequestError {
 public:
  ConnectionError(int curl_code, std::string text) : curl_code_(curl_code), text_(std::move(text)) {}
  int curl_code() const { return curl_code_; }
  const std::string& text() const { return text_; }
  std::string message() const override;
  std::string debug() const override;

 private:
  int curl_code_;
  std::string text_;
};

// An answer that is no JSON, or JSON of another shape than expected (a
// success without the object, a failure without an error object).
class DecodeError final : public RequestError {
 public:
  DecodeError(long status, std::string what) : status_(status), what_(std::move(what)) {}
  long status() const { return status_; }
  const std::string& what() const { return what_; }
  std::string message() const override;
  std::string debug() const override;

 private:
  long status_;
  std::string what_;
};

// The root certificates could not be read at creation, or none was usable.
class RootsError final : public ErrorKind {
 public:
  RootsError(std::string source, std::string cause) : source_(std::move(source)), cause_(std::move(cause)) {}
  const std::string& source() const { return source_; }
  const std::string& cause() const { return cause_; }
  std::string message() const override;
  std::string debug() const override;

 private:
  std::string source_;
  std::string cause_;
};

// A secret key that holds a byte no HTTP field value may hold (a control
// character: CR, LF, NUL, another byte below 0x20, or DEL), refused at
// creation. It carries nothing of the key: not the byte, not where it was.
class KeyError final : public ErrorKind {
 public:
  std::string message() const override;
  std::string debug() const override;
};

// A text refused as a subscription id.
class IdFormatError final : public ErrorKind {
 public:
  explicit IdFormatError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string message() const override;
  std::string debug() const override;

 private:
  std::string text_;
};

// A text in double quotes with quotes, backslashes and control bytes
// escaped, so a debug form stays on one line whatever the answer held.
std::string quoted(std::string_view text);

}  // namespace zelnar::stripe_api

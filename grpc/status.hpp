#pragma once
// The outcome of a failed call: a gRPC status with its code, message,
// details and metadata, and the local error it was made from, if any.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zelnar::grpc {

enum class Code : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "NotFound", ...
std::string_view code_name(Code code);
// The code of a "grpc-status" value; anything that is not a known code is Unknown.
Code code_from_wire(std::string_view value);
// The code for an HTTP status of a response that carries no grpc-status.
Code code_from_http_status(int http_status);

// Response headers and trailers, in the order received (pseudo-headers left out).
class Metadata {
 public:
  void add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }
  // The first value under `key`.
  std::optional<std::string_view> get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void merge(const Metadata& other) { entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end()); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

class Status final : public ErrorKind {
 public:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Status(Code code, std::string message, std::string details, Metadata metadata)
      : code_(code), message_(std::move(message)), details_(std::move(details)), metadata_(std::move(metadata)) {}
  // A status made from a local error, which it keeps as its cause.
  static Status from_error(Code code, std::string message, Error cause);

  // A status sent by the peer in `fields` (headers of a trailers-only
  // response, or trailers); nullopt when they hold no grpc-status.
  static std::optional<Status> from_metadata(const Metadata& fields);

  Code code() const { return code_; }
  // The status message (percent-decoded as sent).
  std::string message() const override { return message_; }
  // Status { code: NotFound, message: "...", details: b"...", metadata: {...}, source: ... }
  std::string debug() const override;
  const std::string& details() const { return details_; }
  const Metadata& metadata() const { return metadata_; }
  const std::optional<Error>& cause() const { return cause_; }

 private:
  Code code_;
  std::string message_;
  std::string details_;
  Metadata metadata_;
  std::optional<Error> cause_;
};

// The connection could not be made or was lost: holds the cause.
class TransportError final : public ErrorKind {
 public:
  explicit TransportError(Error cause) : cause_(std::move(cause)) {}
  std::string message() const override { return "transport error"; }
  std::string debug() const override { return "transport error: " + cause_.debug(); }
  const Error& cause() const { return cause_; }

 private:
  Error cause_;
};

// Wire helpers, open for tests.
std::string percent_decode(std::string_view text);
// Standard alphabet, padding optional; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zelnar::grpc

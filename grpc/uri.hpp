#pragma once
// The Store's URL as the channel reads it: scheme, authority (host and port)
// and the path, which no call uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelnar::grpc {

enum class UriErrorKind {
  InvalidUriChar,
  InvalidScheme,
  InvalidAuthority,
  InvalidPort,
  InvalidFormat,
  SchemeMissing,
  AuthorityMissing,
  PathAndQueryMissing,
  TooLong,
  Empty,
  SchemeTooLong,
};

// "InvalidUriChar", "Empty", ...
std::string_view uri_error_kind_name(UriErrorKind kind);

class UriError final : public ErrorKind {
 public:
  explicit UriError(UriErrorKind kind) : kind_(kind) {}
  UriErrorKind kind() const { return kind_; }
  // "invalid URI: empty string", ...
  std::string message() const override;
  // "InvalidUri(Empty)"
  std::string debug() const override;

 private:
  UriErrorKind kind_;
};

struct Uri {
  std::string scheme;          // as written, e.g. "http"
  std::string authority;       // as written, userinfo included
  std::string host;            // without brackets around an IPv6 address
  std::optional<uint16_t> port;
  std::string path_and_query;  // may be empty; a fragment is dropped

  // Longest text accepted.
  static constexpr std::size_t kMaxLength = 65534;

  // Parses an absolute URI ("scheme://authority[path][?query]"). A URI without
  // a scheme or authority is an error: the channel needs both.
  static Result<Uri> parse(std::string_view text);

  // The authority without any userinfo: what a request names as ":authority".
  std::string host_port() const;
  // The scheme is "https", in any case.
  bool is_https() const;
  // The port, or the scheme's default: 443 for "https", 80 for any other
  // scheme, which is dialled as "http".
  uint16_t port_or_default() const;
};

}  // namespace zelnar::grpc

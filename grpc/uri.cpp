/*
 * Parses an absolute URI in fixed stages. Uri::parse first checks the length, then gives
 * scheme-less text a more specific error kind, then scans the scheme. It then finds where the
 * authority ends and checks the path and query, dropping any fragment. Host and port are split out
 * of the stored authority last, so a bad character in the path is reported before a bad port. Each
 * failure is a UriErrorKind wrapped in a UriError, and host_port and port_or_default are derived
 * from the stored fields.
 */
#include "grpc/uri.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace zelnar::grpc {
namespace {

// A 64-character scheme is accepted; 65 gives SchemeTooLong.
constexpr std::size_t kMaxSchemeLength = 64;

// Wraps the kind in a UriError so that callers can get it back through as<UriError>().
Result<Uri> failure(UriErrorKind kind) { return fail(UriError(kind)); }

// Characters allowed after a scheme's first character; the first must be a letter, which is
// checked apart.
bool is_scheme_char(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '+' || b == '-' ||
         b == '.';
}

// Characters that may stand in an authority as written (before the first
// '/', '?' or '#'); '%' is judged apart.
bool is_authority_char(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  switch (b) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    // These four shape the authority and get further checks in scan_authority.
    case ':': case '[': case ']': case '@':
      return true;
    default:
      return false;
  }
}

// Rejects space, '<', '>', '`', control bytes and every byte above 0x7E. '?' and '#' are excluded
// too, but the caller handles them before calling this.
bool is_path_char(unsigned char b) {
  return b == 0x21 || (b >= 0x24 && b <= 0x3B) || b == 0x3D || (b >= 0x40 && b <= 0x5F) ||
         (b >= 0x61 && b <= 0x7A) || b == 0x7C || b == 0x7E || b == '"' || b == '{' || b == '}';
}

// Looser than the path set: '?', '`' and the brackets pass, but '"' fails here though the path
// allows it, and so does 0x7F.
bool is_query_char(unsigned char b) {
  return b == 0x21 || (b >= 0x24 && b <= 0x3B) || b == 0x3D || (b >= 0x3F && b <= 0x7E);
}

// None means the text has no scheme form; it is not an error by itself.
enum class SchemeScan { None, Found };

bool is_letter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Finds "scheme://" at the start; `length` is the scheme's length. What comes
// before the first "://" is taken as the scheme when no '/', '?' or '#'
// precedes it: such a text can't be a bare authority either. A scheme is a
// letter followed by letters, digits, '+', '-' or '.'.
std::expected<SchemeScan, UriErrorKind> scan_scheme(std::string_view s, std::size_t& length) {
  const std::size_t separator = s.find("://");
  if (separator == std::string_view::npos) return SchemeScan::None;
  const std::string_view scheme = s.substr(0, separator);
  if (scheme.find_first_of("/?#") != std::string_view::npos) return SchemeScan::None;
  if (scheme.empty()) return std::unexpected(UriErrorKind::SchemeMissing);
  // Characters are checked before length, so "1" plus 70 letters is InvalidScheme rather than
  // SchemeTooLong.
  if (!is_letter(static_cast<unsigned char>(scheme.front())) ||
      !std::ranges::all_of(scheme, [](char c) { return is_scheme_char(static_cast<unsigned char>(c)); })) {
    return std::unexpected(UriErrorKind::InvalidScheme);
  }
  if (scheme.size() > kMaxSchemeLength) return std::unexpected(UriErrorKind::SchemeTooLong);
  length = scheme.size();
  return SchemeScan::Found;
}

// Returns where the authority ends: at the first '/', '?' or '#', or at the end.
std::expected<std::size_t, UriErrorKind> scan_authority(std::string_view s) {
  constexpr unsigned kMaxColons = 8;  // [FEDC:BA98:7654:3210:FEDC:BA98:7654:3210]:80
  // Counts colons since the last ']' or '@', so only the host's own colons reach the final check.
  unsigned colons = 0;
  bool open_bracket = false;
  bool close_bracket = false;
  bool has_percent = false;
  std::optional<std::size_t> at_sign;
  std::size_t end = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The authority ends here; the rest is left to scan_path_and_query.
    if (b == '/' || b == '?' || b == '#') {
      end = i;
      break;
    }
    // '%' skips the character check; the flag is also cleared at ']'.
    if (b == '%') {
      // Allowed in userinfo only; cleared when an '@' follows.
      has_percent = true;
      continue;
    }
    if (!is_authority_char(b)) return std::unexpected(UriErrorKind::InvalidUriChar);
    switch (b) {
      case ':':
        // Fails early once the count passes eight, the most a bracketed IPv6 address with a port
        // needs.
        if (colons >= kMaxColons) return std::unexpected(UriErrorKind::InvalidAuthority);
        ++colons;
        break;
      case '[':
        // A '[' after an uncleared '%' or after an earlier '[' is rejected.
        if (has_percent || open_bracket) return std::unexpected(UriErrorKind::InvalidAuthority);
        open_bracket = true;
        break;
      case ']':
        // A ']' needs an earlier '[' and may appear only once.
        if (!open_bracket || close_bracket) return std::unexpected(UriErrorKind::InvalidAuthority);
        close_bracket = true;
        colons = 0;  // those belonged to the IPv6 address
        has_percent = false;
        break;
      case '@':
        // The last '@' wins, and the host is read after it.
        at_sign = i;
        colons = 0;  // those belonged to the userinfo
        has_percent = false;
        break;
      default:
        break;
    }
  }
  if (open_bracket != close_bracket) return std::unexpected(UriErrorKind::InvalidAuthority);
  if (colons > 1) return std::unexpected(UriErrorKind::InvalidAuthority);  // "host:1:2"
  if (end > 0 && at_sign == end - 1) return std::unexpected(UriErrorKind::InvalidAuthority);
  // A '%' outside userinfo, as in "ho%41st", is rejected.
  if (has_percent) return std::unexpected(UriErrorKind::InvalidAuthority);
  return end;
}

// Checks the path and query; drops a fragment.
std::expected<std::string, UriErrorKind> scan_path_and_query(std::string_view s) {
  // The path is scanned up to the first '?', then the query is scanned with its own character set.
  std::size_t i = 0;
  bool query = false;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '?') {
      query = true;
      ++i;
      break;
    }
    // A fragment is cut off, and what came before it is kept unchecked past this point.
    if (b == '#') return std::string(s.substr(0, i));
    if (!is_path_char(b)) return std::unexpected(UriErrorKind::InvalidUriChar);
  }
  if (query) {
    for (; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b == '#') return std::string(s.substr(0, i));
      if (!is_query_char(b)) return std::unexpected(UriErrorKind::InvalidUriChar);
    }
  }
  return std::string(s);
}

// Splits a checked authority into host and port.
std::expected<void, UriErrorKind> split_authority(Uri& uri) {
  // The host and port come after the last '@', matching scan_authority.
  std::string_view rest = uri.authority;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view port_text;
  bool has_port = false;
  // scan_authority has already matched the brackets, so a leading '[' always has a ']' to find.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    uri.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      // Text after ']' must be a port, so "[::1]x" fails.
      if (rest.front() != ':') return std::unexpected(UriErrorKind::InvalidAuthority);
      port_text = rest.substr(1);
      has_port = true;
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    uri.host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
    has_port = true;
  } else {
    uri.host = std::string(rest);
  }
  if (uri.host.empty()) return std::unexpected(UriErrorKind::InvalidAuthority);
  // An empty port ("host:") means the scheme's default.
  if (has_port && !port_text.empty()) {
    // The value is checked after each digit, so a long digit run cannot overflow. "65536" fails on
    // its last digit.
    unsigned long value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::unexpected(UriErrorKind::InvalidPort);
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::unexpected(UriErrorKind::InvalidPort);
    }
    uri.port = static_cast<uint16_t>(value);
  }
  return {};
}

}  // namespace

// Each name matches its enumerator.
std::string_view uri_error_kind_name(UriErrorKind kind) {
  switch (kind) {
    case UriErrorKind::InvalidUriChar: return "InvalidUriChar";
    case UriErrorKind::InvalidScheme: return "InvalidScheme";
    case UriErrorKind::InvalidAuthority: return "InvalidAuthority";
    case UriErrorKind::InvalidPort: return "InvalidPort";
    case UriErrorKind::InvalidFormat: return "InvalidFormat";
    case UriErrorKind::SchemeMissing: return "SchemeMissing";
    case UriErrorKind::AuthorityMissing: return "AuthorityMissing";
    case UriErrorKind::PathAndQueryMissing: return "PathAndQueryMissing";
    case UriErrorKind::TooLong: return "TooLong";
    case UriErrorKind::Empty: return "Empty";
    case UriErrorKind::SchemeTooLong: return "SchemeTooLong";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

std::string UriError::message() const {
  std::string_view text = "invalid URI";
  switch (kind_) {
    case UriErrorKind::InvalidUriChar: text = "invalid uri character"; break;
    case UriErrorKind::InvalidScheme: text = "invalid scheme"; break;
    case UriErrorKind::InvalidAuthority: text = "invalid authority"; break;
    case UriErrorKind::InvalidPort: text = "invalid port"; break;
    case UriErrorKind::InvalidFormat: text = "invalid format"; break;
    case UriErrorKind::SchemeMissing: text = "scheme missing"; break;
    case UriErrorKind::AuthorityMissing: text = "authority missing"; break;
    case UriErrorKind::PathAndQueryMissing: text = "path missing"; break;
    case UriErrorKind::TooLong: text = "uri too long"; break;
    case UriErrorKind::Empty: text = "empty string"; break;
    case UriErrorKind::SchemeTooLong: text = "scheme too long"; break;
  }
  return fmt::format("invalid URI: {}", text);
}

std::string UriError::debug() const { return fmt::format("InvalidUri({})", uri_error_kind_name(kind_)); }

Result<Uri> Uri::parse(std::string_view s) {
  // Length is checked first, so overlong text is TooLong even if it is also malformed.
  if (s.size() > kMaxLength) return failure(UriErrorKind::TooLong);
  if (s.empty()) return failure(UriErrorKind::Empty);

  // Forms without a scheme are valid URIs, but name no endpoint.
  if (s.front() == '/' || (s.size() == 1 && s.front() == '*')) {
    // A path form with bad characters reports them; otherwise the form is SchemeMissing. A lone
    // "*" skips the scan.
    if (auto path = scan_path_and_query(s); !path && s != "*") return failure(path.error());
    return failure(UriErrorKind::SchemeMissing);
  }

  std::size_t scheme_length = 0;
  auto scheme = scan_scheme(s, scheme_length);
  if (!scheme) return failure(scheme.error());
  // With no scheme, the text is scanned as a bare authority. "localhost:8080" fills it and is
  // SchemeMissing, while "localhost:8080/path" ends early and is InvalidFormat.
  if (*scheme == SchemeScan::None) {
    auto end = scan_authority(s);
    if (!end) return failure(end.error());
    if (*end != s.size()) return failure(UriErrorKind::InvalidFormat);
    return failure(UriErrorKind::SchemeMissing);
  }

  Uri uri;
  uri.scheme = std::string(s.substr(0, scheme_length));
  // Skips the three characters of "://".
  const std::string_view rest = s.substr(scheme_length + 3);
  auto end = scan_authority(rest);
  if (!end) return failure(end.error());
  if (*end == 0) return failure(UriErrorKind::AuthorityMissing);
  uri.authority = std::string(rest.substr(0, *end));
  auto path = scan_path_and_query(rest.substr(*end));
  if (!path) return failure(path.error());
  uri.path_and_query = std::move(*path);
  // Splitting comes last, so a bad path character is reported before a bad port.
  if (auto split = split_authority(uri); !split) return failure(split.error());
  return uri;
}

bool Uri::is_https() const {
  // Only the scheme side is lowered, and equal also requires the same length, so "HTTPS" matches
  // but "httpsx" does not.
  return std::ranges::equal(scheme, std::string_view("https"),
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

uint16_t Uri::port_or_default() const { return port.value_or(is_https() ? 443 : 80); }

std::string Uri::host_port() const {
  std::string_view authority = this->authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

}  // namespace zelnar::grpc

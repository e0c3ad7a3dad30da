/*
 * Checks Uri::parse on bad and good text. Each kind of bad text must fail with its own
 * UriErrorKind, and the length is bounded at kMaxLength. Good URLs must split into the expected
 * scheme, host, port, host_port and path, and each scheme must get its expected default port.
 */
#include "grpc/uri.hpp"

#include <gtest/gtest.h>

namespace zelnar::grpc {
namespace {

// One rejected text and the kind its error must carry.
struct Bad {
  std::string text;
  UriErrorKind kind;
};

TEST(Uri, RejectsEachKindOfBadText) {
  const std::vector<Bad> cases = {
      {"", UriErrorKind::Empty},
      {"http://" + std::string(Uri::kMaxLength, 'a'), UriErrorKind::TooLong},
      {std::string(65, 'a') + "://host", UriErrorKind::SchemeTooLong},
      {"http://ho st:80", UriErrorKind::InvalidUriChar},
      {"http://host:80/a b", UriErrorKind::InvalidUriChar},
      {"http://host/?q=\x7f", UriErrorKind::InvalidUriChar},
      {"http://host:1:2", UriErrorKind::InvalidAuthority},
      {"http://[::1", UriErrorKind::InvalidAuthority},
      {"http://user@", UriErrorKind::InvalidAuthority},
      {"http://ho%41st", UriErrorKind::InvalidAuthority},
      {"http://:8080", UriErrorKind::InvalidAuthority},
      {"http://host:http", UriErrorKind::InvalidPort},
      {"http://host:65536", UriErrorKind::InvalidPort},
      {"http:///path", UriErrorKind::AuthorityMissing},
      {"localhost:8080", UriErrorKind::SchemeMissing},
      {"/zelnar.store.v1.Store/FindTeams", UriErrorKind::SchemeMissing},
      {"localhost:8080/path", UriErrorKind::InvalidFormat},
      // A scheme is a letter, then letters, digits, '+', '-' or '.'.
      {"://127.0.0.1:1", UriErrorKind::SchemeMissing},
      {":///path", UriErrorKind::SchemeMissing},
      {"1x://127.0.0.1:1", UriErrorKind::InvalidScheme},
      {"+://127.0.0.1:1", UriErrorKind::InvalidScheme},
      {"-http://host", UriErrorKind::InvalidScheme},
      {".http://host", UriErrorKind::InvalidScheme},
      {"ht_tp://host", UriErrorKind::InvalidScheme},
      {"ht tp://host", UriErrorKind::InvalidScheme},
      {"h\xc3\xa9://host", UriErrorKind::InvalidScheme},
      {"user@host://x", UriErrorKind::InvalidScheme},
      {"1" + std::string(70, 'a') + "://host", UriErrorKind::InvalidScheme},
  };
  for (const auto& c : cases) {
    auto uri = Uri::parse(c.text);
    ASSERT_FALSE(uri.has_value()) << c.text.substr(0, 80);
    // The error must carry a UriError; a null here means the failure came from some other error
    // type.
    const auto* error = uri.error().as<UriError>();
    ASSERT_NE(error, nullptr) << c.text.substr(0, 80);
    // Names are compared rather than enumerators, so a mismatch prints readably.
    EXPECT_EQ(uri_error_kind_name(error->kind()), uri_error_kind_name(c.kind)) << c.text.substr(0, 80);
  }
}

TEST(Uri, ErrorNamesItsKind) {
  auto uri = Uri::parse("");
  ASSERT_FALSE(uri);
  EXPECT_EQ(uri.error().debug(), "InvalidUri(Empty)");
  EXPECT_EQ(uri.error().message(), "invalid URI: empty string");
}

// Exactly kMaxLength characters parse; one more fails.
TEST(Uri, LongestTextIsAccepted) {
  const std::string prefix = "http://h/";
  EXPECT_TRUE(Uri::parse(prefix + std::string(Uri::kMaxLength - prefix.size(), 'p')));
  EXPECT_FALSE(Uri::parse(prefix + std::string(Uri::kMaxLength - prefix.size() + 1, 'p')));
}

// What a good text must split into; port is empty when none is written.
struct Good {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
  std::string host_port;
  std::string path;
};

// An empty port ("store:") parses as no port yet stays in host_port. The scheme's case is kept and
// the fragment is dropped. Brackets leave the host but not host_port, userinfo leaves both, and
// only the first "://" ends the scheme.
TEST(Uri, SplitsValidUrls) {
  const std::vector<Good> cases = {
      {"http://127.0.0.1:50051", "http", "127.0.0.1", 50051, "127.0.0.1:50051", ""},
      {"http://store.internal", "http", "store.internal", std::nullopt, "store.internal", ""},
      {"http://store:", "http", "store", std::nullopt, "store:", ""},
      {"HTTP://Store:80/base/path?x=1#frag", "HTTP", "Store", 80, "Store:80", "/base/path?x=1"},
      {"https://store:443", "https", "store", 443, "store:443", ""},
      {"http://[::1]:9000/", "http", "::1", 9000, "[::1]:9000", "/"},
      {"http://user:pw@host:81", "http", "host", 81, "host:81", ""},
      {"grpc+h2c://host:1", "grpc+h2c", "host", 1, "host:1", ""},
      {"a1.-+://host:2", "a1.-+", "host", 2, "host:2", ""},
      {"x://host/a://b", "x", "host", std::nullopt, "host", "/a://b"},
      {std::string(64, 's') + "://host", std::string(64, 's'), "host", std::nullopt, "host", ""},
  };
  for (const auto& c : cases) {
    auto uri = Uri::parse(c.text);
    ASSERT_TRUE(uri.has_value()) << c.text << ": " << uri.error().debug();
    EXPECT_EQ(uri->scheme, c.scheme) << c.text;
    EXPECT_EQ(uri->host, c.host) << c.text;
    EXPECT_EQ(uri->port, c.port) << c.text;
    EXPECT_EQ(uri->host_port(), c.host_port) << c.text;
    EXPECT_EQ(uri->path_and_query, c.path) << c.text;
  }
}

// Only "https", in any case, defaults to 443. Every other scheme, grpc+h2c included, gets 80, and
// so does an empty port.
TEST(Uri, PortDefaultsToTheSchemes) {
  const std::pair<std::string_view, uint16_t> cases[] = {
      {"http://store", 80}, {"https://store", 443}, {"HTTPS://store", 443}, {"grpc+h2c://store", 80},
      {"http://store:50051", 50051}, {"https://store:8443", 8443}, {"http://store:", 80},
  };
  for (const auto& [text, port] : cases) {
    auto uri = Uri::parse(text);
    ASSERT_TRUE(uri) << text;
    EXPECT_EQ(uri->port_or_default(), port) << text;
  }
}

}  // namespace
}  // namespace zelnar::grpc

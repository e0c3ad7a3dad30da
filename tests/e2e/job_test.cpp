// The sandbox itself, and the job's start: the Store's URL, the connection,
// and a billing day that does not parse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/sandbox.hpp"

namespace zelnar::e2e {
namespace {

class Sandbox : public E2eTest {};

int connect_errno(int family, const char* address) {
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    inet_pton(AF_INET, address, &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(443);
    inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

// Documentation addresses only: even a broken sandbox reaches nobody.
TEST_F(Sandbox, HasNoRouteOut) {
  EXPECT_EQ(connect_errno(AF_INET, "192.0.2.1"), ENETUNREACH);
  EXPECT_EQ(connect_errno(AF_INET6, "2001:db8::1"), ENETUNREACH);
}

TEST_F(Sandbox, TrustStoreHoldsOnlyTheTestCa) {
  std::ifstream in(default_cert_file());
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(text.str(), peers_->stripe->ca_pem());
}

// --------------------------------------------------------- the Store's URL

struct UrlCase {
  std::string name;
  std::optional<std::string> url;  // nullopt: STORE_URL unset; "STORE" stands for 127.0.0.1:<the Store's port>
  std::vector<std::string> lines;  // after the product line; "CONNECTED" stands for the Connected line
  bool error_line;                 // ends with an "Error: " line
  int status;
  bool reaches_store;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class StoreUrl : public E2eTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(StoreUrl, DecidesWhetherTheRunConnects) {
  const UrlCase& c = GetParam();
  std::string authority = store_url().substr(std::string("http://").size());
  RunOptions options{.date = "2024-10-14"};
  options.env["STORE_URL"] = c.url;
  std::string url;
  if (c.url) {
    url = *c.url;
    if (auto at = url.find("STORE"); at != std::string::npos) url.replace(at, 5, authority);
    options.env["STORE_URL"] = url;
  }
  load(Inventory{});
  RunResult r = run(options);

  std::vector<std::string> expected = {product_line()};
  for (const std::string& line : c.lines) expected.push_back(line == "CONNECTED" ? connected_line(url) : line);
  std::vector<std::string> got = r.lines;
  if (c.error_line) {
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("Error: ", 0), 0u) << r.err;
    got.pop_back();
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.reaches_store) {
    EXPECT_EQ(r.store_calls, (std::vector<std::string>{find_service_instances_all(), find_teams_all()}));
  } else {
    EXPECT_EQ(r.store_calls, std::vector<std::string>{});
  }
  EXPECT_EQ(r.stripe_calls, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreUrl,
    ::testing::Values(
        UrlCase{"unset", std::nullopt,
                {"[ERROR zelnar_billing::cmd::stripe::send_daily_usage] A STORE_URL env var is required"}, false, 1,
                false},
        UrlCase{"empty", "", {}, true, 1, false},
        // The Store's own port, but no TLS to speak: the channel refuses.
        UrlCase{"https_scheme", "https://STORE", {}, true, 1, false},
        // Port 1 on loopback: nobody listens there in our namespace.
        UrlCase{"nobody_listening", "http://127.0.0.1:1", {}, true, 1, false},
        UrlCase{"reachable", "http://STORE", {"CONNECTED", found_line(0, "2024-10-14")}, false, 0, true}),
    [](const auto& info) { return info.param.name; });

// Without --date the default day is worked out first; a missing STORE_URL
// still ends the run before anything is asked of anyone.
TEST_F(StoreUrl, UnsetWithoutDateEndsBeforeAnyCall) {
  load(Inventory{});
  RunResult r = run({.env = {{"STORE_URL", std::nullopt}}});
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         product_line(),
                         "[ERROR zelnar_billing::cmd::stripe::send_daily_usage] A STORE_URL env var is required"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.store_calls, std::vector<std::string>{});
  EXPECT_EQ(r.stripe_calls, std::vector<std::string>{});
}

// A URL with a path after the authority: the calls still go to the method
// paths (the reference Store would refuse anything else), and the URL is
// logged exactly as given.
TEST_F(StoreUrl, PathInUrlIsIgnoredForCalls) {
  std::string url = store_url() + "/some/prefix";
  load(Inventory{});
  RunResult r = run({.date = "2024-10-14", .env = {{"STORE_URL", url}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, (std::vector<std::string>{product_line(), connected_line(url), found_line(0, "2024-10-14")}));
  EXPECT_EQ(r.store_calls, (std::vector<std::string>{find_service_instances_all(), find_teams_all()}));
}

// ------------------------------------------------------ the Stripe key

struct KeyCase {
  std::string name;
  std::string key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class StripeKey : public E2eTest, public ::testing::WithParamInterface<KeyCase> {};

// A key that can't travel in a header is refused when the client is made:
// before the Store is connected and before any byte goes to Stripe, and
// without a trace of the key in what the run writes.
TEST_P(StripeKey, WithAControlCharacterEndsTheRunBeforeAnyRequest) {
  Inventory inventory;
  inventory.instances = {FixtureInstance{.id = "i1", .owner = "a1", .subscription = "sub_1"}};
  load(inventory);
  set_subscription("sub_1", subscription_json("sub_1", {{.id = "si_1"}}));
  RunResult r = run({.date = "2024-10-14", .env = {{"STRIPE_ACCESS_TOKEN", GetParam().key}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         product_line(),
                         "Error: StripeKeyError { cause: \"The Stripe secret key holds a control character (such as "
                         "a line break), which cannot be sent in an HTTP header\" }"}));
  EXPECT_EQ(r.store_calls, std::vector<std::string>{});
  EXPECT_EQ(r.stripe_calls, std::vector<std::string>{});
  EXPECT_EQ(peers_->stripe->handshakes(), 0);
  for (const char* part : {"sentinel", "0123", "X-Injected"}) {
    EXPECT_EQ(r.err.find(part), std::string::npos) << part << " in:\n" << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripeKey,
    ::testing::Values(KeyCase{"header_injection", std::string(kSentinelKey) + "\r\nX-Injected: 1"},
                      KeyCase{"second_request", std::string(kSentinelKey) + "\r\n\r\nGET /v1/x HTTP/1.1"},
                      KeyCase{"trailing_line_feed", std::string(kSentinelKey) + "\n"},
                      KeyCase{"leading_tab", std::string("\t") + kSentinelKey},
                      KeyCase{"escape", std::string(kSentinelKey) + "\x1b[0m"},
                      KeyCase{"del", std::string(kSentinelKey) + "\x7f"}),
    [](const auto& info) { return info.param.name; });

// An empty key holds no control character: the run goes on to Stripe.
TEST_F(StripeKey, EmptyIsAccepted) {
  Inventory inventory;
  inventory.instances = {FixtureInstance{.id = "i1", .owner = "a1", .subscription = "sub_1"}};
  load(inventory);
  set_subscription("sub_1", subscription_json("sub_1", {{.id = "si_1"}}));
  RunResult r = run({.date = "2024-10-14", .env = {{"STRIPE_ACCESS_TOKEN", ""}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.store_calls,
            (std::vector<std::string>{find_service_instances_all(), find_devices_of("a1"), find_teams_all()}));
  EXPECT_EQ(r.stripe_calls, (std::vector<std::string>{get_subscription("sub_1"),
                                                      device_usage("si_1", 0, make_day("2024-10-14", "UTC").noon)}));
}

// ------------------------------------------------- a day that won't parse

class BadDay : public E2eTest, public ::testing::WithParamInterface<std::string> {};

// The Store is asked first; only then does the day fail, and nothing else
// happens: no Stripe request, no team phase.
TEST_P(BadDay, FailsAfterTheFirstStoreCall) {
  Inventory inventory;
  inventory.instances = {FixtureInstance{.id = "i1", .owner = "a1", .subscription = "sub_1"}};
  inventory.devices = {{"a1", 1}};
  load(inventory);
  set_subscription("sub_1", subscription_json("sub_1", {{.id = "si_1"}}));
  RunResult r = run({.date = GetParam()});
  ASSERT_GE(r.lines.size(), 3u) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.end() - 1),
            (std::vector<std::string>{product_line(), connected_line(store_url())}));
  EXPECT_EQ(r.lines.back().rfind("Error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.store_calls, std::vector<std::string>{find_service_instances_all()});
  EXPECT_EQ(r.stripe_calls, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Texts, BadDay, ::testing::Values("2024-10-14 ", "2024/10/14", "2024-02-30", "yesterday", ""),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : info.param) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return "t_" + name + "_" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace zelnar::e2e

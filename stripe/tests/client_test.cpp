// The Stripe client against the fake Stripe: a real TLS server on loopback
// that records each request as it arrived.
#include "stripe/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "tests/peers/fake_stripe/fake_stripe.hpp"
#include "tests/support/child.hpp"

namespace zelnar::stripe_api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zelnar::testing::FakeStripe;

// Every client in these tests is built with this key; expect_no_key and the child-process test
// search error text and output for it, so any error that echoes the key fails them.
constexpr char kKey[] = "zb-sentinel-key-0123";

// One item for each price shape: a price with metadata, a null price, no price, null metadata and
// no metadata. has_more and total_count say more items exist, yet
// RetrievesSubscriptionWithTheExactRequest expects exactly the five listed and exactly one
// recorded request, so no further page is fetched.
constexpr char kSubscription[] = R"({
  "id": "sub_abc", "object": "subscription", "status": "active",
  "items": {"object": "list", "has_more": true, "total_count": 9, "data": [
    {"id": "si_1", "object": "subscription_item",
     "price": {"id": "price_1", "metadata": {"meter": "device", "tier": "a"}}},
    {"id": "si_2", "price": null},
    {"id": "si_3"},
    {"id": "si_4", "price": {"id": "price_4", "metadata": null}},
    {"id": "si_5", "price": {"id": "price_5"}}
  ]}})";

// Each test gets a fresh fake server and a client that trusts only that server's CA, so every
// request the fake records belongs to the current test.
class StripeClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal in SetUp, so gtest skips the test body and client_ is never used
  // while empty.
  void SetUp() override {
    fake_ = FakeStripe::start();
    auto client = Client::create(kKey, fake_->base_url(), fake_->ca_pem());
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    client_.emplace(std::move(*client));
  }

  // The parse result is dereferenced without a check, so callers must pass text with the exact
  // "sub_" prefix. Every id in kOddIds has that prefix.
  SubscriptionId id(std::string_view text) { return *SubscriptionId::parse(text); }

  std::unique_ptr<FakeStripe> fake_;
  // Kept in an optional so it can be filled in SetUp, after Client::create has succeeded.
  std::optional<Client> client_;
};

TEST_F(StripeClientTest, RetrievesSubscriptionWithTheExactRequest) {
  fake_->set_subscription("sub_abc", kSubscription);
  auto subscription = client_->retrieve_subscription(id("sub_abc"));
  ASSERT_TRUE(subscription.has_value()) << subscription.error().debug();

  EXPECT_EQ(subscription->id, "sub_abc");
  ASSERT_EQ(subscription->items.size(), 5u);
  EXPECT_EQ(subscription->items[0].id, "si_1");
  // This guards the dereference of price and metadata on the next line; the other items are
  // checked only for absence.
  ASSERT_TRUE(subscription->items[0].price && subscription->items[0].price->metadata);
  EXPECT_EQ(subscription->items[0].price->metadata->at("meter"), "device");
  // Items 1 and 2 show that a null price and a missing price both decode to an empty price. Items
  // 3 and 4 show the same for metadata.
  EXPECT_FALSE(subscription->items[1].price);
  EXPECT_FALSE(subscription->items[2].price);
  EXPECT_FALSE(subscription->items[3].price->metadata);
  EXPECT_FALSE(subscription->items[4].price->metadata);

  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/subscriptions/sub_abc");
  EXPECT_EQ(r.body, "");
  // ElementsAre pins the whole list, so any extra header fails the test, such as content-type or
  // content-length on a GET.
  EXPECT_THAT(r.header_names(),
              ElementsAre("accept", "authorization", "connection", "host", "stripe-version", "user-agent"));
  // The key is sent as a bearer token, exactly as given to Client::create.
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.header("stripe-version"), "2023-10-16");
  EXPECT_EQ(r.header("user-agent"), "zelnar-stripe/0.1.0");
  // HTTP/2 is offered by ALPN; this server can only take HTTP/1.1.
  EXPECT_THAT(fake_->alpn_offers(), ElementsAre(ElementsAre("h2", "http/1.1")));
}

// name labels the instantiation, params is passed to create_usage_record, and body is the exact
// form text the fake must receive.
struct FormCase {
  std::string name;
  UsageRecordParams params;
  std::string body;
};

// With this, gtest prints the case name in failure output instead of the struct's raw bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture with a parameter, so each FormCase runs against its own fake and client.
class UsageRecordFormTest : public StripeClientTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(UsageRecordFormTest, SendsTheFieldsInOrder) {
  const FormCase& c = GetParam();
  auto record = client_->create_usage_record("si_Example", c.params);
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  // The decoded answer must carry the quantity that was sent and the item id from the path.
  EXPECT_EQ(record->quantity, c.params.quantity);
  EXPECT_EQ(record->subscription_item, "si_Example");

  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/subscription_items/si_Example/usage_records");
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
  // content-length is the byte count of the body; for "quantity=0" it is 10.
  EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
  EXPECT_THAT(r.header_names(), ElementsAre("accept", "authorization", "connection", "content-length",
                                            "content-type", "host", "stripe-version", "user-agent"));
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.header("stripe-version"), "2023-10-16");
}

// An absent action or timestamp drops its field entirely, and the order is always quantity,
// action, timestamp. UINT64_MAX is written in full decimal as 18446744073709551615, and -5 keeps
// its '-' unencoded. The lambda names each instantiation after FormCase::name.
INSTANTIATE_TEST_SUITE_P(
    Forms, UsageRecordFormTest,
    ::testing::Values(
        FormCase{"DeviceUsage", {42, std::nullopt, 1711886400}, "quantity=42&timestamp=1711886400"},
        FormCase{"TeamMembers", {3, UsageAction::Set, 1711886400}, "quantity=3&action=set&timestamp=1711886400"},
        FormCase{"QuantityOnly", {0, std::nullopt, std::nullopt}, "quantity=0"},
        FormCase{"Increment", {18446744073709551615ull, UsageAction::Increment, std::nullopt},
                 "quantity=18446744073709551615&action=increment"},
        FormCase{"NegativeTimestamp", {1, std::nullopt, -5}, "quantity=1&timestamp=-5"}),
    [](const auto& info) { return info.param.name; });

// id is the text the caller passes; segment is the exact encoded text expected between the slashes
// of the request target.
struct SegmentCase {
  std::string id;
  std::string segment;
};

// Ids that would change the path if they were not encoded.
const SegmentCase kOddIds[] = {
    {"sub_a/b", "sub_a%2Fb"},       {"sub_a?expand[]=x", "sub_a%3Fexpand%5B%5D%3Dx"},
    {"sub_a#frag", "sub_a%23frag"}, {"sub_100%", "sub_100%25"},
    {"sub_a b", "sub_a%20b"},       {"sub_/../..", "sub_%2F%2E%2E%2F%2E%2E"},
    {"sub_\r\nX: y", "sub_%0D%0AX%3A%20y"},
};

TEST_F(StripeClientTest, SubscriptionIdFillsOnePathSegment) {
  for (const auto& c : kOddIds) {
    SCOPED_TRACE(c.id);
    // Clearing before each case leaves requests() holding only this case's single request.
    fake_->clear_requests();
    // The answer's id "sub_x" differs from the requested id. Only success and the target are
    // checked, not the returned id.
    fake_->set_subscription(c.id, R"({"id": "sub_x", "items": {"data": []}})");
    auto subscription = client_->retrieve_subscription(id(c.id));
    // The fake decodes the one segment back and finds the very id.
    EXPECT_TRUE(subscription.has_value()) << subscription.error().debug();
    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    // For example, "sub_/../.." must arrive as "sub_%2F%2E%2E%2F%2E%2E": both slashes and dots are
    // encoded, so the target has no extra segment and no dot-segment.
    EXPECT_EQ(requests[0].target, "/v1/subscriptions/" + c.segment);
  }
}

// Item ids are plain strings and are not parsed, so this test also covers "..", "." and the empty
// id, which SubscriptionId::parse would refuse. The empty id still sends a request, with an empty
// segment between two slashes.
TEST_F(StripeClientTest, SubscriptionItemIdFillsOnePathSegment) {
  std::vector<SegmentCase> cases(std::begin(kOddIds), std::end(kOddIds));
  cases.push_back({"..", "%2E%2E"});
  cases.push_back({".", "%2E"});
  cases.push_back({"", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fake_->clear_requests();
    auto record = client_->create_usage_record(c.id, {1, std::nullopt, std::nullopt});
    EXPECT_TRUE(record.has_value()) << record.error().debug();
    // The guard keeps a failed create from being dereferenced, while the request checks below
    // still run.
    if (record) {
      EXPECT_EQ(record->subscription_item, c.id);
    }
    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/subscription_items/" + c.segment + "/usage_records");
    // Quantity 1 with no action and no timestamp gives this single field.
    EXPECT_EQ(requests[0].body, "quantity=1");
  }
}

// Four calls must show four distinct peers and four handshakes: no connection is reused between
// requests of one client, whether they are GETs or POSTs.
TEST_F(StripeClientTest, EveryRequestOpensItsOwnConnection) {
  fake_->set_subscription("sub_abc", kSubscription);
  ASSERT_TRUE(client_->retrieve_subscription(id("sub_abc")));
  ASSERT_TRUE(client_->retrieve_subscription(id("sub_abc")));
  ASSERT_TRUE(client_->create_usage_record("si_1", {1, std::nullopt, 1}));
  ASSERT_TRUE(client_->create_usage_record("si_1", {2, UsageAction::Set, 1}));

  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 4u);
  std::set<std::string> peers;
  for (const auto& r : requests) peers.insert(r.peer);
  EXPECT_EQ(peers.size(), 4u);
  EXPECT_EQ(fake_->handshakes(), 4);
}

// No connection is kept: over HTTP/1.1 each request says so, while HTTP/2,
// which forbids connection headers, gets none. The fake records what arrives
// on either protocol without refusing anything.
TEST(StripeClientProtocols, ConnectionCloseOnlyOverHttp11) {
  // http2 selects the fake's protocol; version is what the fake must record; the two lists are the
  // exact header names expected for the GET and for the POST.
  struct Case {
    bool http2;
    std::string version;
    std::vector<std::string> get_headers;
    std::vector<std::string> post_headers;
  };
  // The HTTP/2 lists lack host as well as connection, because that protocol carries the authority
  // as a pseudo-header rather than as a header.
  const Case cases[] = {
      {false, "HTTP/1.1", {"accept", "authorization", "connection", "host", "stripe-version", "user-agent"},
       {"accept", "authorization", "connection", "content-length", "content-type", "host", "stripe-version",
        "user-agent"}},
      {true, "HTTP/2", {"accept", "authorization", "stripe-version", "user-agent"},
       {"accept", "authorization", "content-length", "content-type", "stripe-version", "user-agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    zelnar::testing::FakeStripeOptions options;
    options.http2 = c.http2;
    // Each case needs a fake with its own options, so this is a plain TEST that builds its fake
    // and client itself instead of using the fixture.
    auto fake = FakeStripe::start(options);
    fake->set_subscription("sub_abc", kSubscription);
    auto client = Client::create(kKey, fake->base_url(), fake->ca_pem());
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    auto subscription = client->retrieve_subscription(*SubscriptionId::parse("sub_abc"));
    ASSERT_TRUE(subscription.has_value()) << subscription.error().debug();
    auto record = client->create_usage_record("si_1", {1, std::nullopt, 1});
    ASSERT_TRUE(record.has_value()) << record.error().debug();

    auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.version, c.version);
      // nullopt means the header is absent altogether, not present with an empty value.
      EXPECT_EQ(r.header("connection"), c.http2 ? std::nullopt : std::optional<std::string>("close"));
      EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
    }
    EXPECT_EQ(requests[0].header_names(), c.get_headers);
    EXPECT_EQ(requests[1].header_names(), c.post_headers);
    // Quantity 1 and timestamp 1, with no action, give exactly this body.
    EXPECT_EQ(requests[1].body, "quantity=1&timestamp=1");
    // Two requests cost two handshakes on either protocol.
    EXPECT_EQ(fake->handshakes(), 2);
  }
}

// What every error value must keep to itself.
void expect_no_key(const Error& error) {
  EXPECT_THAT(error.debug(), Not(HasSubstr(kKey)));
  EXPECT_THAT(error.message(), Not(HasSubstr(kKey)));
  // This check also catches an Authorization header copied into the debug text, whatever form the
  // key takes there.
  EXPECT_THAT(error.debug(), Not(HasSubstr("Bearer")));
}

// debug is the whole expected debug() text: present fields show as Some("..."), absent ones as
// None, and any field outside the listed set, such as doc_url, does not appear.
struct ApiCase {
  std::string name;
  int status;
  std::string body;
  std::string debug;
};

// Each case scripts both endpoints with the same status and body, so GET and POST must map the
// error object in the same way. In the card case the JSON newline escape becomes a real newline in
// the message, and debug shows it escaped again, keeping the text on one line.
TEST_F(StripeClientTest, ErrorAnswersCarryStatusAndErrorObject) {
  const ApiCase cases[] = {
      {"missing", 404,
       R"({"error": {"type": "invalid_request_error", "code": "resource_missing", "param": "id",
                     "message": "No such subscription: 'sub_gone'", "doc_url": "https://example.invalid"}})",
       R"(StripeApiError { status: 404, type: Some("invalid_request_error"), )"
       R"(message: Some("No such subscription: 'sub_gone'"), code: Some("resource_missing"), )"
       R"(decline_code: None, charge: None, param: Some("id") })"},
      {"card", 402,
       R"({"error": {"type": "card_error", "code": "card_declined", "decline_code": "insufficient_funds",
                     "charge": "ch_1", "message": "Your card has\ninsufficient funds."}})",
       R"(StripeApiError { status: 402, type: Some("card_error"), )"
       R"(message: Some("Your card has\ninsufficient funds."), code: Some("card_declined"), )"
       R"(decline_code: Some("insufficient_funds"), charge: Some("ch_1"), param: None })"},
      {"server", 500, R"({"error": {"type": "api_error"}})",
       R"(StripeApiError { status: 500, type: Some("api_error"), message: None, code: None, )"
       R"(decline_code: None, charge: None, param: None })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    fake_->script("GET", "/v1/subscriptions/sub_gone", c.status, c.body);
    fake_->script("POST", "/v1/subscription_items/si_gone/usage_records", c.status, c.body);
    auto subscription = client_->retrieve_subscription(id("sub_gone"));
    auto record = client_->create_usage_record("si_gone", {1, std::nullopt, 1});
    // Both results are expected to have failed, so error() is read from each one directly.
    for (const Error& error : {subscription.error(), record.error()}) {
      const auto* api = error.as<ApiError>();
      ASSERT_NE(api, nullptr) << error.debug();
      EXPECT_EQ(api->status(), c.status);
      EXPECT_EQ(error.debug(), c.debug);
      expect_no_key(error);
    }
    // Sent once each: no retry, also not for a 5xx.
    EXPECT_EQ(fake_->requests().size(), 2u);
  }
}

// status is scripted along with body; what is a substring expected in DecodeError::what. A 502
// with HTML and a 400 with no "error" object are both DecodeErrors, not ApiErrors, and each keeps
// its status. Field paths such as subscription.items.data[0].price name the first value that
// fails.
TEST_F(StripeClientTest, UndecodableAnswersAreDecodingErrors) {
  struct Case {
    int status;
    std::string body;
    std::string what;
  } cases[] = {
      {200, "<html>Bad gateway</html>", "answer is not JSON"},
      {502, "<html>Bad gateway</html>", "answer is not JSON"},
      {200, "", "answer is not JSON"},
      {200, R"({"id": "sub_x"})", "subscription.items: missing"},
      {200, R"({"id": "sub_x", "items": {"data": [{"id": 7}]}})", "subscription.items.data[0].id: expected a string"},
      {200, R"({"id": "sub_x", "items": {"data": [{"id": "si", "price": "price_1"}]}})",
       "subscription.items.data[0].price: expected an object or null"},
      {200, R"({"id": "sub_x", "items": {"data": [{"id": "si", "price": {"id": "p", "metadata": {"meter": 1}}}]}})",
       "subscription.items.data[0].price.metadata.meter: expected a string"},
      {400, R"({"message": "no error object"})", "error answer without an error object"},
      {200, R"([1, 2])", "subscription: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_->script("GET", "/v1/subscriptions/sub_x", c.status, c.body);
    auto subscription = client_->retrieve_subscription(id("sub_x"));
    ASSERT_FALSE(subscription.has_value());
    const auto* decode = subscription.error().as<DecodeError>();
    ASSERT_NE(decode, nullptr) << subscription.error().debug();
    EXPECT_EQ(decode->status(), c.status);
    EXPECT_THAT(decode->what(), HasSubstr(c.what));
    // Whatever went wrong, debug starts with the type name and the status.
    EXPECT_THAT(subscription.error().debug(), HasSubstr("StripeDecodeError { status: " + std::to_string(c.status)));
    expect_no_key(subscription.error());
  }
}

// The key is echoed in two ways. Inside a 401 error message it must show as "[REDACTED]" in debug.
// Inside a non-JSON 200 body, the DecodeError built from that body must not reveal it either.
TEST_F(StripeClientTest, KeyEchoedByTheServerIsScrubbed) {
  std::string echoed = std::string("Invalid API Key provided: ") + kKey;
  fake_->script("GET", "/v1/subscriptions/sub_x", 401,
                R"({"error": {"type": "invalid_request_error", "message": ")" + echoed + R"("}})");
  fake_->script("POST", "/v1/subscription_items/si/usage_records", 200, std::string("not json ") + kKey);
  auto subscription = client_->retrieve_subscription(id("sub_x"));
  ASSERT_FALSE(subscription.has_value());
  ASSERT_NE(subscription.error().as<ApiError>(), nullptr);
  EXPECT_THAT(subscription.error().debug(), HasSubstr("Invalid API Key provided: [REDACTED]"));
  expect_no_key(subscription.error());
  auto record = client_->create_usage_record("si", {1, std::nullopt, std::nullopt});
  ASSERT_FALSE(record.has_value());
  ASSERT_NE(record.error().as<DecodeError>(), nullptr);
  expect_no_key(record.error());
}

// The fake closes the connection without answering. The result must be a ConnectionError that
// carries curl's code, and exactly one request may reach the fake, so the POST is not sent again.
TEST_F(StripeClientTest, HangUpIsAConnectionErrorAfterOneAttempt) {
  fake_->hang_up("POST", "/v1/subscription_items/si_1/usage_records");
  auto record = client_->create_usage_record("si_1", {1, std::nullopt, 1});
  ASSERT_FALSE(record.has_value());
  const auto* connection = record.error().as<ConnectionError>();
  ASSERT_NE(connection, nullptr) << record.error().debug();
  EXPECT_FALSE(connection->text().empty());
  EXPECT_THAT(record.error().debug(), HasSubstr("StripeConnectionError { curl_code: "));
  expect_no_key(record.error());
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(StripeClientTest, NoListenerIsAConnectionError) {
  std::string base = fake_->base_url();
  std::string ca = fake_->ca_pem();
  // Destroying the fake closes its listener, while base and ca stay usable for the new client.
  fake_.reset();  // the port is closed now
  auto client = Client::create(kKey, base, ca);
  // Creation succeeds because it opens no connection; the refusal surfaces only at the first
  // request.
  ASSERT_TRUE(client.has_value());
  auto subscription = client->retrieve_subscription(id("sub_x"));
  ASSERT_FALSE(subscription.has_value());
  const auto* connection = subscription.error().as<ConnectionError>();
  ASSERT_NE(connection, nullptr) << subscription.error().debug();
  // "onnect" matches the message whether the word starts with "C" or "c".
  EXPECT_THAT(connection->text(), HasSubstr("onnect"));
  expect_no_key(subscription.error());
}

// The chain fails verification during the handshake, so the fake records no request, and the key
// is never sent to an unverified server.
TEST_F(StripeClientTest, CertificateNotSignedByTheTrustedRootsIsRefused) {
  auto other_ca = zelnar::testing::TestCa::make("another CA");
  auto client = Client::create(kKey, fake_->base_url(), other_ca.cert_pem());
  ASSERT_TRUE(client.has_value());
  auto subscription = client->retrieve_subscription(id("sub_abc"));
  ASSERT_FALSE(subscription.has_value());
  const auto* connection = subscription.error().as<ConnectionError>();
  ASSERT_NE(connection, nullptr) << subscription.error().debug();
  EXPECT_THAT(connection->text(), HasSubstr("certificate"));
  expect_no_key(subscription.error());
  EXPECT_TRUE(fake_->requests().empty());
}

// TLS sessions are kept per client: a session that one client verified must
// never spare another client, with other roots, its own verification.
TEST_F(StripeClientTest, SessionOfOneClientDoesNotVerifyAnother) {
  // The first client makes two verified connections before the other client starts, so any session
  // it holds already exists by then.
  fake_->set_subscription("sub_abc", kSubscription);
  ASSERT_TRUE(client_->retrieve_subscription(id("sub_abc")));
  ASSERT_TRUE(client_->retrieve_subscription(id("sub_abc")));
  auto other_ca = zelnar::testing::TestCa::make("another CA");
  auto other = Client::create(kKey, fake_->base_url(), other_ca.cert_pem());
  ASSERT_TRUE(other.has_value());
  auto subscription = other->retrieve_subscription(id("sub_abc"));
  ASSERT_FALSE(subscription.has_value());
  ASSERT_NE(subscription.error().as<ConnectionError>(), nullptr) << subscription.error().debug();
  // Only the first client's two requests were recorded; the other client never got past the
  // handshake.
  EXPECT_EQ(fake_->requests().size(), 2u);
  // The first client's own connections still verify and succeed.
  EXPECT_TRUE(client_->retrieve_subscription(id("sub_abc")));
}

// Every certificate of a bundle is trusted, wherever it stands, also when
// given twice or among other blocks.
TEST(StripeClientRoots, BundleOfManyCertificatesTrustsEach) {
  // The three bundles cover the fake's CA last, the fake's CA repeated around another CA, and a
  // private key plus an extra leaf certificate mixed in. usable_roots skips non-certificate blocks
  // and keeps a duplicate once.
  auto fake = FakeStripe::start();
  fake->set_subscription("sub_abc", kSubscription);
  auto other = zelnar::testing::TestCa::make("another CA");
  // The leaf is used only as an extra block inside a bundle; the fake never serves it.
  auto leaf = other.issue({"DNS:localhost"});
  const std::string bundles[] = {
      other.cert_pem() + fake->ca_pem(),
      fake->ca_pem() + other.cert_pem() + fake->ca_pem(),
      leaf.key_pem + other.cert_pem() + leaf.cert_pem + fake->ca_pem(),
  };
  for (const auto& pem : bundles) {
    auto client = Client::create(kKey, fake->base_url(), pem);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    auto subscription = client->retrieve_subscription(*SubscriptionId::parse("sub_abc"));
    EXPECT_TRUE(subscription.has_value()) << subscription.error().debug();
  }
}

TEST(StripeClientTls, CertificateForAnotherNameIsRefused) {
  zelnar::testing::FakeStripeOptions options;
  options.sans = {"DNS:api.stripe.com"};  // not 127.0.0.1
  auto fake = FakeStripe::start(options);
  // The fake's CA is trusted, so the chain itself verifies; the refusal must come from the name
  // check alone.
  auto client = Client::create(kKey, fake->base_url(), fake->ca_pem());
  ASSERT_TRUE(client.has_value());
  auto subscription = client->retrieve_subscription(*SubscriptionId::parse("sub_abc"));
  ASSERT_FALSE(subscription.has_value());
  ASSERT_NE(subscription.error().as<ConnectionError>(), nullptr) << subscription.error().debug();
  EXPECT_TRUE(fake->requests().empty());
}

TEST(StripeClientRoots, GivenPemWithoutUsableCertificateFailsCreation) {
  // Empty text and text with no PEM block both report "no certificate found". A well-formed
  // BEGIN/END block whose body is not a certificate reports "unreadable PEM".
  const std::pair<std::string, std::string> cases[] = {
      {"", "no certificate found"},
      {"just text\n", "no certificate found"},
      {"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n", "unreadable PEM"},
  };
  for (const auto& [pem, cause] : cases) {
    SCOPED_TRACE(pem);
    // The URL is never contacted, because roots are read inside create, before any connection.
    auto client = Client::create(kKey, "https://127.0.0.1:1", pem);
    ASSERT_FALSE(client.has_value());
    const auto* roots = client.error().as<RootsError>();
    ASSERT_NE(roots, nullptr) << client.error().debug();
    EXPECT_THAT(roots->cause(), HasSubstr(cause));
    EXPECT_THAT(client.error().debug(), HasSubstr("StripeRootsError"));
    expect_no_key(client.error());
  }
}

// The system store is chosen by SSL_CERT_FILE; each case sets it in a child
// process of this test, so this process's environment stays untouched.
TEST(StripeClientRoots, SystemStoreIsReadAtCreation) {
  // In the child, where ZB_ROOTS_CHILD is set, the test only creates a client from the system
  // store and prints either "created" or the error's debug text. Both branches exit normally, so
  // the parent reads the outcome from stdout.
  const char* self = std::getenv("ZB_ROOTS_CHILD");
  if (self != nullptr) {
    auto client = Client::create(kKey);
    if (client) {
      std::printf("created\n");
      return;
    }
    std::printf("%s\n", client.error().debug().c_str());
    return;
  }
  // The files are an empty one, one holding a single CA certificate, and one holding a block whose
  // body is not valid base64. The missing case points to a name that is never written.
  std::string dir = zelnar::testing::make_temp_dir();
  std::ofstream(dir + "/empty.pem").close();
  std::ofstream(dir + "/ca.pem") << zelnar::testing::TestCa::make().cert_pem();
  std::ofstream(dir + "/junk.pem") << "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string file;
    std::string expect;
  } cases[] = {
      {dir + "/missing.pem", "StripeRootsError { source: \"" + dir + "/missing.pem\", cause: \"cannot open: No such file"},
      {dir + "/empty.pem", "StripeRootsError { source: \"" + dir + "/empty.pem\", cause: \"no certificate found\" }"},
      {dir + "/junk.pem", "StripeRootsError { source: \"" + dir + "/junk.pem\", cause: \"unreadable PEM"},
      {dir + "/ca.pem", "created"},
  };
  // readlink does not add a terminator, so one byte is kept free for the terminator written at n.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Runs this same binary, filtered to this one test, with an environment built from base_env
    // plus the two variables. The child therefore takes the early branch and reads the chosen
    // file.
    auto result = zelnar::testing::run_child(
        {.program = exe,
         .args = {"--gtest_filter=StripeClientRoots.SystemStoreIsReadAtCreation"},
         .env = zelnar::testing::base_env({{"ZB_ROOTS_CHILD", "1"}, {"SSL_CERT_FILE", c.file}})});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr(c.expect));
    // stdout and stderr are checked together, so the key may appear in neither.
    EXPECT_THAT(result.out + result.err, Not(HasSubstr(kKey)));
  }
}

// text is the input to SubscriptionId::parse; accepted says whether parse must succeed.
struct IdCase {
  std::string text;
  bool accepted;
};

// A key is used exactly as given, or refused when a byte of it could not
// stand in the Authorization header: no request is ever made with it.
TEST(StripeClientKey, RefusesEveryControlCharacter) {
  // The fake supplies only a URL and a CA. The zero handshakes checked at the end show that create
  // never connects, whether the key is accepted or refused.
  auto fake = FakeStripe::start();
  std::vector<std::string> refused;
  // The refused bytes are 0x00 through 0x1F plus 0x7F; each is tried at the start, at the end and
  // in the middle of a key.
  for (int b = 0; b < 0x20; ++b) refused.push_back(std::string(1, static_cast<char>(b)));
  refused.push_back("\x7f");
  for (const std::string& byte : refused) {
    for (const std::string& key : {byte + kKey, std::string(kKey) + byte, "zb-" + byte + "-key"}) {
      // The trace shows the byte as a number, because the raw byte would be unreadable in the
      // output.
      SCOPED_TRACE(::testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(byte[0])));
      auto client = Client::create(key, fake->base_url(), fake->ca_pem());
      ASSERT_FALSE(client.has_value());
      ASSERT_NE(client.error().as<KeyError>(), nullptr) << client.error().debug();
      expect_no_key(client.error());
      // Every refused key contains "zb-", so this check shows that no fragment of the key leaks,
      // not only the whole key.
      EXPECT_THAT(client.error().debug(), Not(HasSubstr("zb-")));
    }
  }
  // The empty key, a lone space, punctuation and bytes above 0x7F are all accepted, so only
  // control bytes are refused.
  for (const std::string key : {"", " ", "sk_test_~!#$%&'*+-.^_`|", "cl\xc3\xa9-\xe2\x82\xac", kKey}) {
    SCOPED_TRACE(key);
    auto client = Client::create(key, fake->base_url(), fake->ca_pem());
    ASSERT_TRUE(client.has_value()) << client.error().debug();
  }
  EXPECT_EQ(fake->handshakes(), 0);
}

// The prefix must match exactly and case-sensitively at the start. Nothing after it is checked, so
// "sub_" alone and "sub_/.." pass, and path encoding handles the rest.
TEST(SubscriptionIdTest, AcceptsOnlyTheExactPrefix) {
  const IdCase cases[] = {
      {"sub_", true}, {"sub_1NkQ2x", true}, {"sub_/..", true}, {"Sub_1", false}, {"SUB_1", false},
      {"sub", false}, {"", false},          {" sub_1", false}, {"si_1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    // stderr is captured only around the parse call, so err holds exactly what parse wrote.
    Result<SubscriptionId> id = [&] {
      ::testing::internal::CaptureStderr();
      auto parsed = SubscriptionId::parse(c.text);
      err = ::testing::internal::GetCapturedStderr();
      return parsed;
    }();
    EXPECT_EQ(id.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(id->as_str(), c.text);
      EXPECT_EQ(err, "");
    } else {
      // A refused text writes one line naming the text and the expected prefix, and the error is
      // an IdFormatError. An accepted text writes nothing.
      EXPECT_EQ(err, "bad id is: " + c.text + " (expected: \"sub_\") for SubscriptionId\n");
      ASSERT_NE(id.error().as<IdFormatError>(), nullptr);
    }
  }
}

}  // namespace
}  // namespace zelnar::stripe_api

// The lookup of a subscription item by meter, against the fake Stripe: what
// it returns, which WARN lines it writes, and how many requests it makes.
#include "cmd/stripe/send_daily_usage/find_subscription_item_for_meter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "stripe/errors.hpp"
#include "tests/peers/fake_stripe/fake_stripe.hpp"
#include "tests/support/child.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace zs = zelnar::stripe_api;

// kKey is the API key the client is created with; only the FakeStripe sees it. kNoMatch is the
// text of both message() and debug() when no item matches.
constexpr char kKey[] = "zb-sentinel-key-0123";
constexpr char kNoMatch[] = "No subscription item found matching meter";

// The line as the logger writes it with timestamps and colour off: the level padded, then the
// target in brackets, then the message.
std::string warn_line(const std::string& message) {
  return "[WARN  " + std::string(kFindItemTarget) + "] " + message;
}

// Pairs the lookup's result with what it wrote to stderr during the call, split into lines.
struct Outcome {
  zelnar::Result<zs::SubscriptionItem> result;
  std::vector<std::string> stderr_lines;
};

class FindSubscriptionItemTest : public ::testing::Test {
 protected:
  // Set once for the suite: info level for zelnar_billing, with no timestamps or colour, so
  // captured lines compare exactly with warn_line.
  static void SetUpTestSuite() {
    logging::Settings settings;
    settings.filter = "zelnar_billing=info";
    settings.timestamps = false;
    settings.colour = false;
    logging::init(settings);
  }

  // Each test gets a new FakeStripe with an empty request log, and a client pointed at its base
  // URL that trusts its CA certificate.
  void SetUp() override {
    fake_ = zelnar::testing::FakeStripe::start();
    auto client = zs::Client::create(kKey, fake_->base_url(), fake_->ca_pem());
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    // An optional, because the Client can only be made here, once the server's URL and certificate
    // exist.
    client_.emplace(std::move(*client));
  }

  // A subscription "sub_test" whose items.data is `data` (JSON array text).
  void serve(const std::string& data, bool has_more = false) {
    // has_more goes into the list JSON, so a case can claim more items exist without serving them.
    fake_->set_subscription("sub_test", R"({"id": "sub_test", "object": "subscription", "items": {"object": "list",
        "has_more": )" + std::string(has_more ? "true" : "false") +
                                            R"(, "data": )" + data + "}}");
  }

  Outcome find(std::string_view id, std::string_view meter = "device") {
    ::testing::internal::CaptureStderr();
    auto result = find_subscription_item_for_meter(*client_, id, meter);
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(result), zelnar::testing::lines(err)};
  }

  std::unique_ptr<zelnar::testing::FakeStripe> fake_;
  std::optional<zs::Client> client_;
};

// An empty price leaves the key out altogether, while "null" sends a JSON null. price() treats
// metadata the same way.
std::string item(const std::string& id, const std::string& price) {
  return R"({"id": ")" + id + R"(", "object": "subscription_item")" + (price.empty() ? "" : ", \"price\": " + price) +
         "}";
}
std::string price(const std::string& metadata) {
  return R"({"id": "price_x", "object": "price")" + (metadata.empty() ? "" : ", \"metadata\": " + metadata) + "}";
}
const std::string kDevice = price(R"({"meter": "device"})");

struct WalkCase {
  std::string name;
  std::vector<std::string> items;
  std::string found;  // item id, or empty for "no match"
  std::vector<std::string> warnings;
  bool has_more = false;
};

std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  // out.size() > 1 once something follows "[", so every item but the first gets ", " before it.
  for (const auto& i : items) out += (out.size() > 1 ? ", " : "") + i;
  return out + "]";
}

// The cases show the walk. Items are taken in order. A missing or null price, missing or null
// metadata, or metadata without exactly the key "meter" each logs one warning and skips the item.
// Another meter is skipped silently. The first match is returned, and items after it are never
// examined. has_more never leads to a second request.
TEST_F(FindSubscriptionItemTest, WalksTheItemsInOrder) {
  const WalkCase cases[] = {
      {"empty data", {}, "", {}},
      {"no price, then a match",
       {item("si_a", ""), item("si_b", kDevice)},
       "si_b",
       {"Subscription item si_a is missing price info"}},
      {"null price", {item("si_a", "null")}, "", {"Subscription item si_a is missing price info"}},
      {"no metadata", {item("si_a", price(""))}, "", {"Subscription item si_a is missing price metadata"}},
      {"null metadata", {item("si_a", price("null"))}, "", {"Subscription item si_a is missing price metadata"}},
      {"empty metadata", {item("si_a", price("{}"))}, "", {"Subscription item si_a is missing price metadata meter key"}},
      {"key differs in case",
       {item("si_a", price(R"({"Meter": "device"})"))},
       "",
       {"Subscription item si_a is missing price metadata meter key"}},
      {"value differs in case", {item("si_a", price(R"({"meter": "Device"})"))}, "", {}},
      {"value with a trailing blank", {item("si_a", price(R"({"meter": "device "})"))}, "", {}},
      {"another meter, then a match", {item("si_a", price(R"({"meter": "team"})")), item("si_b", kDevice)}, "si_b", {}},
      {"first of two matches; nothing after it is examined",
       {item("si_1", kDevice), item("si_2", kDevice), item("si_3", "")},
       "si_1",
       {}},
      {"one line per faulty item, in order",
       {item("si_a", ""), item("si_b", price("")), item("si_c", price(R"({"tier": "x"})")),
        item("si_d", price(R"({"meter": "devices"})")), item("si_e", kDevice)},
       "si_e",
       {"Subscription item si_a is missing price info", "Subscription item si_b is missing price metadata",
        "Subscription item si_c is missing price metadata meter key"}},
      {"more items exist than carried: no further page", {item("si_a", price(R"({"meter": "team"})"))}, "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log per case lets the one-GET check below apply to this case alone.
    fake_->clear_requests();
    serve(array(c.items), c.has_more);
    Outcome outcome = find("sub_test");
    if (c.found.empty()) {
      // The streamed id is evaluated only when the assertion fails, that is when a result came
      // back.
      ASSERT_FALSE(outcome.result.has_value()) << outcome.result->id;
      EXPECT_EQ(outcome.result.error().message(), kNoMatch);
      EXPECT_EQ(outcome.result.error().debug(), kNoMatch);
    } else {
      ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().debug();
      EXPECT_EQ(outcome.result->id, c.found);
      // A match always has price and metadata with meter "device", so at() here can't throw for a
      // correct lookup.
      ASSERT_TRUE(outcome.result->price && outcome.result->price->metadata);
      EXPECT_EQ(outcome.result->price->metadata->at("meter"), "device");
    }
    std::vector<std::string> expected;
    for (const auto& w : c.warnings) expected.push_back(warn_line(w));
    EXPECT_THAT(outcome.stderr_lines, ElementsAreArray(expected));
    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/subscriptions/sub_test");
  }
}

TEST_F(FindSubscriptionItemTest, RefusedIdsMakeNoRequest) {
  // The ids must start with exactly "sub_", case and leading blank included. Each refusal returns
  // an IdFormatError and logs one "bad id is" line, and the empty log after the loop shows none
  // reached the server.
  for (std::string id : {"", "Sub_test", "SUB_test", "sub", "si_test", " sub_test"}) {
    SCOPED_TRACE(id);
    Outcome outcome = find(id);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_NE(outcome.result.error().as<zs::IdFormatError>(), nullptr) << outcome.result.error().debug();
    EXPECT_THAT(outcome.stderr_lines,
                ElementsAreArray({"bad id is: " + id + " (expected: \"sub_\") for SubscriptionId"}));
  }
  EXPECT_THAT(fake_->requests(), IsEmpty());
}

TEST_F(FindSubscriptionItemTest, BarePrefixIsSentAndStripeErrorsPassUnchanged) {
  // "sub_" alone passes the test; this Stripe doesn't know it.
  Outcome outcome = find("sub_");
  ASSERT_FALSE(outcome.result.has_value());
  const auto* api = outcome.result.error().as<zs::ApiError>();
  ASSERT_NE(api, nullptr) << outcome.result.error().debug();
  EXPECT_EQ(api->status(), 404);
  EXPECT_EQ(api->error().code, "resource_missing");
  EXPECT_THAT(outcome.stderr_lines, IsEmpty());
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/subscriptions/sub_");

  // An answer that doesn't decode passes through just the same.
  fake_->script("GET", "/v1/subscriptions/sub_bad", 200, "<html></html>");
  outcome = find("sub_bad");
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_NE(outcome.result.error().as<zs::DecodeError>(), nullptr) << outcome.result.error().debug();
  EXPECT_THAT(outcome.stderr_lines, IsEmpty());
}

// Changing the served data between two lookups of one id changes the result and makes two
// requests, so nothing is kept between calls.
TEST_F(FindSubscriptionItemTest, EveryCallRetrievesAnew) {
  serve(array({item("si_a", "")}));
  Outcome first = find("sub_test");
  serve(array({item("si_b", kDevice)}));
  Outcome second = find("sub_test");
  EXPECT_FALSE(first.result.has_value());
  ASSERT_TRUE(second.result.has_value());
  EXPECT_EQ(second.result->id, "si_b");
  EXPECT_EQ(fake_->requests().size(), 2u);
  EXPECT_THAT(first.stderr_lines, ElementsAreArray({warn_line("Subscription item si_a is missing price info")}));
  EXPECT_THAT(second.stderr_lines, IsEmpty());
}

// An empty meter matches the item whose meter is empty, and "dev" doesn't match "device": the
// whole value must be equal.
TEST_F(FindSubscriptionItemTest, ComparesTheMeterByteForByte) {
  serve(array({item("si_a", price(R"({"meter": ""})")), item("si_b", kDevice)}));
  Outcome empty_meter = find("sub_test", "");
  ASSERT_TRUE(empty_meter.result.has_value());
  EXPECT_EQ(empty_meter.result->id, "si_a");
  Outcome prefix = find("sub_test", "dev");
  EXPECT_FALSE(prefix.result.has_value());
}

}  // namespace
}  // namespace zelnar_billing::cmd::stripe::send_daily_usage

// Decoding of answers without a connection: the shapes a usage record must
// have, and Stripe's answers that carry more than is read.
#include "stripe/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stripe/errors.hpp"

namespace zelnar::stripe_api {
namespace {

using ::testing::HasSubstr;

// Fields beyond id, quantity, subscription_item and timestamp, including the nested "extra", are
// ignored rather than refused.
TEST(DecodeUsageRecord, ReadsTheDocumentedAnswer) {
  auto record = decode_usage_record_answer(
      200, R"({"id": "mbur_Example", "object": "usage_record", "livemode": false, "quantity": 3,
               "subscription_item": "si_Example", "timestamp": 1728907200, "extra": {"x": [1]}})");
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  EXPECT_EQ(record->id, "mbur_Example");
  EXPECT_EQ(record->quantity, 3u);
  EXPECT_EQ(record->subscription_item, "si_Example");
  EXPECT_EQ(record->timestamp, 1728907200);
}

// quantity must be a non-negative integer that fits 64 bits unsigned, so -1, 1.5 and 2^64 are
// refused. timestamp must be a JSON integer that fits int64, so 2^63 and the string "1" are
// refused. Text after the object, or bytes that are not UTF-8, make the whole body not JSON.
TEST(DecodeUsageRecord, RefusesOtherShapes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"quantity": 3, "subscription_item": "si", "timestamp": 1})", "usage_record.id: missing"},
      {R"({"id": "m", "quantity": -1, "subscription_item": "si", "timestamp": 1})", "usage_record.quantity"},
      {R"({"id": "m", "quantity": 1.5, "subscription_item": "si", "timestamp": 1})", "usage_record.quantity"},
      {R"({"id": "m", "quantity": 18446744073709551616, "subscription_item": "si", "timestamp": 1})",
       "usage_record.quantity"},
      {R"({"id": "m", "quantity": 1, "timestamp": 1})", "usage_record.subscription_item: missing"},
      {R"({"id": "m", "quantity": 1, "subscription_item": "si", "timestamp": 9223372036854775808})",
       "usage_record.timestamp"},
      {R"({"id": "m", "quantity": 1, "subscription_item": "si", "timestamp": "1"})", "usage_record.timestamp"},
      {R"({"id": "m", "quantity": 1, "subscription_item": "si"} trailing)", "answer is not JSON"},
      {"\xff\xfe", "answer is not JSON"},
  };
  for (const auto& [body, what] : cases) {
    SCOPED_TRACE(body);
    // Status 200 is passed, so each failure comes from the body's shape alone.
    auto record = decode_usage_record_answer(200, body);
    ASSERT_FALSE(record.has_value());
    const auto* decode = record.error().as<DecodeError>();
    ASSERT_NE(decode, nullptr) << record.error().debug();
    EXPECT_THAT(decode->what(), HasSubstr(what));
  }
}

// The exact limits decode: INT64_MIN and INT64_MAX for timestamp and UINT64_MAX for quantity. The
// refusals above lie just one step past them.
TEST(DecodeUsageRecord, KeepsTimestampExtremes) {
  auto low = decode_usage_record_answer(
      200, R"({"id": "m", "quantity": 0, "subscription_item": "si", "timestamp": -9223372036854775808})");
  ASSERT_TRUE(low.has_value()) << low.error().debug();
  EXPECT_EQ(low->timestamp, INT64_MIN);
  auto high = decode_usage_record_answer(
      200, R"({"id": "m", "quantity": 18446744073709551615, "subscription_item": "si",
               "timestamp": 9223372036854775807})");
  ASSERT_TRUE(high.has_value()) << high.error().debug();
  EXPECT_EQ(high->timestamp, INT64_MAX);
  EXPECT_EQ(high->quantity, UINT64_MAX);
}

TEST(DecodeErrorAnswer, NonStringFieldsReadAsAbsent) {
  // A non-2xx status with an error object gives an ApiError. A null message and a numeric code
  // both read as absent rather than failing the decode, while the string type is kept.
  auto record = decode_usage_record_answer(429, R"({"error": {"type": "rate_limit", "message": null, "code": 7}})");
  ASSERT_FALSE(record.has_value());
  const auto* api = record.error().as<ApiError>();
  ASSERT_NE(api, nullptr) << record.error().debug();
  EXPECT_EQ(api->status(), 429);
  EXPECT_EQ(api->error().type, "rate_limit");
  EXPECT_FALSE(api->error().message);
  EXPECT_FALSE(api->error().code);
}

TEST(DecodeErrorAnswer, LongBodiesAreClippedInTheError) {
  // A 502 HTML page of about 5000 bytes must yield debug text under 500 bytes, so the quoted body
  // is clipped.
  std::string page = "<html>" + std::string(5000, 'x');
  auto record = decode_usage_record_answer(502, page);
  ASSERT_FALSE(record.has_value());
  EXPECT_LT(record.error().debug().size(), 500u);
}

}  // namespace
}  // namespace zelnar::stripe_api

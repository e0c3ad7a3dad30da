#pragma once
// The Stripe objects this client reads, and the parameters it sends. Answers
// carry many more fields; only these are decoded, the rest is ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace zelnar::stripe_api {

struct Price {
  std::string id;
  // Absent or null in the answer: no value. Present: every key and value.
  std::optional<std::unordered_map<std::string, std::string>> metadata;
};

struct SubscriptionItem {
  std::string id;
  std::optional<Price> price;  // absent or null in the answer: no value
};

struct Subscription {
  std::string id;
  std::vector<SubscriptionItem> items;  // `items.data`, in the order received
};

struct UsageRecord {
  std::string id;
  std::uint64_t quantity = 0;
  std::string subscription_item;
  std::int64_t timestamp = 0;
};

enum class UsageAction { Increment, Set };

// The form value Stripe expects: "increment" or "set".
std::string_view to_string(UsageAction action);

struct UsageRecordParams {
  std::uint64_t quantity = 0;
  std::optional<UsageAction> action;
  std::optional<std::int64_t> timestamp;  // Unix seconds
};

// A subscription id that passed the prefix test; the only way to name a
// subscription to retrieve.
class SubscriptionId {
 public:
  static constexpr std::string_view kPrefix = "sub_";

  // Accepts any text that begins with "sub_" (exact bytes, so "sub_" alone
  // passes). Otherwise writes the refusal line to standard error, outside the
  // logger, and returns the id-format error.
  static Result<SubscriptionId> parse(std::string_view text);

  const std::string& as_str() const { return text_; }

 private:
  explicit SubscriptionId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace zelnar::stripe_api

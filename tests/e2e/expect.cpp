// The texts a scenario expects: log lines, Store calls, Stripe requests,
// and the instants the binary derives from a billing day.
#include <fmt/format.h>

#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/e2e/harness.hpp"
#include "tests/support/child.hpp"
#include "zelnar/store/v1/store.pb.h"

namespace zelnar::e2e {
namespace pb = ::zelnar_peer::store::v1;

namespace {

// Log targets that appear in expected lines as "[LEVEL target]": the job itself, the device phase,
// the team phase, and the item lookup whose warnings both phases can produce.
constexpr const char* kJob = "zelnar_billing::cmd::stripe::send_daily_usage";
constexpr const char* kDevices = "zelnar_billing::cmd::stripe::send_daily_usage::service_instance_devices";
constexpr const char* kTeams = "zelnar_billing::cmd::stripe::send_daily_usage::systems_mgmt_team_members";
constexpr const char* kLookup = "zelnar_billing::cmd::stripe::send_daily_usage::find_subscription_item_for_meter";

// A Store call's text is the method name followed by the request's one-line debug form. A request
// with no fields set, such as FindTeams, yields just the method name.
std::string call(const std::string& method, const google::protobuf::Message& request) {
  std::string text = request.ShortDebugString();
  return text.empty() ? method : method + " " + text;
}

}  // namespace

std::string find_service_instances_all() {
  pb::FindServiceInstancesRequest request;
  // The paths are added in this order, which affects the text the call is compared by.
  for (const char* path : {"id", "created_at", "deleted_at", "owner_account_id", "stripe_subscription_id"}) {
    request.mutable_field_mask()->add_paths(path);
  }
  return call("FindServiceInstances", request);
}

std::string find_devices_of(const std::string& owner) {
  pb::FindDevicesRequest request;
  request.mutable_filter()->set_owner_account_id(owner);
  request.mutable_field_mask()->add_paths("id");
  return call("FindDevices", request);
}

std::string find_teams_all() { return call("FindTeams", pb::FindTeamsRequest()); }

// Filters by service and owner and sets no field mask, unlike the call that lists all instances.
std::string find_systems_mgmt_of(const std::string& owner) {
  pb::FindServiceInstancesRequest request;
  request.mutable_filter()->set_service_id(kSystemsMgmtServiceId);
  request.mutable_filter()->set_owner_account_id(owner);
  return call("FindServiceInstances", request);
}

// no_price drops the price entirely, no_metadata keeps a price without a metadata key, and an
// empty meter keeps an empty metadata object. For example, {.id = "si_x", .meter = "seat"} gives
// price "price_si_x" with metadata {"meter":"seat"}.
std::string subscription_json(const std::string& id, const std::vector<FixtureItem>& items) {
  nlohmann::json data = nlohmann::json::array();
  for (const FixtureItem& item : items) {
    nlohmann::json entry = {{"id", item.id}, {"object", "subscription_item"}, {"subscription", id},
                            {"created", 1700000000}, {"metadata", nlohmann::json::object()}};
    if (!item.no_price) {
      nlohmann::json price = {{"id", "price_" + item.id}, {"object", "price"}, {"active", true}, {"currency", "usd"},
                              {"recurring", {{"interval", "month"}, {"usage_type", "metered"}}}};
      if (!item.no_metadata) {
        nlohmann::json metadata = nlohmann::json::object();
        if (item.meter) metadata["meter"] = *item.meter;
        price["metadata"] = metadata;
      }
      entry["price"] = price;
    }
    data.push_back(entry);
  }
  nlohmann::json sub = {{"id", id}, {"object", "subscription"}, {"status", "active"}, {"customer", "cus_e2e"},
                        {"items", {{"object", "list"}, {"data", data}, {"has_more", false},
                                   {"total_count", items.size()},
                                   {"url", "/v1/subscription_items?subscription=" + id}}}};
  return sub.dump();
}

// Each entry is a tag, the answer the Stripe peer gives, and the debug text the binary is expected
// to log for it.
std::vector<RetrievalFailure> retrieval_failures() {
  // Renders a Stripe API error's debug text. "{{" and "}}" are literal braces for fmt, and an
  // empty code prints as None.
  auto api = [](int status, const std::string& type, const std::string& message, const std::string& code) {
    return fmt::format("StripeApiError {{ status: {}, type: Some(\"{}\"), message: Some(\"{}\"), code: {}, "
                       "decline_code: None, charge: None, param: None }}",
                       status, type, message, code.empty() ? "None" : "Some(\"" + code + "\")");
  };
  std::vector<RetrievalFailure> failures = {
      // Stripe echoes the key it refuses; the run shows it scrubbed.
      {"401",
       {.status = 401,
        .body = std::string(R"({"error":{"type":"invalid_request_error","message":"Invalid API Key provided: )") +
                kSentinelKey + R"("}})"},
       api(401, "invalid_request_error", "Invalid API Key provided: [REDACTED]", "")},
      {"429",
       {.status = 429,
        .body = R"({"error":{"type":"invalid_request_error","code":"rate_limit",)"
                R"("message":"Too many requests hit the API too quickly."}})"},
       api(429, "invalid_request_error", "Too many requests hit the API too quickly.", "rate_limit")},
      {"500",
       {.status = 500, .body = R"({"error":{"type":"api_error","message":"An unknown error occurred"}})"},
       api(500, "api_error", "An unknown error occurred", "")},
      {"undecodable",
       {.status = 502, .body = "<html>Bad gateway</html>"},
       "StripeDecodeError { status: 502, what: \"answer is not JSON: [json.exception.parse_error.101] parse error at "
       "line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'\" }"},
      {"hang_up",
       {.hang_up = true},
       "StripeConnectionError { curl_code: 52, text: \"Server returned nothing (no headers, no data): Empty reply from "
       "server\" }"},
  };
  // The id comes from the tag, so the 429 entry becomes sub_429, which the device test gives to
  // that instance.
  for (RetrievalFailure& f : failures) f.answer.id = "sub_" + f.tag;
  return failures;
}

std::string get_subscription(const std::string& id) { return "GET /v1/subscriptions/" + id; }

std::string device_usage(const std::string& item, std::uint64_t quantity, std::int64_t timestamp) {
  return fmt::format("POST /v1/subscription_items/{}/usage_records quantity={}&timestamp={}", item, quantity,
                     timestamp);
}

// Unlike device_usage, the team record carries action=set, so the two phases' POSTs differ even on
// the same item.
std::string team_usage(const std::string& item, std::uint64_t quantity, std::int64_t timestamp) {
  return fmt::format("POST /v1/subscription_items/{}/usage_records quantity={}&action=set&timestamp={}", item,
                     quantity, timestamp);
}

std::string product_line() { return "[INFO  zelnar_billing] Zelnar Billing 0.1.0+7-4-g3ddbc3b"; }

std::string connected_line(const std::string& url) {
  return fmt::format("[INFO  {}] Connected to Store store_url={}", kJob, url);
}

std::string found_line(std::size_t count, const std::string& day) {
  return fmt::format("[INFO  {}] Found {} service instances provisioned on {}", kDevices, count, day);
}

std::string device_sent_line(const std::string& owner, const std::string& item, std::uint64_t count) {
  return fmt::format("[INFO  {}] Sent Account={} subscription_item_id={} device_count={} usage to Stripe", kDevices,
                     owner, item, count);
}

std::string team_sent_line(const std::string& owner, std::uint64_t count, const std::string& item) {
  return fmt::format(
      "[INFO  {}] Sent usage to Stripe owner_account_id={} team_member_count={} stripe_subscription_item_id={}",
      kTeams, owner, count, item);
}

std::string team_no_instance_line(const std::string& team_id) {
  return fmt::format("[ERROR {}] Failed to locate a service instance to charge for team memberships team_id={}",
                     kTeams, team_id);
}

std::string device_retrieval_failed_line(const std::string& instance_id, const std::string& subscription,
                                         const std::string& error) {
  return fmt::format(
      "[ERROR {}] Failed to retrieve the Stripe subscription to charge for devices service_instance_id={} "
      "stripe_subscription_id={} error={}",
      kDevices, instance_id, subscription, error);
}

std::string team_retrieval_failed_line(const std::string& team_id, const std::string& subscription,
                                       const std::string& error) {
  return fmt::format(
      "[ERROR {}] Failed to retrieve the Stripe subscription to charge for team memberships team_id={} "
      "stripe_subscription_id={} error={}",
      kTeams, team_id, subscription, error);
}

std::string missing_price_line(const std::string& item) {
  return fmt::format("[WARN  {}] Subscription item {} is missing price info", kLookup, item);
}

std::string missing_metadata_line(const std::string& item) {
  return fmt::format("[WARN  {}] Subscription item {} is missing price metadata", kLookup, item);
}

std::string missing_meter_key_line(const std::string& item) {
  return fmt::format("[WARN  {}] Subscription item {} is missing price metadata meter key", kLookup, item);
}

// This line has no "[LEVEL target]" header, unlike the others.
std::string bad_id_line(const std::string& id) {
  return "bad id is: " + id + " (expected: \"sub_\") for SubscriptionId";
}

namespace {

// The zone's UTC offset right now, in seconds east, as `date` sees it: the
// binary maps the billing day with the offset of the moment it runs.
std::int64_t offset_now(const std::string& tz) {
  // One `date` run per zone per test process; the mutex guards the cache if tests run on several
  // threads.
  static std::mutex mutex;
  static std::map<std::string, std::int64_t> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(tz); it != cache.end()) return it->second;
  // A zone the machine lacks reads as UTC, which would hide offset faults.
  if (tz != "UTC" && access(("/usr/share/zoneinfo/" + tz).c_str(), R_OK) != 0) {
    throw std::runtime_error("time zone " + tz + " is not installed (tzdata)");
  }
  testing::ChildSpec child_spec;
  child_spec.program = "/bin/date";
  child_spec.args = {"+%z"};
  child_spec.env = testing::base_env({{"TZ", tz}});
  testing::ChildResult r = testing::run_child(child_spec);
  // `date +%z` prints a sign followed by four digits, HHMM. "+0530" gives 1 × (5 × 3600 + 30 × 60)
  // = 19800, and "-0330" gives -12600.
  if (r.status != 0 || r.out.size() < 5) throw std::runtime_error("date +%z failed for TZ=" + tz);
  int sign = r.out[0] == '-' ? -1 : 1;
  std::int64_t hours = std::stoi(r.out.substr(1, 2));
  std::int64_t minutes = std::stoi(r.out.substr(3, 2));
  return cache[tz] = sign * (hours * 3600 + minutes * 60);
}

}  // namespace

// timegm reads the fields as UTC, giving the day's midnight in UTC. Subtracting the offset moves
// it to local midnight: with +0530 the start falls 19800 seconds before UTC midnight. tm fields
// count years from 1900 and months from 0, hence the adjustments below.
std::int64_t day_start(const std::string& day, const std::string& tz) {
  std::tm tm{};
  if (std::sscanf(day.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3) {
    throw std::runtime_error("not a day: " + day);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm)) - offset_now(tz);
}

// Noon is start plus twelve hours, 43200 seconds; it is the timestamp every expected usage record
// carries.
std::int64_t day_noon(const std::string& day, const std::string& tz) { return day_start(day, tz) + 43200; }

}  // namespace zelnar::e2e

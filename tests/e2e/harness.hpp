#pragma once
// What every end-to-end scenario needs: the reference Store and the fake
// Stripe started inside the sandbox, a way to fill them, a run of the real
// binary, and the expected log lines and requests spelled out once.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/store_peer.hpp"
#include "tests/peers/fake_stripe/fake_stripe.hpp"

namespace zelnar::e2e {

inline constexpr const char* kSentinelKey = "zb-sentinel-key-0123";
inline constexpr const char* kSystemsMgmtServiceId = "c0fmuk2btmiltagla5d0";
inline constexpr const char* kOtherServiceId = "svc-other-000000000";

// ------------------------------------------------------------- Store data

struct Ts {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

struct FixtureInstance {
  std::string id;
  std::optional<std::string> owner;
  std::optional<std::string> subscription;
  std::optional<Ts> created;
  std::optional<Ts> deleted;
  std::string service = kOtherServiceId;
};

struct FixtureTeam {
  std::string id;
  std::optional<std::string> owner;
  std::vector<std::string> members;
  std::optional<Ts> deleted;
  std::optional<Ts> created;
};

// Everything the Store holds for one scenario. Devices are given as a count
// per owner account.
struct Inventory {
  std::vector<FixtureInstance> instances;
  std::vector<FixtureTeam> teams;
  std::map<std::string, int> devices;
};

// A failure the Store answers with, on the nth call (1-based) of a method.
struct StoreFailure {
  std::string method;  // "FindDevices", ...
  int nth = 1;
  int code = 5;        // a gRPC status code; 5 is NOT_FOUND
  std::string message;
};

// What the Store received, one line per call, e.g.
//   FindDevices filter { owner_account_id: "acct-1" } field_mask { paths: "id" }
// (the request decoded by libprotobuf, in its short text form, after the
// method name), so an unexpected field shows up in the comparison.
std::string find_service_instances_all();
std::string find_devices_of(const std::string& owner);
std::string find_teams_all();
std::string find_systems_mgmt_of(const std::string& owner);

// ------------------------------------------------------------ Stripe data

// One item of a subscription; `meter` absent means a price without a
// "meter" key, and the flags leave out the price or its metadata.
struct FixtureItem {
  std::string id;
  std::optional<std::string> meter = "device";
  bool no_price = false;
  bool no_metadata = false;
};

std::string subscription_json(const std::string& id, const std::vector<FixtureItem>& items);

// What Stripe received, one line per request: "GET /v1/subscriptions/sub_1",
// "POST /v1/subscription_items/si_1/usage_records quantity=2&timestamp=...".
std::string get_subscription(const std::string& id);
std::string device_usage(const std::string& item, std::uint64_t quantity, std::int64_t timestamp);
std::string team_usage(const std::string& item, std::uint64_t quantity, std::int64_t timestamp);

// ------------------------------------------------------------- log lines

std::string product_line();
std::string connected_line(const std::string& url);
std::string found_line(std::size_t count, const std::string& day);
std::string device_sent_line(const std::string& owner, const std::string& item, std::uint64_t count);
std::string team_sent_line(const std::string& owner, std::uint64_t count, const std::string& item);
std::string team_no_instance_line(const std::string& team_id);
// A failed subscription retrieval, with the error's debug form.
std::string device_retrieval_failed_line(const std::string& instance_id, const std::string& subscription,
                                         const std::string& error);
std::string team_retrieval_failed_line(const std::string& team_id, const std::string& subscription,
                                       const std::string& error);
std::string missing_price_line(const std::string& item);
std::string missing_metadata_line(const std::string& item);
std::string missing_meter_key_line(const std::string& item);
std::string bad_id_line(const std::string& id);

// ------------------------------------------------------------- time

// The day's start and noon as the binary computes them: local midnight and
// noon of `day` (YYYY-MM-DD) at the UTC offset zone `tz` has now.
std::int64_t day_start(const std::string& day, const std::string& tz);
std::int64_t day_noon(const std::string& day, const std::string& tz);

// ------------------------------------------------------------- a run

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines;        // standard error, line by line
  std::vector<std::string> store_calls;  // as find_devices_of() & co. spell them
  std::vector<std::string> stripe_calls; // as get_subscription() & co. spell them
};

struct RunOptions {
  std::string tz = "UTC";
  std::optional<std::string> date;                    // --date
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
  std::vector<std::string> args;                      // replaces the whole command line when set
  std::vector<std::string> wrapper;                   // runs the binary under this command (valgrind)
};

// A billing day as one run sees it.
struct Day {
  std::string text;  // YYYY-MM-DD, given with --date
  std::string tz;
  std::int64_t start = 0;  // S: local midnight at the zone's current offset
  std::int64_t end = 0;    // E: S + 86,400
  std::int64_t noon = 0;   // S + 43,200
};
Day make_day(const std::string& text, const std::string& tz);

struct UsageFailure {
  std::string item;
  int status = 400;
  std::string body;
};

// What GET /v1/subscriptions/{id} answers instead of the subscription.
struct SubscriptionFailure {
  std::string id;
  int status = 500;
  std::string body;
  bool hang_up = false;  // the connection closes without an answer
};

// A retrieval of subscription sub_<tag> that fails, one of each kind: a
// refused key, rate limiting, an outage, an answer that does not decode, a
// connection that breaks; and the error's debug form as the run logs it.
struct RetrievalFailure {
  std::string tag;
  SubscriptionFailure answer;
  std::string debug;
};
std::vector<RetrievalFailure> retrieval_failures();

// One scenario: what the peers hold, and what the run must show.
struct Case {
  Inventory inventory;
  std::map<std::string, std::string> subscriptions;  // id -> subscription JSON
  std::vector<StoreFailure> store_failures;
  std::vector<UsageFailure> usage_failures;
  std::vector<SubscriptionFailure> subscription_failures;
  // Standard error after the product line and "Connected to Store".
  std::vector<std::string> lines;
  std::vector<std::string> store_calls;
  std::vector<std::string> stripe_calls;
  // Set: the run ends with status 1 and a last line "Error: ..." holding
  // this text. Unset: status 0.
  std::optional<std::string> error_contains;
};

// The two peers of one test.
struct Peers {
  StorePeer store;
  std::unique_ptr<testing::FakeStripe> stripe;
};

// The fixture: fresh peers for every test, and a guard that no test runs the
// binary outside the sandbox.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void load(const Inventory& inventory);
  void fail_store(const StoreFailure& failure);
  void set_subscription(const std::string& id, const std::string& json);
  // Answers every POST to this item's usage records with `status` and `body`.
  void fail_usage_record(const std::string& item, int status, const std::string& body);

  RunResult run(const RunOptions& options);
  // Loads the case into the peers, runs the binary for `day` and checks
  // status, every line of standard error, and every Store and Stripe call.
  RunResult check(const Day& day, const Case& c, std::vector<std::string> wrapper = {});

  std::string store_url() const;
  // Headers of the nth Stripe request (0-based), names lower-cased.
  std::map<std::string, std::string> stripe_headers(std::size_t index) const;

  std::unique_ptr<Peers> peers_;
};

}  // namespace zelnar::e2e

/*
 * Drives each end-to-end test. SetUp starts the reference Store and a fake Stripe on loopback
 * inside the sandbox, and makes the fake's CA the trusted root. load, fail_store and the Stripe
 * scripting methods then fill the peers. run launches the binary under a time limit, with an
 * environment pointing at the peers, and returns only the calls made during that run. check
 * combines these for one Case and compares the status, the standard error lines and the calls;
 * peers_ is created in SetUp and dropped in TearDown, so each test gets fresh peers.
 */
#include "tests/e2e/harness.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "tests/e2e/sandbox.hpp"
#include "tests/e2e/store_peer.hpp"
#include "tests/peers/fake_stripe/fake_stripe.hpp"
#include "tests/support/child.hpp"

namespace zelnar::e2e {

Day make_day(const std::string& text, const std::string& tz) {
  Day d{.text = text, .tz = tz};
  d.start = day_start(text, tz);
  // end is always start plus 86,400 seconds, even on a day when the zone changes offset; noon
  // comes from day_noon, not from start.
  d.end = d.start + 86400;
  d.noon = day_noon(text, tz);
  return d;
}

void E2eTest::SetUp() {
  // Without the sandbox a run could reach the real Stripe: refuse loudly.
  if (!sandbox_failure().empty()) {
    // GTEST_FAIL returns from SetUp, so no peer is started outside the sandbox.
    GTEST_FAIL() << "end-to-end sandbox unavailable: " << sandbox_failure();
  }
  peers_ = std::make_unique<Peers>();
  std::string why;
  ASSERT_TRUE(peers_->store.start(&why)) << "reference Store: " << why;
  try {
    testing::FakeStripeOptions options;
    options.port = 443;
    peers_->stripe = testing::FakeStripe::start(options);
  } catch (const std::exception& e) {
    GTEST_FAIL() << "fake Stripe on 127.0.0.1:443: " << e.what();
  }
  // The fake's CA becomes the content of the sandbox's default bundle, so TLS to the fake verifies
  // and no real root is trusted.
  ASSERT_TRUE(install_trust_store(peers_->stripe->ca_pem(), &why)) << why;
}

void E2eTest::TearDown() { peers_.reset(); }

void E2eTest::load(const Inventory& inventory) { peers_->store.load(inventory); }

void E2eTest::fail_store(const StoreFailure& failure) { peers_->store.fail(failure); }

void E2eTest::set_subscription(const std::string& id, const std::string& json) {
  peers_->stripe->set_subscription(id, json);
}

void E2eTest::fail_usage_record(const std::string& item, int status, const std::string& body) {
  peers_->stripe->script("POST", "/v1/subscription_items/" + item + "/usage_records", status, body);
}

std::string E2eTest::store_url() const { return fmt::format("http://127.0.0.1:{}", peers_->store.port()); }

std::map<std::string, std::string> E2eTest::stripe_headers(std::size_t index) const {
  std::map<std::string, std::string> result;
  auto requests = peers_->stripe->requests();
  // An index past the last request yields an empty map rather than a failure.
  if (index >= requests.size()) return result;
  for (const auto& [name, value] : requests[index].headers) {
    std::string lower = name;
    // Names are lower-cased so lookups ignore case; emplace keeps the first value when two names
    // differ only in case.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    result.emplace(lower, value);
  }
  return result;
}

RunResult E2eTest::run(const RunOptions& options) {
  RunResult result;
  // Guards against a null peers_ when SetUp stopped before creating it.
  if (!peers_) {
    ADD_FAILURE() << "no peers: the fixture did not start";
    return result;
  }
  testing::ChildSpec child_spec;
  child_spec.program = ZB_BINARY;
  // The binary sets no time-outs of its own; a hang must still end the test.
  child_spec.prefix = {"timeout", "--kill-after=5", "120"};
  // The wrapper comes after timeout, so the limit covers the wrapper as well.
  child_spec.prefix.insert(child_spec.prefix.end(), options.wrapper.begin(), options.wrapper.end());
  if (options.args.empty()) {
    child_spec.args = {"--systemd", "stripe", "send-daily-usage"};
    if (options.date) {
      child_spec.args.push_back("--date");
      child_spec.args.push_back(*options.date);
    }
  } else {
    child_spec.args = options.args;
  }
  // The sentinel key lets the checks below spot any leak of the token into the output.
  child_spec.env = testing::base_env({{"TZ", options.tz},
                                {"STORE_URL", store_url()},
                                {"STRIPE_ACCESS_TOKEN", kSentinelKey}});
  // Applied after the base environment: a value overrides, nullopt removes the variable.
  for (const auto& [name, value] : options.env) {
    if (value) {
      child_spec.env[name] = *value;
    } else {
      child_spec.env.erase(name);
    }
  }

  // The peers keep their history across runs in one test, so counts are taken first and only later
  // entries are reported.
  std::size_t store_before = peers_->store.calls().size();
  std::size_t stripe_before = peers_->stripe->requests().size();
  testing::ChildResult child = testing::run_child(child_spec);
  result.status = child.status;
  result.out = child.out;
  result.err = child.err;
  result.lines = testing::lines(child.err);

  std::vector<std::string> store_calls = peers_->store.calls();
  result.store_calls.assign(store_calls.begin() + static_cast<std::ptrdiff_t>(store_before), store_calls.end());
  auto stripe_requests = peers_->stripe->requests();
  for (std::size_t i = stripe_before; i < stripe_requests.size(); ++i) {
    const auto& r = stripe_requests[i];
    // A request with an empty body gets no trailing space, e.g. "GET /v1/subscriptions/sub_1".
    result.stripe_calls.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
  }

  EXPECT_NE(result.status, 124) << "the binary did not finish in time";
  EXPECT_EQ(result.out.find(kSentinelKey), std::string::npos) << "the Stripe key reached standard output";
  EXPECT_EQ(result.err.find(kSentinelKey), std::string::npos) << "the Stripe key reached standard error";
  return result;
}

RunResult E2eTest::check(const Day& day, const Case& c, std::vector<std::string> wrapper) {
  load(c.inventory);
  for (const StoreFailure& f : c.store_failures) fail_store(f);
  for (const auto& [id, json] : c.subscriptions) set_subscription(id, json);
  for (const UsageFailure& f : c.usage_failures) fail_usage_record(f.item, f.status, f.body);
  for (const SubscriptionFailure& f : c.subscription_failures) {
    peers_->stripe->script("GET", "/v1/subscriptions/" + f.id, {f.status, f.body, f.hang_up});
  }

  RunResult r = run({.tz = day.tz, .date = day.text, .wrapper = std::move(wrapper)});

  // Case.lines leaves out the product and Connected lines, so they are prepended here.
  std::vector<std::string> expected = {product_line(), connected_line(store_url())};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  std::vector<std::string> got = r.lines;
  // The error's debug form is ours to word; it must hold the cause.
  auto error_at = std::find_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("Error: ", 0) == 0; });
  std::string error_text;
  for (auto it = error_at; it != got.end(); ++it) error_text += (it == error_at ? "" : "\n") + *it;
  got.erase(error_at, got.end());
  if (c.error_contains) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(error_text.empty()) << "no \"Error: \" line:\n" << r.err;
    EXPECT_NE(error_text.find(*c.error_contains), std::string::npos)
        << "the error does not show \"" << *c.error_contains << "\": " << error_text;
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(error_text, "");
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r.store_calls, c.store_calls);
  EXPECT_EQ(r.stripe_calls, c.stripe_calls);
  EXPECT_EQ(r.out, "");
  return r;
}

}  // namespace zelnar::e2e

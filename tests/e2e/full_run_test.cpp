// One whole billing run: both phases, the lookup's warnings, and the device
// and team records landing on the same item in that order.
#include <gmock/gmock.h>

#include <set>

#include "tests/e2e/harness.hpp"

namespace zelnar::e2e {
namespace {

constexpr const char* kDay = "2024-10-14";

Case whole_day(const Day& d) {
  Case c;
  c.inventory.instances = {
      FixtureInstance{.id = "inst-a", .owner = "acct-a", .subscription = "sub_a", .created = Ts{d.start - 30 * 86400}},
      FixtureInstance{.id = "inst-b",
                   .owner = "acct-b",
                   .subscription = "sub_b",
                   .created = Ts{d.start - 1000},
                   .service = kSystemsMgmtServiceId},
      // Deleted during the day: counted, but there is nothing to charge.
      FixtureInstance{.id = "inst-c", .owner = "acct-c", .deleted = Ts{d.start + 7200}},
      // Gone before the day.
      FixtureInstance{.id = "inst-d", .owner = "acct-d", .subscription = "sub_d", .deleted = Ts{d.start - 1}},
  };
  c.inventory.devices = {{"acct-a", 3}, {"acct-b", 2}, {"acct-c", 7}, {"acct-d", 9}};
  c.inventory.teams = {
      FixtureTeam{.id = "team-1", .owner = "acct-b", .members = {"u1", "u2", "u3", "u4"}},
      FixtureTeam{.id = "team-2", .owner = "acct-a", .members = {"u5"}},
      FixtureTeam{.id = "team-3", .owner = "acct-b", .members = {"u6"}, .deleted = Ts{d.start - 3600}},
  };
  c.subscriptions["sub_a"] = subscription_json("sub_a", {{.id = "si_a_seat", .meter = "seat"}, {.id = "si_a_dev"}});
  c.subscriptions["sub_b"] = subscription_json("sub_b", {{.id = "si_b_bare", .no_price = true}, {.id = "si_b_dev"}});
  c.subscriptions["sub_d"] = subscription_json("sub_d", {{.id = "si_d_dev"}});

  c.lines = {
      found_line(3, kDay),
      device_sent_line("acct-a", "si_a_dev", 3),
      missing_price_line("si_b_bare"),
      device_sent_line("acct-b", "si_b_dev", 2),
      missing_price_line("si_b_bare"),
      team_sent_line("acct-b", 4, "si_b_dev"),
      team_no_instance_line("team-2"),
  };
  c.store_calls = {
      find_service_instances_all(), find_devices_of("acct-a"),      find_devices_of("acct-b"),
      find_teams_all(),             find_systems_mgmt_of("acct-b"), find_systems_mgmt_of("acct-a"),
  };
  c.stripe_calls = {
      get_subscription("sub_a"), device_usage("si_a_dev", 3, d.noon), get_subscription("sub_b"),
      device_usage("si_b_dev", 2, d.noon), get_subscription("sub_b"), team_usage("si_b_dev", 4, d.noon),
  };
  return c;
}

class FullRun : public E2eTest {};

TEST_F(FullRun, BothPhasesWithTheWholeLog) {
  Day day = make_day(kDay, "Europe/Berlin");
  check(day, whole_day(day));

  // What reached Stripe: the key as a bearer token, the pinned version, a
  // form body on the POSTs, and each request on a connection of its own.
  auto requests = peers_->stripe->requests();
  ASSERT_EQ(requests.size(), 6u);
  std::set<std::string> peers;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].method + " " + requests[i].target);
    auto headers = stripe_headers(i);
    EXPECT_EQ(headers["authorization"], std::string("Bearer ") + kSentinelKey);
    EXPECT_EQ(headers["stripe-version"], "2023-10-16");
    EXPECT_FALSE(headers["user-agent"].empty());
    EXPECT_EQ(headers.count("stripe-account") + headers.count("idempotency-key"), 0u);
    EXPECT_EQ(headers["connection"], "close");
    if (requests[i].method == "POST") {
      EXPECT_EQ(headers["content-type"], "application/x-www-form-urlencoded");
    }
    peers.insert(requests[i].peer);
  }
  EXPECT_EQ(peers.size(), requests.size());
}

// The same run under valgrind's memcheck: any memory error or definite leak
// changes the exit status, and its report breaks the expected log.
TEST_F(FullRun, CleanUnderMemcheck) {
#ifdef ZB_SANITIZED
  GTEST_SKIP() << "the sanitizer build checks memory itself; memcheck runs in the plain build";
#endif
  Day day = make_day(kDay, "UTC");
  check(day, whole_day(day),
        {"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite",
         "--errors-for-leak-kinds=definite"});
}

// Without --systemd every log line carries its time, in UTC, in whole seconds.
TEST_F(FullRun, HeaderCarriesTheTimeWithoutSystemd) {
  load(Inventory{});
  RunResult r = run({.date = kDay, .args = {"stripe", "send-daily-usage", "--date", kDay}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 3u) << r.err;
  const std::string stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z )";
  constexpr std::size_t stamp_length = 22;  // "[2024-10-14T06:00:01Z "
  std::vector<std::string> expected = {product_line(), connected_line(store_url()), found_line(0, kDay)};
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    ASSERT_THAT(r.lines[i].substr(0, stamp_length), ::testing::MatchesRegex(stamp)) << r.lines[i];
    EXPECT_EQ(r.lines[i].substr(stamp_length), expected[i].substr(1));
  }
}

}  // namespace
}  // namespace zelnar::e2e

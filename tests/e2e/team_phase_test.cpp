// The team-membership phase, seen from outside. The systems-management
// instances here are created after the billing day, so the device phase
// (which sees every instance) finds nothing and only this phase charges.
#include <functional>

#include "tests/e2e/harness.hpp"

namespace zelnar::e2e {
namespace {

constexpr const char* kDay = "2024-03-05";

// Gives the instance the systems-management service id, which is what the team phase's lookup
// matches, and a creation time 1000 past the day's end.
FixtureInstance systems_mgmt(const Day& d, std::string id, std::string owner, std::optional<std::string> sub) {
  return FixtureInstance{.id = std::move(id),
                      .owner = std::move(owner),
                      .subscription = std::move(sub),
                      .created = Ts{d.end + 1000},
                      .service = kSystemsMgmtServiceId};
}

// A team of `owner` with `members`, whose systems-management instance holds
// subscription sub_<tag> with the device item si_<tag>.
void charged_team(Case& c, const Day& d, const std::string& tag, const std::string& owner,
                  std::vector<std::string> members, std::optional<Ts> deleted = std::nullopt) {
  // Ids follow the tag: team "team-<tag>", instance "inst-<tag>", subscription "sub_<tag>" with a
  // single item "si_<tag>" left at the default meter.
  c.inventory.teams.push_back(FixtureTeam{.id = "team-" + tag, .owner = owner, .members = members, .deleted = deleted});
  c.inventory.instances.push_back(systems_mgmt(d, "inst-" + tag, owner, "sub_" + tag));
  c.subscriptions["sub_" + tag] = subscription_json("sub_" + tag, {{.id = "si_" + tag}});
}

// The expected order for one charged team: the Store lookup of the owner's instance, a GET of the
// subscription, a usage record of `count` at noon of the day, then the log line.
void expect_charge(Case& c, const Day& d, const std::string& tag, const std::string& owner, std::size_t count) {
  c.store_calls.push_back(find_systems_mgmt_of(owner));
  c.stripe_calls.push_back(get_subscription("sub_" + tag));
  c.stripe_calls.push_back(team_usage("si_" + tag, count, d.noon));
  c.lines.push_back(team_sent_line(owner, count, "si_" + tag));
}

struct TeamCase {
  std::string name;
  // Builds the whole case from the Day, since the expected timestamps depend on it.
  std::function<Case(const Day&)> build;
};

// Every case starts the same way: the device phase finds nothing, then the
// teams are fetched.
Case team_run() {
  Case c;
  c.lines = {found_line(0, kDay)};
  // The device phase's FindServiceInstances always comes before FindTeams.
  c.store_calls = {find_service_instances_all(), find_teams_all()};
  return c;
}

std::vector<TeamCase> team_cases() {
  return {
      {"no_teams", [](const Day&) { return team_run(); }},
      {"deletion_edges",
       [](const Day& d) {
         Case c = team_run();
         // Deleted exactly at the day's start is still charged, one nanosecond earlier is not, and
         // a present but zero deleted_at counts as deleted.
         charged_team(c, d, "at_start", "o1", {"m1"}, Ts{d.start});
         charged_team(c, d, "before_start", "o2", {"m1"}, Ts{d.start - 1, 999999999});
         charged_team(c, d, "empty_deleted_at", "o3", {"m1"}, Ts{0, 0});
         charged_team(c, d, "after_day", "o4", {"m1", "m2"}, Ts{d.end + 5});
         charged_team(c, d, "not_deleted", "o5", {"m1", "m2", "m3"});
         c.inventory.teams.back().created = Ts{d.end + 86400};  // created after the day: still charged
         expect_charge(c, d, "at_start", "o1", 1);
         expect_charge(c, d, "after_day", "o4", 2);
         expect_charge(c, d, "not_deleted", "o5", 3);
         return c;
       }},
      {"members_and_owner",
       [](const Day& d) {
         Case c = team_run();
         // Neither a team without members nor a team without an owner gets a Store lookup or a
         // line, since no expectation is added for them.
         charged_team(c, d, "no_members", "o1", {});
         charged_team(c, d, "no_owner", "o2", {"m1"});
         c.inventory.teams.back().owner.reset();
         charged_team(c, d, "duplicates", "o3", {"m1", "m2", "m1"});
         // An empty owner is still an owner: the lookup goes out with it.
         c.inventory.teams.push_back(FixtureTeam{.id = "team-empty-owner", .owner = "", .members = {"m1"}});
         // Duplicate members are not merged: three entries give a count of 3.
         expect_charge(c, d, "duplicates", "o3", 3);
         c.store_calls.push_back(find_systems_mgmt_of(""));
         c.lines.push_back(team_no_instance_line("team-empty-owner"));
         return c;
       }},
      {"no_instance_then_next_team",
       [](const Day& d) {
         Case c = team_run();
         c.inventory.teams.push_back(FixtureTeam{.id = "team-lonely", .owner = "o-lonely", .members = {"m1"}});
         // An instance of another service does not count.
         c.inventory.instances.push_back(
             FixtureInstance{.id = "inst-other", .owner = "o-lonely", .subscription = "sub_x", .created = Ts{d.end + 1}});
         charged_team(c, d, "next", "o2", {"m1", "m2"});
         // The lookup for o-lonely finds only an instance of another service, so the team gets the
         // no-instance line and no Stripe call, and the next team is still charged.
         c.store_calls.push_back(find_systems_mgmt_of("o-lonely"));
         c.lines.push_back(team_no_instance_line("team-lonely"));
         expect_charge(c, d, "next", "o2", 2);
         return c;
       }},
      {"first_instance_decides",
       [](const Day& d) {
         Case c = team_run();
         // The first instance has no subscription id; the second's is not looked at.
         c.inventory.teams.push_back(FixtureTeam{.id = "team-first", .owner = "o1", .members = {"m1"}});
         c.inventory.instances.push_back(systems_mgmt(d, "inst-first", "o1", std::nullopt));
         c.inventory.instances.push_back(systems_mgmt(d, "inst-second", "o1", "sub_second"));
         c.subscriptions["sub_second"] = subscription_json("sub_second", {{.id = "si_second"}});
         // A subscription without a device item: nothing sent, next team.
         c.inventory.teams.push_back(FixtureTeam{.id = "team-seat", .owner = "o2", .members = {"m1"}});
         c.inventory.instances.push_back(systems_mgmt(d, "inst-seat", "o2", "sub_seat"));
         c.subscriptions["sub_seat"] = subscription_json("sub_seat", {{.id = "si_seat", .meter = "seat"}});
         charged_team(c, d, "last", "o3", {"m1"});
         // o1's first instance has no subscription, so there is no Stripe call for o1; o2's
         // subscription is fetched, but its "seat" item leads to no usage record.
         c.store_calls.push_back(find_systems_mgmt_of("o1"));
         c.store_calls.push_back(find_systems_mgmt_of("o2"));
         c.stripe_calls.push_back(get_subscription("sub_seat"));
         expect_charge(c, d, "last", "o3", 1);
         return c;
       }},
      {"failed_retrievals_are_logged_and_skipped",
       [](const Day& d) {
         Case c = team_run();
         // Each failure adds a lookup, a GET of its id and a failure line naming the team and id,
         // and the run carries on with the next team.
         for (const RetrievalFailure& f : retrieval_failures()) {
           c.inventory.teams.push_back(FixtureTeam{.id = "team-" + f.tag, .owner = "o-" + f.tag, .members = {"m1"}});
           c.inventory.instances.push_back(systems_mgmt(d, "inst-" + f.tag, "o-" + f.tag, f.answer.id));
           c.subscription_failures.push_back(f.answer);
           c.store_calls.push_back(find_systems_mgmt_of("o-" + f.tag));
           c.stripe_calls.push_back(get_subscription(f.answer.id));
           c.lines.push_back(team_retrieval_failed_line("team-" + f.tag, f.answer.id, f.debug));
         }
         // A refused id keeps to the lookup's own line; the next team is charged.
         c.inventory.teams.push_back(FixtureTeam{.id = "team-refused", .owner = "o-refused", .members = {"m1"}});
         // "SUB_x" is refused before any Stripe call, so only the Store lookup and the bad-id line
         // are expected.
         c.inventory.instances.push_back(systems_mgmt(d, "inst-refused", "o-refused", "SUB_x"));
         c.store_calls.push_back(find_systems_mgmt_of("o-refused"));
         c.lines.push_back(bad_id_line("SUB_x"));
         charged_team(c, d, "ok", "o-ok", {"m1", "m2"});
         expect_charge(c, d, "ok", "o-ok", 2);
         return c;
       }},
      {"lookup_fails_on_the_third_of_five_teams",
       [](const Day& d) {
         Case c = team_run();
         for (int i = 1; i <= 5; ++i) {
           std::string n = std::to_string(i);
           charged_team(c, d, n, "o" + n, {"m1"});
         }
         // The device phase's call is the first FindServiceInstances.
         c.store_failures = {{.method = "FindServiceInstances", .nth = 4, .code = 14, .message = "store going away"}};
         expect_charge(c, d, "1", "o1", 1);
         expect_charge(c, d, "2", "o2", 1);
         c.store_calls.push_back(find_systems_mgmt_of("o3"));
         c.error_contains = "store going away";
         return c;
       }},
  };
}

// Lets gtest print a case by its name alone.
void PrintTo(const TeamCase& c, std::ostream* os) { *os << c.name; }

class TeamPhase : public E2eTest, public ::testing::WithParamInterface<TeamCase> {};

TEST_P(TeamPhase, Run) {
  // The day is laid out in UTC, and each case is built from it before check compares the run
  // against the case.
  Day day = make_day(kDay, "UTC");
  check(day, GetParam().build(day));
}

// Test names are the case names, so they must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, TeamPhase, ::testing::ValuesIn(team_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelnar::e2e

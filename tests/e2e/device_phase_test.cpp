// The device usage phase, seen from outside: which instances are charged,
// with what, in which order, and how its failures end the run.
#include <functional>

#include "tests/e2e/harness.hpp"

namespace zelnar::e2e {
namespace {

// The billing day every scenario in this file runs for; make_day derives the window from it and
// found_line reports it back.
constexpr const char* kDay = "2024-10-14";

// The item keeps FixtureItem's default meter. In no_item_for_the_meter, an item with only an id is
// the one charged, so the cases below expect a usage record against this item.
std::string sub_with_device_item(const std::string& sub, const std::string& item) {
  return subscription_json(sub, {{.id = item}});
}

// ---------------------------------------------------------- window edges

struct WindowRow {
  // Goes into the instance, owner and expected-charged names, so it must be unique across rows.
  std::string name;
  // Sets created and/or deleted on the instance relative to the day's start and end; a row that
  // sets neither leaves both absent.
  std::function<void(const Day&, FixtureInstance&)> shape;
  // Whether the binary should count and charge the instance. Read together, the rows give the
  // rule: created before end and deleted at or after start. A timestamp that is not a valid
  // instant bounds nothing.
  bool selected;
};

// The rows pin each edge from both sides: created at end is out, one second before is in; deleted
// at start is in, one second before is out. Invalid nanos (negative, two billion) and an invalid
// leap second make a timestamp count as absent. Nanos of 999999999 on start-1 still stay before
// start.
std::vector<WindowRow> window_rows() {
  return {
      {"created_at_end", [](const Day& d, FixtureInstance& i) { i.created = Ts{d.end}; }, false},
      {"created_second_before_end", [](const Day& d, FixtureInstance& i) { i.created = Ts{d.end - 1}; }, true},
      {"deleted_at_start", [](const Day& d, FixtureInstance& i) { i.deleted = Ts{d.start}; }, true},
      {"deleted_second_before_start", [](const Day& d, FixtureInstance& i) { i.deleted = Ts{d.start - 1}; }, false},
      {"no_timestamps", [](const Day&, FixtureInstance&) {}, true},
      {"created_at_end_negative_nanos", [](const Day& d, FixtureInstance& i) { i.created = Ts{d.end, -1}; }, true},
      {"created_at_end_nanos_2e9", [](const Day& d, FixtureInstance& i) { i.created = Ts{d.end, 2000000000}; }, true},
      // S is a whole minute, so S-1 is second 59: a leap second, valid.
      {"deleted_before_start_leap_second",
       [](const Day& d, FixtureInstance& i) { i.deleted = Ts{d.start - 1, 1000000000}; }, false},
      {"deleted_before_start_bad_leap_second",
       [](const Day& d, FixtureInstance& i) { i.deleted = Ts{d.start - 2, 1000000000}; }, true},
      {"deleted_before_start_any_nanos",
       [](const Day& d, FixtureInstance& i) { i.deleted = Ts{d.start - 1, 999999999}; }, false},
      {"deleted_during_day", [](const Day& d, FixtureInstance& i) { i.deleted = Ts{d.start + 3600}; }, true},
      {"created_before_deleted_after",
       [](const Day& d, FixtureInstance& i) {
         // Created a day before and deleted after the end, so it spans the whole day and is in.
         i.created = Ts{d.start - 86400};
         i.deleted = Ts{d.end + 100};
       },
       true},
      {"created_before_deleted_before",
       [](const Day& d, FixtureInstance& i) {
         // Created and deleted both before start, so it is out even though created is set.
         i.created = Ts{d.start - 86400};
         i.deleted = Ts{d.start - 60};
       },
       false},
      // Year 255,000-odd: a valid instant, far after the day.
      {"created_far_future", [](const Day&, FixtureInstance& i) { i.created = Ts{8000000000000}; }, false},
      // Beyond year 262,142: not a valid instant, so no bound.
      {"created_beyond_calendar", [](const Day&, FixtureInstance& i) { i.created = Ts{8300000000000}; }, true},
  };
}

// The parameter is a time zone name; make_day shifts the day's bounds and noon by that zone's
// offset.
class WindowEdges : public E2eTest, public ::testing::WithParamInterface<std::string> {};

// Every row is one instance with its own owner and subscription, all in one
// run, so the order and the count of the "Found" line are checked as well.
TEST_P(WindowEdges, ChargesExactlyTheInstancesOfTheDay) {
  Day day = make_day(kDay, GetParam());
  Case c;
  std::vector<std::string> charged;
  // Rows are numbered from 1, which keeps sub_n and si_n distinct per row and sets the device
  // count to n % 3 + 1, always 1 to 3: row 1 gets 2, row 2 gets 3, row 3 gets 1.
  int n = 0;
  for (const WindowRow& row : window_rows()) {
    ++n;
    // Each row has its own owner and subscription, so a wrongly charged row shows up as an
    // unexpected call naming it.
    FixtureInstance inst{.id = "inst-" + row.name,
                      .owner = "acct-" + row.name,
                      .subscription = "sub_" + std::to_string(n)};
    row.shape(day, inst);
    c.inventory.instances.push_back(inst);
    // Devices and subscriptions are set for unselected rows too, so a binary that charged them
    // would have real data to send and the extra calls would fail the check.
    c.inventory.devices[*inst.owner] = n % 3 + 1;
    std::string item = "si_" + std::to_string(n);
    c.subscriptions[*inst.subscription] = sub_with_device_item(*inst.subscription, item);
    // Unselected rows stay in the inventory and are counted by nothing; they add no call or line.
    if (!row.selected) continue;
    charged.push_back(row.name);
    // Per charged instance, the Store sees one FindDevices, and Stripe sees the subscription GET
    // followed by a usage POST stamped at the day's noon.
    c.store_calls.push_back(find_devices_of(*inst.owner));
    c.stripe_calls.push_back(get_subscription(*inst.subscription));
    c.stripe_calls.push_back(device_usage(item, n % 3 + 1, day.noon));
    c.lines.push_back(device_sent_line(*inst.owner, item, n % 3 + 1));
  }
  // The Found line comes before every Sent line but counts only selected rows, so it is inserted
  // once the loop knows the count.
  c.lines.insert(c.lines.begin(), found_line(charged.size(), kDay));
  // FindServiceInstances comes before all device lookups, and FindTeams after them, because the
  // team phase follows the device phase.
  c.store_calls.insert(c.store_calls.begin(), find_service_instances_all());
  c.store_calls.push_back(find_teams_all());
  check(day, c);
}

// UTC, a zone with whole-hour offsets and one with a half-hour offset. Test names allow only
// letters, digits and underscores, so '/' becomes '_', for example Europe_Berlin.
INSTANTIATE_TEST_SUITE_P(Zones, WindowEdges, ::testing::Values("UTC", "Europe/Berlin", "Asia/Kolkata"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '/') ch = '_';
                           }
                           return name;
                         });

// ------------------------------------------------------ cases of one shape

struct DeviceCase {
  // Becomes the instantiated test's name, so it must be unique and use only letters, digits and
  // underscores.
  std::string name;
  // Gets the Day so expected usage timestamps can use d.noon.
  std::function<Case(const Day&)> build;
};

// No created or deleted, so, as the no_timestamps row shows, the instance is always in the day.
FixtureInstance live(std::string id, std::optional<std::string> owner, std::optional<std::string> sub) {
  return FixtureInstance{.id = std::move(id), .owner = std::move(owner), .subscription = std::move(sub)};
}

std::vector<DeviceCase> device_cases() {
  return {
      {"no_instances",
       []([[maybe_unused]] const Day& d) {
         // Even with no instances, Found reports 0 and the team phase still issues FindTeams.
         Case c;
         c.lines = {found_line(0, kDay)};
         c.store_calls = {find_service_instances_all(), find_teams_all()};
         return c;
       }},
      {"nothing_in_window",
       []([[maybe_unused]] const Day& d) {
         Case c;
         // Created exactly at end, so it is out: its subscription is never fetched and its owner
         // never looked up.
         c.inventory.instances = {FixtureInstance{.id = "i1", .owner = "a1", .subscription = "sub_1", .created = Ts{d.end}}};
         c.subscriptions["sub_1"] = sub_with_device_item("sub_1", "si_1");
         c.lines = {found_line(0, kDay)};
         c.store_calls = {find_service_instances_all(), find_teams_all()};
         return c;
       }},
      {"instance_without_subscription_id_is_counted_not_charged",
       []([[maybe_unused]] const Day& d) {
         Case c;
         // A missing subscription id still counts toward Found 2, but costs no Store or Stripe
         // call and writes no line.
         c.inventory.instances = {live("i1", "a1", std::nullopt), live("i2", "a2", "sub_2")};
         c.inventory.devices = {{"a1", 5}, {"a2", 2}};
         c.subscriptions["sub_2"] = sub_with_device_item("sub_2", "si_2");
         c.lines = {found_line(2, kDay), device_sent_line("a2", "si_2", 2)};
         c.store_calls = {find_service_instances_all(), find_devices_of("a2"), find_teams_all()};
         c.stripe_calls = {get_subscription("sub_2"), device_usage("si_2", 2, d.noon)};
         return c;
       }},
      {"refused_subscription_ids",
       []([[maybe_unused]] const Day& d) {
         Case c;
         // Empty, wrong letter case, and the bare prefix, which passes and
         // reaches Stripe (which knows no such subscription): only that
         // failed retrieval gets a line of the phase.
         c.inventory.instances = {live("i1", "a1", ""), live("i2", "a2", "SUB_2"), live("i3", "a3", "sub_"),
                                  live("i4", "a4", "sub_4")};
         // Only a4 needs devices, because an instance reaches FindDevices only after its
         // subscription is retrieved and an item is found.
         c.inventory.devices = {{"a4", 1}};
         c.subscriptions["sub_4"] = sub_with_device_item("sub_4", "si_4");
         // Lines follow instance order: the two refused ids are rejected without any call, then
         // i3's 404, then i4's record.
         c.lines = {found_line(4, kDay), bad_id_line(""), bad_id_line("SUB_2"),
                    device_retrieval_failed_line(
                        "i3", "sub_",
                        R"(StripeApiError { status: 404, type: Some("invalid_request_error"), )"
                        R"(message: Some("No such subscription: 'sub_'"), code: Some("resource_missing"), )"
                        R"(decline_code: None, charge: None, param: Some("id") })"),
                    device_sent_line("a4", "si_4", 1)};
         c.store_calls = {find_service_instances_all(), find_devices_of("a4"), find_teams_all()};
         c.stripe_calls = {get_subscription("sub_"), get_subscription("sub_4"), device_usage("si_4", 1, d.noon)};
         return c;
       }},
      {"no_item_for_the_meter",
       []([[maybe_unused]] const Day& d) {
         Case c;
         // Neither owner's devices are read for sub_1, which has no usable item, so only a2 gets
         // FindDevices.
         c.inventory.instances = {live("i1", "a1", "sub_1"), live("i2", "a2", "sub_2")};
         c.inventory.devices = {{"a1", 4}, {"a2", 6}};
         // The first three items each draw a warning. The meters "Device" and "device " are passed
         // over silently, so the meter match is exact, with no case folding or trimming.
         c.subscriptions["sub_1"] = subscription_json(
             "sub_1", {{.id = "si_noprice", .no_price = true},
                       {.id = "si_nometa", .no_metadata = true},
                       {.id = "si_nokey", .meter = std::nullopt},
                       {.id = "si_case", .meter = "Device"},
                       {.id = "si_blank", .meter = "device "}});
         // The seat item is skipped without a warning. si_after, which has no price, draws no
         // warning either, so the lookup stops at its first match.
         c.subscriptions["sub_2"] = subscription_json(
             "sub_2", {{.id = "si_seat", .meter = "seat"}, {.id = "si_dev"}, {.id = "si_after", .no_price = true}});
         c.lines = {found_line(2, kDay), missing_price_line("si_noprice"), missing_metadata_line("si_nometa"),
                    missing_meter_key_line("si_nokey"), device_sent_line("a2", "si_dev", 6)};
         c.store_calls = {find_service_instances_all(), find_devices_of("a2"), find_teams_all()};
         c.stripe_calls = {get_subscription("sub_1"), get_subscription("sub_2"), device_usage("si_dev", 6, d.noon)};
         return c;
       }},
      {"failed_retrievals_are_logged_and_skipped",
       []([[maybe_unused]] const Day& d) {
         Case c;
         // Each failed retrieval gets its line; a refused id and a
         // subscription without a device item keep to the lookup's traces.
         // The run goes on to the next instance and ends well.
         std::vector<std::string> lines;
         // Each failure becomes an instance whose subscription id is the failure's id. The peer
         // answers that GET with the queued failure, and the expected line carries the error's
         // debug text.
         for (const RetrievalFailure& f : retrieval_failures()) {
           c.inventory.instances.push_back(live("inst-" + f.tag, "a-" + f.tag, f.answer.id));
           c.subscription_failures.push_back(f.answer);
           c.stripe_calls.push_back(get_subscription(f.answer.id));
           lines.push_back(device_retrieval_failed_line("inst-" + f.tag, f.answer.id, f.debug));
         }
         // The upper-case prefix is refused before any request, leaving only a bad id line.
         c.inventory.instances.push_back(live("inst-refused", "a-refused", "SUB_x"));
         // A subscription whose only item is a seat item yields no device item: there is no
         // warning, no FindDevices and no record.
         c.inventory.instances.push_back(live("inst-seat", "a-seat", "sub_seat"));
         c.subscriptions["sub_seat"] = subscription_json("sub_seat", {{.id = "si_seat", .meter = "seat"}});
         c.inventory.instances.push_back(live("inst-ok", "a-ok", "sub_ok"));
         c.inventory.devices = {{"a-ok", 2}};
         c.subscriptions["sub_ok"] = sub_with_device_item("sub_ok", "si_ok");
         // Found counts every instance: the five failures plus the refused, seat and ok instances,
         // eight in all.
         c.lines = {found_line(c.inventory.instances.size(), kDay)};
         c.lines.insert(c.lines.end(), lines.begin(), lines.end());
         c.lines.push_back(bad_id_line("SUB_x"));
         c.lines.push_back(device_sent_line("a-ok", "si_ok", 2));
         // Of all these instances, only a-ok gets as far as a device lookup.
         c.store_calls = {find_service_instances_all(), find_devices_of("a-ok"), find_teams_all()};
         c.stripe_calls.push_back(get_subscription("sub_seat"));
         c.stripe_calls.push_back(get_subscription("sub_ok"));
         c.stripe_calls.push_back(device_usage("si_ok", 2, d.noon));
         return c;
       }},
      {"owner_without_devices_is_charged_zero",
       []([[maybe_unused]] const Day& d) {
         Case c;
         // a-empty has no devices entry, so FindDevices returns none and a record of quantity 0 is
         // still sent.
         c.inventory.instances = {live("i1", "a-empty", "sub_1")};
         c.subscriptions["sub_1"] = sub_with_device_item("sub_1", "si_1");
         c.lines = {found_line(1, kDay), device_sent_line("a-empty", "si_1", 0)};
         c.store_calls = {find_service_instances_all(), find_devices_of("a-empty"), find_teams_all()};
         c.stripe_calls = {get_subscription("sub_1"), device_usage("si_1", 0, d.noon)};
         return c;
       }},
      {"instances_sharing_an_owner_or_a_subscription",
       []([[maybe_unused]] const Day& d) {
         Case c;
         // i1 and i2 share owner a1, and i1 and i3 share sub_1. Nothing is deduplicated: each
         // instance repeats its own FindDevices and GET.
         c.inventory.instances = {live("i1", "a1", "sub_1"), live("i2", "a1", "sub_2"), live("i3", "a3", "sub_1")};
         c.inventory.devices = {{"a1", 3}, {"a3", 1}};
         c.subscriptions["sub_1"] = sub_with_device_item("sub_1", "si_1");
         c.subscriptions["sub_2"] = sub_with_device_item("sub_2", "si_2");
         c.lines = {found_line(3, kDay), device_sent_line("a1", "si_1", 3), device_sent_line("a1", "si_2", 3),
                    device_sent_line("a3", "si_1", 1)};
         c.store_calls = {find_service_instances_all(), find_devices_of("a1"), find_devices_of("a1"),
                          find_devices_of("a3"), find_teams_all()};
         // Calls interleave by instance: each GET is followed by its POST before the next instance
         // starts.
         c.stripe_calls = {get_subscription("sub_1"), device_usage("si_1", 3, d.noon), get_subscription("sub_2"),
                           device_usage("si_2", 3, d.noon), get_subscription("sub_1"), device_usage("si_1", 1, d.noon)};
         return c;
       }},
      {"find_devices_fails_on_the_third_instance",
       []([[maybe_unused]] const Day& d) {
         Case c;
         c.inventory.instances = {live("i1", "a1", "sub_1"), live("i2", "a2", "sub_2"), live("i3", "a3", "sub_3"),
                                  live("i4", "a4", "sub_4")};
         c.inventory.devices = {{"a1", 1}, {"a2", 2}, {"a3", 3}, {"a4", 4}};
         for (int i = 1; i <= 4; ++i) {
           std::string n = std::to_string(i);
           c.subscriptions["sub_" + n] = sub_with_device_item("sub_" + n, "si_" + n);
         }
         // The third FindDevices call is a3's. Its subscription GET has already happened, no POST
         // follows, and the run ends with an error carrying this message.
         c.store_failures = {{.method = "FindDevices", .nth = 3, .code = 5, .message = "owner a3 vanished"}};
         c.lines = {found_line(4, kDay), device_sent_line("a1", "si_1", 1), device_sent_line("a2", "si_2", 2)};
         // The records already sent stay; the team phase never starts.
         c.store_calls = {find_service_instances_all(), find_devices_of("a1"), find_devices_of("a2"),
                          find_devices_of("a3")};
         c.stripe_calls = {get_subscription("sub_1"), device_usage("si_1", 1, d.noon), get_subscription("sub_2"),
                           device_usage("si_2", 2, d.noon), get_subscription("sub_3")};
         c.error_contains = "owner a3 vanished";
         return c;
       }},
      {"stripe_refuses_a_usage_record",
       []([[maybe_unused]] const Day& d) {
         Case c;
         c.inventory.instances = {live("i1", "a1", "sub_1"), live("i2", "a2", "sub_2")};
         c.inventory.devices = {{"a1", 1}, {"a2", 2}};
         c.subscriptions["sub_1"] = sub_with_device_item("sub_1", "si_1");
         c.subscriptions["sub_2"] = sub_with_device_item("sub_2", "si_2");
         // Stripe rejects the first usage record, and the run stops right there: no Sent line for
         // a1, no retrieval for i2 and no FindTeams.
         c.usage_failures = {{.item = "si_1",
                              .status = 400,
                              .body = R"({"error":{"type":"invalid_request_error","code":"parameter_invalid_integer",)"
                                      R"("message":"Timestamp outside the billing period","param":"timestamp"}})"}};
         c.lines = {found_line(2, kDay)};
         c.store_calls = {find_service_instances_all(), find_devices_of("a1")};
         c.stripe_calls = {get_subscription("sub_1"), device_usage("si_1", 1, d.noon)};
         c.error_contains = "Timestamp outside the billing period";
         return c;
       }},
      {"charged_instance_without_owner_ends_the_run",
       []([[maybe_unused]] const Day& d) {
         Case c;
         // The ownerless instance is charged, so after its GET the run ends with an error naming
         // its id. This happens before any FindDevices, and i2 is never reached.
         c.inventory.instances = {live("inst-ownerless", std::nullopt, "sub_1"), live("i2", "a2", "sub_2")};
         c.inventory.devices = {{"a2", 2}};
         c.subscriptions["sub_1"] = sub_with_device_item("sub_1", "si_1");
         c.subscriptions["sub_2"] = sub_with_device_item("sub_2", "si_2");
         c.lines = {found_line(2, kDay)};
         c.store_calls = {find_service_instances_all()};
         c.stripe_calls = {get_subscription("sub_1")};
         c.error_contains = "inst-ownerless";
         return c;
       }},
  };
}

// gtest calls this to print a failing parameter, giving the case name instead of the struct's raw
// bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class DevicePhase : public E2eTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DevicePhase, Run) {
  // The window edges are covered per zone elsewhere, so these cases run in a single zone with a
  // half-hour offset.
  Day day = make_day(kDay, "Asia/Kolkata");
  check(day, GetParam().build(day));
}

INSTANTIATE_TEST_SUITE_P(Cases, DevicePhase, ::testing::ValuesIn(device_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelnar::e2e

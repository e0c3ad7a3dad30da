// The billing day at a chosen "now": this test program re-runs itself as a
// small probe under faketime and a real zone (Debian tzdata), so the clock and
// the zone's daylight-saving rules are the ones the program meets in use.
#include "cmd/stripe/send_daily_usage/billing_day.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace sdu = zelnar_billing::cmd::stripe::send_daily_usage;

namespace {

constexpr const char* kProbeVar = "ZB_BILLING_DAY_PROBE";

// In the child: print the default day and, for each day in the variable's
// comma-separated list, its start, end, noon and offset; then leave before
// any test runs.
const bool kProbeRan = [] {
  const char* days = std::getenv(kProbeVar);
  if (days == nullptr) return false;
  std::printf("default=%s\n", sdu::default_billing_day().c_str());
  std::string list = days;
  std::size_t pos = 0;
  while (pos <= list.size() && !list.empty()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    const std::string day = list.substr(pos, comma - pos);
    auto bounds = sdu::day_bounds(day);
    auto noon = sdu::day_noon(day);
    auto dt = sdu::to_datetime(day, "0");
    if (bounds && noon && dt) {
      std::printf("%s start=%lld end=%lld noon=%lld offset=%d\n", day.c_str(), static_cast<long long>(bounds->start),
                  static_cast<long long>(bounds->end), static_cast<long long>(*noon), dt->offset_seconds);
    } else {
      std::printf("%s error=%s\n", day.c_str(), (bounds ? noon.error() : bounds.error()).debug().c_str());
    }
    pos = comma + 1;
  }
  std::fflush(stdout);
  std::_Exit(0);
}();

std::int64_t utc(const char* text) {
  std::tm tm{};
  const char* end = strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
  EXPECT_TRUE(end != nullptr && *end == '\0') << text;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Runs the probe with TZ=`tz` at the local time `now` ("YYYY-MM-DD hh:mm:ss",
// read in that zone by faketime) and returns its output lines.
std::vector<std::string> probe(const std::string& tz, const std::string& now, const std::string& days = "") {
  zelnar::testing::ChildSpec child;
  child.program = std::filesystem::read_symlink("/proc/self/exe").string();
  child.prefix = {"timeout", "60", "faketime", now};  // bounded, should a child ever hang
  child.env = zelnar::testing::base_env({{"TZ", tz}, {kProbeVar, days}});
  // libfaketime is preloaded ahead of a sanitized build's runtime.
  std::string asan = child.env.count("ASAN_OPTIONS") ? child.env["ASAN_OPTIONS"] + ":" : "";
  child.env["ASAN_OPTIONS"] = asan + "verify_asan_link_order=0";
  const auto result = zelnar::testing::run_child(child);
  EXPECT_EQ(result.status, 0) << result.err;
  return zelnar::testing::lines(result.out);
}

struct DefaultCase {
  const char* tz;
  const char* now;
  const char* yesterday;
};

std::ostream& operator<<(std::ostream& os, const DefaultCase& c) { return os << c.tz << " at " << c.now; }

class DefaultDay : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultDay, IsTheLocalCalendarDayBeforeToday) {
  const auto& c = GetParam();
  const auto out = probe(c.tz, c.now);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], std::string("default=") + c.yesterday);
}

std::vector<DefaultCase> default_cases() {
  std::vector<DefaultCase> cases = {
      {"Europe/Berlin", "2024-03-31 00:30:00", "2024-03-30"},  // the night daylight-saving time starts
      {"Europe/Berlin", "2024-10-27 23:59:00", "2024-10-26"},  // the end of a 25-hour day
      {"Asia/Kolkata", "2024-03-01 00:30:00", "2024-02-29"},   // local date ahead of UTC's
      {"America/New_York", "2024-01-01 23:30:00", "2023-12-31"},  // local date behind UTC's
      {"Pacific/Auckland", "2024-04-08 00:30:00", "2024-04-07"},
      {"UTC", "2024-01-01 00:00:00", "2023-12-31"},
  };
  // The day after each change to and from daylight-saving time, all day long.
  struct After {
    const char* tz;
    const char* day;
    const char* change;
  };
  static const After kAfter[] = {
      {"Europe/Berlin", "2024-04-01", "2024-03-31"},    {"Europe/Berlin", "2024-10-28", "2024-10-27"},
      {"America/New_York", "2024-03-11", "2024-03-10"}, {"America/New_York", "2024-11-04", "2024-11-03"},
  };
  static std::vector<std::string> texts;  // keeps the c_str() of each "now" alive
  texts.reserve(std::size(kAfter) * 4);
  for (const auto& a : kAfter) {
    for (const char* clock : {"00:00:00", "00:30:00", "12:00:00", "23:59:00"}) {
      texts.push_back(std::string(a.day) + " " + clock);
      cases.push_back({a.tz, texts.back().c_str(), a.change});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ZonesAndClocks, DefaultDay, ::testing::ValuesIn(default_cases()));

struct OffsetCase {
  const char* tz;
  const char* now;
  const char* day;
  const char* start_utc;
  int offset;
};

std::ostream& operator<<(std::ostream& os, const OffsetCase& c) {
  return os << c.day << " in " << c.tz << " at " << c.now;
}

class RunOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(RunOffset, MapsTheDayWithTheOffsetOfTheRun) {
  const auto& c = GetParam();
  const auto out = probe(c.tz, c.now, c.day);
  ASSERT_EQ(out.size(), 2u);
  const std::int64_t start = utc(c.start_utc);
  EXPECT_EQ(out[1], std::string(c.day) + " start=" + std::to_string(start) + " end=" + std::to_string(start + 86'400) +
                        " noon=" + std::to_string(start + 43'200) + " offset=" + std::to_string(c.offset));
}

INSTANTIATE_TEST_SUITE_P(
    ZonesAndClocks, RunOffset,
    ::testing::Values(
        // +02:00 at the run: the day starts 22:00 UTC the evening before, noon is 10:00 UTC.
        OffsetCase{"Europe/Berlin", "2024-07-01 12:00:00", "2024-10-14", "2024-10-13T22:00:00", 7200},
        // A winter day reported in summer takes the summer offset, and the reverse.
        OffsetCase{"Europe/Berlin", "2024-07-01 12:00:00", "2024-01-15", "2024-01-14T22:00:00", 7200},
        OffsetCase{"Europe/Berlin", "2024-01-16 08:00:00", "2024-07-01", "2024-06-30T23:00:00", 3600},
        // The day of the change, reported the day after: its midnight was at +02:00, the run is at +01:00.
        OffsetCase{"Europe/Berlin", "2024-10-28 00:30:00", "2024-10-27", "2024-10-26T23:00:00", 3600},
        OffsetCase{"America/New_York", "2024-07-01 12:00:00", "2024-12-01", "2024-12-01T04:00:00", -14400},
        OffsetCase{"America/New_York", "2024-03-11 00:30:00", "2024-03-10", "2024-03-10T04:00:00", -14400},
        OffsetCase{"Asia/Kolkata", "2024-10-15 00:30:00", "2024-10-14", "2024-10-13T18:30:00", 19800},
        OffsetCase{"UTC", "2024-10-15 00:30:00", "2024-1-5", "2024-01-05T00:00:00", 0}));

TEST(RunOffset, ParseErrorsReachTheProbe) {
  const auto out = probe("Europe/Berlin", "2024-07-01 12:00:00", "2024-02-30,2024-01-05 ");
  EXPECT_THAT(out, ::testing::ElementsAre(::testing::StartsWith("default="), "2024-02-30 error=ParseError(OutOfRange)",
                                          "2024-01-05  error=ParseError(TooLong)"));
}

TEST(Probe, StaysOutOfTheTestRun) { EXPECT_FALSE(kProbeRan); }

}  // namespace

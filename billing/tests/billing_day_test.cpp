// The billing day reader, the day's instants and the timestamp validity test,
// in-process. Fixed-offset POSIX zones ("<+02>-2") give a known offset without
// depending on the clock; runs at a chosen "now" live in billing_day_clock_test.
#include "cmd/stripe/send_daily_usage/billing_day.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace sdu = zelnar_billing::cmd::stripe::send_daily_usage;
using sdu::ParseErrorKind;

namespace {

// Seconds since the epoch of a UTC "YYYY-MM-DDTHH:MM:SS", by the C library.
std::int64_t utc(const char* text) {
  // Zero-initialising tm means any fields strptime leaves alone start at zero. timegm then reads
  // the fields as UTC whatever TZ holds, so the expected instants don't move with the ZoneGuard in
  // force.
  std::tm tm{};
  const char* end = strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. A text that fails to parse, or has characters left over, records a failure, but a number
  // is still returned from whatever tm holds.
  EXPECT_TRUE(end != nullptr && *end == '\0') << text;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Sets TZ for the guard's lifetime and puts the earlier value back on destruction, so no test's
// zone leaks into the next. The constructor only sets the variable; only the destructor calls
// tzset.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The pointer from getenv may not survive the setenv that follows, so the old value is copied
    // into saved_ first.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
  }
  ~ZoneGuard() {
    // An empty saved_ means TZ was absent, so it is removed again rather than set to some value.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library read TZ again now, so later local-time calls in this process see
    // the restored zone.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The expected fields of a successful read. year is 64-bit so years such as 262142 or -262143 fit.
// Minute, second and offset are checked as zero in every case, so they aren't stored.
struct Local {
  std::int64_t year;
  int month;
  int day;
  int hour;
};

// want holds either the Local the texts must give, or the ParseErrorKind the read must fail with.
struct Case {
  std::string day;
  std::string hour;
  std::variant<Local, ParseErrorKind> want;
};

// Test names carry the texts; bytes outside printable ASCII are escaped.
std::string escaped(std::string_view text) {
  // Each byte outside 0x20..0x7e becomes \x and two lowercase hex digits. U+00A0, whose UTF-8
  // bytes are c2 a0, prints as "\xc2\xa0", which keeps failure output readable for the Unicode
  // white-space cases.
  std::string out;
  for (unsigned char ch : text) {
    if (ch >= 0x20 && ch < 0x7f) {
      out += static_cast<char>(ch);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // ch >> 4 picks the high nibble and ch & 15 the low one: a tab, 0x09, gives '0' then '9'.
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// gtest prints a parameter with this when a case fails, so the report shows both texts with their
// odd bytes escaped.
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << "day \"" << escaped(c.day) << "\" hour \"" << escaped(c.hour) << "\"";
}

class ToDatetime : public ::testing::TestWithParam<Case> {};

TEST_P(ToDatetime, ReadsOrFailsWithKind) {
  // Reading in UTC makes every expected offset 0, so the Local fields equal the numbers written in
  // the text.
  ZoneGuard zone("UTC");
  const Case& c = GetParam();
  auto got = sdu::to_datetime(c.day, c.hour);
  // The variant picks the branch. A Local means the read must succeed with minute and second zero,
  // since only a day and an hour are given.
  if (const auto* want = std::get_if<Local>(&c.want)) {
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->year, want->year);
    EXPECT_EQ(got->month, want->month);
    EXPECT_EQ(got->day, want->day);
    EXPECT_EQ(got->hour, want->hour);
    EXPECT_EQ(got->minute, 0);
    EXPECT_EQ(got->second, 0);
    EXPECT_EQ(got->offset_seconds, 0);
  } else {
    const auto kind = std::get<ParseErrorKind>(c.want);
    // The streamed message is only evaluated when the assertion fails, that is when got holds a
    // value, so dereferencing got there is sound.
    ASSERT_FALSE(got.has_value()) << "parsed as " << got->year << "-" << got->month << "-" << got->day;
    // as<ParseError>() gives null when the error holds some other type. The next assertion
    // therefore checks the type before kind() is read.
    const auto* err = got.error().as<sdu::ParseError>();
    ASSERT_NE(err, nullptr) << got.error().debug();
    EXPECT_EQ(err->kind(), kind) << got.error().debug();
    // debug() must be exactly "ParseError(" plus kind_name(kind) plus ")", which ties the debug
    // form to the name table.
    EXPECT_EQ(got.error().debug(), "ParseError(" + std::string(sdu::kind_name(kind)) + ")");
  }
}

// Midnight of 2024-01-05, the result that many spellings of that day share.
const Local kJan5{2024, 1, 5, 0};

// Read together, the cases show several rules. Leading white space, Unicode included, is skipped
// before each number. Anything left after the day gives TooLong, and a text ending early gives
// TooShort. A wrong character gives Invalid. A field out of range, or a day the month lacks, gives
// OutOfRange. Years run from -262143-01-01 to +262142-12-31.
INSTANTIATE_TEST_SUITE_P(
    BillingDayTexts, ToDatetime,
    ::testing::Values(
        Case{"2024-01-05", "0", kJan5}, Case{"2024-1-5", "0", kJan5}, Case{" 2024-01-05", "0", kJan5},
        // White space may precede each number, Unicode white space included.
        Case{"\t 2024-\n1-\u00a05", "0", kJan5}, Case{"\u30002024-01-05", "0", kJan5},
        Case{"2024-01-05 ", "0", ParseErrorKind::TooLong}, Case{"2024-01-05\n", "0", ParseErrorKind::TooLong},
        Case{"2024-01-051", "0", ParseErrorKind::TooLong}, Case{"2024/01/05", "0", ParseErrorKind::Invalid},
        Case{"2024 -01-05", "0", ParseErrorKind::Invalid}, Case{"2024-011-05", "0", ParseErrorKind::Invalid},
        Case{"x2024-01-05", "0", ParseErrorKind::Invalid},
        Case{"\uff12\uff10\uff12\uff14-01-05", "0", ParseErrorKind::Invalid},  // full-width digits
        Case{"\u200b2024-01-05", "0", ParseErrorKind::Invalid},                // zero-width space is no space
        Case{"2024-13-01", "0", ParseErrorKind::OutOfRange}, Case{"2024-00-10", "0", ParseErrorKind::OutOfRange},
        Case{"2024-01-32", "0", ParseErrorKind::OutOfRange}, Case{"2024-01-00", "0", ParseErrorKind::OutOfRange},
        Case{"2024-13", "0", ParseErrorKind::OutOfRange},  // the month is judged as soon as it is read
        // Days the month lacks.
        Case{"2024-02-30", "0", ParseErrorKind::OutOfRange}, Case{"2023-02-29", "0", ParseErrorKind::OutOfRange},
        Case{"1900-02-29", "0", ParseErrorKind::OutOfRange}, Case{"2024-04-31", "0", ParseErrorKind::OutOfRange},
        Case{"2024-02-29", "0", Local{2024, 2, 29, 0}}, Case{"2000-02-29", "0", Local{2000, 2, 29, 0}},
        Case{"2024-12-31", "0", Local{2024, 12, 31, 0}},
        Case{"", "0", ParseErrorKind::TooShort}, Case{"   ", "0", ParseErrorKind::TooShort},
        Case{"2024-10", "0", ParseErrorKind::TooShort}, Case{"2024-10-", "0", ParseErrorKind::TooShort},
        Case{"2024", "0", ParseErrorKind::TooShort}, Case{"+", "0", ParseErrorKind::TooShort},
        // Years: up to four digits bare, any number after a sign.
        Case{"20245-01-05", "0", ParseErrorKind::Invalid}, Case{"+20245-01-05", "0", Local{20245, 1, 5, 0}},
        Case{"+2024-01-05", "0", kJan5}, Case{"-0001-01-05", "0", Local{-1, 1, 5, 0}},
        Case{"-0-01-01", "0", Local{0, 1, 1, 0}}, Case{"5-01-01", "0", Local{5, 1, 1, 0}},
        Case{"+0000000000000000000000002024-01-05", "0", kJan5}, Case{" -44-03-15", "0", Local{-44, 3, 15, 0}},
        Case{"+ 2024-01-05", "0", ParseErrorKind::Invalid}, Case{"+-2024-01-05", "0", ParseErrorKind::Invalid},
        Case{"-0004-02-29", "0", Local{-4, 2, 29, 0}}, Case{"-0001-02-29", "0", ParseErrorKind::OutOfRange},
        // The calendar's ends, and numbers far beyond them.
        Case{"+262142-12-31", "0", Local{262142, 12, 31, 0}}, Case{"-262143-01-01", "0", Local{-262143, 1, 1, 0}},
        Case{"+262143-01-01", "0", ParseErrorKind::OutOfRange}, Case{"-262144-12-31", "0", ParseErrorKind::OutOfRange},
        Case{"+2147483647-01-01", "0", ParseErrorKind::OutOfRange},
        Case{"+2147483648-01-01", "0", ParseErrorKind::OutOfRange},
        Case{"-9223372036854775808-01-01", "0", ParseErrorKind::OutOfRange},
        Case{"+99999999999999999999999999-01-01", "0", ParseErrorKind::OutOfRange},
        // Hour texts.
        Case{"2024-01-05", "12", Local{2024, 1, 5, 12}}, Case{"2024-01-05", "00", kJan5},
        Case{"2024-01-05", "23", Local{2024, 1, 5, 23}}, Case{"2024-01-05", " 7", Local{2024, 1, 5, 7}},
        Case{"2024-01-05", "24", ParseErrorKind::OutOfRange}, Case{"2024-01-05", "", ParseErrorKind::TooShort},
        Case{"2024-01-05", "12 ", ParseErrorKind::TooLong}, Case{"2024-01-05", "123", ParseErrorKind::TooLong},
        Case{"2024-01-05", "x", ParseErrorKind::Invalid}, Case{"2024-01-05", "-1", ParseErrorKind::Invalid},
        Case{"2024-01-05", "+1", ParseErrorKind::Invalid},
        // The day is read before the hour, and both before the calendar is asked.
        Case{"2024-01-05 ", "x", ParseErrorKind::TooLong}, Case{"2024-02-30", "x", ParseErrorKind::Invalid},
        Case{"+300000-01-01", "", ParseErrorKind::TooShort}));

// The TooShort case pins the human message exactly. The loop only asks that each kind keeps its
// identity when boxed and has some message.
TEST(ParseError, MessageAndDebugNameTheKind) {
  const sdu::ParseError err(ParseErrorKind::TooShort);
  EXPECT_EQ(err.debug(), "ParseError(TooShort)");
  EXPECT_EQ(err.message(), "premature end of input");
  for (auto kind : {ParseErrorKind::OutOfRange, ParseErrorKind::Impossible, ParseErrorKind::NotEnough,
                    ParseErrorKind::Invalid, ParseErrorKind::TooShort, ParseErrorKind::TooLong,
                    ParseErrorKind::BadFormat}) {
    // Boxing into zelnar::Error must keep the concrete ParseError reachable through as<>, and the
    // kind must survive, as the lines below check.
    const zelnar::Error boxed{sdu::ParseError(kind)};
    EXPECT_EQ(boxed.debug(), "ParseError(" + std::string(sdu::kind_name(kind)) + ")");
    EXPECT_FALSE(boxed.message().empty());
    ASSERT_NE(boxed.as<sdu::ParseError>(), nullptr);
    EXPECT_EQ(boxed.as<sdu::ParseError>()->kind(), kind);
  }
}

// tz is a POSIX TZ string, whose sign is inverted: "<+02>-2" is two hours east of UTC. start_utc
// is the UTC instant of the day's local midnight, and offset is in seconds east, so 7200 there.
struct OffsetCase {
  const char* tz;
  const char* day;
  const char* start_utc;
  int offset;
};

std::ostream& operator<<(std::ostream& os, const OffsetCase& c) { return os << c.day << " in " << c.tz; }

class DayInstants : public ::testing::TestWithParam<OffsetCase> {};

// Every helper must use the same offset. With "<+0530>-5:30" and 2024-10-14, start is
// 2024-10-13T18:30:00Z, end is 86'400 seconds later, and noon is 43'200 seconds after start, at
// 2024-10-14T06:30:00Z.
TEST_P(DayInstants, StartEndAndNoonUseTheZoneOffset) {
  const auto& c = GetParam();
  ZoneGuard zone(c.tz);
  auto dt = sdu::to_datetime(c.day, "0");
  ASSERT_TRUE(dt.has_value()) << dt.error().debug();
  EXPECT_EQ(dt->offset_seconds, c.offset);
  // The instant is local wall time minus the offset: 00:00 at +7200 is 22:00 UTC of the previous
  // day.
  EXPECT_EQ(dt->unix_seconds(), utc(c.start_utc));

  auto bounds = sdu::day_bounds(c.day);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->start, utc(c.start_utc));
  // end is the first second of the next day; the calendar-end test below reads end - 1 as the
  // day's last second.
  EXPECT_EQ(bounds->end, utc(c.start_utc) + 86'400);
  auto start = sdu::day_start(c.day);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(*start, bounds->start);
  auto noon = sdu::day_noon(c.day);
  ASSERT_TRUE(noon.has_value());
  EXPECT_EQ(*noon, utc(c.start_utc) + 43'200);
}

INSTANTIATE_TEST_SUITE_P(
    FixedZones, DayInstants,
    ::testing::Values(OffsetCase{"<+02>-2", "2024-10-14", "2024-10-13T22:00:00", 7200},
                      OffsetCase{"UTC", "2024-10-14", "2024-10-14T00:00:00", 0},
                      OffsetCase{"<+0530>-5:30", "2024-10-14", "2024-10-13T18:30:00", 19800},
                      OffsetCase{"<-04>4", "2024-12-01", "2024-12-01T04:00:00", -14400},
                      OffsetCase{"<+14>-14", "2024-1-1", "2023-12-31T10:00:00", 50400},
                      OffsetCase{"UTC", "1969-12-31", "1969-12-31T00:00:00", 0},
                      OffsetCase{"UTC", "1600-03-01", "1600-03-01T00:00:00", 0}));

// Start and end must be computed without overflow at the calendar's ends. The values checked here
// are the same kFirst and kLast that ValidInstant uses as its range.
TEST(DayInstants, CalendarEndsMapWithoutOverflow) {
  ZoneGuard zone("UTC");
  auto last = sdu::day_bounds("+262142-12-31");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->end - 1, 8'210'266'876'799);  // 262142-12-31T23:59:59Z
  auto first = sdu::day_start("-262143-01-01");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, -8'334'601'228'800);  // -262143-01-01T00:00:00Z
}

TEST(DayInstants, OffsetIsReadAnewAtEachCall) {
  // Start and noon of one day computed across a change of zone: each takes
  // the offset in force at its own call.
  auto start = [] {
    // Each ZoneGuard is destroyed when its lambda returns, so the noon call runs with only
    // "<+02>-2" in force. There, local 12:00 is 10:00Z.
    ZoneGuard zone("UTC");
    return sdu::day_start("2024-10-14");
  }();
  auto noon = [] {
    ZoneGuard zone("<+02>-2");
    return sdu::day_noon("2024-10-14");
  }();
  ASSERT_TRUE(start.has_value());
  ASSERT_TRUE(noon.has_value());
  EXPECT_EQ(*start, utc("2024-10-14T00:00:00"));
  EXPECT_EQ(*noon, utc("2024-10-14T10:00:00"));
}

// The helpers return the parser's error as it is: an impossible day gives OutOfRange and a cut-off
// day gives TooShort.
TEST(DayInstants, ParseErrorsPassThroughTheHelpers) {
  ZoneGuard zone("UTC");
  for (auto result : {sdu::day_start("2024-02-30"), sdu::day_noon("2024-02-30")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "ParseError(OutOfRange)");
  }
  auto bounds = sdu::day_bounds("2024-10");
  ASSERT_FALSE(bounds.has_value());
  EXPECT_EQ(bounds.error().debug(), "ParseError(TooShort)");
}

TEST(DefaultBillingDay, IsYesterdayInTheFixedForm) {
  ZoneGuard zone("UTC");
  const std::int64_t now = std::time(nullptr);
  // Floors now to UTC midnight. For example, now = 1'728'900'000 gives today = 1'728'864'000,
  // which is 2024-10-14T00:00:00Z.
  const std::int64_t today = now - now % 86'400;
  const std::string day = sdu::default_billing_day();
  // Ten characters with '-' at positions 4 and 7 is the zero-padded YYYY-MM-DD form, such as
  // "2024-10-13".
  ASSERT_EQ(day.size(), 10u) << day;
  // The text reads back as a day, and that day is the one before today's
  // (or today itself, should midnight pass between the two readings).
  auto start = sdu::day_start(day);
  ASSERT_TRUE(start.has_value()) << day;
  // The clock is read twice, once here and once inside default_billing_day, so either yesterday or
  // today is accepted.
  EXPECT_TRUE(*start == today - 86'400 || *start == today) << day;
  EXPECT_EQ(day[4], '-');
  EXPECT_EQ(day[7], '-');
}

struct InstantCase {
  std::int64_t seconds;
  std::int32_t nanos;
  bool valid;
};

std::ostream& operator<<(std::ostream& os, const InstantCase& c) {
  return os << c.seconds << "s " << c.nanos << "ns";
}

class ValidInstant : public ::testing::TestWithParam<InstantCase> {};

TEST_P(ValidInstant, Judges) {
  const auto& c = GetParam();
  EXPECT_EQ(sdu::is_valid_instant(c.seconds, c.nanos), c.valid) << c.seconds << "s " << c.nanos << "ns";
}

// The first and last seconds the calendar covers, matching the values in
// CalendarEndsMapWithoutOverflow.
constexpr std::int64_t kFirst = -8'334'601'228'800;  // -262143-01-01T00:00:00Z
constexpr std::int64_t kLast = 8'210'266'876'799;    // 262142-12-31T23:59:59Z
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// nanos must be non-negative. A value from 1e9 up to 1'999'999'999, a leap second, is allowed only
// when seconds falls on second 59 of its minute, counted by floored division: -1 and -61 qualify,
// -60 and 58 don't. Seconds must lie within kFirst..kLast inclusive, and a leap second at kLast is
// allowed.
INSTANTIATE_TEST_SUITE_P(
    Edges, ValidInstant,
    ::testing::Values(InstantCase{0, 0, true}, InstantCase{1'728'856'800, 999'999'999, true},
                      InstantCase{0, -1, false}, InstantCase{0, kI32Min, false},
                      // A leap second only at the last second of a minute.
                      InstantCase{59, 1'000'000'000, true}, InstantCase{58, 1'000'000'000, false},
                      InstantCase{60, 1'000'000'000, false}, InstantCase{59, 1'999'999'999, true},
                      InstantCase{59, 2'000'000'000, false}, InstantCase{-1, 1'000'000'000, true},
                      InstantCase{-61, 1'500'000'000, true}, InstantCase{-60, 1'000'000'000, false},
                      // The calendar's range, to the second.
                      InstantCase{kFirst, 0, true}, InstantCase{kFirst - 1, 0, false},
                      InstantCase{kLast, 0, true}, InstantCase{kLast + 1, 0, false},
                      InstantCase{kLast, 1'000'000'000, true}, InstantCase{kI64Min, 0, false},
                      InstantCase{kI64Max, 0, false}, InstantCase{kI64Min + 59, 1'000'000'000, false}));

}  // namespace

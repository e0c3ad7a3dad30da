#include "cmd/stripe/send_daily_usage/billing_day.hpp"

#include <time.h>

#include <fmt/format.h>

#include <limits>

#include "common/utf8.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage {
namespace {

// Proleptic Gregorian calendar arithmetic on day numbers (day 0 is
// 1970-01-01). Valid for any year whose day count fits in 64 bits; callers
// keep to kMinYear..kMaxYear, far inside that.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                   // 0..399
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0..365
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // 0..146096
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int days_in_month(std::int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kMinInstant = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxInstant = days_from_civil(kMaxYear + 1, 1, 1) * kSecondsPerDay - 1;
static_assert(civil_from_days(0).year == 1970 && civil_from_days(-1).day == 31);
static_assert(civil_from_days(days_from_civil(kMinYear, 1, 1)).year == kMinYear);

// Byte length of the Unicode white space that `s` starts with, or 0. The day
// comes from the command line as any Unicode text.
std::size_t space_length(std::string_view s) {
  if (s.empty()) return 0;
  const zelnar::CodePoint cp = zelnar::decode_utf8(s);
  return cp.valid && zelnar::is_white_space(cp.value) ? cp.length : 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one pattern over one text, failing with the first kind met.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  void skip_space() {
    while (std::size_t n = space_length(rest_)) rest_.remove_prefix(n);
  }

  // 1 to `max_digits` ASCII digits.
  std::expected<std::int64_t, ParseErrorKind> digits(std::size_t max_digits) {
    if (rest_.empty()) return std::unexpected(ParseErrorKind::TooShort);
    if (!is_digit(rest_.front())) return std::unexpected(ParseErrorKind::Invalid);
    std::int64_t value = 0;
    std::size_t n = 0;
    while (n < max_digits && !rest_.empty() && is_digit(rest_.front())) {
      const int digit = rest_.front() - '0';
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return std::unexpected(ParseErrorKind::OutOfRange);
      }
      value = value * 10 + digit;
      rest_.remove_prefix(1);
      ++n;
    }
    return value;
  }

  // A number of at most `max_digits` digits with a value in [lo, hi].
  std::expected<int, ParseErrorKind> field(std::size_t max_digits, int lo, int hi) {
    skip_space();
    ZB_ASSIGN_OR_RETURN(const std::int64_t v, digits(max_digits));
    if (v < lo || v > hi) return std::unexpected(ParseErrorKind::OutOfRange);
    return static_cast<int>(v);
  }

  // Four digits, or a sign and any number of them. The year must fit the
  // field (32 bits); whether the calendar reaches it is decided later.
  std::expected<std::int64_t, ParseErrorKind> year() {
    skip_space();
    std::expected<std::int64_t, ParseErrorKind> v;
    bool negative = false;
    if (!rest_.empty() && (rest_.front() == '+' || rest_.front() == '-')) {
      negative = rest_.front() == '-';
      rest_.remove_prefix(1);
      v = digits(std::numeric_limits<std::size_t>::max());
    } else {
      v = digits(4);
    }
    if (!v) return v;
    const std::int64_t year = negative ? -*v : *v;
    if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(ParseErrorKind::OutOfRange);
    }
    return year;
  }

  std::expected<void, ParseErrorKind> literal(char c) {
    if (rest_.empty()) return std::unexpected(ParseErrorKind::TooShort);
    if (rest_.front() != c) return std::unexpected(ParseErrorKind::Invalid);
    rest_.remove_prefix(1);
    return {};
  }

  // The pattern must cover the whole text, trailing white space included.
  std::expected<void, ParseErrorKind> end() const {
    if (!rest_.empty()) return std::unexpected(ParseErrorKind::TooLong);
    return {};
  }

 private:
  std::string_view rest_;
};

struct Fields {
  std::int64_t year;
  int month;
  int day;
  int hour;
};

std::expected<Fields, ParseErrorKind> parse_fields(std::string_view billing_day, std::string_view hour_text) {
  Fields f{};
  Reader day(billing_day);
  ZB_ASSIGN_OR_RETURN(f.year, day.year());
  ZB_RETURN_IF_ERROR(day.literal('-'));
  ZB_ASSIGN_OR_RETURN(f.month, day.field(2, 1, 12));
  ZB_RETURN_IF_ERROR(day.literal('-'));
  ZB_ASSIGN_OR_RETURN(f.day, day.field(2, 1, 31));
  ZB_RETURN_IF_ERROR(day.end());

  Reader hour(hour_text);
  ZB_ASSIGN_OR_RETURN(f.hour, hour.field(2, 0, 23));
  ZB_RETURN_IF_ERROR(hour.end());
  return f;
}

// The offset the local zone has right now. tzset first, so a TZ changed since
// the last call is seen.
int current_utc_offset() {
  tzset();
  const time_t now = time(nullptr);
  struct tm local {};
  // localtime_r fails only for a clock beyond any representable year; UTC is
  // the only sensible reading then.
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace

std::string_view kind_name(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::OutOfRange: return "OutOfRange";
    case ParseErrorKind::Impossible: return "Impossible";
    case ParseErrorKind::NotEnough: return "NotEnough";
    case ParseErrorKind::Invalid: return "Invalid";
    case ParseErrorKind::TooShort: return "TooShort";
    case ParseErrorKind::TooLong: return "TooLong";
    case ParseErrorKind::BadFormat: return "BadFormat";
  }
  return "Unknown";
}

std::string ParseError::message() const {
  switch (kind_) {
    case ParseErrorKind::OutOfRange: return "input is out of range";
    case ParseErrorKind::Impossible: return "no possible date and time matching input";
    case ParseErrorKind::NotEnough: return "input is not enough for unique date and time";
    case ParseErrorKind::Invalid: return "input contains invalid characters";
    case ParseErrorKind::TooShort: return "premature end of input";
    case ParseErrorKind::TooLong: return "trailing input";
    case ParseErrorKind::BadFormat: return "bad or unsupported format string";
  }
  return "unknown parse error";
}

std::string ParseError::debug() const { return fmt::format("ParseError({})", kind_name(kind_)); }

std::int64_t DateTime::unix_seconds() const {
  return days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
}

std::string default_billing_day() {
  tzset();
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) {
    // Unreachable for any real clock; keep the format even so.
    return "1970-01-01";
  }
  // Step back on the calendar, not by 24 hours: around a daylight-saving
  // change a day has 23 or 25 hours.
  const auto yesterday =
      civil_from_days(days_from_civil(std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday) - 1);
  return fmt::format("{:04}-{:02}-{:02}", yesterday.year, yesterday.month, yesterday.day);
}

zelnar::Result<DateTime> to_datetime(std::string_view billing_day, std::string_view hour) {
  auto fields = parse_fields(billing_day, hour);
  if (!fields) return zelnar::fail(ParseError(fields.error()));
  // A year the calendar does not reach, and a day its month lacks (the 30th
  // of February), are values outside their range just like a 13th month.
  if (fields->year < kMinYear || fields->year > kMaxYear ||
      fields->day > days_in_month(fields->year, fields->month)) {
    return zelnar::fail(ParseError(ParseErrorKind::OutOfRange));
  }
  DateTime dt;
  dt.year = fields->year;
  dt.month = fields->month;
  dt.day = fields->day;
  dt.hour = fields->hour;
  dt.offset_seconds = current_utc_offset();
  return dt;
}

zelnar::Result<std::int64_t> day_start(std::string_view billing_day) {
  ZB_ASSIGN_OR_RETURN(const DateTime start, to_datetime(billing_day, "0"));
  return start.unix_seconds();
}

zelnar::Result<DayBounds> day_bounds(std::string_view billing_day) {
  ZB_ASSIGN_OR_RETURN(const std::int64_t start, day_start(billing_day));
  return DayBounds{start, start + kSecondsPerDay};
}

zelnar::Result<std::int64_t> day_noon(std::string_view billing_day) {
  ZB_ASSIGN_OR_RETURN(const DateTime noon, to_datetime(billing_day, "12"));
  return noon.unix_seconds();
}

bool is_valid_instant(std::int64_t seconds, std::int32_t nanos) {
  const auto n = static_cast<std::uint32_t>(nanos);
  if (n >= 2'000'000'000u) return false;
  // A leap second is only ever the last second of a minute.
  if (n >= 1'000'000'000u && ((seconds % 60) + 60) % 60 != 59) return false;
  return seconds >= kMinInstant && seconds <= kMaxInstant;
}

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage

#pragma once
// The billing day: its default text, and the instants the phases derive from
// it. The day is parsed by our own reader, because the accepted forms and the
// error kinds are fixed to the letter and no library reports them this way.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage {

// The kinds of a failed parse of the billing day or the hour.
enum class ParseErrorKind {
  OutOfRange,  // a value outside its field's range, or a date the calendar lacks
  Impossible,  // fields that contradict each other
  NotEnough,   // fields that do not pin down one date and time
  Invalid,     // an unexpected character
  TooShort,    // the text ends before the pattern does
  TooLong,     // text left over after the pattern
  BadFormat,   // an unusable pattern
};

// "OutOfRange", "TooShort", ...
std::string_view kind_name(ParseErrorKind kind);

class ParseError final : public zelnar::ErrorKind {
 public:
  explicit ParseError(ParseErrorKind kind) : kind_(kind) {}
  ParseErrorKind kind() const { return kind_; }
  std::string message() const override;
  // "ParseError(TooShort)"
  std::string debug() const override;

 private:
  ParseErrorKind kind_;
};

// A local date and clock time with the fixed offset (seconds east of UTC)
// that maps it to an instant.
struct DateTime {
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_seconds = 0;

  // Whole seconds since 1970-01-01T00:00:00Z.
  std::int64_t unix_seconds() const;
};

// Years the billing day may name. The same calendar range bounds a valid
// timestamp, so every instant we compute can be compared with one.
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

// The local calendar date before today, as "%Y-%m-%d".
std::string default_billing_day();

// Reads `billing_day` as "%Y-%m-%d" and `hour` as "%H" (minute and second 0)
// and maps them with the offset the local zone has now, read at each call.
zelnar::Result<DateTime> to_datetime(std::string_view billing_day, std::string_view hour);

// The day's start (hour "0") and its end, always 86,400 seconds later.
struct DayBounds {
  std::int64_t start;
  std::int64_t end;
};
inline constexpr std::int64_t kSecondsPerDay = 86'400;

zelnar::Result<std::int64_t> day_start(std::string_view billing_day);
zelnar::Result<DayBounds> day_bounds(std::string_view billing_day);
// Noon of the day (hour "12"), under the offset in force at this call.
zelnar::Result<std::int64_t> day_noon(std::string_view billing_day);

// Whether a google.protobuf.Timestamp names a real instant: nanos below one
// second (or a leap second at :59), and a UTC date within the calendar range.
bool is_valid_instant(std::int64_t seconds, std::int32_t nanos);

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage

// Input: the billing day text, a NUL byte, the hour text (no NUL: hour "0").
// Checks that every outcome is either a date-time the calendar has, which
// reads back to the same instant from its canonical text, or one of the kinds
// these two patterns can produce.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/stripe/send_daily_usage/billing_day.hpp"

namespace sdu = zelnar_billing::cmd::stripe::send_daily_usage;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with an offset, so the mapping is exercised; fixed, so runs repeat.
  setenv("TZ", "<+0530>-5:30", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view day = input.substr(0, nul);
  const std::string_view hour = nul == std::string_view::npos ? std::string_view("0") : input.substr(nul + 1);

  auto dt = sdu::to_datetime(day, hour);
  if (!dt) {
    const auto* err = dt.error().as<sdu::ParseError>();
    require(err != nullptr);
    const auto kind = err->kind();
    require(kind == sdu::ParseErrorKind::OutOfRange || kind == sdu::ParseErrorKind::Invalid ||
            kind == sdu::ParseErrorKind::TooShort || kind == sdu::ParseErrorKind::TooLong);
    return 0;
  }
  require(dt->year >= sdu::kMinYear && dt->year <= sdu::kMaxYear);
  require(dt->month >= 1 && dt->month <= 12 && dt->day >= 1 && dt->day <= 31);
  require(dt->hour >= 0 && dt->hour <= 23 && dt->minute == 0 && dt->second == 0);
  require(dt->offset_seconds == 19800);

  const std::int64_t at = dt->unix_seconds();
  auto again = sdu::to_datetime(fmt::format("{:+}-{:02}-{:02}", dt->year, dt->month, dt->day), fmt::format("{}", dt->hour));
  require(again.has_value() && again->unix_seconds() == at);
  // Midnight of the same day lies `hour` hours earlier.
  auto start = sdu::day_start(fmt::format("{:+}-{}-{}", dt->year, dt->month, dt->day));
  require(start.has_value() && *start == at - 3600 * dt->hour);
  return 0;
}

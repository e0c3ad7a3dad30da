/*
 * Renders AppOpts as one line for the debug log, showing the date as Some with the quoted text, or
 * None.
 */
#include "opts.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"

namespace zelnar_billing {

std::string debug_form(const AppOpts& opts) {
  // std::get throws on the wrong alternative, but each variant here has only one.
  const auto& stripe = std::get<cmd::Stripe>(opts.subcommand).opts;
  const auto& daily = std::get<cmd::stripe::SendDailyUsage>(stripe.subcommand).opts;
  std::string date;
  if (daily.yyyy_mm_dd) {
    date = "Some(";
    zelnar::append_quoted(date, *daily.yyyy_mm_dd);
    date += ')';
  } else {
    date = "None";
  }
  return fmt::format(
      "AppOpts {{ debug: {}, systemd: {}, trace: {}, subcommand: Stripe(Opts {{ subcommand: "
      "SendDailyUsage(Opts {{ yyyy_mm_dd: {} }}) }}) }}",
      opts.debug, opts.systemd, opts.trace, date);
}

}  // namespace zelnar_billing

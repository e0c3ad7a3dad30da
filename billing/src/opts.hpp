#pragma once
// The parsed command line, level by level. Each level hands its own part on
// by value.
#include <optional>
#include <string>
#include <variant>

namespace zelnar_billing {

namespace cmd::stripe::send_daily_usage {
struct Opts {
  std::optional<std::string> yyyy_mm_dd;  // --date, exactly as given
};
}  // namespace cmd::stripe::send_daily_usage

namespace cmd::stripe {
struct SendDailyUsage {
  send_daily_usage::Opts opts;
};
using Subcommand = std::variant<SendDailyUsage>;

struct Opts {
  Subcommand subcommand;
};
}  // namespace cmd::stripe

namespace cmd {
struct Stripe {
  stripe::Opts opts;
};
using Subcommand = std::variant<Stripe>;
}  // namespace cmd

struct AppOpts {
  bool debug = false;
  bool systemd = false;
  bool trace = false;
  cmd::Subcommand subcommand;
};

// One line: AppOpts { debug: false, ..., subcommand: Stripe(Opts { ... }) }
std::string debug_form(const AppOpts& opts);

}  // namespace zelnar_billing

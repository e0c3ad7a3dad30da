/*
 * Defines the billing CLI as a command tree: a root with debug, systemd and trace switches, a
 * required stripe subcommand, and under it send-daily-usage with an optional --date value.
 * parse_app_opts hands the tree and argv to parse; an Exit result, such as help or a parse error,
 * is returned as is. A Matches result is converted by to_app_opts, and a failed conversion becomes
 * a usage error carrying the program name.
 */
#include "cli/app.hpp"

#include "common/error.hpp"

namespace zelnar_billing::cli {
namespace {

// An absent id is an error, so the parser must record every switch. The value "true" gives true
// and any other string gives false.
std::expected<bool, std::string> switch_value(const Matches& m, const std::string& id) {
  auto it = m.values.find(id);
  if (it == m.values.end()) return std::unexpected("The following required argument was not provided: " + id);
  return it->second == "true";
}

// The returned pointer refers to a Matches owned by m and is valid only as long as m is.
std::expected<const Matches*, std::string> subcommand(const Matches& m, std::string_view expected_name) {
  if (m.subcommand_name.empty() || !m.subcommand) {
    return std::unexpected(std::string("A subcommand is required but one was not provided."));
  }
  if (m.subcommand_name != expected_name) {
    return std::unexpected("The subcommand '" + m.subcommand_name + "' wasn't recognized");
  }
  return m.subcommand.get();
}

}  // namespace

Command app_command() {
  Command send_daily_usage{.name = "send-daily-usage",
                           .args = {Arg{.id = "yyyy_mm_dd",
                                        .long_name = "date",
                                        .takes_value = true,
                                        .value_name = "YYYY_MM_DD"}}};
  Command stripe{.name = "stripe",
                 .subcommands = {std::move(send_daily_usage)},
                 .subcommand_required = true,
                 .help_on_no_args = true};
  return Command{.name = "zelnar-billing",
                 .args = {Arg{.id = "debug", .long_name = "debug", .short_name = 'd', .value_name = "DEBUG"},
                          Arg{.id = "systemd", .long_name = "systemd", .short_name = 's', .value_name = "SYSTEMD"},
                          Arg{.id = "trace", .long_name = "trace", .short_name = 't', .value_name = "TRACE"}},
                 .subcommands = {std::move(stripe)},
                 .subcommand_required = true,
                 .help_on_no_args = true};
}

std::expected<AppOpts, std::string> to_app_opts(const Matches& m) {
  AppOpts opts;
  ZB_ASSIGN_OR_RETURN(opts.debug, switch_value(m, "debug"));
  ZB_ASSIGN_OR_RETURN(opts.systemd, switch_value(m, "systemd"));
  ZB_ASSIGN_OR_RETURN(opts.trace, switch_value(m, "trace"));

  // The switches are checked first, then stripe, then its nested subcommand; the first failure
  // stops the conversion and its message is returned.
  ZB_ASSIGN_OR_RETURN(const Matches* stripe, subcommand(m, "stripe"));
  ZB_ASSIGN_OR_RETURN(const Matches* daily, subcommand(*stripe, "send-daily-usage"));

  cmd::stripe::send_daily_usage::Opts daily_opts;
  // Without --date, yyyy_mm_dd keeps its default value.
  if (auto it = daily->values.find("yyyy_mm_dd"); it != daily->values.end()) daily_opts.yyyy_mm_dd = it->second;
  opts.subcommand = cmd::Stripe{cmd::stripe::Opts{cmd::stripe::SendDailyUsage{std::move(daily_opts)}}};
  return opts;
}

std::variant<AppOpts, Exit> parse_app_opts(std::span<const std::string> argv) {
  const Command root = app_command();
  Outcome outcome = parse(root, argv);
  // Help output and parse errors arrive here as an Exit and skip the conversion entirely.
  if (auto* exit = std::get_if<Exit>(&outcome)) return std::move(*exit);
  auto opts = to_app_opts(std::get<Matches>(outcome));
  if (!opts) return usage_error(root, program_name(root, argv), opts.error());
  return std::move(*opts);
}

}  // namespace zelnar_billing::cli

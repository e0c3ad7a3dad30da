#pragma once
// The command line of zelnar-billing: its command tree and the conversion of
// a parse into AppOpts.
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "cli/parser.hpp"
#include "opts.hpp"

namespace zelnar_billing::cli {

// zelnar-billing [-d] [-s] [-t] stripe send-daily-usage [--date YYYY_MM_DD]
Command app_command();

// Turns a parse into the option types; the error text is reported as a usage
// error. Only a tree and conversion that disagree can fail here.
std::expected<AppOpts, std::string> to_app_opts(const Matches& matches);

// The whole command line: the options, or the help or usage error that ends
// the process.
std::variant<AppOpts, Exit> parse_app_opts(std::span<const std::string> argv);

}  // namespace zelnar_billing::cli

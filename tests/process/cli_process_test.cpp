// The command line as users meet it: the real binary's help, usage errors
// and exit statuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace {

using zelnar::testing::base_env;
using zelnar::testing::ChildSpec;
using zelnar::testing::run_child;

// Root help exactly as the binary prints it, column alignment included; the cases compare whole
// streams, so one changed space fails them.
const std::string kRootHelp =
    "Usage: zelnar-billing [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  stripe\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -d, --debug\n"
    "  -s, --systemd\n"
    "  -t, --trace\n"
    "  -h, --help     Print help\n";

const std::string kStripeHelp =
    "Usage: zelnar-billing stripe <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  send-daily-usage\n"
    "  help              Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const std::string kDailyHelp =
    "Usage: zelnar-billing stripe send-daily-usage [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --date <YYYY_MM_DD>\n"
    "  -h, --help               Print help\n";

// The usage lines alone, as they appear after "Usage: " in the usage errors of that level.
const std::string kRootUsage = "zelnar-billing [OPTIONS] <COMMAND>";
const std::string kStripeUsage = "zelnar-billing stripe <COMMAND>";
const std::string kDailyUsage = "zelnar-billing stripe send-daily-usage [OPTIONS]";

// Builds the whole standard-error text of a usage error: the message, an optional tip, the level's
// usage line and the help hint. usage_error("x", kRootUsage) gives "error: x", a blank line,
// "Usage: zelnar-billing [OPTIONS] <COMMAND>", a blank line and the hint.
std::string usage_error(const std::string& first, const std::string& usage, const std::string& tip = "") {
  std::string text = "error: " + first + "\n";
  if (!tip.empty()) text += "\n  tip: " + tip + "\n";
  text += "\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
  return text;
}

// One invocation: its arguments, the expected exit status, and the exact standard output and
// standard error.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Each case starts the built binary with the base environment and checks the status and both
// streams whole, so help on stdout must leave stderr empty, and the reverse.
TEST(CommandLine, HelpAndUsageErrors) {
  const std::string requires_root =
      "'zelnar-billing' requires a subcommand but one was not provided\n  [subcommands: stripe, help]";
  // Status 0 means help was asked for; 2 covers both a level given nothing, which prints that
  // level's help on stderr, and every usage error.
  const std::vector<Case> cases = {
      // Help, on standard output when asked for, on standard error when a
      // level is given nothing at all.
      {{}, 2, "", kRootHelp},
      {{"--help"}, 0, kRootHelp, ""},
      {{"-h"}, 0, kRootHelp, ""},
      {{"-dh"}, 0, kRootHelp, ""},
      {{"help"}, 0, kRootHelp, ""},
      {{"stripe"}, 2, "", kStripeHelp},
      {{"-d", "stripe"}, 2, "", kStripeHelp},
      {{"stripe", "--help"}, 0, kStripeHelp, ""},
      {{"help", "stripe"}, 0, kStripeHelp, ""},
      {{"stripe", "help"}, 0, kStripeHelp, ""},
      {{"help", "stripe", "send-daily-usage"}, 0, kDailyHelp, ""},
      {{"stripe", "help", "send-daily-usage"}, 0, kDailyHelp, ""},
      {{"stripe", "send-daily-usage", "-h"}, 0, kDailyHelp, ""},
      {{"stripe", "send-daily-usage", "--date", "2024-01-01", "--help"}, 0, kDailyHelp, ""},
      // Switches but no subcommand.
      {{"-d"}, 2, "", usage_error(requires_root, kRootUsage)},
      {{"-dst"}, 2, "", usage_error(requires_root, kRootUsage)},
      // No argument is global.
      {{"stripe", "-d", "send-daily-usage"}, 2, "", usage_error("unexpected argument '-d' found", kStripeUsage)},
      {{"stripe", "send-daily-usage", "--debug"}, 2, "",
       usage_error("unexpected argument '--debug' found", kDailyUsage)},
      {{"--date", "2024-01-01", "stripe", "send-daily-usage"}, 2, "",
       usage_error("unexpected argument '--date' found", kRootUsage)},
      {{"-x", "stripe"}, 2, "", usage_error("unexpected argument '-x' found", kRootUsage)},
      {{"-dx", "stripe"}, 2, "", usage_error("unexpected argument '-x' found", kRootUsage)},
      {{"--debg", "stripe"}, 2, "",
       usage_error("unexpected argument '--debg' found", kRootUsage, "a similar argument exists: '--debug'")},
      {{"stripe", "send-daily-usage", "extra"}, 2, "", usage_error("unexpected argument 'extra' found", kDailyUsage)},
      {{"stripe", "send-daily-usage", "help"}, 2, "", usage_error("unexpected argument 'help' found", kDailyUsage)},
      // Words that are no subcommand of their level, with a tip when close.
      {{"strip"}, 2, "",
       usage_error("unrecognized subcommand 'strip'", kRootUsage, "a similar subcommand exists: 'stripe'")},
      {{"billing"}, 2, "", usage_error("unrecognized subcommand 'billing'", kRootUsage)},
      {{"stripe", "send-daily"}, 2, "",
       usage_error("unrecognized subcommand 'send-daily'", kStripeUsage,
                   "a similar subcommand exists: 'send-daily-usage'")},
      {{"stripe", "stripe"}, 2, "", usage_error("unrecognized subcommand 'stripe'", kStripeUsage)},
      {{"\xff" "oops"}, 2, "", usage_error("unrecognized subcommand '\xef\xbf\xbdoops'", kRootUsage)},
      // Given twice.
      {{"-t", "--trace", "stripe", "send-daily-usage"}, 2, "",
       usage_error("the argument '--trace' cannot be used multiple times", kRootUsage)},
      {{"-dd", "stripe", "send-daily-usage"}, 2, "",
       usage_error("the argument '--debug' cannot be used multiple times", kRootUsage)},
      {{"--systemd", "-s", "stripe", "send-daily-usage"}, 2, "",
       usage_error("the argument '--systemd' cannot be used multiple times", kRootUsage)},
      {{"stripe", "send-daily-usage", "--date", "2024-01-01", "--date=2024-01-02"}, 2, "",
       usage_error("the argument '--date <YYYY_MM_DD>' cannot be used multiple times", kDailyUsage)},
      // The value of --date.
      {{"stripe", "send-daily-usage", "--date"}, 2, "",
       "error: a value is required for '--date <YYYY_MM_DD>' but none was supplied\n\n"
       "For more information, try '--help'.\n"},
      {{"stripe", "send-daily-usage", "--date=\xff"}, 2, "",
       usage_error("invalid UTF-8 was detected in one or more arguments", kDailyUsage)},
      {{"stripe", "send-daily-usage", "--date", "2024-\xc3\x28-01"}, 2, "",
       usage_error("invalid UTF-8 was detected in one or more arguments", kDailyUsage)},
      // A switch takes no value.
      {{"--debug=yes", "stripe", "send-daily-usage"}, 2, "",
       usage_error("unexpected value 'yes' for '--debug' found; no more were expected", kRootUsage)},
  };
  // All cases run even after one fails, since EXPECT does not stop the test.
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument keep empty and spaced arguments visible in the failure
    // message.
    for (const auto& a : c.args) shown += " [" + a + "]";
    auto r = run_child(ChildSpec{.program = ZB_BINARY, .args = c.args, .env = base_env()});
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

// The name in usage text is the last component of argv[0], not the executable's real path: an
// explicit argv0 and a symlink each change it.
TEST(CommandLine, UsageNamesTheProgramAsItWasStarted) {
  const std::string dir = zelnar::testing::make_temp_dir();
  const std::string link = dir + "/zb-linked";
  // Started by its own path, the link gives the process that path, so the binary must report
  // "zb-linked" rather than its target's name.
  std::filesystem::create_symlink(ZB_BINARY, link);

  struct Started {
    std::string program;
    std::optional<std::string> argv0;
    std::string name;
  };
  // The first entry keeps the real binary but passes another argv[0]; the second starts the link
  // with no argv0 given.
  for (const auto& s : {Started{ZB_BINARY, "/opt/other/zb-renamed", "zb-renamed"},
                        Started{link, std::nullopt, "zb-linked"}}) {
    // -d alone is the switches-without-subcommand error, whose text names the program twice: in
    // the quoted message and in the usage line.
    auto r = run_child(ChildSpec{.program = s.program, .args = {"-d"}, .argv0 = s.argv0, .env = base_env()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, usage_error("'" + s.name + "' requires a subcommand but one was not provided\n"
                                 "  [subcommands: stripe, help]",
                                 s.name + " [OPTIONS] <COMMAND>"));
    r = run_child(ChildSpec{.program = s.program, .args = {"stripe", "--help"}, .argv0 = s.argv0, .env = base_env()});
    EXPECT_EQ(r.status, 0);
    // Only the first line is checked, since that is where the name appears in the help.
    EXPECT_TRUE(r.out.starts_with("Usage: " + s.name + " stripe <COMMAND>\n")) << r.out;
  }
  // Reached unless create_symlink threw; EXPECT failures do not skip it.
  std::filesystem::remove_all(dir);
}

}  // namespace

// The command-line parser on its own: what a good command line turns into,
// the debug form of the options, and the conversion's own checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/parser.hpp"
#include "opts.hpp"

namespace zelnar_billing::cli {
namespace {

// Puts a program path in front as argv[0], so each case lists only the arguments after it.
std::variant<AppOpts, Exit> parse_args(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/zelnar-billing");
  return parse_app_opts(args);
}

struct GoodCase {
  std::vector<std::string> args;
  std::string debug_form;
};

// The debug form with every flag false and no date. with() builds the same text for other values
// and takes the date already spelled as None or Some("...").
constexpr const char* kPlain =
    "AppOpts { debug: false, systemd: false, trace: false, subcommand: Stripe(Opts { subcommand: "
    "SendDailyUsage(Opts { yyyy_mm_dd: None }) }) }";

std::string with(bool d, bool s, bool t, const std::string& date) {
  return std::string("AppOpts { debug: ") + (d ? "true" : "false") + ", systemd: " + (s ? "true" : "false") +
         ", trace: " + (t ? "true" : "false") +
         ", subcommand: Stripe(Opts { subcommand: SendDailyUsage(Opts { yyyy_mm_dd: " + date + " }) }) }";
}

// Short flags combine, so "-dst" sets all three, and mix with long ones. --date takes its value
// after '=' or as the next argument, and keeps any text, even "-" or a second '='.
TEST(CliParse, GoodCommandLinesGiveTheseOptions) {
  const std::vector<GoodCase> cases = {
      {{"stripe", "send-daily-usage"}, kPlain},
      {{"-dst", "stripe", "send-daily-usage"}, with(true, true, true, "None")},
      {{"-t", "--debug", "stripe", "send-daily-usage"}, with(true, false, true, "None")},
      {{"-s", "stripe", "send-daily-usage"}, with(false, true, false, "None")},
      {{"stripe", "send-daily-usage", "--date=2024-03-01"}, with(false, false, false, "Some(\"2024-03-01\")")},
      {{"stripe", "send-daily-usage", "--date", "2024-03-01"}, with(false, false, false, "Some(\"2024-03-01\")")},
      // Not a date, but this level takes any text; the job rejects it later.
      {{"stripe", "send-daily-usage", "--date", "yesterday"}, with(false, false, false, "Some(\"yesterday\")")},
      // An empty value is present, not absent.
      {{"stripe", "send-daily-usage", "--date="}, with(false, false, false, "Some(\"\")")},
      {{"stripe", "send-daily-usage", "--date", ""}, with(false, false, false, "Some(\"\")")},
      {{"stripe", "send-daily-usage", "--date", "-"}, with(false, false, false, "Some(\"-\")")},
      {{"stripe", "send-daily-usage", "--date=a=b"}, with(false, false, false, "Some(\"a=b\")")},
      {{"stripe", "send-daily-usage", "--date=x\"y\\z"}, with(false, false, false, R"(Some("x\"y\\z"))")},
  };
  for (const auto& c : cases) {
    auto result = parse_args(c.args);
    // When parsing ends early, the first argument and the Exit text are shown instead of a bare
    // type mismatch.
    ASSERT_TRUE(std::holds_alternative<AppOpts>(result)) << c.args[0] << ": " << std::get<Exit>(result).text;
    EXPECT_EQ(debug_form(std::get<AppOpts>(result)), c.debug_form);
  }
}

TEST(DebugForm, EscapesTheDateSoTheLineStaysOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-é-日", "\"plain-é-日\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"next\xc2\x85line", R"("next\u{85}line")"},
      {"it's", "\"it's\""},
  };
  for (const auto& [date, shown] : cases) {
    AppOpts opts;
    // Builds the options directly rather than through the parser, so any date text can be printed.
    opts.subcommand = cmd::Stripe{cmd::stripe::Opts{cmd::stripe::SendDailyUsage{{date}}}};
    EXPECT_EQ(debug_form(opts), with(false, false, false, "Some(" + shown + ")")) << date;
  }
}

// Matches as the parser makes them for a full command line, to be broken
// one piece at a time.
Matches full_matches() {
  // Flag values sit at the top, "stripe" below, then "send-daily-usage" with no values. Each check
  // copies this tree and breaks one piece.
  Matches daily;
  Matches stripe{.subcommand_name = "send-daily-usage", .subcommand = std::make_shared<Matches>(daily)};
  return Matches{.values = {{"debug", "false"}, {"systemd", "true"}, {"trace", "false"}},
                 .subcommand_name = "stripe",
                 .subcommand = std::make_shared<Matches>(stripe)};
}

TEST(CliConversion, ReportsWhatTheParseLeftOut) {
  // The unbroken tree converts. systemd coming out true shows the stored value is read rather than
  // defaulted.
  EXPECT_TRUE(to_app_opts(full_matches()).value().systemd);

  // Removing any one flag value gives the required-argument error, naming that flag's id.
  for (const char* id : {"debug", "systemd", "trace"}) {
    Matches m = full_matches();
    m.values.erase(id);
    EXPECT_EQ(to_app_opts(m).error(), std::string("The following required argument was not provided: ") + id);
  }
  Matches no_sub = full_matches();
  no_sub.subcommand_name.clear();
  no_sub.subcommand.reset();
  EXPECT_EQ(to_app_opts(no_sub).error(), "A subcommand is required but one was not provided.");

  Matches other = full_matches();
  other.subcommand_name = "paypal";
  EXPECT_EQ(to_app_opts(other).error(), "The subcommand 'paypal' wasn't recognized");

  // An unknown name one level down gives the same message form as at the top.
  Matches deeper = full_matches();
  deeper.subcommand->subcommand_name = "send-weekly-usage";
  EXPECT_EQ(to_app_opts(deeper).error(), "The subcommand 'send-weekly-usage' wasn't recognized");

  // The message gets an "error: " prefix, then a blank line, the usage line with the given program
  // name, and the help hint, ending in a newline.
  EXPECT_EQ(usage_error(app_command(), "zb", "A subcommand is required but one was not provided.").text,
            "error: A subcommand is required but one was not provided.\n\nUsage: zb [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

// Takes the last component of argv[0], ignoring a trailing slash, so "dir/zb/" gives "zb". An
// empty argv[0], "/", one ending in "..", or no argv at all gives "zelnar-billing".
TEST(CliParse, ProgramNameIsTheFileNameOfArgvZero) {
  const Command root = app_command();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/opt/bin/zb-renamed"}, "zb-renamed"},
      {{"relative/dir/zb"}, "zb"},
      {{"zb"}, "zb"},
      {{"dir/zb/"}, "zb"},
      {{""}, "zelnar-billing"},
      {{"/"}, "zelnar-billing"},
      {{"/bin/.."}, "zelnar-billing"},
      {{}, "zelnar-billing"},
  };
  for (const auto& [argv, name] : cases) EXPECT_EQ(program_name(root, argv), name);
}

// For "MARTHA" against "MARHTA", all 6 letters match with one transposition: (6/6 + 6/6 + 5/6) / 3
// ≈ 0.9444. Two empty texts score 1, and one empty text scores 0.
TEST(Jaro, MatchesTheTextbookValues) {
  EXPECT_NEAR(jaro("MARTHA", "MARHTA"), 0.944444, 1e-5);
  EXPECT_NEAR(jaro("DIXON", "DICKSONX"), 0.766667, 1e-5);
  EXPECT_NEAR(jaro("strip", "stripe"), 0.944444, 1e-5);
  EXPECT_DOUBLE_EQ(jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro("a", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro("abc", "xyz"), 0.0);
  // By code point, not by byte: one differing letter out of three.
  EXPECT_NEAR(jaro("dé", "dè"), jaro("da", "db"), 1e-12);
}

// Invalid UTF-8 and bare dashes are among these. Any early end must carry status 0 or 2 and some
// text. A successful parse is accepted without further checks.
TEST(CliParse, OddArgumentsEndInAnOutcomeNotACrash) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"-"}, {"--"}, {"-="}, {"--="}, {"-h=x"}, {"--help=x"}, {"-d=x"}, {"\xff\xfe"},
      {"-\xff"}, {"--\xe2\x82"}, {"stripe", "--"}, {"stripe", "send-daily-usage", "--", "x"},
      {"help", "help"}, {"help", "stripe", "help"}, {"help", "nope"}, {"help", "-x"},
      {"stripe", "send-daily-usage", "--date=\xc0\xaf"},
  };
  for (const auto& args : cases) {
    auto result = parse_args(args);
    if (auto* exit = std::get_if<Exit>(&result)) {
      EXPECT_TRUE(exit->status == 0 || exit->status == 2);
      EXPECT_FALSE(exit->text.empty());
    }
  }
}

}  // namespace
}  // namespace zelnar_billing::cli

// Start-up of the real binary: the product and options lines, the log header,
// the ignored environment filter, the Stripe key from the environment, and
// the "Error: " report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace {

using zelnar::testing::base_env;
using zelnar::testing::ChildSpec;
using zelnar::testing::lines;
using zelnar::testing::run_child;

// Long enough (at least 8 characters) that run_child's leak check also fails the test if this key
// appears on either stream.
constexpr const char* kSentinelKey = "zb-sentinel-key-0123";
const std::string kProduct = "[INFO  zelnar_billing] Zelnar Billing 0.1.0+7-4-g3ddbc3b";
const std::string kTokenMissing = "[ERROR zelnar_billing::cmd::stripe] A STRIPE_ACCESS_TOKEN env var is required";

// Builds the expected debug line for the parsed options. `date` is passed already rendered, either
// "None" or something like Some("2024-02-29"), because the binary prints the option in that form.
std::string opts_line(bool d, bool s, bool t, const std::string& date) {
  return std::string("[DEBUG zelnar_billing] Using opts opts=AppOpts { debug: ") + (d ? "true" : "false") +
         ", systemd: " + (s ? "true" : "false") + ", trace: " + (t ? "true" : "false") +
         ", subcommand: Stripe(Opts { subcommand: SendDailyUsage(Opts { yyyy_mm_dd: " + date + " }) }) }";
}

// Entries in `env` override base_env's defaults, so passing TZ replaces the default UTC rather
// than adding a second entry.
zelnar::testing::ChildResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return run_child(ChildSpec{.program = ZB_BINARY, .args = std::move(args), .env = base_env(std::move(env))});
}

// Without STRIPE_ACCESS_TOKEN the run stops right after start-up, so these
// are the whole standard error of each run (header without time, -s given).
TEST(Startup, ProductAndOptionsLinesUnderEachSwitch) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> err;
  };
  const std::vector<Case> cases = {
      {{"-s", "stripe", "send-daily-usage"}, {kProduct, kTokenMissing}},
      {{"-sd", "stripe", "send-daily-usage"}, {kProduct, opts_line(true, true, false, "None"), kTokenMissing}},
      {{"-st", "stripe", "send-daily-usage"}, {kProduct, opts_line(false, true, true, "None"), kTokenMissing}},
      {{"-s", "--trace", "--debug", "stripe", "send-daily-usage", "--date", "2024-02-29"},
       {kProduct, opts_line(true, true, true, "Some(\"2024-02-29\")"), kTokenMissing}},
      // Neither a bad date nor a missing STORE_URL is looked at before the key.
      {{"-sd", "stripe", "send-daily-usage", "--date=not \"a\" date"},
       {kProduct, opts_line(true, true, false, R"(Some("not \"a\" date"))"), kTokenMissing}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Every case stops at the missing key, so each one ends with status 1 whatever switches were
    // given.
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err), c.err) << r.err;
  }
}

TEST(Startup, HeaderCarriesUtcTimeUnlessSystemd) {
  // Without -s the header carries a time. Setting a non-UTC zone checks that the time still ends
  // in Z. Three lines are expected because -d adds the options line between the product and error
  // lines.
  auto r = run({"-d", "stripe", "send-daily-usage"}, {{"TZ", "America/New_York"}});
  const auto got = lines(r.err);
  ASSERT_EQ(got.size(), 3u) << r.err;
  // The optional module suffix lets one pattern cover both the product line and the ERROR line
  // from the stripe command.
  const std::string header =
      R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z (INFO |DEBUG|ERROR) zelnar_billing(::cmd::stripe)?\] .*)";
  for (const auto& line : got) EXPECT_THAT(line, ::testing::MatchesRegex(header));
  // The timestamp differs on every run, so only the text after it is compared.
  EXPECT_TRUE(got[0].ends_with(" INFO  zelnar_billing] Zelnar Billing 0.1.0+7-4-g3ddbc3b")) << got[0];
}

TEST(Startup, FilterFromTheEnvironmentIsIgnored) {
  // Each variable asks for every level; the output must still be exactly the two lines of a plain
  // -s run.
  const std::map<std::string, std::string> loud = {
      {"RUST_LOG", "trace"}, {"ZELNAR_LOG", "trace"}, {"LOG_LEVEL", "trace"}, {"ZELNAR_BILLING_LOG", "trace"}};
  auto r = run({"-s", "stripe", "send-daily-usage"}, loud);
  EXPECT_EQ(lines(r.err), (std::vector<std::string>{kProduct, kTokenMissing}));

  // The opposite direction: these would silence the debug options line if any of them were
  // honoured.
  const std::map<std::string, std::string> quiet = {
      {"RUST_LOG", "off"}, {"ZELNAR_LOG", "error"}, {"LOG_LEVEL", "error"}, {"ZELNAR_BILLING_LOG", "off"}};
  r = run({"-sd", "stripe", "send-daily-usage"}, quiet);
  EXPECT_EQ(lines(r.err), (std::vector<std::string>{kProduct, opts_line(true, true, false, "None"), kTokenMissing}));
}

TEST(Startup, ColourOnlyWhenAskedForOffATerminal) {
  // Standard error is a pipe here, so no escape byte may appear by default.
  auto r = run({"-s", "stripe", "send-daily-usage"});
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  // The variable forces escape sequences around the level names, even though the output is not a
  // terminal.
  r = run({"-s", "stripe", "send-daily-usage"}, {{"ZELNAR_LOG_COLOR", "always"}});
  EXPECT_NE(r.err.find("[\x1b[32mINFO \x1b[0m zelnar_billing] Zelnar Billing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[\x1b[31mERROR\x1b[0m zelnar_billing::cmd::stripe]"), std::string::npos) << r.err;
}

TEST(StripeCommand, KeyMustBePresentAndUtf8) {
  // Each value here must be handled exactly like an absent key: the same two lines and status 1.
  for (const char* bad : {"\xff\xfe", "zb-\xc0\xafkey"}) {
    auto r = run({"-s", "stripe", "send-daily-usage"}, {{"STRIPE_ACCESS_TOKEN", bad}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), (std::vector<std::string>{kProduct, kTokenMissing}));
  }
}

TEST(StripeCommand, EmptyKeyGoesOnToTheJob) {
  // No STORE_URL: the job stops on its own, before any connection.
  auto r = run({"-s", "stripe", "send-daily-usage"}, {{"STRIPE_ACCESS_TOKEN", ""}});
  // Status 1 comes from the job stopping on the missing STORE_URL. run_child's leak check skips
  // this key because it is empty, and find would match an empty key at position 0 of any stream.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("STRIPE_ACCESS_TOKEN env var is required"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Panic"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with(kProduct + "\n")) << r.err;
}

TEST(StripeCommand, ClientErrorIsReportedOnceAndTheKeyNever) {
  // Client creation fails on an unreadable trust store: the error travels up
  // to the entry, which writes it once.
  auto r = run({"-t", "stripe", "send-daily-usage"},
               {{"STRIPE_ACCESS_TOKEN", kSentinelKey}, {"SSL_CERT_FILE", "/nonexistent/zb-roots.pem"}});
  EXPECT_EQ(r.status, 1);
  const auto got = lines(r.err);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().starts_with("Error: ")) << r.err;
  size_t error_lines = 0;
  for (const auto& line : got) error_lines += line.starts_with("Error: ");
  EXPECT_EQ(error_lines, 1u) << r.err;
  // This repeats the check run_child already makes, so a failure is also attributed to this test.
  EXPECT_EQ(r.err.find(kSentinelKey), std::string::npos);
  EXPECT_EQ(r.out.find(kSentinelKey), std::string::npos);
}

TEST(Startup, HelpIntoAClosedPipeStillEndsWell) {
  // SIGPIPE is ignored: a reader that went away costs the output, not the run.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end is closed before fork, so no process holds a reader and the child's writes to
  // standard output get EPIPE.
  close(fds[0]);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    execl(ZB_BINARY, "zelnar-billing", "--help", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit keeps the child from going on to run the parent's test
    // code.
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by SIGPIPE would fail here rather than at the exit status check.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// The logger's line format, its filter, and whole records from many threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "tests/support/child.hpp"

namespace zelnar_billing::logging {
namespace {

using namespace std::chrono;

// The 987 ms never appear in the expected lines, so these cases also check that the timestamp is
// cut to whole seconds.
const system_clock::time_point kNoon = system_clock::time_point(seconds(1711886400)) + milliseconds(987);

TEST(LogFormat, HeaderMessageAndPairs) {
  struct Case {
    Level level;
    std::string target, message;
    std::vector<Field> fields;
    bool colour;
    bool timestamps;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Level::Info, "zelnar_billing", "Zelnar Billing 1", {}, false, true,
       "[2024-03-31T12:00:00Z INFO  zelnar_billing] Zelnar Billing 1\n"},
      {Level::Info, "zelnar_billing", "Zelnar Billing 1", {}, false, false, "[INFO  zelnar_billing] Zelnar Billing 1\n"},
      {Level::Error, "zelnar_billing::cmd::stripe", "Gone", {{"a", "1"}, {"store_url", "http://x:1"}}, false, false,
       "[ERROR zelnar_billing::cmd::stripe] Gone a=1 store_url=http://x:1\n"},
      {Level::Warn, "t", "m", {}, false, true, "[2024-03-31T12:00:00Z WARN  t] m\n"},
      {Level::Debug, "t", "m", {}, false, false, "[DEBUG t] m\n"},
      {Level::Trace, "t", "m", {}, false, false, "[TRACE t] m\n"},
      // A value with a line break simply continues on the next line.
      {Level::Error, "t", "Panic", {{"panic_info", "panicked at a.cpp:1:2:\nboom"}}, false, false,
       "[ERROR t] Panic panic_info=panicked at a.cpp:1:2:\nboom\n"},
      {Level::Info, "t", "m", {{"k", "v"}}, true, false, "[\x1b[32mINFO \x1b[0m t] m \x1b[1mk\x1b[0m=v\n"},
      {Level::Error, "t", "m", {}, true, false, "[\x1b[31mERROR\x1b[0m t] m\n"},
  };
  for (const auto& c : cases) {
    // A timestamp is passed only for cases that want one; an empty optional makes the header start
    // directly with the level.
    std::optional<system_clock::time_point> time;
    if (c.timestamps) time = kNoon;
    std::string got;
    // The fields are passed as a braced list, so each field count needs its own call. Cases hold
    // at most two fields, and the default branch passes only the first two.
    switch (c.fields.size()) {
      case 0: got = format_record(c.level, c.target, c.message, {}, c.colour, time); break;
      case 1: got = format_record(c.level, c.target, c.message, {c.fields[0]}, c.colour, time); break;
      default: got = format_record(c.level, c.target, c.message, {c.fields[0], c.fields[1]}, c.colour, time);
    }
    // Each record is one string ending in "\n". A field value containing a line break is written
    // unchanged, as the panic case shows.
    EXPECT_EQ(got, c.line);
  }
}

TEST(LogFilter, OnlyOurModulesUpToTheMaxLevel) {
  Filter debug = Filter::parse("zelnar_billing=debug");
  EXPECT_TRUE(debug.passes(Level::Error, "zelnar_billing"));
  EXPECT_TRUE(debug.passes(Level::Debug, "zelnar_billing::cmd::stripe"));
  EXPECT_FALSE(debug.passes(Level::Trace, "zelnar_billing"));
  // Targets match our module only as the whole name or a path under it: a longer name sharing the
  // prefix does not pass.
  EXPECT_FALSE(debug.passes(Level::Error, "zelnar_billing_extra"));
  EXPECT_FALSE(debug.passes(Level::Error, "hyper::client"));
  // A target shorter than the module name does not pass either, even at the Error level.
  EXPECT_FALSE(debug.passes(Level::Error, "zelnar"));

  // A record passes when its level is at or above the filter's level, in the order Trace, Debug,
  // Info, Warn, Error.
  EXPECT_FALSE(Filter::parse("zelnar_billing=info").passes(Level::Debug, "zelnar_billing"));
  EXPECT_TRUE(Filter::parse("zelnar_billing=info").passes(Level::Info, "zelnar_billing"));
  EXPECT_TRUE(Filter::parse("zelnar_billing=trace").passes(Level::Trace, "zelnar_billing::x"));
}

TEST(LogColour, VariableOverridesTheTerminalTest) {
  // The explicit values "always" and "never" decide regardless of the terminal flag.
  EXPECT_TRUE(colour_wanted("always", false));
  EXPECT_FALSE(colour_wanted("never", true));
  // With "auto" or no variable at all, colour follows the terminal flag. With an unknown value and
  // no terminal, there is no colour.
  EXPECT_TRUE(colour_wanted("auto", true));
  EXPECT_FALSE(colour_wanted("auto", false));
  EXPECT_TRUE(colour_wanted(nullptr, true));
  EXPECT_FALSE(colour_wanted(nullptr, false));
  EXPECT_FALSE(colour_wanted("bogus", false));
}

// Standard error pointed at a file for the length of one test.
class StderrToFile {
 public:
  // Keeps a duplicate of the original descriptor 2, points 2 at a new file, and closes the now
  // redundant file descriptor.
  StderrToFile() : path_(zelnar::testing::make_temp_dir() + "/stderr") {
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() { restore(); }
  // Restores first, then reads the whole file through its path.
  std::string restore_and_read() {
    restore();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    // Setting saved_ to -1 makes a second call do nothing, so the destructor after
    // restore_and_read leaves descriptor 2 alone.
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string path_;
  int saved_ = -1;
};

TEST(Logger, WritesWholeRecordsFromManyThreadsAndNothingBeforeInit) {
  StderrToFile capture;
  // Logged before init, so it must not appear in the captured text.
  info("zelnar_billing", "before init");

  init(Settings{.filter = "zelnar_billing=debug", .timestamps = false, .colour = false});
  constexpr int kThreads = 8, kRecords = 200;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Every value carries a line break, so each record spans exactly two lines. Interleaving
        // between threads would break the line-pair check below.
        debug("zelnar_billing::worker", "record", {{"thread", std::to_string(t)}, {"value", payload + "\n" + payload}});
        // One record is dropped by level (trace above debug) and the other by target (outside
        // zelnar_billing).
        trace("zelnar_billing::worker", "dropped");
        info("other_crate", "dropped");
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = capture.restore_and_read();

  EXPECT_EQ(text.find("before init"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  const auto lines = zelnar::testing::lines(text);
  // 8 threads × 200 records × 2 lines = 3200 lines. Fewer would mean lost records, more would mean
  // split ones.
  ASSERT_EQ(lines.size(), size_t{2 * kThreads * kRecords});
  // Walks the lines in pairs: a header carrying the first half of the value, then the second half
  // on its own line.
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_TRUE(lines[i].starts_with("[DEBUG zelnar_billing::worker] record thread=")) << lines[i];
    ASSERT_TRUE(lines[i].ends_with(" value=" + payload)) << lines[i];
    ASSERT_EQ(lines[i + 1], payload);
  }
}

}  // namespace
}  // namespace zelnar_billing::logging

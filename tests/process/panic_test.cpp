// How panics end the process: status 101 with the default report before the
// hook; the "Panic" line, then the default report and status 1 after it,
// from the main thread and from the runtime's workers alike. Locations name
// files as the repository does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace {

using zelnar::testing::base_env;
using zelnar::testing::ChildSpec;
using zelnar::testing::run_child;

struct Case {
  std::string mode;
  int status;
  std::string err_pattern;  // the whole of standard error, a POSIX extended regex
};

// A location in `file_pattern`, named as in the repository, whatever
// directory the build ran in.
std::string at(const std::string& file_pattern) { return file_pattern + ":[0-9]+:[0-9]+"; }

TEST(Panic, EndsTheProcessAsTheHookDecides) {
  const std::string probe = at(R"(tests/process/panic_probe\.cpp)");
  const std::string hint = "note: [^\n]+\n";
  const std::string product = R"(\[INFO  zelnar_billing\] Zelnar Billing 0\.1\.0\+7-4-g3ddbc3b)" "\n";
  auto hooked = [&](const std::string& thread, const std::string& loc, const std::string& message) {
    return product + R"(\[ERROR zelnar_billing\] Panic panic_info=panicked at )" + loc + ":\n" + message + "\n" +
           "thread '" + thread + "' panicked at " + loc + ":\n" + message + "\n" + hint;
  };
  // The terminate handler cannot know where an exception was thrown: the
  // panic is its own, and the message names the exception.
  const std::string terminate = at(R"(common/panic\.cpp)");
  const std::vector<Case> cases = {
      {"before-hook", 101, "thread 'main' panicked at " + probe + ":\nprobe panic before the hook\n" + hint},
      {"runtime-failed", 101,
       "thread 'main' panicked at " + at(R"(billing/src/entry\.cpp)") +
           ":\nFailed building the Runtime: no threads to be had\n" + hint},
      {"main", 1, hooked("main", probe, "probe panic on main")},
      {"worker-panic", 1, hooked("runtime-worker", probe, "probe panic in a worker")},
      {"worker-exception", 1,
       hooked("runtime-worker", terminate, "uncaught exception of type std::runtime_error: probe exception in a worker")},
      {"worker-int", 1, hooked("runtime-worker", terminate, "uncaught exception of type int")},
  };
  for (const auto& c : cases) {
    auto r = run_child(ChildSpec{.program = ZB_PANIC_PROBE, .args = {c.mode}, .env = base_env()});
    EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.err;
    EXPECT_THAT(r.err, ::testing::MatchesRegex(c.err_pattern)) << c.mode;
    EXPECT_EQ(r.out, "") << c.mode;
  }
}

}  // namespace

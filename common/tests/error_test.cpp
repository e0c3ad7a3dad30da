// The early-return macros: a failed step returns its error unchanged and
// nothing after it runs; a good one hands its value on, evaluated once.
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zelnar {
namespace {

Result<int> number(bool ok, int value, int* calls) {
  ++*calls;
  if (!ok) return fail(Error::plain("no number " + std::to_string(value)));
  return value;
}

Result<void> check(bool ok) {
  if (!ok) return fail(Error::plain("check failed"));
  return {};
}

// Adds two numbers after a check; `steps` records how far it got.
Result<int> sum(bool check_ok, bool first_ok, bool second_ok, std::vector<std::string>& steps, int* calls) {
  ZB_RETURN_IF_ERROR(check(check_ok));
  steps.push_back("checked");
  ZB_ASSIGN_OR_RETURN(const int a, number(first_ok, 1, calls));
  steps.push_back("first");
  int b = 0;
  ZB_ASSIGN_OR_RETURN(b, number(second_ok, 2, calls));
  steps.push_back("second");
  return a + b;
}

TEST(ErrorMacros, ReturnTheFirstErrorAndRunNothingAfterIt) {
  struct Case {
    bool check, first, second;
    std::string outcome;
    std::vector<std::string> steps;
    int calls;
  };
  const Case cases[] = {
      {true, true, true, "3", {"checked", "first", "second"}, 2},
      {false, true, true, "check failed", {}, 0},
      {true, false, true, "no number 1", {"checked"}, 1},
      {true, true, false, "no number 2", {"checked", "first"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::vector<std::string> steps;
    int calls = 0;
    const Result<int> result = sum(c.check, c.first, c.second, steps, &calls);
    EXPECT_EQ(result ? std::to_string(*result) : result.error().message(), c.outcome);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(calls, c.calls);
  }
}

// Any std::expected: the error keeps its own type, and a value that only
// moves is moved out.
std::expected<std::unique_ptr<int>, std::string> boxed(bool ok) {
  if (!ok) return std::unexpected(std::string("empty"));
  return std::make_unique<int>(7);
}

std::expected<int, std::string> unbox(bool ok) {
  ZB_ASSIGN_OR_RETURN(auto box, boxed(ok));
  return *box;
}

TEST(ErrorMacros, TakeAnyExpected) {
  EXPECT_EQ(unbox(true), 7);
  EXPECT_EQ(unbox(false), std::unexpected(std::string("empty")));
}

}  // namespace
}  // namespace zelnar

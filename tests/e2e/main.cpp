// The end-to-end test program. It builds its sandbox (own network and mount
// namespaces) before anything else, while the process has a single thread,
// and only when it is going to run tests: listing them (as test discovery
// does) must not need root nor change anything.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/sandbox.hpp"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing) zelnar::e2e::enter_sandbox();
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (!listing) zelnar::e2e::leave_sandbox();
  return status;
}

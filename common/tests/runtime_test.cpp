// How many workers the runtime starts: one per processor the process may run
// on, which a restricted affinity mask (taskset, a cpuset) makes fewer than
// the processors online.
#include "common/runtime.hpp"

#include <sched.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace zelnar {
namespace {

// Threads of this process, the runtime's workers among them.
long thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return std::distance(begin(tasks), end(tasks));
}

// Runs the test thread on a subset of its processors, and puts the mask back.
class AffinityGuard {
 public:
  AffinityGuard() { sched_getaffinity(0, sizeof saved_, &saved_); }
  ~AffinityGuard() { sched_setaffinity(0, sizeof saved_, &saved_); }
  const cpu_set_t& saved() const { return saved_; }

 private:
  cpu_set_t saved_{};
};

TEST(Runtime, OneWorkerPerProcessorOfTheAffinityMask) {
  AffinityGuard guard;
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &guard.saved())) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  for (std::size_t keep : {std::size_t{1}, std::size_t{2}, allowed.size()}) {
    if (keep > allowed.size()) continue;
    SCOPED_TRACE(testing::Message() << keep << " of " << allowed.size() << " processors");
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (std::size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &mask);
    ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);

    const long before = thread_count();
    auto runtime = Runtime::build();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(thread_count() - before, static_cast<long>(keep));
    (*runtime)->shutdown();
  }
}

}  // namespace
}  // namespace zelnar

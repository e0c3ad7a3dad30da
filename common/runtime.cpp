#include "common/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/panic.hpp"

namespace zelnar {
namespace {

class RuntimeError final : public ErrorKind {
 public:
  explicit RuntimeError(std::string cause) : cause_(std::move(cause)) {}
  std::string message() const override { return cause_; }
  std::string debug() const override { return fmt::format("RuntimeError {{ cause: \"{}\" }}", cause_); }

 private:
  std::string cause_;
};

// The processors this process may run on (its affinity mask, as taskset or a
// container's cpuset leaves it), not every processor online. The mask may be
// wider than a cpu_set_t on very large machines, hence the growing buffer.
unsigned available_processors() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(std::max(1, count));
    if (err != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
  if (workers == 0) workers = available_processors();
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([ctx = &runtime->context_] {
        set_thread_name("runtime-worker");
        ctx->run();
      });
    }
  } catch (const std::system_error& e) {
    runtime->shutdown();
    return fail(RuntimeError(e.what()));
  }
  return runtime;
}

void Runtime::shutdown() {
  guard_.reset();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace zelnar

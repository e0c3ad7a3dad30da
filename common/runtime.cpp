#include "common/runtime.hpp"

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

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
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

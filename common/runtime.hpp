#pragma once
// The asynchronous runtime: one io_context driven by one worker thread per
// processor the process may run on. What may run beside the caller runs on
// it: resolving and connecting the Store's channel, and driving its
// connection between calls. The program's own logic, Store calls and Stripe
// requests included, stays on the main thread. A Store channel must be gone
// before the runtime shuts down.
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/error.hpp"

namespace zelnar {

class Runtime {
 public:
  // Starts `workers` threads (0: one per processor the process may run on).
  static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() { return context_; }

  // Stops the workers once their queued work is done and joins them.
  void shutdown();

 private:
  Runtime() = default;

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  std::vector<std::thread> workers_;
};

}  // namespace zelnar

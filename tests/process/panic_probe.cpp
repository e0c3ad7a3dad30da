// A test-only program that drives the entry's pieces into a panic, to check
// how each kind of panic ends the process. Its argument picks the case.
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <asio/post.hpp>

#include "common/error.hpp"
#include "common/panic.hpp"
#include "entry.hpp"
#include "panic_hook.hpp"

namespace {

namespace entry = zelnar_billing::entry;

void start(bool systemd) {
  zelnar_billing::AppOpts opts;
  opts.systemd = systemd;
  entry::start_logging(opts);
  zelnar_billing::install_panic_hook();
}

// Waits for a worker's panic to end the process; returns only if none did.
int wait_for_the_end() {
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  entry::prepare_process();
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "before-hook") zelnar::panic("probe panic before the hook");
  if (mode == "runtime-failed") entry::runtime_failed(zelnar::Error::plain("no threads to be had"));
  if (mode == "main") {
    start(true);
    zelnar::panic("probe panic on main");
  }
  if (mode == "worker-panic" || mode == "worker-exception" || mode == "worker-int") {
    auto runtime = entry::build_runtime();
    start(true);
    asio::post(runtime->context(), [mode] {
      if (mode == "worker-panic") zelnar::panic("probe panic in a worker");
      if (mode == "worker-int") throw 7;
      throw std::runtime_error("probe exception in a worker");
    });
    return wait_for_the_end();
  }
  return 4;
}

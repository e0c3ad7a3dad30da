#include "panic_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/panic.hpp"
#include "logging.hpp"

namespace zelnar_billing {

void install_panic_hook() {
  // The wrapper must own the hook it replaces, which take_panic_hook hands
  // over only once the wrapper is in place; a panic in that gap falls back to
  // the default report.
  struct Previous {
    std::mutex mutex;
    zelnar::PanicHook hook;
  };
  auto previous = std::make_shared<Previous>();
  zelnar::PanicHook taken = zelnar::take_panic_hook([previous](const zelnar::PanicInfo& info) {
    logging::error("zelnar_billing", "Panic", {{"panic_info", info.description()}});
    zelnar::PanicHook hook;
    {
      std::lock_guard lock(previous->mutex);
      hook = previous->hook;
    }
    if (hook) hook(info);
    else zelnar::default_panic_report(info);
    std::fflush(stderr);
    std::_Exit(1);
  });
  std::lock_guard lock(previous->mutex);
  previous->hook = std::move(taken);
}

}  // namespace zelnar_billing

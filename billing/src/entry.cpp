#include "entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/app.hpp"
#include "cmd/mod.hpp"
#include "common/panic.hpp"
#include "common/write_all.hpp"
#include "logging.hpp"
#include "panic_hook.hpp"

namespace zelnar_billing::entry {

void prepare_process() {
  // Opening in order 0, 1, 2 makes open() return the lowest free number,
  // which is the one that was closed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();  // no sane way to go on without the standard streams
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  zelnar::install_terminate_handler();
}

void runtime_failed(const zelnar::Error& error) {
  zelnar::panic("Failed building the Runtime: " + error.debug());
}

std::unique_ptr<zelnar::Runtime> build_runtime() {
  auto runtime = zelnar::Runtime::build();
  if (!runtime) runtime_failed(runtime.error());
  return std::move(*runtime);
}

AppOpts parse_or_exit(std::span<const std::string> argv) {
  auto parsed = cli::parse_app_opts(argv);
  if (auto* opts = std::get_if<AppOpts>(&parsed)) return std::move(*opts);
  const auto& exit = std::get<cli::Exit>(parsed);
  zelnar::write_all(exit.to_stdout ? 1 : 2, exit.text);
  // The runtime's workers are running: leave without static destructors.
  std::_Exit(exit.status);
}

std::string log_filter(const AppOpts& opts) {
  if (opts.trace) return "zelnar_billing=trace";
  if (opts.debug) return "zelnar_billing=debug";
  return "zelnar_billing=info";
}

void start_logging(const AppOpts& opts) {
  logging::init(logging::Settings{.filter = log_filter(opts), .timestamps = !opts.systemd});
  logging::info(kTarget, "Zelnar Billing " + std::string(kVersion));
  if (logging::enabled(logging::Level::Debug, kTarget)) {
    logging::debug(kTarget, "Using opts", {{"opts", debug_form(opts)}});
  }
}

zelnar::Result<void> top_level_task(asio::io_context& io, std::span<const std::string> argv) {
  AppOpts opts = parse_or_exit(argv);
  start_logging(opts);
  install_panic_hook();
  return cmd::run(io, std::move(opts.subcommand));
}

int report_outcome(const zelnar::Result<void>& outcome) {
  if (outcome) return 0;
  zelnar::write_all(2, "Error: " + outcome.error().debug() + "\n");
  return 1;
}

int run(int argc, char** argv) {
  prepare_process();
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i]; ++i) args.emplace_back(argv[i]);

  std::unique_ptr<zelnar::Runtime> runtime = build_runtime();
  zelnar::Result<void> outcome = top_level_task(runtime->context(), args);
  // The run is over: whatever is still queued on the workers belongs to
  // nothing that is waited for, so it is dropped rather than awaited.
  runtime->context().stop();
  runtime->shutdown();
  runtime.reset();
  return report_outcome(outcome);
}

}  // namespace zelnar_billing::entry

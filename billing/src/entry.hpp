#pragma once
// The process entry of zelnar-billing, in pieces that tests can drive.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "opts.hpp"

namespace zelnar_billing::entry {

inline constexpr std::string_view kTarget = "zelnar_billing";
inline constexpr std::string_view kVersion = "0.1.0+7-4-g3ddbc3b";

// Descriptors 0-2 open (on /dev/null when closed), SIGPIPE ignored, uncaught
// exceptions turned into panics.
void prepare_process();

// The runtime, or a panic "Failed building the Runtime: ..." on failure.
std::unique_ptr<zelnar::Runtime> build_runtime();
[[noreturn]] void runtime_failed(const zelnar::Error& error);

// The options, or the end of the process with help or a usage error.
AppOpts parse_or_exit(std::span<const std::string> argv);

// "zelnar_billing=trace", "...=debug" or "...=info" from the switches.
std::string log_filter(const AppOpts& opts);

// Installs the logger for these options and writes the product and options
// lines.
void start_logging(const AppOpts& opts);

// Parse, logging, panic hook, then the command.
zelnar::Result<void> top_level_task(asio::io_context& io, std::span<const std::string> argv);

// Writes the "Error: ..." line for an error; returns the exit status.
int report_outcome(const zelnar::Result<void>& outcome);

// The whole process: what main returns.
int run(int argc, char** argv);

}  // namespace zelnar_billing::entry

#pragma once
// Fatal errors raised when an invariant breaks at run time. Every panic, and
// every uncaught C++ exception in any thread, goes through the one hook.
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace zelnar {

struct PanicInfo {
  std::string thread;    // name of the thread that panicked
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string message;

  // "panicked at FILE:LINE:COLUMN:\nMESSAGE"
  std::string description() const;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Reports the panic through the installed hook and ends the process: with
// status 101 while only the default report is installed.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// Replaces the hook and returns the one installed before (at first the default
// report). A replacing hook is expected to end the process itself.
PanicHook take_panic_hook(PanicHook replacement);

// The default report: "thread 'NAME' panicked at LOCATION:" and the message on
// standard error, plus a one-line backtrace hint after the first report.
void default_panic_report(const PanicInfo& info);

// Turns uncaught exceptions (std::terminate) into panics, in every thread.
void install_terminate_handler();

// Names the calling thread in panic reports (the main thread is "main").
void set_thread_name(std::string name);

}  // namespace zelnar

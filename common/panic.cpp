#include "common/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

namespace zelnar {
namespace {

thread_local std::string current_thread_name = "main";

std::mutex& panic_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook() {
  static PanicHook h = default_panic_report;
  return h;
}

bool& hook_replaced() {
  static bool replaced = false;
  return replaced;
}

[[noreturn]] void report(PanicInfo info) {
  // A second panic while the first is being reported waits here; the first
  // ends the process.
  static std::recursive_mutex reporting;
  reporting.lock();
  PanicHook h;
  bool replaced;
  {
    std::lock_guard lock(panic_mutex());
    h = hook();
    replaced = hook_replaced();
  }
  h(info);
  std::fflush(stderr);
  std::_Exit(replaced ? 1 : 101);
}

void on_terminate() {
  std::string message = "uncaught exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "uncaught exception of unknown type";
    }
  }
  panic(message);
}

}  // namespace

std::string PanicInfo::description() const {
  return fmt::format("panicked at {}:{}:{}:\n{}", file, line, column, message);
}

void panic(std::string_view message, std::source_location location) {
  report(PanicInfo{current_thread_name, location.file_name(), location.line(), location.column(),
                   std::string(message)});
}

PanicHook take_panic_hook(PanicHook replacement) {
  std::lock_guard lock(panic_mutex());
  PanicHook previous = std::move(hook());
  hook() = std::move(replacement);
  hook_replaced() = true;
  return previous;
}

void default_panic_report(const PanicInfo& info) {
  static bool first = true;
  std::string text = fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", info.thread, info.file,
                                 info.line, info.column, info.message);
  if (first) {
    text += "note: run the program under a debugger (gdb --args ...) to display a backtrace\n";
    first = false;
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

void set_thread_name(std::string name) { current_thread_name = std::move(name); }

}  // namespace zelnar

/*
 * Sends every panic through one replaceable hook, then ends the process. panic builds a PanicInfo
 * from the caller's source location and the thread's name, and report runs the hook, flushes
 * standard error and exits with 101, or with 1 once take_panic_hook has run and the hook returns.
 * The terminate handler turns an uncaught exception into such a panic. The hook and its replaced
 * flag are function-local statics guarded by one mutex.
 */
#include "common/panic.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

namespace zelnar {
namespace {

// Each thread's copy starts as "main" until that thread calls set_thread_name.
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
  // Never unlocked, since _Exit follows. Other threads that panic block here. Being recursive, it
  // lets a panic raised on the same thread by the hook re-enter instead of deadlocking.
  reporting.lock();
  PanicHook h;
  bool replaced;
  {
    // The hook is copied under the mutex but called outside it, so a hook that calls
    // take_panic_hook does not deadlock.
    std::lock_guard lock(panic_mutex());
    h = hook();
    replaced = hook_replaced();
  }
  h(info);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors, and the standard does not require it to
  // flush streams, hence the flush first.
  std::_Exit(replaced ? 1 : 101);
}

// "std::runtime_error", or the mangled name when it can't be demangled.
std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, released here with free. A status of 0 means
  // success.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

// The throw site is gone by the time std::terminate runs, so the panic is
// raised here, and the message says plainly what reached this handler.
void on_terminate() {
  std::string message = "std::terminate called without an active exception";
  // Non-null only when an exception in flight reached std::terminate.
  if (auto current = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    message = type != nullptr ? "uncaught exception of type " + type_name(*type) : "uncaught exception of unknown type";
    // Rethrowing is the only way to reach what(). Exceptions not derived from std::exception keep
    // just the type name.
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message += fmt::format(": {}", e.what());
    } catch (...) {
    }
  }
  panic(message);
}

}  // namespace

std::string PanicInfo::description() const {
  // For example, "panicked at a.cpp:1:2:\nboom".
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
  // From now on report exits with status 1 instead of 101.
  hook_replaced() = true;
  return previous;
}

void default_panic_report(const PanicInfo& info) {
  // The debugger hint is added only to the first report of the process.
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

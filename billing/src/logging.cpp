/*
 * Implements the process-wide logger. init parses the directive into a Filter, settles colour and
 * publishes a heap Logger through an atomic pointer. enabled and log load that pointer and test
 * Filter::passes. log then builds the line with format_record and writes it to descriptor 2 in one
 * write_all call. Before init the pointer is null, so every record is dropped.
 */
#include "logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "common/write_all.hpp"

namespace zelnar_billing::logging {
namespace {

struct Logger {
  Filter filter;
  bool timestamps = true;
  bool colour = false;
};

// Set once at start-up and read by every thread. A replaced logger is never
// freed, so a record being written on another thread never sees it vanish.
std::atomic<const Logger*> g_logger{nullptr};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enum's five levels.
  return "?";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kKeyStyle = "\x1b[1m";

}  // namespace

Filter Filter::parse(std::string_view directive) {
  Filter f;
  auto eq = directive.find('=');
  f.prefix = std::string(directive.substr(0, eq));
  // Without '=', the whole directive becomes the prefix and the empty level reads as info:
  // "zelnar_billing" gives prefix zelnar_billing at Info.
  std::string_view level = eq == std::string_view::npos ? std::string_view{} : directive.substr(eq + 1);
  if (level == "error") f.max = Level::Error;
  else if (level == "warn") f.max = Level::Warn;
  else if (level == "debug") f.max = Level::Debug;
  else if (level == "trace") f.max = Level::Trace;
  else f.max = Level::Info;
  return f;
}

bool Filter::passes(Level level, std::string_view target) const {
  // Levels run from Error=1 to Trace=5, so a larger number is more verbose: with max Info (3),
  // Debug (4) fails.
  if (static_cast<int>(level) > static_cast<int>(max)) return false;
  if (!target.starts_with(prefix)) return false;
  std::string_view rest = target.substr(prefix.size());
  // The match must end at a path boundary: prefix zelnar_billing passes zelnar_billing and
  // zelnar_billing::entry but not zelnar_billing2.
  return rest.empty() || rest.starts_with("::");
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields, bool colour,
                          std::optional<std::chrono::system_clock::time_point> time) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  line += '[';
  if (time) {
    std::time_t t = std::chrono::system_clock::to_time_t(*time);
    std::tm tm{};
    // The time is rendered in UTC to whole seconds, whatever TZ says.
    gmtime_r(&t, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    line.append(buf, n);
    line += ' ';
  }
  std::string_view name = level_name(level);
  if (colour) line += level_colour(level);
  line += name;
  // Pads the name to five columns so targets line up: INFO gets one space and ERROR none.
  line.append(5 - name.size(), ' ');
  if (colour) line += kReset;
  line += ' ';
  line += target;
  line += "] ";
  line += message;
  for (const Field& field : fields) {
    line += ' ';
    if (colour) line += kKeyStyle;
    line += field.key;
    if (colour) line += kReset;
    line += '=';
    line += field.value;
  }
  line += '\n';
  return line;
}

bool colour_wanted(const char* variable_value, bool is_terminal) {
  std::string_view v = variable_value ? variable_value : "";
  if (v == "always") return true;
  if (v == "never") return false;
  return is_terminal;
}

void init(const Settings& settings) {
  // An explicit colour in the settings takes precedence over the variable and the terminal check.
  auto* logger = new Logger{Filter::parse(settings.filter), settings.timestamps,
                            settings.colour.value_or(
                                colour_wanted(std::getenv(kColorVariable), ::isatty(2) == 1))};
  // Release pairs with the acquire loads in enabled and log, so a thread that sees the pointer
  // also sees the Logger's fields.
  g_logger.store(logger, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && logger->filter.passes(level, target);
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (!logger || !logger->filter.passes(level, target)) return;
  std::optional<std::chrono::system_clock::time_point> time;
  if (logger->timestamps) time = std::chrono::system_clock::now();
  zelnar::write_all(2, format_record(level, target, message, fields, logger->colour, time));
}

}  // namespace zelnar_billing::logging

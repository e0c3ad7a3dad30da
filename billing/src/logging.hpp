#pragma once
// The program's logger: one record per line on standard error,
//   [TIME LEVEL TARGET] message key=value ...
// filtered by a single "zelnar_billing=LEVEL" directive chosen from the
// command line.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zelnar_billing::logging {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

struct Field {
  std::string_view key;
  std::string value;
};

// The environment variable that picks colour: "auto" (the default: colour
// when standard error is a terminal), "always" or "never".
inline constexpr const char* kColorVariable = "ZELNAR_LOG_COLOR";

struct Settings {
  std::string filter = "zelnar_billing=info";  // "TARGET_PREFIX=LEVEL"
  bool timestamps = true;
  // Unset: taken from kColorVariable and whether standard error is a terminal.
  std::optional<bool> colour;
};

// Installs the process-wide logger. Colour follows the environment (see
// kColorVariable); any filter set in the environment is ignored.
void init(const Settings& settings);

bool enabled(Level level, std::string_view target);

// Writes one record if `target` passes the filter at `level`. Before init,
// nothing is written.
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Trace, target, message, fields);
}

// The pieces below are what init and log are made of, open for tests.

struct Filter {
  std::string prefix;  // a module path: the prefix itself and everything under "prefix::"
  Level max = Level::Info;

  // "zelnar_billing=debug"; an unknown level reads as info.
  static Filter parse(std::string_view directive);
  bool passes(Level level, std::string_view target) const;
};

// The whole line of one record, line break included.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields, bool colour,
                          std::optional<std::chrono::system_clock::time_point> time);

// Decides colour from the variable's value (nullptr when unset) and whether
// the stream is a terminal.
bool colour_wanted(const char* variable_value, bool is_terminal);

}  // namespace zelnar_billing::logging

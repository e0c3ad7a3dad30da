#pragma once
// The program's logger: one record per line on standard error,
//   [TIME LEVEL TARGET] message key=value ...
// filtered by a single "zelnar_billing=LEVEL" directive chosen from the
// command line.
#include <initializer_list>
#include <string>
#include <string_view>

namespace zelnar_billing::logging {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

struct Field {
  std::string_view key;
  std::string value;
};

struct Settings {
  std::string filter = "zelnar_billing=info";  // "TARGET_PREFIX=LEVEL"
  bool timestamps = true;
};

// Installs the process-wide logger. Colour follows the environment (see
// README); any filter set in the environment is ignored.
void init(const Settings& settings);

bool enabled(Level level, std::string_view target);

// Writes one record if `target` passes the filter at `level`.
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

}  // namespace zelnar_billing::logging

#pragma once
// Runs a program as a child process with a controlled environment and
// captures what it writes, for tests that check the real binary.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelnar::testing {

struct ChildResult {
  int status = -1;      // exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
};

struct ChildSpec {
  std::string program;                              // path to execute
  std::vector<std::string> args;                    // arguments after argv[0]
  std::optional<std::string> argv0;                 // argv[0]; default: program
  std::map<std::string, std::string> env;           // the whole environment
  std::vector<std::string> prefix;                  // e.g. {"faketime", "2024-03-31 00:30:00"}
  std::string stdin_text;
};

ChildResult run_child(const ChildSpec& child);

// A minimal environment for the binary: PATH, HOME, TZ=UTC, plus `extra`.
std::map<std::string, std::string> base_env(std::map<std::string, std::string> extra = {});

// Splits standard error into lines (without the line breaks).
std::vector<std::string> lines(const std::string& text);

// Makes a fresh directory under the system's temporary directory.
std::string make_temp_dir();

}  // namespace zelnar::testing

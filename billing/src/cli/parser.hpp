#pragma once
// Our own command-line parser: a tree of commands with switches, options that
// take one value, and subcommands; generated help; usage errors in one fixed
// layout. It never ends the process itself: the caller writes the outcome.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelnar_billing::cli {

struct Arg {
  std::string id;
  std::string long_name;   // without "--"
  char short_name = 0;     // 0: none
  bool takes_value = false;
  std::string value_name;  // shown as <VALUE_NAME> for options
};

struct Command {
  std::string name;
  std::vector<Arg> args;  // -h/--help is added by the parser
  std::vector<Command> subcommands;  // "help" is added by the parser when non-empty
  bool subcommand_required = false;
  bool help_on_no_args = false;
};

// What one level of the command line gave. Every switch has an entry
// ("true" or "false"); an option only when given.
struct Matches {
  std::map<std::string, std::string> values;
  std::string subcommand_name;         // empty when none was given
  std::shared_ptr<Matches> subcommand;  // set with subcommand_name
};

// The process ends with this: help or a usage error.
struct Exit {
  int status = 0;
  bool to_stdout = false;
  std::string text;
};

using Outcome = std::variant<Matches, Exit>;

// `argv` includes the program's name as its first element (may be empty).
Outcome parse(const Command& root, std::span<const std::string> argv);

// The program name shown in usage lines: the file-name part of argv[0], or the
// root command's name when there is none.
std::string program_name(const Command& root, std::span<const std::string> argv);

// A usage error in the common layout, with the usage line of the root.
Exit usage_error(const Command& root, std::string_view program, std::string_view text);

// Jaro similarity of two texts, by code point.
double jaro(std::string_view a, std::string_view b);

}  // namespace zelnar_billing::cli

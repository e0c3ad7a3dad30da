/*
 * Parses a command line against a tree of Command values into nested Matches, or into an Exit that
 * carries help text or a usage error. parse builds a Parser that reads argv once and moves down
 * one Command level for each subcommand word. Each level's Matches owns the next level through its
 * subcommand pointer, and m_, cmd_ and path_ move down together. Help and error texts come from
 * free helpers that share usage_of and error_exit, so errors have one layout and status 2. Unknown
 * names get a tip chosen by Jaro similarity.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <cstdint>

#include "common/utf8.hpp"

namespace zelnar_billing::cli {
namespace {

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpSwitchAbout = "Print help";

// [OPTIONS] appears only when the level declares args, and <COMMAND> only when it has subcommands;
// e.g. path "prog stripe" with both gives "prog stripe [OPTIONS] <COMMAND>".
std::string usage_of(const Command& cmd, std::string_view path) {
  std::string usage(path);
  if (!cmd.args.empty()) usage += " [OPTIONS]";
  if (!cmd.subcommands.empty()) usage += " <COMMAND>";
  return usage;
}

void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string_view>>& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, about] : rows) {
    out += "  ";
    out += left;
    if (!about.empty()) {
      // The about texts line up two spaces past the widest left side; e.g. with a widest left of
      // 10, "help" gets 10 - 4 + 2 = 8 spaces. Rows with an empty about get no padding and so no
      // trailing spaces.
      out.append(width - left.size() + 2, ' ');
      out += about;
    }
    out += '\n';
  }
}

// The help row is added to Commands only when real subcommands exist, and -h, --help always ends
// Options, even when cmd.args is empty.
std::string help_text(const Command& cmd, std::string_view path) {
  std::string out = "Usage: " + usage_of(cmd, path) + "\n";
  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string_view>> rows;
    for (const Command& sub : cmd.subcommands) rows.emplace_back(sub.name, "");
    rows.emplace_back("help", kHelpCommandAbout);
    out += "\nCommands:\n";
    append_rows(out, rows);
  }
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const Arg& arg : cmd.args) {
    // With no short name, four spaces keep "--" aligned with the rows that start "-x, ".
    std::string left = arg.short_name ? std::string{'-', arg.short_name, ',', ' '} : std::string(4, ' ');
    left += "--" + arg.long_name;
    if (arg.takes_value) left += " <" + arg.value_name + ">";
    rows.emplace_back(std::move(left), "");
  }
  rows.emplace_back("-h, --help", kHelpSwitchAbout);
  out += "\nOptions:\n";
  append_rows(out, rows);
  return out;
}

std::string help_command_help(std::string_view path) {
  return std::string(kHelpCommandAbout) + "\n\nUsage: " + std::string(path) +
         " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

Exit error_exit(std::string_view first, const std::optional<std::string>& tip,
                const std::optional<std::string>& usage) {
  std::string text = "error: " + std::string(first) + "\n";
  if (tip) text += "\n  tip: " + *tip + "\n";
  if (usage) text += "\nUsage: " + *usage + "\n";
  text += "\nFor more information, try '--help'.\n";
  return Exit{2, false, std::move(text)};
}

// The most similar candidate above the threshold, if any.
std::optional<std::string> similar(std::string_view rejected, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // The threshold is exclusive, and because the comparison is strict, a tie keeps the earlier
  // candidate.
  double best_score = 0.7;
  for (const auto& c : candidates) {
    double score = jaro(rejected, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

const Arg* find_long(const Command& cmd, std::string_view name) {
  for (const Arg& arg : cmd.args)
    if (arg.long_name == name) return &arg;
  return nullptr;
}

const Arg* find_short(const Command& cmd, char32_t c) {
  for (const Arg& arg : cmd.args)
    if (arg.short_name && static_cast<char32_t>(static_cast<unsigned char>(arg.short_name)) == c) return &arg;
  return nullptr;
}

const Command* find_sub(const Command& cmd, std::string_view name) {
  for (const Command& sub : cmd.subcommands)
    if (sub.name == name) return &sub;
  return nullptr;
}

std::string shown(const Arg& arg) {
  std::string s = arg.long_name.empty() ? std::string{'-', arg.short_name} : "--" + arg.long_name;
  if (arg.takes_value) s += " <" + arg.value_name + ">";
  return s;
}

// A lone "-" is not a flag, so it can be read as a value or reach word().
bool looks_like_flag(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// A word that names no subcommand of `cmd`, with the most similar name as a
// tip.
Exit unrecognized_subcommand(const Command& cmd, std::string_view path, std::string_view word) {
  std::vector<std::string> names;
  for (const Command& c : cmd.subcommands) names.push_back(c.name);
  // help is offered as a candidate only where real subcommands exist, since only there does it
  // appear.
  if (!names.empty()) names.push_back("help");
  auto tip = similar(zelnar::lossy_utf8(word), names);
  return error_exit("unrecognized subcommand '" + zelnar::lossy_utf8(word) + "'",
                    tip ? std::optional("a similar subcommand exists: '" + *tip + "'") : std::nullopt,
                    usage_of(cmd, path));
}

// The `help` subcommand: the words after it name the level to describe.
Exit help_subcommand(const Command& level, std::string path, std::span<const std::string> words) {
  const std::string help_path = path + " help";
  const Command* cmd = &level;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (looks_like_flag(w)) {
      return error_exit("unexpected argument '" + zelnar::lossy_utf8(w) + "' found", std::nullopt,
                        help_path + " [COMMAND]...");
    }
    // "help help" prints help's own text only when it is the last word and the current level has
    // subcommands; otherwise "help" is looked up like any other name and fails.
    if (w == "help" && !cmd->subcommands.empty() && i + 1 == words.size()) {
      return Exit{0, true, help_command_help(path)};
    }
    const Command* sub = find_sub(*cmd, w);
    if (!sub) return unrecognized_subcommand(*cmd, path, w);
    cmd = sub;
    // path grows as the walk descends, so errors and the final help name the level that was
    // reached, while help_path keeps the starting level.
    path += " " + sub->name;
  }
  return Exit{0, true, help_text(*cmd, path)};
}

// try_emplace keeps switches already set to "true", so every switch not seen at this level becomes
// "false"; this is how each switch ends up with an entry.
void fill_switches(Matches& m, const Command& cmd) {
  for (const Arg& arg : cmd.args)
    if (!arg.takes_value) m.values.try_emplace(arg.id, "false");
}

}  // namespace

// Works on decoded code points. Example "send" vs "sned": range 1, four matches, and the flagged
// orders s,e,n,d and s,n,e,d differ twice, giving one transposition; the score is (1 + 1 + 3/4) /
// 3 ≈ 0.917.
double jaro(std::string_view a_text, std::string_view b_text) {
  std::u32string a = zelnar::decode_utf8_lossy(a_text), b = zelnar::decode_utf8_lossy(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t range = std::max(a.size(), b.size()) / 2;
  // Guards the subtraction: when the longer text has one code point, max/2 is 0 and range stays 0.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_flags(a.size()), b_flags(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0;
    size_t hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!b_flags[j] && a[i] == b[j]) {
        a_flags[i] = b_flags[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0, k = 0;
  // Both flag vectors hold the same number of matches, so k always finds a flagged position in b
  // before running past its end.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_flags[i]) continue;
    while (!b_flags[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  // Each out-of-order pair is counted once from each side, so halving gives the transposition
  // count.
  transpositions /= 2;
  double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions) / m) / 3.0;
}

std::string program_name(const Command& root, std::span<const std::string> argv) {
  if (argv.empty()) return root.name;
  std::string_view p = argv[0];
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view file = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (file.empty() || file == "." || file == ".." || !zelnar::is_valid_utf8(file)) return root.name;
  return std::string(file);
}

Exit usage_error(const Command& root, std::string_view program, std::string_view text) {
  return error_exit(text, std::nullopt, usage_of(root, program));
}

namespace {

// One pass over the arguments, level by level down the command tree. Each
// kind of argument has its function, which returns the Exit that ends the
// parse, or nothing to go on with the next argument.
class Parser {
 public:
  // argv[0] is the program name and is never parsed; an empty argv parses as no arguments.
  Parser(const Command& root, std::span<const std::string> argv)
      : args_(argv.empty() ? argv : argv.subspan(1)), cmd_(&root), path_(program_name(root, argv)) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Outcome run() {
    while (next_ < args_.size()) {
      const std::string& a = args_[next_++];
      std::optional<Exit> exit;
      // After "--" every argument is reported as unexpected, because no level takes positional
      // arguments.
      if (trailing_) {
        exit = unexpected(zelnar::lossy_utf8(a));
      } else if (a == "--") {
        // "--" counts as given, so finish reports the missing subcommand instead of showing help.
        given_ = true;
        trailing_ = true;
      } else if (a.starts_with("--")) {
        exit = long_arg(std::string_view(a).substr(2));
      } else if (looks_like_flag(a)) {
        exit = short_cluster(std::string_view(a).substr(1));
      } else {
        exit = word(a);
      }
      if (exit) return std::move(*exit);
    }
    return finish();
  }

 private:
  // "--name", "--name=value", or an option's "--name value".
  std::optional<Exit> long_arg(std::string_view body) {
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> attached;
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);
    // --help is checked before the lookup, so it works at every level; "--help=x" is an error.
    if (name == "help") {
      if (attached) return no_value_expected(Arg{"help", "help"}, *attached);
      return help();
    }
    const Arg* arg = find_long(*cmd_, name);
    if (!arg) {
      std::vector<std::string> longs;
      for (const Arg& x : cmd_->args) longs.push_back(x.long_name);
      longs.push_back("help");
      auto tip = similar(zelnar::lossy_utf8(name), longs);
      return unexpected("--" + zelnar::lossy_utf8(name),
                        tip ? std::optional("a similar argument exists: '--" + *tip + "'") : std::nullopt);
    }
    given_ = true;
    // Switches are filled with "false" only when a level is left, so any entry present here comes
    // from an earlier use of the same argument.
    if (m_->values.contains(arg->id)) return twice(*arg);
    if (!arg->takes_value) {
      if (attached) return no_value_expected(*arg, *attached);
      m_->values[arg->id] = "true";
      return std::nullopt;
    }
    // An attached value wins even when it is empty: "--date=" stores "" and does not consume the
    // next argument.
    return store_value(*arg, attached ? attached : next_value());
  }

  // A cluster of short switches, "-dst". An option ends the cluster and takes
  // the rest of it as its value ("-dVALUE", "-d=VALUE"), or the next argument.
  std::optional<Exit> short_cluster(std::string_view rest) {
    while (!rest.empty()) {
      const zelnar::CodePoint cp = zelnar::decode_utf8(rest);
      rest.remove_prefix(cp.length);
      // -h is help at every level, and it cuts the cluster short, so "-dh" shows help after
      // recording -d.
      if (cp.value == U'h') return help();
      const Arg* arg = find_short(*cmd_, cp.value);
      if (!arg) {
        std::string shown_short = "-";
        zelnar::append_utf8(shown_short, cp.value);
        return unexpected(shown_short);
      }
      given_ = true;
      if (m_->values.contains(arg->id)) return twice(*arg);
      if (!arg->takes_value) {
        // "-d=x" is an error for a switch, while "-ds" goes on to the next switch in the cluster.
        if (rest.starts_with('=')) return no_value_expected(*arg, rest.substr(1));
        m_->values[arg->id] = "true";
        continue;
      }
      // "-t=2024" and "-t2024" both store "2024". "-t=" leaves the rest empty and so takes the
      // next argument, unlike "--t=".
      if (rest.starts_with('=')) rest.remove_prefix(1);
      return store_value(*arg, rest.empty() ? next_value() : std::optional(rest));
    }
    return std::nullopt;
  }

  // A subcommand, which the following arguments belong to, or `help` with the
  // words after it; anything else is unexpected.
  std::optional<Exit> word(const std::string& a) {
    // A level without subcommands accepts no bare words.
    if (cmd_->subcommands.empty()) return unexpected(zelnar::lossy_utf8(a));
    // help takes all the remaining arguments, so nothing after it is parsed as flags.
    if (a == "help") return help_subcommand(*cmd_, path_, args_.subspan(next_));
    const Command* sub = find_sub(*cmd_, a);
    if (!sub) return unrecognized_subcommand(*cmd_, path_, a);
    // The switches of the level being left are filled before m_ moves to the new level.
    fill_switches(*m_, *cmd_);
    m_->subcommand_name = a;
    // The parent's shared_ptr owns the new level's Matches, so m_ stays valid while top_ lives.
    m_->subcommand = std::make_shared<Matches>();
    m_ = m_->subcommand.get();
    cmd_ = sub;
    path_ += " " + a;
    // given_ is reset so that the new level's emptiness is judged on its own arguments.
    given_ = false;
    return std::nullopt;
  }

  // After the last argument: the level reached must not lack its subcommand.
  Outcome finish() {
    fill_switches(*m_, *cmd_);
    // Moving top_ returns the whole tree, because the deeper levels hang off its subcommand
    // pointers.
    if (cmd_->subcommands.empty() || !cmd_->subcommand_required) return std::move(top_);
    // A bare level prints its help here as an error: status 2, to stderr.
    if (!given_ && cmd_->help_on_no_args) return Exit{2, false, help_text(*cmd_, path_)};
    std::string names;
    for (const Command& c : cmd_->subcommands) names += c.name + ", ";
    names += "help";
    return error_exit("'" + path_ + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]",
                      std::nullopt, usage_of(*cmd_, path_));
  }

  // The next argument as an option's value, unless it looks like a flag.
  std::optional<std::string_view> next_value() {
    // An argument like "-5" is refused as a value, so "--date -5" reports a missing value; a lone
    // "-" is accepted.
    if (next_ < args_.size() && !looks_like_flag(args_[next_])) return args_[next_++];
    return std::nullopt;
  }

  // Stores an option's value; an Exit when there is none or it is no UTF-8.
  std::optional<Exit> store_value(const Arg& arg, std::optional<std::string_view> value) {
    if (!value) {
      return error_exit("a value is required for '" + shown(arg) + "' but none was supplied", std::nullopt,
                        std::nullopt);
    }
    // Only option values are checked for UTF-8; the other texts appear in messages through
    // lossy_utf8.
    if (!zelnar::is_valid_utf8(*value)) {
      return error_exit("invalid UTF-8 was detected in one or more arguments", std::nullopt, usage());
    }
    m_->values[arg.id] = std::string(*value);
    return std::nullopt;
  }

  Exit help() const { return Exit{0, true, help_text(*cmd_, path_)}; }
  std::string usage() const { return usage_of(*cmd_, path_); }

  Exit unexpected(std::string_view shown_arg, std::optional<std::string> tip = std::nullopt) const {
    return error_exit("unexpected argument '" + std::string(shown_arg) + "' found", tip, usage());
  }
  Exit twice(const Arg& arg) const {
    return error_exit("the argument '" + shown(arg) + "' cannot be used multiple times", std::nullopt, usage());
  }
  Exit no_value_expected(const Arg& arg, std::string_view value) const {
    return error_exit("unexpected value '" + zelnar::lossy_utf8(value) + "' for '" + shown(arg) +
                          "' found; no more were expected",
                      std::nullopt, usage());
  }

  std::span<const std::string> args_;
  std::size_t next_ = 0;
  // m_ points into this object's top_, which is why copying is deleted: a copy would write into
  // the original.
  Matches top_;
  Matches* m_ = &top_;      // the current level's matches
  const Command* cmd_;      // the current level
  std::string path_;        // "program sub ...", as usage lines show it
  bool given_ = false;      // any argument at the current level
  bool trailing_ = false;   // after "--" nothing is read as a flag or command
};

}  // namespace

// The Parser is a temporary, and run moves the result out of it.
Outcome parse(const Command& root, std::span<const std::string> argv) { return Parser(root, argv).run(); }

}  // namespace zelnar_billing::cli

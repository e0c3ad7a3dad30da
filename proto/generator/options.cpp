/*
 * Parses an options file into rules: name patterns with key:value options, and the `#:` doc lines
 * above them. load reads line by line. `include` and `using` lines collect directives, indented
 * lines add options to the rule above, and `#` starts a comment. get walks every rule in file
 * order, so the last matching value wins, and it marks each matching pattern as used.
 * unused_patterns therefore only means something after all lookups are done.
 */
#include "proto/generator/options.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

namespace zelnar::generator {

namespace {

// The C++ type of each kind of field: a message's lines give its fields theirs.
constexpr std::array<std::string_view, 8> kTypeKeys = {"string",   "optional_string", "optional", "enum",
                                                       "message",  "repeated",        "map",      "group_type"};
// Where a field lives, and the structs' shape: only the lines that name it.
constexpr std::array<std::string_view, 5> kShapeKeys = {"group", "order", "namespace", "size", "max_size"};

// Type keys are the ones that get lets a message's lines supply for that message's fields.
bool is_type_key(std::string_view key) {
  return std::find(kTypeKeys.begin(), kTypeKeys.end(), key) != kTypeKeys.end();
}

// Any run of spaces or tabs separates two words.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// `*` stands for any run of characters but a dot.
bool matches(std::string_view pattern, std::string_view name) {
  // Matching is recursive, and an empty pattern matches only an empty name.
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    // `*` tries every split point but stops after reaching a dot, so it never spans one.
    // "Device.*" matches "Device.id" but not "Device.Part.name".
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (matches(pattern.substr(1), name.substr(i))) return true;
      if (i < name.size() && name[i] == '.') break;
    }
    return false;
  }
  return !name.empty() && pattern[0] == name[0] && matches(pattern.substr(1), name.substr(1));
}

}  // namespace

bool Options::load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is kept.
  name_ = path.substr(path.rfind('/') + 1);
  int number = 0;
  std::vector<std::string> doc;  // for the next line that names something
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.rfind("#:", 0) == 0) {
      // One space after "#:" is dropped, so "#: What" gives "What" and a bare "#:" gives an empty
      // line.
      doc.push_back(line.substr(line.size() > 2 && line[2] == ' ' ? 3 : 2));
      continue;
    }
    // A `#` anywhere starts a comment, so a value cannot contain one.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const std::vector<std::string> tokens = words(line);
    if (tokens.empty()) continue;
    // The line is judged as continued by its first character. A line that holds only an indented
    // comment has no tokens and was skipped just above.
    const bool continued = line[0] == ' ' || line[0] == '\t';
    // Directives count only at the start of a line. Their words are appended in file order.
    if (!continued && (tokens[0] == "include" || tokens[0] == "using")) {
      auto& list = tokens[0] == "include" ? includes_ : usings_;
      list.insert(list.end(), tokens.begin() + 1, tokens.end());
      continue;
    }
    if (continued && rules_.empty()) {
      error = where + "a continued line needs a line above it";
      return false;
    }
    // Pending doc lines go to the new rule. Clearing afterwards empties the moved-from vector, and
    // it also drops doc lines that sit above a continued line.
    if (!continued) rules_.push_back(Rule{number, {}, {}, {}, std::move(doc)});
    doc.clear();
    Rule& rule = rules_.back();
    for (const std::string& token : tokens) {
      const auto colon = token.find(':');
      if (colon == std::string::npos) {
        // Names are allowed only on a rule's first line, before any of its options.
        if (continued || !rule.values.empty()) {
          error = where + "the names come before the options: " + token;
          return false;
        }
        rule.patterns.push_back(token);
        rule.used.push_back(false);
        continue;
      }
      const std::string key = token.substr(0, colon);
      if (!is_type_key(key) && std::find(kShapeKeys.begin(), kShapeKeys.end(), key) == kShapeKeys.end()) {
        error = where + "unknown option " + key;
        return false;
      }
      // A key repeated in one rule keeps its last value, and "group:" stores an empty value.
      rule.values[key] = token.substr(colon + 1);
    }
  }
  // Options may follow on the lines below the names, so this is checked last.
  for (const Rule& rule : rules_) {
    // Rules are checked only after the whole file is read, because options can arrive on continued
    // lines.
    if (rule.values.empty()) {
      error = path + ":" + std::to_string(rule.line) + ": names without options";
      return false;
    }
  }
  return true;
}

std::optional<std::string> Options::get(const std::string& name, const std::string& key, const std::string& scope) {
  // A scope reaches only type keys, so a shape key such as `group` comes from lines that name the
  // field itself.
  const bool inherited = is_type_key(key) && !scope.empty();
  std::optional<std::string> value;
  for (Rule& rule : rules_) {
    bool hit = false;
    for (std::size_t i = 0; i < rule.patterns.size(); ++i) {
      // A pattern counts as used whenever it matches, even if its rule does not set the key being
      // asked for.
      if (matches(rule.patterns[i], name) || (inherited && matches(rule.patterns[i], scope))) {
        rule.used[i] = true;
        hit = true;
      }
    }
    if (!hit) continue;
    // A rule without the key leaves the earlier value alone. In the tests, "Device.id  group:"
    // after "Device.*  group:details" gives "".
    if (auto it = rule.values.find(key); it != rule.values.end()) value = it->second;
  }
  return value;
}

std::vector<std::string> Options::doc(const std::string& name) const {
  std::vector<std::string> out;
  for (const Rule& rule : rules_)
    if (std::find(rule.patterns.begin(), rule.patterns.end(), name) != rule.patterns.end())
      out.insert(out.end(), rule.doc.begin(), rule.doc.end());
  return out;
}

std::vector<std::string> Options::unused_patterns() const {
  std::vector<std::string> out;
  for (const Rule& rule : rules_)
    for (std::size_t i = 0; i < rule.patterns.size(); ++i)
      if (!rule.used[i]) out.push_back("line " + std::to_string(rule.line) + ": " + rule.patterns[i]);
  return out;
}

}  // namespace zelnar::generator

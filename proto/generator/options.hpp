#pragma once
// The options file beside a .proto (store.options beside store.proto): what
// the .proto cannot say about how our codec holds its messages. The format is
// described at the top of proto/zelnar/store/v1/store.options.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelnar::generator {

class Options {
 public:
  // Reads the file; false, with `error` naming the line, when it is malformed.
  bool load(const std::string& path, std::string& error);

  // The file's name without its folder, as generated comments cite it.
  const std::string& name() const { return name_; }

  // The headers and names that the types given in the file need.
  const std::vector<std::string>& includes() const { return includes_; }
  const std::vector<std::string>& usings() const { return usings_; }

  // The value of `key` for a message, a group ("Device.details") or a field
  // ("Device.id"), as its package-relative name gives it: every line that
  // matches applies, in order. For a type key (`string`, `repeated`, ...)
  // the lines that match `scope`, its message, apply too; a shape key
  // (`group`, `size`, ...) only the lines that match the name. Marks the
  // lines that matched as used.
  std::optional<std::string> get(const std::string& name, const std::string& key,
                                 const std::string& scope = {});

  // The `#:` lines above the lines that name it exactly: what the generated
  // code says of a message's or a group's struct.
  std::vector<std::string> doc(const std::string& name) const;

  // The patterns that matched nothing: a misspelt name must not be ignored.
  std::vector<std::string> unused_patterns() const;

 private:
  struct Rule {
    int line = 0;
    std::vector<std::string> patterns;
    std::vector<bool> used;
    std::map<std::string, std::string> values;
    std::vector<std::string> doc;
  };
  std::string name_;
  std::vector<Rule> rules_;
  std::vector<std::string> includes_;
  std::vector<std::string> usings_;
};

}  // namespace zelnar::generator

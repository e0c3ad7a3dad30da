// How an options file is read: which lines apply to a name, and the mistakes
// that must stop the generator rather than go unnoticed.
#include "proto/generator/options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zelnar::generator {
namespace {

class OptionsFile : public ::testing::Test {
 protected:
  // Deletes the temporary file that load created, if any.
  void TearDown() override {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Loads `text`; the error is empty when it loaded.
  std::string load(const std::string& text) {
    // One temporary file serves each test and is rewritten on every load, as when the
    // malformed-line test loads five texts.
    if (path_.empty()) {
      char name[] = "/tmp/options_test_XXXXXX";
      const int fd = ::mkstemp(name);
      EXPECT_GE(fd, 0);
      ::close(fd);
      path_ = name;
    }
    // The temporary stream truncates and writes the file, and is destroyed, flushing it, before
    // load reads it.
    std::ofstream(path_) << text;
    // A fresh Options keeps the rules of an earlier load from carrying over.
    options = Options{};
    std::string error;
    const bool loaded = options.load(path_, error);
    // load's result and the error text have to agree: true exactly when the error is empty.
    EXPECT_EQ(loaded, error.empty()) << error;
    return error;
  }

  Options options;
  std::string path_;
};

TEST_F(OptionsFile, LaterLinesWinAndAMessageGivesItsFieldsTheirTypes) {
  ASSERT_EQ(load("* *.*  string:String repeated:List<{}>\n"
                 "Find*Response.*  repeated:std::vector<{}>\n"
                 "Device.*  group:details\n"
                 "Device.id  group:\n"),
            "");
  // "*.*" matches "Device.id", so the first line's `string` applies.
  EXPECT_EQ(options.get("Device.id", "string", "Device"), "String");
  // Both lines match, and the later one wins.
  EXPECT_EQ(options.get("FindDevicesResponse.devices", "repeated", "FindDevicesResponse"), "std::vector<{}>");
  // "Team.chassis_ids" does not match "Find*Response.*", so only the first line applies.
  EXPECT_EQ(options.get("Team.chassis_ids", "repeated", "Team"), "List<{}>");
  EXPECT_EQ(options.get("Device.agent_id", "group"), "details");
  // The later empty value overrides "details".
  EXPECT_EQ(options.get("Device.id", "group"), "");
  // `*` stops at a dot: a field's line does not reach a nested message's fields.
  EXPECT_EQ(options.get("Device.Part.name", "group", "Device.Part"), std::nullopt);
  // The field itself has two dots, but its scope "Device.Part" matches "*.*".
  EXPECT_EQ(options.get("Device.Part.name", "string", "Device.Part"), "String");
  // "*" was matched through the scope "Device", and every other pattern by some lookup above.
  EXPECT_TRUE(options.unused_patterns().empty());
}

TEST_F(OptionsFile, ContinuedLinesCommentsAndDirectives) {
  ASSERT_EQ(load("# the types\n"
                 "include <string> \"proto/wire/compact.hpp\"\n"
                 "using wire::String\n"
                 "Team  string:String  # a comment after options\n"
                 "    size:248\n"
                 "#: What a team is.\n"
                 "#:\n"
                 "#: Two paragraphs.\n"
                 "Team  namespace:team\n"),
            "");
  EXPECT_EQ(options.includes(), (std::vector<std::string>{"<string>", "\"proto/wire/compact.hpp\""}));
  EXPECT_EQ(options.usings(), std::vector<std::string>{"wire::String"});
  // The size comes from the indented line, which joins the Team rule above it.
  EXPECT_EQ(options.get("Team", "size"), "248");
  EXPECT_EQ(options.get("Team", "namespace"), "team");
  // The `#:` lines attach to the Team line that follows them, and a bare "#:" gives the empty
  // line.
  EXPECT_EQ(options.doc("Team"), (std::vector<std::string>{"What a team is.", "", "Two paragraphs."}));
  EXPECT_TRUE(options.doc("Device").empty());
}

TEST_F(OptionsFile, ANameThatMatchesNothingIsReported) {
  // Only "Team" is looked up below, so "Tema" stays unused.
  ASSERT_EQ(load("Team Tema  size:248\n"), "");
  options.get("Team", "size");
  options.get("Team.id", "string", "Team");
  const auto unused = options.unused_patterns();
  ASSERT_EQ(unused.size(), 1u);
  EXPECT_NE(unused[0].find("Tema"), std::string::npos) << unused[0];
}

TEST_F(OptionsFile, MalformedLinesFailWithTheirLine) {
  const struct {
    const char* text;
    const char* error;  // what the error says after the file's name
  } cases[] = {
      {"Team  sise:248\n", ":1: unknown option sise"},
      {"Team  size:248 Device\n", ":1: the names come before the options: Device"},
      {"  size:248\n", ":1: a continued line needs a line above it"},
      {"Team\n\nDevice  size:24\n", ":1: names without options"},
      {"Team  size:248\n  Device\n", ":2: the names come before the options: Device"},
  };
  for (const auto& c : cases) {
    const std::string error = load(c.text);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
  }
}

}  // namespace
}  // namespace zelnar::generator

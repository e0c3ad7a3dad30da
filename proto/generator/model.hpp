#pragma once
// What protoc-gen-zelnar writes, before it is text: the structs of a .proto's
// messages, their members and field-table rows, as the .proto and its options
// file give them. The .proto says the fields; the options file says how each
// kind of field is held, which fields share a group, member order, nested
// names and sizes. The C++ conventions are the generator's own: CamelCase
// structs, snake_case members and calls, and a namespace per message for the
// oneofs, groups and messages nested in it.
#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/generator/options.hpp"

namespace zelnar::generator {

namespace gp = google::protobuf;
using gp::Descriptor;
using gp::FieldDescriptor;
using gp::OneofDescriptor;

// ------------------------------------------------------------ names

std::string camel(const std::string& snake);        // owner_account_id → OwnerAccountId
std::string snake(const std::string& camel);        // FindTeams → find_teams
std::string cpp_namespace(const std::string& package);  // zelnar.store.v1 → zelnar::store::v1
std::string qualified(const std::string& ns, const std::string& name);
// A type as written from inside namespace `from` (both relative to the package).
std::string as_seen_from(const std::string& from, const std::string& ns, const std::string& name);

// ------------------------------------------------------------ the model

struct Member {
  std::string type;
  std::string name;
  std::string init;  // " = 0" for a plain scalar
  std::string note;  // a trailing comment
  std::uint32_t first_tag = 0;
};

// A struct of the header: a message's own, or one of its groups.
struct Struct {
  std::string ns;  // relative to the package
  std::string name;
  std::vector<std::string> comment;
  std::vector<Member> members;
  std::string size;      // asserted sizeof, bytes
  std::string max_size;  // asserted upper bound of sizeof, bytes
  std::string options_name;  // as the options file names it
  std::string member;        // a group's: the member of its message that holds it
};

struct Oneof {
  const OneofDescriptor* descriptor = nullptr;
  std::string ns;
  std::string name;  // of its struct
};

// One row of a field table.
struct Row {
  std::uint32_t tag = 0;
  std::string name;
  std::string member;
  std::string group;  // the group member holding it, if any
  bool is_enum = false;
};

struct Message {
  const Descriptor* descriptor = nullptr;
  std::string relative_name;  // "Device", "RedfishEthernetInterface.Vlan", "google.protobuf.Timestamp"
  std::string inner_ns;       // where its oneofs, groups and nested messages live
  Struct own;
  std::vector<Oneof> oneofs;
  std::vector<Struct> groups;
  std::vector<Row> rows;
  std::set<const Descriptor*> holds;  // messages it needs complete
  int priority = 0;                   // its place in the .proto
};

class Model {
 public:
  Model(const gp::FileDescriptor* file, Options& options) : file(file), options_(options) {}

  bool build(std::string& error);

  const gp::FileDescriptor* const file;
  std::vector<Message> messages;  // in the order they are written: each after those it holds
  std::string string_member_text;  // the text a oneof's string member holds, if there are oneofs

 private:
  std::string relative(const std::string& full_name) const {
    const std::string prefix = file->package() + ".";
    return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
  }
  bool fail(std::string& error, const std::string& what) {
    error = what;
    return false;
  }
  // The struct's namespace and name, relative to the package.
  std::pair<std::string, std::string> struct_of(const Descriptor* d) const;
  std::string inner_ns_of(const Descriptor* d, std::string& error) const;
  bool member_type(const Message& m, const std::string& from_ns, const FieldDescriptor* f, Member& out,
                   std::string& error);
  bool order_members(std::vector<Member>& members, const std::string& options_name, std::string& error);
  bool build_message(const Descriptor* d, Message& m, std::string& error);

  Options& options_;
  std::map<const Descriptor*, std::string> inner_ns_;
};

}  // namespace zelnar::generator

// protoc-gen-zelnar: the protoc plug-in that writes, from a .proto and its
// options file, what our codec needs of each message: the structs
// (messages.hpp), their field tables (tables.hpp), the oneofs' dispatch
// (oneofs.cpp) and each service's client (client.hpp, client.cpp), into a
// folder named for the package. scripts/generate-store runs it:
//
//   protoc --plugin=protoc-gen-zelnar=PATH --zelnar_out=OUT
//          --zelnar_opt=options=FILE.options,include_prefix=OUT FILE.proto
//
// The .proto says the fields; the options file says how each kind of field is
// held, which fields share a group, member order, nested names and sizes
// (see store.options). The C++ conventions are this file's: CamelCase
// structs, snake_case members and calls, one namespace per message for what
// is nested in it.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proto/generator/options.hpp"

namespace zelnar::generator {

namespace gp = google::protobuf;
using gp::Descriptor;
using gp::FieldDescriptor;
using gp::OneofDescriptor;

// A line longer than this wraps, as the hand-written code does.
constexpr std::size_t kWidth = 110;

// ------------------------------------------------------------ names

std::string camel(const std::string& snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string snake(const std::string& camel_name) {
  std::string out;
  for (char c : camel_name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

std::string cpp_namespace(const std::string& package) {
  std::string out;
  for (char c : package) out += c == '.' ? std::string("::") : std::string(1, c);
  return out;
}

std::string qualified(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "::" + name; }

// A type as written from inside namespace `from` (both relative to the package).
std::string as_seen_from(const std::string& from, const std::string& ns, const std::string& name) {
  return ns == from ? name : qualified(ns, name);
}

std::string substitute(std::string pattern, const std::string& element) {
  for (std::size_t at; (at = pattern.find("{}")) != std::string::npos;) pattern.replace(at, 2, element);
  return pattern;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, by))
    if (!item.empty()) out.push_back(item);
  return out;
}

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

std::pair<std::string, std::string> Model::struct_of(const Descriptor* d) const {
  if (d->containing_type() == nullptr || d->file() != file) return {"", d->name()};
  return {inner_ns_.at(d->containing_type()), d->name()};
}

std::string Model::inner_ns_of(const Descriptor* d, std::string& error) const {
  auto it = inner_ns_.find(d);
  if (it != inner_ns_.end() && !it->second.empty()) return it->second;
  error = relative(d->full_name()) + ": the options file gives no namespace for what is nested in it";
  return {};
}

std::string scalar_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL: return "bool";
    case FieldDescriptor::TYPE_INT32: return "std::int32_t";
    case FieldDescriptor::TYPE_INT64: return "std::int64_t";
    case FieldDescriptor::TYPE_UINT32: return "std::uint32_t";
    case FieldDescriptor::TYPE_UINT64: return "std::uint64_t";
    default: return {};
  }
}

bool Model::member_type(const Message& m, const std::string& from_ns, const FieldDescriptor* f, Member& out,
                        std::string& error) {
  const std::string name = m.relative_name + "." + f->name();
  auto option = [&](const std::string& key, std::string& value) {
    auto v = options_.get(name, key, m.relative_name);
    if (!v) return fail(error, name + ": the options file gives no `" + key + "` type");
    value = *v;
    return true;
  };
  std::string element;
  if (f->type() == FieldDescriptor::TYPE_STRING) {
    if (!option("string", element)) return false;
  } else if (f->type() == FieldDescriptor::TYPE_ENUM) {
    if (!option("enum", element)) return false;
    out.note = relative(f->enum_type()->full_name());
  } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
    if (!f->is_map()) {
      auto [ns, struct_name] = struct_of(f->message_type());
      element = as_seen_from(from_ns, ns, struct_name);
    }
  } else {
    element = scalar_type(f);
    if (element.empty()) return fail(error, name + ": the codec holds no field of type " + f->type_name());
  }

  std::string pattern;
  if (f->is_map()) {
    const auto* entry = f->message_type();
    if (entry->map_key()->type() != FieldDescriptor::TYPE_STRING ||
        entry->map_value()->type() != FieldDescriptor::TYPE_STRING)
      return fail(error, name + ": the codec holds maps of strings to strings only");
    if (!option("map", pattern)) return false;
  } else if (f->is_repeated()) {
    if (f->type() != FieldDescriptor::TYPE_STRING && f->type() != FieldDescriptor::TYPE_MESSAGE)
      return fail(error, name + ": the codec repeats strings and messages only");
    if (!option("repeated", pattern)) return false;
  } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
    if (!option("message", pattern)) return false;
  } else if (f->has_presence()) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (!option("optional_string", pattern)) return false;
    } else if (!option("optional", pattern)) {
      return false;
    }
  } else {
    pattern = f->type() == FieldDescriptor::TYPE_STRING ? element : "{}";
    if (f->type() == FieldDescriptor::TYPE_BOOL) out.init = " = false";
    else if (f->type() != FieldDescriptor::TYPE_STRING) out.init = " = 0";
  }
  out.type = substitute(pattern, element);
  out.name = f->name();
  out.first_tag = static_cast<std::uint32_t>(f->number());
  return true;
}

// Tag order, unless the options file orders them: `order:a,b,...` lists
// members, `...` standing for the rest in tag order.
bool Model::order_members(std::vector<Member>& members, const std::string& options_name, std::string& error) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first_tag < b.first_tag; });
  const auto order = options_.get(options_name, "order");
  if (!order) return true;
  std::vector<Member> rest = members, front, back;
  bool after_rest = false, has_rest = false;
  for (const std::string& name : split(*order, ',')) {
    if (name == "...") {
      after_rest = has_rest = true;
      continue;
    }
    auto it = std::find_if(rest.begin(), rest.end(), [&](const Member& m) { return m.name == name; });
    if (it == rest.end()) return fail(error, options_name + ": `order` names no member " + name);
    (after_rest ? back : front).push_back(std::move(*it));
    rest.erase(it);
  }
  if (!rest.empty() && !has_rest)
    return fail(error, options_name + ": `order` leaves out " + rest.front().name + " (`...` stands for the rest)");
  members = std::move(front);
  members.insert(members.end(), rest.begin(), rest.end());
  members.insert(members.end(), back.begin(), back.end());
  return true;
}

bool Model::build_message(const Descriptor* d, Message& m, std::string& error) {
  m.descriptor = d;
  m.relative_name = relative(d->full_name());
  auto [ns, name] = struct_of(d);
  m.own.ns = ns;
  m.own.name = name;
  m.own.options_name = m.relative_name;
  m.own.comment.push_back(d->full_name());
  gp::SourceLocation where;
  if (d->file() == file && d->GetSourceLocation(&where))
    for (const std::string& line : split(where.leading_comments, '\n')) m.own.comment.push_back(line);
  for (const std::string& line : options_.doc(m.relative_name)) m.own.comment.push_back(line);
  if (auto v = options_.get(m.relative_name, "size")) m.own.size = *v;
  if (auto v = options_.get(m.relative_name, "max_size")) m.own.max_size = *v;
  if (auto it = inner_ns_.find(d); it != inner_ns_.end()) m.inner_ns = it->second;

  // Which group each field is in ("" for the message itself).
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  std::map<const FieldDescriptor*, std::string> group_of;
  for (const FieldDescriptor* f : fields)
    group_of[f] = options_.get(m.relative_name + "." + f->name(), "group").value_or("");

  std::map<std::string, std::vector<Member>> members;  // by group
  std::vector<std::string> groups;                    // in order of their first field
  std::map<const OneofDescriptor*, bool> oneof_done;
  for (const FieldDescriptor* f : fields) {
    const std::string& group = group_of[f];
    if (!group.empty() && std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    const std::string member_ns = group.empty() ? m.own.ns : m.inner_ns;
    if (f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_map()) m.holds.insert(f->message_type());
    Row row{static_cast<std::uint32_t>(f->number()), f->name(), f->name(), group,
            f->type() == FieldDescriptor::TYPE_ENUM};
    if (const OneofDescriptor* o = f->real_containing_oneof()) {
      row.name = row.member = o->name();
      m.rows.push_back(row);
      if (f->type() != FieldDescriptor::TYPE_STRING)
        return fail(error, m.relative_name + "." + f->name() + ": the codec's oneofs hold strings only");
      for (int i = 0; i < o->field_count(); ++i)
        if (group_of[o->field(i)] != group)
          return fail(error, m.relative_name + "." + o->name() + ": a oneof's fields share one group");
      if (oneof_done[o]) continue;
      oneof_done[o] = true;
      const std::string inner = inner_ns_of(d, error);
      if (inner.empty()) return false;
      Oneof oneof{o, inner, camel(o->name())};
      auto text = options_.get(m.relative_name + "." + f->name(), "string", m.relative_name);
      if (!text) return fail(error, m.relative_name + "." + f->name() + ": the options file gives no `string` type");
      if (!string_member_text.empty() && string_member_text != *text)
        return fail(error, m.relative_name + "." + o->name() + ": every oneof's strings are of one type");
      string_member_text = *text;
      m.oneofs.push_back(oneof);
      members[group].push_back(Member{as_seen_from(member_ns, inner, oneof.name), o->name(), "", "",
                                      static_cast<std::uint32_t>(f->number())});
      continue;
    }
    m.rows.push_back(row);
    Member member;
    if (!member_type(m, member_ns, f, member, error)) return false;
    members[group].push_back(member);
  }

  for (const std::string& group : groups) {
    const std::string inner = inner_ns_of(d, error);
    if (inner.empty()) return false;
    Struct g;
    g.ns = inner;
    g.name = camel(group);
    g.options_name = m.relative_name + "." + group;
    if (std::any_of(fields.begin(), fields.end(), [&](auto* f) { return f->name() == group; }))
      return fail(error, g.options_name + ": a group is named like a field");
    if (auto v = options_.get(g.options_name, "size")) g.size = *v;
    if (auto v = options_.get(g.options_name, "max_size")) g.max_size = *v;
    g.members = members[group];
    if (!order_members(g.members, g.options_name, error)) return false;
    g.comment = options_.doc(g.options_name);
    if (g.comment.empty())
      g.comment.push_back("The fields of " + d->name() + " that " + options_.name() + " keeps in `" + group + "`, " +
                          (options_.get(g.options_name, "order") ? "in the order it gives." : "in tag order."));
    auto holder = options_.get(g.options_name, "group_type", m.relative_name);
    if (!holder) return fail(error, g.options_name + ": the options file gives no `group_type`");
    const std::string seen = as_seen_from(m.own.ns, g.ns, g.name);
    g.member = group;
    members[""].push_back(Member{substitute(*holder, seen), group, "", "", g.members.front().first_tag});
    m.groups.push_back(std::move(g));
  }
  m.own.members = members[""];
  return order_members(m.own.members, m.relative_name, error);
}

bool Model::build(std::string& error) {
  // The file's messages in the order it declares them (nested ones after their
  // parent), then the imported messages they hold.
  std::vector<const Descriptor*> found;
  auto visit = [&](auto& self, const Descriptor* d) -> void {
    if (d->options().map_entry()) return;
    found.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) self(self, d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) visit(visit, file->message_type(i));
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Descriptor* d = found[i];
    for (int k = 0; k < d->field_count(); ++k) {
      const FieldDescriptor* f = d->field(k);
      if (f->type() != FieldDescriptor::TYPE_MESSAGE || f->is_map()) continue;
      if (std::find(found.begin(), found.end(), f->message_type()) == found.end()) found.push_back(f->message_type());
    }
  }
  // Parents come before what is nested in them, so their namespaces are known.
  for (const Descriptor* d : found) {
    if (d->file() != file) continue;
    std::string parent;
    if (d->containing_type() && (parent = inner_ns_of(d->containing_type(), error)).empty()) return false;
    auto ns = options_.get(relative(d->full_name()), "namespace");
    inner_ns_[d] = ns ? qualified(parent, *ns) : "";
  }

  std::vector<Message> built(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!build_message(found[i], built[i], error)) return false;
    // Imported messages first, then the file's in its order.
    built[i].priority = found[i]->file() == file ? static_cast<int>(i) : -1;
  }

  // Each message after those it holds; of those ready, the first in the .proto.
  std::set<const Descriptor*> written;
  while (messages.size() < built.size()) {
    Message* next = nullptr;
    for (Message& m : built) {
      if (written.count(m.descriptor)) continue;
      if (!std::all_of(m.holds.begin(), m.holds.end(), [&](auto* h) { return written.count(h) > 0; })) continue;
      if (!next || m.priority < next->priority) next = &m;
    }
    if (!next) return fail(error, "a message holds itself, which the codec's in-place messages cannot");
    written.insert(next->descriptor);
    messages.push_back(*next);
  }
  const std::vector<std::string> unused = options_.unused_patterns();
  if (!unused.empty()) return fail(error, "the options file, " + unused.front() + ": names nothing in " + file->name());
  return true;
}

// ------------------------------------------------------------ writing

class Writer {
 public:
  std::string text;

  Writer& line(const std::string& s = {}) {
    text += s;
    text += '\n';
    return *this;
  }
  void comment(const std::vector<std::string>& lines, const std::string& indent = {}) {
    for (const std::string& l : lines) line(indent + "//" + (l.empty() || l[0] == ' ' ? "" : " ") + l);
  }
  // Switches namespace (relative to the package) between structs.
  void enter(const std::string& ns) {
    if (ns == ns_) return;
    if (!ns_.empty()) line("}  // namespace " + ns_).line();
    ns_ = ns;
    if (!ns_.empty()) line("namespace " + ns_ + " {").line();
  }

 private:
  std::string ns_;
};

std::string equality(const std::string& name) {
  const std::string one = "  friend bool operator==(const " + name + "&, const " + name + "&) = default;";
  if (one.size() <= kWidth) return one;
  return "  friend bool operator==(const " + name + "&,\n" + std::string(25, ' ') + "const " + name +
         "&) = default;";
}

void write_struct(Writer& w, const Struct& s) {
  w.comment(s.comment);
  w.line("struct " + s.name + " {");
  for (const Member& m : s.members)
    w.line("  " + m.type + " " + m.name + m.init + ";" + (m.note.empty() ? "" : "  // " + m.note));
  w.line(equality(s.name));
  w.line("};").line();
}

std::string list_of_names(const std::vector<std::string>& names) {
  if (names.size() == 1) return "unset, or " + names[0];
  std::string out = "unset";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i + 1 == names.size() ? " or " : ", ") + names[i];
  return out;
}

void write_oneof(Writer& w, const Oneof& o) {
  const auto* d = o.descriptor;
  std::vector<std::string> alternatives, names, pairs;
  for (int i = 0; i < d->field_count(); ++i) w.line("struct " + camel(d->field(i)->name()) + "Tag;");
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    w.line("using " + camel(f->name()) + " = StringMember<" + camel(f->name()) + "Tag>;");
    alternatives.push_back(camel(f->name()));
    names.push_back(f->name());
    pairs.push_back("{" + std::to_string(f->number()) + ", \"" + f->name() + "\"}");
  }
  w.line();
  w.comment({"The oneof `" + d->name() + "` of " + d->containing_type()->name() + ": " + list_of_names(names) + "."});
  w.line("struct " + o.name + " {");
  w.line("  static constexpr bool is_oneof = true;");
  std::string table;
  for (std::size_t i = 0; i < pairs.size(); ++i) table += (i ? ", " : "") + pairs[i];
  const std::string head =
      "  static constexpr std::array<wire::OneofMember, " + std::to_string(pairs.size()) + "> members{";
  if (head.size() + table.size() + 4 <= kWidth) w.line(head + "{" + table + "}};");
  else w.line(head).line("      {" + table + "}};");
  std::string variant = "std::variant<std::monostate";
  for (const auto& a : alternatives) variant += ", " + a;
  w.line("  " + variant + "> value;").line();
  w.line("  bool merge(std::uint32_t tag, wire::WireType type, wire::Input& in, int budget);");
  w.line(equality(o.name));
  w.line("};").line();
}

// A generated file's first lines: what it was made from, and how to make it again.
Writer begin(const gp::FileDescriptor* file, bool header) {
  Writer w;
  if (header) w.line("#pragma once");
  w.line("// Generated by protoc-gen-zelnar from " + file->name() + " and the options file beside it.");
  w.line("// Do not edit: scripts/generate-store writes it again.");
  return w;
}

void add_includes(Writer& w, std::vector<std::string> includes) {
  // The standard headers first, then ours.
  std::sort(includes.begin(), includes.end(), [](const std::string& a, const std::string& b) {
    return std::make_pair(a[0] != '<', a) < std::make_pair(b[0] != '<', b);
  });
  includes.erase(std::unique(includes.begin(), includes.end()), includes.end());
  bool system = true;
  for (const std::string& h : includes) {
    if (system && h[0] != '<') {
      w.line();
      system = false;
    }
    w.line("#include " + h);
  }
}

std::string messages_hpp(const Model& model, const Options& options) {
  const auto* file = model.file;
  const std::string ns = cpp_namespace(file->package());
  Writer w = begin(file, true);
  w.comment({"",
             "The messages of " + file->package() + " as plain structs, each after the structs it holds,",
             "else in the order of the .proto. A member holds a field, a oneof or a group of fields,",
             "in tag order unless the options file orders them; how each kind of field is held, and",
             "which fields share a group, the options file says. The field tables are in tables.hpp."});
  std::vector<std::string> includes = options.includes();
  for (const char* h : {"<array>", "<cstdint>", "<variant>", "\"proto/wire/wire.hpp\""}) includes.push_back(h);
  add_includes(w, includes);
  w.line().line("namespace " + ns + " {").line();
  for (const std::string& u : options.usings()) w.line("using " + u + ";");
  if (!options.usings().empty()) w.line();
  if (!model.string_member_text.empty()) {
    w.comment({"A oneof member that holds a string."});
    w.line("template <class Tag>").line("struct StringMember {");
    w.line("  " + model.string_member_text + " value;");
    w.line(equality("StringMember")).line("};").line();
  }
  for (const Message& m : model.messages) {
    for (const Oneof& o : m.oneofs) {
      w.enter(o.ns);
      write_oneof(w, o);
    }
    for (const Struct& g : m.groups) {
      w.enter(g.ns);
      write_struct(w, g);
    }
    w.enter(m.own.ns);
    write_struct(w, m.own);
  }
  w.enter("");
  std::vector<std::string> asserts;
  for (const Message& m : model.messages) {
    std::vector<const Struct*> structs;
    for (const Struct& g : m.groups) structs.push_back(&g);
    structs.push_back(&m.own);
    for (const Struct* s : structs) {
      const std::string name = qualified(s->ns, s->name);
      if (!s->size.empty()) asserts.push_back("static_assert(sizeof(" + name + ") == " + s->size + ");");
      if (!s->max_size.empty()) asserts.push_back("static_assert(sizeof(" + name + ") <= " + s->max_size + ");");
    }
  }
  if (!asserts.empty()) {
    w.comment({"What each struct costs, as the options file holds it to (64-bit)."});
    for (const std::string& a : asserts) w.line(a);
    w.line();
  }
  w.line("}  // namespace " + ns);
  return w.text;
}

std::string tables_hpp(const Model& model, const std::string& prefix) {
  const auto* file = model.file;
  const std::string ns = cpp_namespace(file->package());
  // Schema lives in zelnar::wire; the messages' namespace as seen from there.
  const std::string from_wire = ns.rfind("zelnar::", 0) == 0 ? ns.substr(8) : "::" + ns;
  Writer w = begin(file, true);
  w.comment({"",
             "The field table of every message: one row per field (per member, for a oneof), in tag",
             "order, as the .proto declares them. Decoding, encoding and the test against protoc's",
             "descriptors all read these rows."});
  add_includes(w, {"<string_view>", "<tuple>", "\"" + prefix + "/messages.hpp\"", "\"proto/wire/fields.hpp\""});
  w.line().line("namespace zelnar::wire {").line();
  for (const Message& m : model.messages) {
    const std::string type = from_wire + "::" + qualified(m.own.ns, m.own.name);
    w.line("template <>").line("struct Schema<" + type + "> {");
    w.line("  using M = " + type + ";");
    for (const Struct& g : m.groups)
      w.line("  using " + g.name + " = " + from_wire + "::" + qualified(g.ns, g.name) + ";  // the fields behind " +
             m.own.name + "::" + g.member);
    w.line("  static constexpr std::string_view name = \"" + m.descriptor->name() + "\";");
    w.line("  static constexpr std::string_view full_name = \"" + m.descriptor->full_name() + "\";");
    w.line("  static constexpr auto fields = std::tuple{");
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
      const Row& r = m.rows[i];
      std::string where = "&M::" + r.member;
      if (!r.group.empty()) where = "&M::" + r.group + ", &" + camel(r.group) + "::" + r.member;
      w.line("      " + std::string(r.is_enum ? "enum_field<" : "field<") + std::to_string(r.tag) + ">(\"" + r.name +
             "\", " + where + ")" + (i + 1 < m.rows.size() ? "," : ""));
    }
    w.line("  };").line("};").line();
  }
  w.line("}  // namespace zelnar::wire").line();
  w.line("namespace " + ns + " {").line();
  w.comment({"Every message that has a table above, for code that visits them all."});
  std::string list = "using Messages = std::tuple<";
  std::string pending;
  for (std::size_t i = 0; i < model.messages.size(); ++i) {
    const Message& m = model.messages[i];
    const std::string item = qualified(m.own.ns, m.own.name) + (i + 1 < model.messages.size() ? "," : ">;");
    if (list.size() + 1 + item.size() > kWidth) {
      w.line(list);
      list = "    " + item;
    } else {
      list += (list.back() == '<' || list.back() == ' ' ? "" : " ") + item;
    }
  }
  w.line(list).line();
  w.line("}  // namespace " + ns);
  return w.text;
}

std::string oneofs_cpp(const Model& model, const std::string& prefix) {
  const auto* file = model.file;
  const std::string ns = cpp_namespace(file->package());
  Writer w = begin(file, false);
  w.comment({"", "Each oneof's dispatch: a member's tag picks the alternative that its value becomes."});
  add_includes(w, {"<cstdint>", "\"" + prefix + "/messages.hpp\"", "\"proto/wire/fields.hpp\""});
  w.line().line("namespace " + ns + " {").line();
  w.line("using wire::Input;").line("using wire::WireType;").line();
  for (const Message& m : model.messages) {
    for (const Oneof& o : m.oneofs) {
      const auto* d = o.descriptor;
      const std::string head = "bool " + qualified(o.ns, o.name) + "::merge(std::uint32_t" +
                               (d->field_count() > 1 ? " tag" : "") + ", WireType type, Input& in, int) {";
      w.line(head);
      for (int i = 0; i < d->field_count(); ++i) {
        const std::string merge =
            "return wire::merge_oneof_string<" + camel(d->field(i)->name()) + ">(value, type, in);";
        if (i + 1 < d->field_count()) w.line("  if (tag == members[" + std::to_string(i) + "].tag) " + merge);
        else w.line("  " + merge);
      }
      w.line("}").line();
    }
  }
  w.line("}  // namespace " + ns);
  return w.text;
}

std::string client_hpp(const gp::ServiceDescriptor* service, const std::string& prefix) {
  const auto* file = service->file();
  const std::string ns = cpp_namespace(file->package());
  const std::string cls = service->name() + "Client";
  Writer w = begin(file, true);
  w.comment({"",
             cls + ", the client of the service " + service->full_name() + ": one unary call per",
             "method, on one channel (proto/store/unary_call.hpp). A failed call's error is the",
             "grpc::Status that failed it."});
  add_includes(w, {"<string_view>", "<utility>", "\"common/error.hpp\"", "\"grpc/channel.hpp\"",
                   "\"" + prefix + "/messages.hpp\"", "\"proto/store/unary_call.hpp\""});
  w.line().line("namespace " + ns + " {").line();
  w.comment({"service " + service->full_name()});
  w.line("class " + cls + " {").line(" public:");
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    w.line("  static constexpr std::string_view k" + method->name() + "Path = \"/" + service->full_name() + "/" +
           method->name() + "\";");
  }
  w.line();
  w.line("  explicit " + cls + "(grpc::Channel channel) : channel_(std::move(channel)) {}").line();
  w.comment({"Each call takes the client for its whole duration; the error is a boxed grpc::Status."}, "  ");
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const std::string decl = "  Result<Response<" + method->output_type()->name() + ">> " + snake(method->name()) +
                             "(" + method->input_type()->name() + " request);";
    w.line(decl);
  }
  w.line().line(" private:").line("  grpc::Channel channel_;").line("};").line();
  w.line("}  // namespace " + ns);
  return w.text;
}

std::string client_cpp(const gp::ServiceDescriptor* service, const std::string& prefix) {
  const auto* file = service->file();
  const std::string ns = cpp_namespace(file->package());
  const std::string cls = service->name() + "Client";
  Writer w = begin(file, false);
  w.line().line("#include \"" + prefix + "/client.hpp\"");
  w.line().line("namespace " + ns + " {").line();
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const std::string out = method->output_type()->name();
    std::string head = "Result<Response<" + out + ">> " + cls + "::" + snake(method->name()) + "(" +
                       method->input_type()->name() + " request) {";
    if (head.size() > kWidth) {
      const auto open = head.find('(');
      head = head.substr(0, open + 1) + "\n    " + head.substr(open + 1);
    }
    w.line(head);
    w.line("  return unary_call<" + out + ">(channel_, k" + method->name() + "Path, request);");
    w.line("}").line();
  }
  w.line("}  // namespace " + ns);
  return w.text;
}

// ------------------------------------------------------------ the plug-in

class Generator : public gp::compiler::CodeGenerator {
 public:
  std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const gp::FileDescriptor* file, const std::string& parameter, gp::compiler::GeneratorContext* context,
                std::string* error) const override {
    std::vector<std::pair<std::string, std::string>> parameters;
    gp::compiler::ParseGeneratorParameter(parameter, &parameters);
    std::string options_path, include_prefix;
    for (const auto& [key, value] : parameters) {
      if (key == "options") options_path = value;
      else if (key == "include_prefix") include_prefix = value;
      else return fail(error, "unknown parameter " + key);
    }
    if (options_path.empty() || include_prefix.empty())
      return fail(error, "parameters options=FILE and include_prefix=DIR are needed");

    Options options;
    if (!options.load(options_path, *error)) return false;
    Model model(file, options);
    if (!model.build(*error)) return false;

    const std::string folder = file->package();
    const std::string prefix = include_prefix + "/" + folder;
    write(context, folder + "/messages.hpp", messages_hpp(model, options));
    write(context, folder + "/tables.hpp", tables_hpp(model, prefix));
    write(context, folder + "/oneofs.cpp", oneofs_cpp(model, prefix));
    if (file->service_count() > 1) return fail(error, "one service a file: its client is client.hpp");
    if (file->service_count() == 1) {
      const auto* service = file->service(0);
      for (int i = 0; i < service->method_count(); ++i) {
        const auto* method = service->method(i);
        for (const Descriptor* d : {method->input_type(), method->output_type()})
          if (d->file() != file || d->containing_type())
            return fail(error, method->full_name() + ": a call's messages are top-level messages of its file");
        if (method->client_streaming() || method->server_streaming())
          return fail(error, method->full_name() + ": the client makes unary calls only");
      }
      write(context, folder + "/client.hpp", client_hpp(file->service(0), prefix));
      write(context, folder + "/client.cpp", client_cpp(file->service(0), prefix));
    }
    return true;
  }

 private:
  static bool fail(std::string* error, const std::string& what) {
    *error = what;
    return false;
  }
  static void write(gp::compiler::GeneratorContext* context, const std::string& name, const std::string& text) {
    std::unique_ptr<gp::io::ZeroCopyOutputStream> out(context->Open(name));
    gp::io::Printer printer(out.get(), '$');
    printer.PrintRaw(text);
  }
};

}  // namespace zelnar::generator

int main(int argc, char* argv[]) {
  zelnar::generator::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}

/*
 * Turns a .proto file's descriptors and its options file into the Model that the generator writes
 * out. build collects the file's messages and the imported messages they hold. It then gives each
 * of the file's messages its inner namespace, parents first, and fills every Message through
 * build_message and member_type. Last, it orders the messages so that each comes after the
 * messages it holds. Every step reports failure by returning false with `error` set. Options
 * lookups mark patterns as used, and a pattern that stays unused fails the build.
 */
#include "proto/generator/model.hpp"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace zelnar::generator {

// Each underscore is dropped and makes the next character upper case, and so does the start:
// "owner_account_id" gives "OwnerAccountId". Doubled or trailing underscores add nothing.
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

// Each capital becomes lower case, with an underscore before it unless nothing has been written
// yet: "FindTeams" gives "find_teams". A run of capitals splits letter by letter, so "ID" gives
// "i_d".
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

// Each dot becomes "::", so "zelnar.store.v1" gives "zelnar::store::v1".
std::string cpp_namespace(const std::string& package) {
  std::string out;
  for (char c : package) out += c == '.' ? std::string("::") : std::string(1, c);
  return out;
}

// An empty namespace leaves the name bare, so structs at the package root carry no "::" prefix.
std::string qualified(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "::" + name; }

std::string as_seen_from(const std::string& from, const std::string& ns, const std::string& name) {
  // The qualification is dropped only when the namespaces are exactly equal. A type in a parent or
  // sibling namespace keeps its full package-relative path.
  return ns == from ? name : qualified(ns, name);
}

namespace {

std::string substitute(std::string pattern, const std::string& element) {
  // Every "{}" is replaced, so "std::vector<{}>" with "Team" gives "std::vector<Team>". A pattern
  // with no "{}" comes back unchanged.
  for (std::size_t at; (at = pattern.find("{}")) != std::string::npos;) pattern.replace(at, 2, element);
  return pattern;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  // Empty items are dropped, so ",a,,b," gives {"a", "b"}. For comment text this also drops blank
  // lines.
  while (std::getline(in, item, by))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string scalar_type(const FieldDescriptor* f) {
  // Only these five scalar types have a C++ type here. Any other type gives an empty string, which
  // member_type reports as a type the codec does not hold.
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL: return "bool";
    case FieldDescriptor::TYPE_INT32: return "std::int32_t";
    case FieldDescriptor::TYPE_INT64: return "std::int64_t";
    case FieldDescriptor::TYPE_UINT32: return "std::uint32_t";
    case FieldDescriptor::TYPE_UINT64: return "std::uint64_t";
    default: return {};
  }
}

}  // namespace

std::pair<std::string, std::string> Model::struct_of(const Descriptor* d) const {
  // Top-level messages, and every imported message, sit at the package root under their bare name.
  // A nested message of this file lives in its parent's inner namespace, which build has stored
  // before any message is built.
  if (d->containing_type() == nullptr || d->file() != file) return {"", d->name()};
  return {inner_ns_.at(d->containing_type()), d->name()};
}

std::string Model::inner_ns_of(const Descriptor* d, std::string& error) const {
  auto it = inner_ns_.find(d);
  // An empty entry counts as missing, because build stores "" for a message that has no
  // `namespace` option. Callers detect the failure by the empty result.
  if (it != inner_ns_.end() && !it->second.empty()) return it->second;
  error = relative(d->full_name()) + ": the options file gives no namespace for what is nested in it";
  return {};
}

bool Model::member_type(const Message& m, const std::string& from_ns, const FieldDescriptor* f, Member& out,
                        std::string& error) {
  // Works in two steps. First it finds the element type: the options file's `string` or `enum`
  // type, a message's struct, or a built-in scalar. Then it finds the pattern that the field's
  // shape wraps around it: map, repeated, message, optional or plain. For example, a repeated Team
  // field under `repeated:std::vector<{}>` becomes std::vector<Team>.
  const std::string name = m.relative_name + "." + f->name();
  // The field's message is passed as scope, so type lines written for the whole message apply to
  // its fields too. A missing value becomes an error that names the field and the key.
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
    // A map's message type is its entry type, so no element is taken from it. The map pattern
    // alone gives the member's type.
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
    // Only maps from string to string are accepted, so the map pattern needs no element.
    if (entry->map_key()->type() != FieldDescriptor::TYPE_STRING ||
        entry->map_value()->type() != FieldDescriptor::TYPE_STRING)
      return fail(error, name + ": the codec holds maps of strings to strings only");
    if (!option("map", pattern)) return false;
  } else if (f->is_repeated()) {
    // Repeated scalars and repeated enums are refused here, before any pattern is looked up.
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
    // A plain string is the `string` type itself. A plain scalar or enum is written bare through
    // "{}" and gets an initializer, " = false" for bool and " = 0" otherwise.
    pattern = f->type() == FieldDescriptor::TYPE_STRING ? element : "{}";
    if (f->type() == FieldDescriptor::TYPE_BOOL) out.init = " = false";
    else if (f->type() != FieldDescriptor::TYPE_STRING) out.init = " = 0";
  }
  out.type = substitute(pattern, element);
  out.name = f->name();
  // order_members sorts on the field's tag.
  out.first_tag = static_cast<std::uint32_t>(f->number());
  return true;
}

// Tag order, unless the options file orders them: `order:a,b,...` lists
// members, `...` standing for the rest in tag order.
bool Model::order_members(std::vector<Member>& members, const std::string& options_name, std::string& error) {
  // A stable sort on first_tag. A oneof or group member carries the tag of its first field, so it
  // sorts where that field would.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first_tag < b.first_tag; });
  const auto order = options_.get(options_name, "order");
  if (!order) return true;
  // `rest` starts as every member. Each name in `order` moves to `front`, or to `back` once `...`
  // has been seen, and whatever is left stays in the middle in tag order. For members a(1), b(2),
  // c(3), d(4) and "c,...,a" the result is c, b, d, a.
  std::vector<Member> rest = members, front, back;
  bool after_rest = false, has_rest = false;
  for (const std::string& name : split(*order, ',')) {
    if (name == "...") {
      after_rest = has_rest = true;
      continue;
    }
    auto it = std::find_if(rest.begin(), rest.end(), [&](const Member& m) { return m.name == name; });
    // A name listed twice fails on its second use, because the first use already removed it from
    // `rest`.
    if (it == rest.end()) return fail(error, options_name + ": `order` names no member " + name);
    (after_rest ? back : front).push_back(std::move(*it));
    rest.erase(it);
  }
  // Without `...`, every member has to be listed.
  if (!rest.empty() && !has_rest)
    return fail(error, options_name + ": `order` leaves out " + rest.front().name + " (`...` stands for the rest)");
  members = std::move(front);
  members.insert(members.end(), rest.begin(), rest.end());
  members.insert(members.end(), back.begin(), back.end());
  return true;
}

// Fills one Message. Its own struct gets comment lines: the full name, the .proto's leading
// comment for messages of this file, then the options file's `#:` lines. Fields are visited in tag
// order, and each goes to the member list of its group, while a oneof adds one member for all its
// fields. Each group then becomes a struct of its own, which the message holds through a member of
// `group_type`.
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
  // Sorting by tag puts the rows in tag order and lists the groups in the order of their first
  // field.
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  std::map<const FieldDescriptor*, std::string> group_of;
  // "" means the field sits directly in the message. Because `group` is a shape key, only lines
  // that name the field itself can set it.
  for (const FieldDescriptor* f : fields)
    group_of[f] = options_.get(m.relative_name + "." + f->name(), "group", m.relative_name).value_or("");

  std::map<std::string, std::vector<Member>> members;  // by group
  std::vector<std::string> groups;                    // in order of their first field
  std::map<const OneofDescriptor*, bool> oneof_done;
  for (const FieldDescriptor* f : fields) {
    const std::string& group = group_of[f];
    if (!group.empty() && std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    // A group's members are written from inside the message's inner namespace, where the group's
    // struct lives, so their types are qualified relative to that namespace.
    const std::string member_ns = group.empty() ? m.own.ns : m.inner_ns;
    // A direct message field needs its type complete before this struct, and build's ordering
    // relies on this set. Map fields are left out.
    if (f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_map()) m.holds.insert(f->message_type());
    Row row{static_cast<std::uint32_t>(f->number()), f->name(), f->name(), group,
            f->type() == FieldDescriptor::TYPE_ENUM};
    // Every field of a oneof gets its own row, all pointing at the oneof's member. Only the first
    // field met builds the Oneof and its member.
    if (const OneofDescriptor* o = f->real_containing_oneof()) {
      row.name = row.member = o->name();
      m.rows.push_back(row);
      if (f->type() != FieldDescriptor::TYPE_STRING)
        return fail(error, m.relative_name + "." + f->name() + ": the codec's oneofs hold strings only");
      // The check covers the oneof's fields that come later too, because group_of was filled for
      // every field beforehand.
      for (int i = 0; i < o->field_count(); ++i)
        if (group_of[o->field(i)] != group)
          return fail(error, m.relative_name + "." + o->name() + ": a oneof's fields share one group");
      if (oneof_done[o]) continue;
      oneof_done[o] = true;
      // The oneof's struct is placed in the message's inner namespace, so that namespace has to be
      // set.
      const std::string inner = inner_ns_of(d, error);
      if (inner.empty()) return false;
      Oneof oneof{o, inner, camel(o->name())};
      auto text = options_.get(m.relative_name + "." + f->name(), "string", m.relative_name);
      if (!text) return fail(error, m.relative_name + "." + f->name() + ": the options file gives no `string` type");
      // string_member_text is shared by the whole model, so every oneof in the file has to use the
      // same string type.
      if (!string_member_text.empty() && string_member_text != *text)
        return fail(error, m.relative_name + "." + o->name() + ": every oneof's strings are of one type");
      string_member_text = *text;
      m.oneofs.push_back(oneof);
      // The member's tag is that of the oneof's field with the lowest number, since fields are
      // visited in tag order.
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
    // Each group becomes a struct in the message's inner namespace, named in CamelCase: "details"
    // gives "Details".
    const std::string inner = inner_ns_of(d, error);
    if (inner.empty()) return false;
    Struct g;
    g.ns = inner;
    g.name = camel(group);
    g.options_name = m.relative_name + "." + group;
    // The group is held by a member named after it, so a field of the same name would clash with
    // it.
    if (std::any_of(fields.begin(), fields.end(), [&](auto* f) { return f->name() == group; }))
      return fail(error, g.options_name + ": a group is named like a field");
    if (auto v = options_.get(g.options_name, "size")) g.size = *v;
    if (auto v = options_.get(g.options_name, "max_size")) g.max_size = *v;
    g.members = members[group];
    if (!order_members(g.members, g.options_name, error)) return false;
    g.comment = options_.doc(g.options_name);
    // With no `#:` lines for the group, a default comment is written that says how its members are
    // ordered.
    if (g.comment.empty())
      g.comment.push_back("The fields of " + d->name() + " that " + options_.name() + " keeps in `" + group + "`, " +
                          (options_.get(g.options_name, "order") ? "in the order it gives." : "in tag order."));
    auto holder = options_.get(g.options_name, "group_type", m.relative_name);
    if (!holder) return fail(error, g.options_name + ": the options file gives no `group_type`");
    const std::string seen = as_seen_from(m.own.ns, g.ns, g.name);
    g.member = group;
    // The group is never empty, because it is only listed once a field names it. Its holding
    // member takes the tag of the group's first member after ordering.
    members[""].push_back(Member{substitute(*holder, seen), group, "", "", g.members.front().first_tag});
    m.groups.push_back(std::move(g));
  }
  // The message's own members are ordered last, once every group member has been added to them.
  m.own.members = members[""];
  return order_members(m.own.members, m.relative_name, error);
}

bool Model::build(std::string& error) {
  // The file's messages in the order it declares them (nested ones after their
  // parent), then the imported messages they hold.
  std::vector<const Descriptor*> found;
  // Map entry types are skipped, since maps are handled as fields. The walk is pre-order, so each
  // parent comes before what is nested in it.
  auto visit = [&](auto& self, const Descriptor* d) -> void {
    if (d->options().map_entry()) return;
    found.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) self(self, d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) visit(visit, file->message_type(i));
  // Indexing is used instead of iterators because push_back grows `found` while it is being read.
  // Each import is added once and scanned in turn, so messages held through imported ones are
  // collected too.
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
    // Imported messages get no entry here. struct_of places them at the root.
    if (d->file() != file) continue;
    std::string parent;
    // The parent already has its entry, thanks to the pre-order walk. A nested message needs its
    // parent to have a non-empty namespace.
    if (d->containing_type() && (parent = inner_ns_of(d->containing_type(), error)).empty()) return false;
    auto ns = options_.get(relative(d->full_name()), "namespace");
    // The option is relative to the parent's namespace. With a parent "team" and `namespace:part`
    // the result is "team::part". Without the option, "" is stored.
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
  // Each pass picks, from the unwritten messages whose held messages are all written, the one with
  // the lowest priority. If no message is ready, the messages hold one another in a cycle.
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
  // This runs after every lookup, so a pattern that never matched names nothing in the file.
  const std::vector<std::string> unused = options_.unused_patterns();
  if (!unused.empty()) return fail(error, "the options file, " + unused.front() + ": names nothing in " + file->name());
  return true;
}

}  // namespace zelnar::generator

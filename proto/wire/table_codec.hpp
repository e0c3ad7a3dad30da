#pragma once
// Messages as data: each message is a plain struct plus one table of its
// fields (tag, name, member), in tag order; what kind a field is follows from
// the member's type. One generic merge_field, encoded_len and encode are
// driven by the tables.
//
// Two families of member types coexist: the standard ones (std::string,
// std::optional, std::vector) for the requests, which are built and encoded,
// and the compact ones of proto/wire/compact.hpp for the decoded messages.
// A row may also name a member inside a Group of the message, for fields
// kept together behind one pointer.
//
// A list or map sizes each new block by counting ahead how many occurrences
// of its field follow one another in the payload (count_run), so that a
// list that arrives in one run takes one block that fits it.
//
// A message M takes part by specialising Schema<M> with `name` (the protocol's
// name without the package, for error trails), `full_name` (with it, for
// matching descriptors) and `fields` (a std::tuple of rows). The Store's are
// generated from store.proto (proto/src/generated).
// A oneof is a type with `static constexpr bool is_oneof = true`, a member
// `bool merge(std::uint32_t tag, WireType, Input&, int budget)`, and a table
// `members` of its (tag, name) pairs; it gets one row per member tag.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/utf8.hpp"
#include "proto/wire/compact.hpp"
#include "proto/wire/wire.hpp"

namespace zelnar::wire {

template <class M>
struct Schema;  // specialised per message

template <class M>
concept Message = requires {
  { Schema<M>::name } -> std::convertible_to<std::string_view>;
  Schema<M>::fields;
};

template <class T>
concept Oneof = T::is_oneof;

// What the table says about a field, in the terms of the protocol's source.
enum class Label : std::uint8_t { Plain, Optional, Repeated, Map, Oneof };
enum class Type : std::uint8_t { String, Bool, Int32, Int64, Uint32, Uint64, Enum, Message };

// A row: `get` reads the member, `mut` gives it for setting.
template <std::uint32_t Tag, class M, class T, bool IsEnum>
struct Field {
  static constexpr std::uint32_t tag = Tag;
  static constexpr bool is_enum = IsEnum;
  using message_type = M;
  using member_type = T;
  std::string_view name;
  T M::*member;

  const T& get(const M& msg) const noexcept { return msg.*member; }
  T& mut(M& msg) const noexcept { return msg.*member; }
};

// A row of a member kept in the message's Group<G>: reading leaves the group
// unallocated, setting allocates it.
template <std::uint32_t Tag, class M, class G, class T, bool IsEnum>
struct GroupedField {
  static constexpr std::uint32_t tag = Tag;
  static constexpr bool is_enum = IsEnum;
  using message_type = M;
  using member_type = T;
  std::string_view name;
  Group<G> M::*group;
  T G::*member;

  const T& get(const M& msg) const noexcept { return (*(msg.*group)).*member; }
  T& mut(M& msg) const { return (msg.*group).mut().*member; }
};

template <std::uint32_t Tag, class M, class T>
constexpr Field<Tag, M, T, false> field(std::string_view name, T M::*member) {
  return {name, member};
}

template <std::uint32_t Tag, class M, class G, class T>
constexpr GroupedField<Tag, M, G, T, false> field(std::string_view name, Group<G> M::*group, T G::*member) {
  return {name, group, member};
}

template <class T>
inline constexpr bool is_enum_member =
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::optional<std::int32_t>>;

// An enumeration, held as the number that arrived.
template <std::uint32_t Tag, class M, class T>
constexpr Field<Tag, M, T, true> enum_field(std::string_view name, T M::*member) {
  static_assert(is_enum_member<T>);
  return {name, member};
}

template <std::uint32_t Tag, class M, class G, class T>
constexpr GroupedField<Tag, M, G, T, true> enum_field(std::string_view name, Group<G> M::*group, T G::*member) {
  static_assert(is_enum_member<T>);
  return {name, group, member};
}

// ------------------------------------------------------- kinds from types

template <class T> struct scalar_type;
template <> struct scalar_type<bool> { static constexpr Type value = Type::Bool; };
template <> struct scalar_type<std::int32_t> { static constexpr Type value = Type::Int32; };
template <> struct scalar_type<std::int64_t> { static constexpr Type value = Type::Int64; };
template <> struct scalar_type<std::uint32_t> { static constexpr Type value = Type::Uint32; };
template <> struct scalar_type<std::uint64_t> { static constexpr Type value = Type::Uint64; };

template <class T>
concept Scalar = requires { scalar_type<T>::value; };

// Members with presence, and lists, of either family.
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <> struct is_optional<OptionalString> : std::true_type {};
template <class T> struct is_list : std::false_type {};
template <class T> struct is_list<std::vector<T>> : std::true_type {};
template <class T> struct is_list<List<T>> : std::true_type {};

template <class T>
struct kind_of;  // label, type, and for message fields the element type

template <class T>
concept Text = std::is_same_v<T, std::string> || std::is_same_v<T, String>;

template <Text T>
struct kind_of<T> {
  static constexpr Label label = Label::Plain;
  static constexpr Type type = Type::String;
};
template <>
struct kind_of<std::optional<std::string>> {
  static constexpr Label label = Label::Optional;
  static constexpr Type type = Type::String;
};
template <>
struct kind_of<OptionalString> {
  static constexpr Label label = Label::Optional;
  static constexpr Type type = Type::String;
};
template <Text T>
struct kind_of<std::vector<T>> {
  static constexpr Label label = Label::Repeated;
  static constexpr Type type = Type::String;
};
template <Text T>
struct kind_of<List<T>> {
  static constexpr Label label = Label::Repeated;
  static constexpr Type type = Type::String;
};
template <>
struct kind_of<StringMap> {
  static constexpr Label label = Label::Map;
  static constexpr Type type = Type::String;
};
template <Scalar T>
struct kind_of<T> {
  static constexpr Label label = Label::Plain;
  static constexpr Type type = scalar_type<T>::value;
};
template <Scalar T>
struct kind_of<std::optional<T>> {
  static constexpr Label label = Label::Optional;
  static constexpr Type type = scalar_type<T>::value;
};
template <Message T>
struct kind_of<std::optional<T>> {
  static constexpr Label label = Label::Optional;
  static constexpr Type type = Type::Message;
  using element = T;
};
template <Message T>
struct kind_of<std::vector<T>> {
  static constexpr Label label = Label::Repeated;
  static constexpr Type type = Type::Message;
  using element = T;
};
template <Message T>
struct kind_of<List<T>> {
  static constexpr Label label = Label::Repeated;
  static constexpr Type type = Type::Message;
  using element = T;
};
template <Oneof T>
struct kind_of<T> {
  static constexpr Label label = Label::Oneof;
  static constexpr Type type = Type::String;
};

template <class Row>
constexpr Type row_type() {
  if constexpr (Row::is_enum) return Type::Enum;
  else return kind_of<typename Row::member_type>::type;
}

template <class Row>
constexpr Label row_label() {
  return kind_of<typename Row::member_type>::label;
}

// ------------------------------------------------------------ decoding

template <Message M>
bool merge_field(M& msg, std::uint32_t tag, WireType type, Input& in, int budget);

// Reads the fields of a nested message until `limit`; a field that ends past
// it fails the nested message after that field has been read.
template <Message M>
bool merge_until(M& msg, Input& in, const std::uint8_t* limit, int budget) {
  const std::uint8_t* outer = in.limit;
  in.limit = limit;
  while (in.p < limit) {
    std::uint32_t tag = 0;
    WireType type{};
    if (!read_key(in, tag, type)) return false;
    if (!merge_field(msg, tag, type, in, budget)) return false;
  }
  in.limit = outer;
  if (in.p != limit) [[unlikely]]
    return fail(in, "delimited length exceeded");
  return true;
}

inline bool expect(Input& in, WireType got, WireType expected) {
  if (got == expected) [[likely]] return true;
  return fail_wire_type(in, got, expected);
}

// A string's bytes, checked in place; `out` points into the payload. Like
// read_key, forced inline: the step of nearly every field.
[[gnu::always_inline]] inline bool read_string_view(Input& in, WireType type, const char*& data, std::size_t& len) {
  if (!expect(in, type, WireType::LengthDelimited)) return false;
  if (!read_length(in, len)) return false;
  if (!zelnar::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(in.p), len))) [[unlikely]]
    return fail(in, "invalid string value: data is not UTF-8 encoded");
  data = reinterpret_cast<const char*>(in.p);
  in.p += len;
  return true;
}

// A string's value, as a view of the payload that the caller copies at once.
[[gnu::always_inline]] inline bool read_text(Input& in, WireType type, std::string_view& text) {
  const char* data = nullptr;
  std::size_t len = 0;
  if (!read_string_view(in, type, data, len)) return false;
  text = {data, len};
  return true;
}

template <class T>
  requires Text<T> || std::is_same_v<T, OptionalString> || std::is_same_v<T, std::optional<std::string>>
inline bool read_value(T& dst, WireType type, Input& in, int) {
  std::string_view text;
  if (!read_text(in, type, text)) return false;
  dst = text;
  return true;
}

template <Scalar T>
inline bool read_value(T& dst, WireType type, Input& in, int) {
  if (!expect(in, type, WireType::Varint)) return false;
  std::uint64_t v = 0;
  if (!read_varint(in, v)) return false;
  if constexpr (std::is_same_v<T, bool>) dst = v != 0;
  else dst = static_cast<T>(v);  // 32-bit kinds keep the low 32 bits
  return true;
}

template <Scalar T>
inline bool read_value(std::optional<T>& dst, WireType type, Input& in, int budget) {
  T v{};
  if (!read_value(v, type, in, budget)) return false;
  dst = v;
  return true;
}

// Wire type, budget and length of a nested message or map entry.
inline bool enter_nested(Input& in, WireType type, int budget, const std::uint8_t*& limit) {
  if (!expect(in, type, WireType::LengthDelimited)) return false;
  if (budget <= 0) return fail_recursion_limit(in);
  std::size_t len = 0;
  if (!read_length(in, len)) return false;
  limit = in.p + len;
  return true;
}

// The message-field step: present from the first occurrence on, and every
// occurrence merges into the same message.
template <class Optional>
bool merge_message_field(Optional& dst, WireType type, Input& in, int budget) {
  const std::uint8_t* limit = nullptr;
  if (!enter_nested(in, type, budget, limit)) return false;
  if (!dst) dst.emplace();
  return merge_until(*dst, in, limit, budget - 1);
}

template <Message T>
bool read_value(std::optional<T>& dst, WireType type, Input& in, int budget) {
  return merge_message_field(dst, type, in, budget);
}

// ------------------------------------------------------- lists and maps

// Lists and maps, whose elements the decoder counts ahead to size their blocks.
template <class T> struct is_growable : std::false_type {};
template <class T> struct is_growable<List<T>> : std::true_type {};
template <> struct is_growable<StringMap> : std::true_type {};

// A full list or map gets a block for this element and those that follow it
// from `from` on (within what the list may take at once).
template <class Growable>
[[gnu::noinline]] void grow_for_run(Growable& dst, const Input& in, const std::uint8_t* from, FieldKey key) {
  const Run run = count_run(in, from, key, dst.growth_limit() - 1);
  dst.add_block(run.count + 1, run.last);
}

template <class Growable>
inline void make_room(Growable& dst, const Input& in, const std::uint8_t* from, FieldKey key) {
  if (dst.full()) grow_for_run(dst, in, from, key);
}

inline bool read_element(List<String>& dst, FieldKey key, WireType type, Input& in, int) {
  std::string_view text;
  if (!read_text(in, type, text)) return false;
  make_room(dst, in, in.p, key);
  dst.emplace_back(text);
  return true;
}

// The repeated-message step: a fresh element per occurrence, kept only when
// it decoded.
template <Message T>
bool read_element(List<T>& dst, FieldKey key, WireType type, Input& in, int budget) {
  const std::uint8_t* limit = nullptr;
  if (!enter_nested(in, type, budget, limit)) return false;
  make_room(dst, in, limit, key);
  auto& element = dst.emplace_back();
  if (!merge_until(element, in, limit, budget - 1)) [[unlikely]] {
    dst.pop_back();
    return false;
  }
  return true;
}

// The map step: one entry, key at tag 1 and value at tag 2, each the empty
// string when missing; a later entry of an equal key replaces the value.
// An entry must arrive length-delimited, as every encoder writes it. One
// copy serves every map field.
[[gnu::noinline]] inline bool read_element(StringMap& dst, FieldKey key, WireType type, Input& in, int budget) {
  const std::uint8_t* limit = nullptr;
  if (!enter_nested(in, type, budget, limit)) return false;
  String entry_key, value;
  while (in.p < limit) {
    std::uint32_t tag = 0;
    WireType t{};
    if (!read_key(in, tag, t)) return false;
    bool ok;
    if (tag == 1) ok = read_value(entry_key, t, in, budget - 1);
    else if (tag == 2) ok = read_value(value, t, in, budget - 1);
    else ok = skip_field(tag, t, in, budget - 1);
    if (!ok) return false;
  }
  if (in.p != limit) return fail(in, "delimited length exceeded");
  make_room(dst, in, in.p, key);
  dst.insert_or_assign(std::move(entry_key), std::move(value));
  return true;
}

// A oneof member's string: replaces the value in place when the oneof holds
// this member already, else becomes the member once it has decoded.
template <class Alternative, class Variant>
bool merge_oneof_string(Variant& oneof, WireType type, Input& in) {
  if (auto* held = std::get_if<Alternative>(&oneof)) return read_value(held->value, type, in, 0);
  std::string_view text;
  if (!read_text(in, type, text)) return false;
  oneof.template emplace<Alternative>(Alternative{decltype(Alternative::value)(text)});
  return true;
}

template <class M, std::size_t I>
bool merge_row(M& msg, WireType type, Input& in, int budget) {
  constexpr auto& row = std::get<I>(Schema<M>::fields);
  using Row = std::remove_cvref_t<decltype(row)>;
  bool ok;
  if constexpr (Oneof<typename Row::member_type>) {
    ok = row.mut(msg).merge(Row::tag, type, in, budget);
  } else if constexpr (is_growable<typename Row::member_type>::value) {
    ok = read_element(row.mut(msg), length_delimited_key<Row::tag>(), type, in, budget);
  } else {
    ok = read_value(row.mut(msg), type, in, budget);
  }
  if (ok) [[likely]] return true;
  in.error.push(Schema<M>::name, row.name);
  return false;
}

template <Message M>
inline constexpr std::size_t row_count = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<M>::fields)>>;

template <Message M>
using RowHandler = bool (*)(M&, WireType, Input&, int);

template <Message M, std::size_t... I>
constexpr std::uint32_t max_tag(std::index_sequence<I...>) {
  std::uint32_t m = 0;
  ((m = std::max(m, std::tuple_element_t<I, std::remove_cvref_t<decltype(Schema<M>::fields)>>::tag)), ...);
  return m;
}

// Tag-indexed handlers: one load and one call per field, whatever the order.
template <Message M, std::size_t... I>
constexpr auto make_handlers(std::index_sequence<I...> seq) {
  std::array<RowHandler<M>, max_tag<M>(seq) + 1> table{};
  ((table[std::tuple_element_t<I, std::remove_cvref_t<decltype(Schema<M>::fields)>>::tag] = &merge_row<M, I>),
   ...);
  return table;
}

template <Message M, std::size_t... I>
constexpr bool tags_ascending(std::index_sequence<I...>) {
  constexpr std::array<std::uint32_t, sizeof...(I)> tags{
      std::tuple_element_t<I, std::remove_cvref_t<decltype(Schema<M>::fields)>>::tag...};
  for (std::size_t i = 1; i < tags.size(); ++i)
    if (tags[i - 1] >= tags[i]) return false;
  return true;
}

template <Message M>
inline constexpr auto handlers = make_handlers<M>(std::make_index_sequence<row_count<M>>{});

// Small tables compare tags inline instead.
template <Message M, std::size_t... I>
inline bool merge_small(M& msg, std::uint32_t tag, WireType type, Input& in, int budget, bool& handled,
                        std::index_sequence<I...>) {
  bool ok = true;
  handled = ((tag == std::tuple_element_t<I, std::remove_cvref_t<decltype(Schema<M>::fields)>>::tag
                  ? (ok = merge_row<M, I>(msg, type, in, budget), true)
                  : false) ||
             ...);
  return ok;
}

// Reads one field into the message by its table, or skips a tag it does not
// define (adding no pair of its own to an error).
template <Message M>
bool merge_field(M& msg, std::uint32_t tag, WireType type, Input& in, int budget) {
  static_assert(tags_ascending<M>(std::make_index_sequence<row_count<M>>{}),
                "a field table lists its rows in ascending tag order");
  if constexpr (row_count<M> <= 6) {
    bool handled;
    bool ok = merge_small(msg, tag, type, in, budget, handled, std::make_index_sequence<row_count<M>>{});
    if (handled) return ok;
  } else {
    constexpr auto& table = handlers<M>;
    if (tag < table.size()) {
      if (auto handler = table[tag]) return handler(msg, type, in, budget);
    }
  }
  return skip_field(tag, type, in, budget);
}

// ------------------------------------------------------------ encoding

template <Message M>
std::size_t encoded_len(const M& msg);
template <Message M>
void encode_fields(const M& msg, std::string& out);

template <std::uint32_t Tag>
constexpr std::size_t key_len(WireType type) {
  return varint_len(make_key(Tag, type));
}

template <class T>
std::uint64_t varint_of(T v) {
  if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
  else if constexpr (std::is_signed_v<T>) return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  else return static_cast<std::uint64_t>(v);
}

template <std::uint32_t Tag>
std::size_t value_len(const std::string& s) {
  return key_len<Tag>(WireType::LengthDelimited) + varint_len(s.size()) + s.size();
}

template <std::uint32_t Tag, Message T>
std::size_t value_len(const T& m) {
  const std::size_t n = encoded_len(m);
  return key_len<Tag>(WireType::LengthDelimited) + varint_len(n) + n;
}

template <std::uint32_t Tag, Scalar T>
std::size_t value_len(T v) {
  return key_len<Tag>(WireType::Varint) + varint_len(varint_of(v));
}

// Only the standard family is encoded: requests are built of it.
template <std::uint32_t Tag, class T>
std::size_t field_len(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty() ? 0 : value_len<Tag>(v);
  else if constexpr (Scalar<T>) return v == T{} ? 0 : value_len<Tag>(v);
  else if constexpr (is_optional<T>::value) return v ? value_len<Tag>(*v) : 0;
  else if constexpr (is_list<T>::value) {
    std::size_t n = 0;
    for (const auto& e : v) n += value_len<Tag>(e);
    return n;
  } else static_assert(!sizeof(T), "this field kind is decoded only");
}

inline void put_value(std::string& out, std::uint64_t key, const std::string& s) {
  put_varint(out, key);
  put_varint(out, s.size());
  out.append(s);
}

template <Message T>
void put_value(std::string& out, std::uint64_t key, const T& m) {
  put_varint(out, key);
  put_varint(out, encoded_len(m));  // computed before the nested bytes: no back-patching
  encode_fields(m, out);
}

template <Scalar T>
void put_value(std::string& out, std::uint64_t key, T v) {
  put_varint(out, key);
  put_varint(out, varint_of(v));
}

template <class T>
constexpr WireType wire_type_of() {
  if constexpr (Scalar<T>) return WireType::Varint;
  else return WireType::LengthDelimited;
}

template <std::uint32_t Tag, class T>
void put_field(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.empty()) put_value(out, make_key(Tag, WireType::LengthDelimited), v);
  } else if constexpr (Scalar<T>) {
    if (v != T{}) put_value(out, make_key(Tag, WireType::Varint), v);
  } else if constexpr (is_optional<T>::value) {
    if (v) put_value(out, make_key(Tag, wire_type_of<typename T::value_type>()), *v);
  } else if constexpr (is_list<T>::value) {
    for (const auto& e : v) put_value(out, make_key(Tag, wire_type_of<typename T::value_type>()), e);
  } else static_assert(!sizeof(T), "this field kind is decoded only");
}

template <Message M>
std::size_t encoded_len(const M& msg) {
  return std::apply(
      [&](const auto&... row) {
        return (std::size_t{0} + ... + field_len<std::remove_cvref_t<decltype(row)>::tag>(row.get(msg)));
      },
      Schema<M>::fields);
}

// Fields in ascending tag order, since the table lists them so.
template <Message M>
void encode_fields(const M& msg, std::string& out) {
  std::apply([&](const auto&... row) { (put_field<std::remove_cvref_t<decltype(row)>::tag>(out, row.get(msg)), ...); },
             Schema<M>::fields);
}

template <Message M>
void encode_message(const M& msg, std::string& out) {
  out.reserve(out.size() + encoded_len(msg));
  encode_fields(msg, out);
}

}  // namespace zelnar::wire

// Our codec against libprotobuf compiled from the same store.proto: random
// messages serialised by libprotobuf decode to the same values with ours,
// our requests parse back with libprotobuf to the same request and bytes, and
// each field table agrees with protoc's descriptor.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "proto/store/codec.hpp"
#include "proto/src/generated/zelnar.store.v1/tables.hpp"
#include "proto/tests/wire_bytes.hpp"
#include "zelnar/store/v1/store.pb.h"

namespace v1 = zelnar::store::v1;
namespace pb = ::zelnar_peer::store::v1;  // libprotobuf's classes of the same messages
namespace gp = google::protobuf;
namespace w = zelnar::wire;

namespace {

using Rng = std::mt19937_64;

// ----------------------------------------------------- random libprotobuf data

std::string random_text(Rng& rng) {
  // Each text joins 0 to 40 pieces drawn with replacement, so it runs from empty up to 160 bytes
  // and mixes one-byte pieces with multi-byte ones.
  static const char* pieces[] = {"a", "Z", "0", "-", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "id", "\x7f"};
  std::uniform_int_distribution<int> count(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::string s;
  for (int n = count(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

// Each case is drawn a quarter of the time, so zero, one-byte varints (below 128), mid-range
// values and full 64-bit values all show up often.
std::uint64_t random_varint_value(Rng& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return rng() % 128;
    case 2: return rng() % 100000;
    default: return rng();
  }
}

// Declared ahead because set_random_scalar recurses into message fields through it.
void fill_random(gp::Message& m, Rng& rng, int depth);

// Sets a singular field, or appends one element to a repeated one, using a single draw `v` for
// every numeric type; strings draw their own text, and messages are filled one level deeper.
void set_random_scalar(gp::Message& m, const gp::FieldDescriptor* fd, Rng& rng, int depth) {
  const auto* r = m.GetReflection();
  const bool rep = fd->is_repeated();
  const std::uint64_t v = random_varint_value(rng);
  switch (fd->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_STRING:
      rep ? r->AddString(&m, fd, random_text(rng)) : r->SetString(&m, fd, random_text(rng));
      break;
    case gp::FieldDescriptor::CPPTYPE_BOOL: rep ? r->AddBool(&m, fd, v & 1) : r->SetBool(&m, fd, v & 1); break;
    case gp::FieldDescriptor::CPPTYPE_INT32:
      // The cast keeps only the low 32 bits, so large draws wrap to any 32-bit value, negative
      // ones included.
      rep ? r->AddInt32(&m, fd, static_cast<std::int32_t>(v)) : r->SetInt32(&m, fd, static_cast<std::int32_t>(v));
      break;
    case gp::FieldDescriptor::CPPTYPE_INT64:
      rep ? r->AddInt64(&m, fd, static_cast<std::int64_t>(v)) : r->SetInt64(&m, fd, static_cast<std::int64_t>(v));
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      rep ? r->AddUInt32(&m, fd, static_cast<std::uint32_t>(v)) : r->SetUInt32(&m, fd, static_cast<std::uint32_t>(v));
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT64: rep ? r->AddUInt64(&m, fd, v) : r->SetUInt64(&m, fd, v); break;
    case gp::FieldDescriptor::CPPTYPE_ENUM:  // open enum: any number, named or not
      // `v % 7 - 1` gives -1 to 5; for example, v = 0 gives -1 and v = 13 gives 5.
      rep ? r->AddEnumValue(&m, fd, static_cast<int>(v % 7) - 1)
          : r->SetEnumValue(&m, fd, static_cast<int>(v % 7) - 1);
      break;
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      fill_random(rep ? *r->AddMessage(&m, fd) : *r->MutableMessage(&m, fd), rng, depth + 1);
      break;
    // FAIL() returns only from this helper, so the caller goes on filling the message after
    // reporting the failure.
    default: FAIL() << "unexpected field type " << fd->full_name();
  }
}

// Walks every field of the descriptor. The `depth` passed down through nested messages keeps
// repeated fields below depth 3 at 0 to 3 elements and deeper ones at 0 or 1, which bounds how
// large the message can grow.
void fill_random(gp::Message& m, Rng& rng, int depth) {
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* fd = d->field(i);
    if (rng() % 3 == 0) continue;  // leave about a third unset
    if (fd->is_repeated()) {
      const int n = static_cast<int>(rng() % (depth < 3 ? 4 : 2));
      for (int k = 0; k < n; ++k) set_random_scalar(m, fd, rng, depth);
    } else {
      set_random_scalar(m, fd, rng, depth);
    }
  }
}

// A well-formed field of a tag the message does not define.
std::string random_unknown_field(std::uint32_t tag, Rng& rng) {
  using namespace zelnar::testing::wire_bytes;
  // Chooses one of five field shapes uniformly; the last one nests a group inside a group, so a
  // skipper must track nesting to get past it.
  switch (rng() % 5) {
    case 0: return vint(tag, random_varint_value(rng));
    case 1: return fixed64(tag);
    case 2: return fixed32(tag);
    case 3: return len(tag, random_text(rng));
    default: return group(tag, vint(1, 2) + len(2, "g") + group(5, fixed32(3)));
  }
}

// ----------------------------------------------------- ours against theirs

template <class M>
void expect_same(const M& ours, const gp::Message& theirs, const std::string& path);

// Compares one value of ours with libprotobuf's value through reflection; `index` -1 means a
// singular field, and any other value is an element of a repeated field.
template <class T>
void expect_scalar(const T& ours, const gp::Message& m, const gp::FieldDescriptor* fd, const std::string& path,
                   int index = -1) {
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {  // either family's strings
    // Going through string_view compares bytes only, whatever string type ours holds.
    EXPECT_EQ(std::string_view(ours), rep ? r->GetRepeatedString(m, fd, index) : r->GetString(m, fd)) << path;
  } else if constexpr (std::is_same_v<T, bool>) {
    EXPECT_EQ(ours, rep ? r->GetRepeatedBool(m, fd, index) : r->GetBool(m, fd)) << path;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    // Our enums are int32, but libprotobuf's reflection checks the field's C++ type, so enum
    // fields must be read with the enum getters.
    if (fd->cpp_type() == gp::FieldDescriptor::CPPTYPE_ENUM)
      EXPECT_EQ(ours, rep ? r->GetRepeatedEnumValue(m, fd, index) : r->GetEnumValue(m, fd)) << path;
    else
      EXPECT_EQ(ours, rep ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd)) << path;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    EXPECT_EQ(ours, r->GetInt64(m, fd)) << path;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    EXPECT_EQ(ours, r->GetUInt32(m, fd)) << path;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    EXPECT_EQ(ours, r->GetUInt64(m, fd)) << path;
  } else {
    // Any other type is a nested message and is compared recursively, field by field.
    expect_same(ours, rep ? r->GetRepeatedMessage(m, fd, index) : r->GetMessage(m, fd), path);
  }
}

template <class T>
void expect_field(const T& ours, const gp::Message& m, const gp::FieldDescriptor* fd, std::uint32_t tag,
                  const std::string& path) {
  const auto* r = m.GetReflection();
  // Chooses the comparison from the kind of our member: oneof, string map, optional, list or plain
  // value.
  if constexpr (w::Oneof<T>) {
    // Which member ours holds (0: none), and its text.
    std::uint32_t held = 0;
    std::optional<std::string_view> text;
    std::visit(
        [&](const auto& member) {
          // `text` is filled for every member that is not the empty state; only string members are
          // compared by value below.
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(member)>, std::monostate>) text = member.value;
        },
        ours.value);
    // Variant index 0 is the empty state, so variant index i stands for members[i-1]. For example,
    // variant index 2 gives the tag of members[1].
    if (ours.value.index() > 0) held = T::members[ours.value.index() - 1].tag;
    // libprotobuf reports this field as set exactly when ours holds the member with this row's
    // tag.
    EXPECT_EQ(held == tag, r->HasField(m, fd)) << path;
    if (held == tag && text) {
      EXPECT_EQ(*text, r->GetString(m, fd)) << path;
    }
  } else if constexpr (std::is_same_v<T, w::StringMap>) {
    // Rebuilds their entry list as a StringMap, with entry field 0 as the key and field 1 as the
    // value. insert_or_assign lets a repeated key keep its last value, the way protobuf map
    // parsing does, and StringMap equality ignores order.
    w::StringMap theirs;
    for (int i = 0; i < r->FieldSize(m, fd); ++i) {
      const auto& entry = r->GetRepeatedMessage(m, fd, i);
      const auto* er = entry.GetReflection();
      theirs.insert_or_assign(w::String(er->GetString(entry, entry.GetDescriptor()->field(0))),
                              w::String(er->GetString(entry, entry.GetDescriptor()->field(1))));
    }
    EXPECT_EQ(ours, theirs) << path;
  } else if constexpr (w::is_optional<T>::value) {
    // An ASSERT here returns from expect_field, so the value is never read when presence differs.
    ASSERT_EQ(ours.has_value(), r->HasField(m, fd)) << path;
    if (ours) expect_scalar(*ours, m, fd, path);
  } else if constexpr (w::is_list<T>::value) {
    // Sizes must agree before indexing; each element's index is passed so that the repeated
    // getters are used.
    ASSERT_EQ(ours.size(), static_cast<std::size_t>(r->FieldSize(m, fd))) << path;
    for (std::size_t i = 0; i < ours.size(); ++i)
      expect_scalar(ours[i], m, fd, path + "[" + std::to_string(i) + "]", static_cast<int>(i));
  } else {
    expect_scalar(ours, m, fd, path);
  }
}

template <class M>
void expect_same(const M& ours, const gp::Message& theirs, const std::string& path) {
  const auto* d = theirs.GetDescriptor();
  // Checks that both sides describe the same message before comparing rows by tag.
  ASSERT_EQ(std::string(w::Schema<M>::name), d->name()) << path;
  // Each row's check runs in its own immediately invoked lambda, so a failed ASSERT skips only
  // that row and the remaining rows are still compared. The path grows as ".name" to locate
  // failures.
  std::apply(
      [&](const auto&... row) {
        (
            [&] {
              const auto* fd = d->FindFieldByNumber(row.tag);
              ASSERT_NE(fd, nullptr) << path << " tag " << row.tag;
              expect_field(row.get(ours), theirs, fd, row.tag, path + "." + std::string(row.name));
            }(),
            ...);
      },
      w::Schema<M>::fields);
}

// ----------------------------------------------------- random our requests

template <class M>
void fill_ours(M& m, Rng& rng, int depth);

template <class T>
void random_value(T& v, Rng& rng, int depth) {
  // std::string gets text, bool a single bit and other scalars a varint draw truncated to their
  // type; anything else is treated as a message and filled recursively.
  if constexpr (std::is_same_v<T, std::string>) v = random_text(rng);
  else if constexpr (std::is_same_v<T, bool>) v = rng() & 1;
  else if constexpr (w::Scalar<T>) v = static_cast<T>(random_varint_value(rng));
  else fill_ours(v, rng, depth + 1);
}

template <class T>
void random_field(T& v, Rng& rng, int depth) {
  // About a third of the fields stay at their default; an optional gets a value through emplace,
  // and a list gets 0 to 3 elements.
  if (rng() % 3 == 0) return;
  if constexpr (w::is_optional<T>::value) random_value(v.emplace(), rng, depth);
  else if constexpr (w::is_list<T>::value) {
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) random_value(v.emplace_back(), rng, depth);
  } else random_value(v, rng, depth);
}

template <class M>
void fill_ours(M& m, Rng& rng, int depth) {
  // row.mut(m) yields a mutable reference to the member that the row describes.
  std::apply([&](const auto&... row) { (random_field(row.mut(m), rng, depth), ...); }, w::Schema<M>::fields);
}

// ----------------------------------------------------------------- tests

template <class Ours, class Theirs, class Element, class Pick>
void check_random_responses(std::uint64_t seed, Pick unknown_tags) {
  // Fixed seeds make every run draw the same messages, so a failure can be reproduced.
  Rng rng(seed);
  for (int round = 0; round < 40; ++round) {
    // Each element is one or two serialised messages back to back, which
    // protobuf merges into one, plus unknown fields anywhere in between.
    std::string payload;
    // 0 to 5 elements, so an empty response is included.
    const int elements = static_cast<int>(rng() % 6);
    for (int e = 0; e < elements; ++e) {
      std::string body;
      // The loop runs once or twice: a draw of 1 builds parts 1 and 0, two messages back to back
      // that libprotobuf merges into one element.
      for (int part = static_cast<int>(rng() % 2); part >= 0; --part) {
        Element element;
        fill_random(element, rng, 0);
        body += element.SerializeAsString();
        // The caller's picker supplies tags unknown to the element message, placed between merged
        // parts.
        if (rng() % 2) body += random_unknown_field(unknown_tags(rng), rng);
      }
      payload += zelnar::testing::wire_bytes::len(1, body);
      // Unknown fields with tags 2 to 21 are also placed at the response level, between elements.
      if (rng() % 4 == 0) payload += random_unknown_field(2 + rng() % 20, rng);
    }
    Theirs theirs;
    // libprotobuf must accept the payload first, so a failure from our decoder cannot be blamed on
    // malformed input.
    ASSERT_TRUE(theirs.ParseFromString(payload));
    auto ours = v1::decode<Ours>(payload);
    ASSERT_TRUE(ours) << ours.error().text();
    expect_same(*ours, theirs, "response");
    // Stops at the first failing round to keep the report short.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(AgainstLibprotobuf, RandomTeamsDecodeTheSame) {
  check_random_responses<v1::FindTeamsResponse, pb::FindTeamsResponse, pb::Team>(
      1, [](Rng& rng) -> std::uint32_t { return rng() % 2 ? 8 : 19 + rng() % 1000; });
}

TEST(AgainstLibprotobuf, RandomServiceInstancesDecodeTheSame) {
  check_random_responses<v1::FindServiceInstancesResponse, pb::FindServiceInstancesResponse, pb::ServiceInstance>(
      2, [](Rng& rng) -> std::uint32_t { return rng() % 2 ? 7 : 17 + rng() % 1000; });
}

TEST(AgainstLibprotobuf, RandomDevicesDecodeTheSame) {
  // Every picked tag comes from this fixed set, drawn uniformly.
  static const std::uint32_t unknown[] = {10, 11, 14, 22, 47, 48, 1000};
  check_random_responses<v1::FindDevicesResponse, pb::FindDevicesResponse, pb::Device>(
      3, [](Rng& rng) { return unknown[rng() % std::size(unknown)]; });
}

// Lists and maps long enough to take many blocks, arriving in runs of many
// lengths between other fields (each part a message merged into the one
// before), and a response list of thousands of devices.
TEST(AgainstLibprotobuf, LongListsAndMapsInManyRunsDecodeTheSame) {
  Rng rng(7);
  std::string payload;
  for (int device = 0; device < 3000; ++device) {
    std::string body;
    // Devices 0, 100, 200 and so on have 40 parts, and the rest 0 to 2; a device with no parts
    // becomes an empty element.
    const int parts = device % 100 == 0 ? 40 : static_cast<int>(rng() % 3);
    for (int part = 0; part < parts; ++part) {
      pb::Device d;
      d.set_id("device-" + std::to_string(device));
      // Only parts 4, 9, ..., 39 can reach 299 entries, so only the 40-part devices carry the long
      // runs.
      const int n = static_cast<int>(rng() % (part % 5 == 4 ? 300 : 5));
      for (int i = 0; i < n; ++i) {
        d.add_mac_addrs(random_text(rng));
        (*d.mutable_ipv4_addr_by_interface())["eth" + std::to_string(rng() % 400)] = random_text(rng);
        if (i % 10 == 0) {
          auto* interface = d.add_redfish_ethernet_interfaces();
          for (int a = static_cast<int>(rng() % 4); a > 0; --a) interface->add_ipv4_addresses()->set_address("a");
          interface->set_mtu_size(1500);
        }
      }
      // Alternates across parts; after merging, the last part's value is the one that must be
      // decoded.
      d.set_tainted(part % 2 == 0);
      body += d.SerializeAsString();
    }
    payload += zelnar::testing::wire_bytes::len(1, body);
  }
  pb::FindDevicesResponse theirs;
  ASSERT_TRUE(theirs.ParseFromString(payload));
  auto ours = v1::decode<v1::FindDevicesResponse>(payload);
  ASSERT_TRUE(ours) << ours.error().text();
  expect_same(*ours, theirs, "response");
  // Also checks that a deep copy of the whole large response compares equal.
  const v1::FindDevicesResponse copy = *ours;
  EXPECT_TRUE(copy == *ours);
}

// Encodes a random request, then requires that encoded_len predicts the exact size, that
// libprotobuf parses the bytes back to equal values, and that it re-serialises them byte for byte.
template <class Ours, class Theirs>
void check_random_requests(std::uint64_t seed) {
  Rng rng(seed);
  for (int round = 0; round < 200; ++round) {
    Ours ours;
    fill_ours(ours, rng, 0);
    std::string bytes;
    v1::encode(ours, bytes);
    ASSERT_EQ(bytes.size(), v1::encoded_len(ours));
    Theirs theirs;
    ASSERT_TRUE(theirs.ParseFromString(bytes));
    expect_same(ours, theirs, "request");
    // libprotobuf writes fields in tag order too: the bytes are the same.
    ASSERT_EQ(theirs.SerializeAsString(), bytes);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(AgainstLibprotobuf, RandomRequestsParseBackTheSame) {
  check_random_requests<v1::FindTeamsRequest, pb::FindTeamsRequest>(4);
  check_random_requests<v1::FindDevicesRequest, pb::FindDevicesRequest>(5);
  check_random_requests<v1::FindServiceInstancesRequest, pb::FindServiceInstancesRequest>(6);
}

// ----------------------------------------------------- tables vs descriptors

gp::FieldDescriptor::Type descriptor_type(w::Type t) {
  switch (t) {
    case w::Type::String: return gp::FieldDescriptor::TYPE_STRING;
    case w::Type::Bool: return gp::FieldDescriptor::TYPE_BOOL;
    case w::Type::Int32: return gp::FieldDescriptor::TYPE_INT32;
    case w::Type::Int64: return gp::FieldDescriptor::TYPE_INT64;
    case w::Type::Uint32: return gp::FieldDescriptor::TYPE_UINT32;
    case w::Type::Uint64: return gp::FieldDescriptor::TYPE_UINT64;
    case w::Type::Enum: return gp::FieldDescriptor::TYPE_ENUM;
    case w::Type::Message: return gp::FieldDescriptor::TYPE_MESSAGE;
  }
  // Reached only for values outside the listed cases; TYPE_GROUP then fails the type comparison
  // unless the field really is a group.
  return gp::FieldDescriptor::TYPE_GROUP;
}

// Checks one table row against the field with the same tag: its type (or string-to-string map),
// its oneof membership and names, its label against repeated and presence, and its element
// message's full name.
template <class Row>
void expect_row_matches(const Row& row, const gp::Descriptor* d) {
  using T = typename Row::member_type;
  constexpr w::Label label = w::row_label<Row>();
  const std::string where = d->name() + " tag " + std::to_string(Row::tag);
  const auto* fd = d->FindFieldByNumber(Row::tag);
  ASSERT_NE(fd, nullptr) << where;
  if constexpr (label == w::Label::Map) {
    // A map travels as repeated entry messages of a string key and value.
    ASSERT_TRUE(fd->is_map()) << where;
    EXPECT_EQ(fd->message_type()->map_key()->type(), gp::FieldDescriptor::TYPE_STRING) << where;
    EXPECT_EQ(fd->message_type()->map_value()->type(), gp::FieldDescriptor::TYPE_STRING) << where;
  } else {
    EXPECT_EQ(fd->type(), descriptor_type(w::row_type<Row>())) << where;
  }
  // For a oneof row, row.name is the oneof's name, and the field's own name comes from the member
  // with this tag. The member count must equal the oneof's field count.
  if constexpr (label == w::Label::Oneof) {
    ASSERT_NE(fd->real_containing_oneof(), nullptr) << where;
    EXPECT_EQ(fd->real_containing_oneof()->name(), row.name) << where;
    const auto it = std::find_if(T::members.begin(), T::members.end(), [](auto m) { return m.tag == Row::tag; });
    ASSERT_NE(it, T::members.end()) << where;
    EXPECT_EQ(fd->name(), it->name) << where;
    EXPECT_EQ(static_cast<std::size_t>(fd->real_containing_oneof()->field_count()), T::members.size()) << where;
  } else {
    EXPECT_EQ(fd->name(), row.name) << where;
    EXPECT_EQ(fd->real_containing_oneof(), nullptr) << where;
    EXPECT_EQ(fd->is_map(), label == w::Label::Map) << where;
    EXPECT_EQ(fd->is_repeated(), label == w::Label::Repeated || label == w::Label::Map) << where;
    // Presence is compared only for singular fields; a singular message field always has presence,
    // so it must be labelled Optional.
    if (!fd->is_repeated()) {
      EXPECT_EQ(fd->has_presence(), label == w::Label::Optional) << where;
    }
    if constexpr (label != w::Label::Map && w::row_type<Row>() == w::Type::Message) {
      using E = typename w::kind_of<T>::element;
      EXPECT_EQ(fd->message_type()->full_name(), w::Schema<E>::full_name) << where;
    }
  }
}

template <class M>
void expect_table_matches(const gp::Descriptor* d) {
  EXPECT_EQ(d->name(), w::Schema<M>::name);
  EXPECT_EQ(d->full_name(), w::Schema<M>::full_name);
  // Comparing counts catches a descriptor field that has no row, which checking row by row alone
  // would miss.
  EXPECT_EQ(static_cast<std::size_t>(d->field_count()), w::row_count<M>) << d->name();
  std::apply([&](const auto&... row) { (expect_row_matches(row, d), ...); }, w::Schema<M>::fields);
}

// Every table against the descriptor of its full name, and every message of
// store.proto (nested ones too; a map's entries are the map's) has a table.
TEST(FieldTables, AgreeWithProtocDescriptors) {
  // The generated pool holds the descriptors compiled into the binary with store.pb.h.
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  std::set<std::string> tables;
  // The lambda deduces M... from the pointer's type, so a null pointer is enough to carry the
  // v1::Messages type list.
  [&]<class... M>(std::tuple<M...>*) {
    (
        [&] {
          const std::string name(w::Schema<M>::full_name);
          tables.insert(name);
          const gp::Descriptor* d = pool->FindMessageTypeByName(name);
          ASSERT_NE(d, nullptr) << name;
          expect_table_matches<M>(d);
        }(),
        ...);
  }(static_cast<v1::Messages*>(nullptr));

  std::vector<const gp::Descriptor*> pending;
  // Depth-first walk over every message declared in the file that defines Team, nested messages
  // included.
  const gp::FileDescriptor* file = pb::Team::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  while (!pending.empty()) {
    const gp::Descriptor* d = pending.back();
    pending.pop_back();
    // Map entry types are skipped because their fields are checked as part of the map row.
    if (d->options().map_entry()) continue;
    EXPECT_TRUE(tables.contains(d->full_name())) << d->full_name() << " has no field table";
    for (int i = 0; i < d->nested_type_count(); ++i) pending.push_back(d->nested_type(i));
  }
}

}  // namespace

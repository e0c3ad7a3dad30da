// Decoding rules that succeed: order, repeats, presence, unknown fields,
// oneofs, maps, scalars and the nesting budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "proto/store/codec.hpp"
#include "proto/store/owners.hpp"
#include "proto/tests/wire_bytes.hpp"

namespace v1 = zelnar::store::v1;
using namespace zelnar::testing::wire_bytes;

namespace {

// Records a failed decode with its error text, then returns a default Response so the calling test
// keeps running on empty values instead of dereferencing a failed result.
template <class Response>
Response decoded(const std::string& payload) {
  auto result = v1::decode<Response>(payload);
  EXPECT_TRUE(result) << result.error().text();
  return result ? *result : Response{};
}

// Wraps body as the only team, field 1 of the response; returns a default Team if none decoded so
// later checks fail on values rather than on an out-of-range index.
v1::Team one_team(const std::string& body) {
  auto r = decoded<v1::FindTeamsResponse>(len(1, body));
  EXPECT_EQ(r.teams.size(), 1u);
  return r.teams.empty() ? v1::Team{} : r.teams[0];
}

v1::ServiceInstance one_instance(const std::string& body) {
  auto r = decoded<v1::FindServiceInstancesResponse>(len(1, body));
  EXPECT_EQ(r.service_instances.size(), 1u);
  return r.service_instances.empty() ? v1::ServiceInstance{} : r.service_instances[0];
}

v1::Device one_device(const std::string& body) {
  auto r = decoded<v1::FindDevicesResponse>(len(1, body));
  EXPECT_EQ(r.devices.size(), 1u);
  return r.devices.empty() ? v1::Device{} : r.devices[0];
}

// Nests body as field 15 of a single device and reads it back from that device's lists.
v1::RedfishEthernetInterface one_interface(const std::string& body) {
  auto d = one_device(len(15, body));
  const auto& interfaces = d.lists->redfish_ethernet_interfaces;
  EXPECT_EQ(interfaces.size(), 1u);
  return interfaces.empty() ? v1::RedfishEthernetInterface{} : interfaces[0];
}

// An empty payload is a valid message for each response type and yields an empty list, not an
// error.
TEST(DecodeResponse, EmptyPayloadIsEmptyList) {
  EXPECT_TRUE(decoded<v1::FindTeamsResponse>("").teams.empty());
  EXPECT_TRUE(decoded<v1::FindDevicesResponse>("").devices.empty());
  EXPECT_TRUE(decoded<v1::FindServiceInstancesResponse>("").service_instances.empty());
}

TEST(DecodeResponse, ElementsKeepWireOrderAndUnknownTopLevelFieldsAreSkipped) {
  // Unknown fields 2, 3 and 4 (varint, length-delimited and group) sit between team entries; the
  // three teams still come back in wire order, and the last, empty entry is a default Team.
  auto r = decoded<v1::FindTeamsResponse>(len(1, len(1, "a")) + vint(2, 5) + len(3, "junk") + len(1, len(1, "b")) +
                                          group(4, vint(1, 1)) + len(1, ""));
  ASSERT_EQ(r.teams.size(), 3u);
  EXPECT_EQ(r.teams[0].id, "a");
  EXPECT_EQ(r.teams[1].id, "b");
  EXPECT_EQ(r.teams[2], v1::Team{});
}

// One length-delimited field per tag, in ascending tag order; fields 10, 12 and 14 hold nested
// varint fields 1 and 2, which test 333 reads as a timestamp's two parts, e.g. field 10 gives {5,
// 6}.
const std::string team_fields[] = {
    len(1, "team-1"), len(2, "ch"), len(3, "desc"), len(4, "dev"), len(5, "fac"), len(6, "m1"), len(7, "Name"),
    len(9, "owner"), len(10, vint(1, 5) + vint(2, 6)), len(11, "creator"), len(12, vint(1, 7)), len(13, "deleter"),
    len(14, vint(2, 8)), len(15, "updater"), len(16, "fan"), len(17, "lam"), len(18, "trig")};

TEST(DecodeTeam, FieldOrderDoesNotMatter) {
  std::string ascending, descending;
  for (const auto& f : team_fields) ascending += f;
  // The same fields in reverse tag order must give an equal Team.
  for (auto it = std::rbegin(team_fields); it != std::rend(team_fields); ++it) descending += *it;
  const auto team = one_team(ascending);
  EXPECT_EQ(team, one_team(descending));
  EXPECT_EQ(team.id, "team-1");
  EXPECT_EQ(team.description, "desc");
  ASSERT_NE(v1::owner_account_id(team), std::nullopt);
  EXPECT_EQ(*v1::owner_account_id(team), "owner");
  EXPECT_EQ(team.created_at, (v1::Timestamp{5, 6}));
  EXPECT_EQ(team.updated_at, (v1::Timestamp{0, 8}));
  EXPECT_EQ(team.lambda_trigger_ids, v1::List<v1::String>{"trig"});
}

// Each unknown field is put both before and after the known fields; the set covers every wire
// type, a group holding nested fields and a group, and field number 536870911, the largest
// protobuf allows.
TEST(DecodeTeam, UnknownTagsOfEveryWireTypeAreSkipped) {
  const std::string base = len(1, "t") + len(7, "n");
  const std::string unknowns[] = {vint(8, 300),      fixed64(8),        fixed32(8),
                                  len(8, "xyz"),     group(8, ""),      group(8, vint(1, 1) + len(2, "a") + group(3, fixed32(4))),
                                  vint(19, 1),       len(536870911, "max tag")};
  for (const auto& unknown : unknowns) {
    // Prints the unknown bytes so a failure shows which of them broke decoding.
    EXPECT_EQ(one_team(unknown + base + unknown), one_team(base)) << ::testing::PrintToString(unknown);
  }
}

TEST(DecodeTeam, RepeatsAndPresence) {
  // For singular fields the last occurrence wins ("second", "o2"); repeated member ids keep every
  // entry including the duplicate "a"; an empty field 3 or 12 still counts as present.
  const auto team = one_team(len(7, "first") + len(6, "a") + len(9, "o1") + len(6, "b") + len(7, "second") +
                             len(6, "a") + len(9, "o2") + len(3, "") + len(12, ""));
  EXPECT_EQ(team.name, "second");
  EXPECT_EQ(team.member_account_ids, (v1::List<v1::String>{"a", "b", "a"}));
  EXPECT_EQ(*v1::owner_account_id(team), "o2");
  EXPECT_EQ(team.description, v1::OptionalString(""));
  // An empty nested message still marks presence, reading as a zero timestamp, while absent fields
  // stay nullopt.
  EXPECT_EQ(team.deleted_at, (v1::Timestamp{0, 0}));
  EXPECT_FALSE(team.created_at.has_value());
  EXPECT_FALSE(team.deleted_by_account_id.has_value());
  // Without field 9, owner_account_id reports nullopt rather than an empty string.
  EXPECT_EQ(v1::owner_account_id(one_team(len(1, "x"))), std::nullopt);
}

TEST(DecodeServiceInstance, MapsKeepTheLastValueAndDefaultMissingParts) {
  // In metadata, the second "k" entry replaces the first, an entry without a value maps to "", and
  // one without a key uses ""; the private_metadata entry writes value before key and carries an
  // unknown field 3 that is skipped.
  const auto si = one_instance(len(8, len(1, "k") + len(2, "v1")) + len(8, len(1, "k") + len(2, "v2")) +
                               len(8, len(1, "novalue")) + len(8, len(2, "nokey")) +
                               len(9, len(2, "v") + vint(3, 1) + len(1, "p")) + vint(7, 1) + len(2, "acct"));
  EXPECT_EQ(si.metadata, (v1::StringMap{{"k", "v2"}, {"novalue", ""}, {"", "nokey"}}));
  EXPECT_EQ(si.private_metadata, (v1::StringMap{{"p", "v"}}));
  EXPECT_EQ(*v1::owner_account_id(si), "acct");
}

// 99 nested groups of the unknown field 7 are skipped before id; the hundred_nested_groups error
// case fails at 100, so the limit lies between the two.
TEST(DecodeServiceInstance, NinetyNineNestedGroupsDecode) {
  std::string groups;
  for (int i = 0; i < 99; ++i) groups = group(7, groups);
  EXPECT_EQ(one_instance(groups + len(1, "si")).id, "si");
}

TEST(DecodeDevice, EmptyDeviceAndIdOnly) {
  // An empty device body is a present device equal to a default Device.
  EXPECT_EQ(one_device(""), v1::Device{});
  v1::Device id_only;
  id_only.id = "dev-1";
  EXPECT_EQ(one_device(len(1, "dev-1")), id_only);
}

TEST(DecodeDevice, OwnerTakesTheLastMemberAndText) {
  using Owner = decltype(v1::device::Owner::value);
  // Fields 23 and 24 are members of one owner choice: whichever appears last on the wire wins,
  // whatever member came before.
  auto d = one_device(len(24, "team") + len(23, "acct"));
  EXPECT_EQ(d.record->owner.value, Owner{v1::device::OwnerAccountId{v1::String("acct")}});
  d = one_device(len(23, "a1") + len(23, "a2"));
  EXPECT_EQ(d.record->owner.value, Owner{v1::device::OwnerAccountId{v1::String("a2")}});
  d = one_device(len(23, "a1") + len(24, "t1"));
  EXPECT_EQ(d.record->owner.value, Owner{v1::device::OwnerTeamId{v1::String("t1")}});
  // With the owner set to a team, owner_account_id finds no account and returns nullopt.
  EXPECT_EQ(v1::owner_account_id(d), std::nullopt);
}

TEST(DecodeDevice, Scalars) {
  struct Case {
    std::string body;
    std::optional<bool> tainted;
    std::optional<std::int32_t> led;
  };
  // Field 26 reads as a bool, true for any nonzero varint, even one above 32 bits; field 37 keeps
  // only the low 32 bits, so (1 << 32) + 5 gives 5 and the ten-byte minus_one gives -1, and its
  // last occurrence wins.
  const Case cases[] = {
      {vint(26, 0), false, std::nullopt},
      {vint(26, 2), true, std::nullopt},
      {vint(26, 1ULL << 40), true, std::nullopt},
      {key(37, 0) + minus_one(), std::nullopt, -1},
      {vint(37, (1ULL << 32) + 5), std::nullopt, 5},
      {vint(37, 77), std::nullopt, 77},
      {vint(37, 3) + vint(37, 1), std::nullopt, 1},
  };
  for (const auto& c : cases) {
    const auto d = one_device(c.body);
    EXPECT_EQ(d.details->tainted, c.tainted);
    EXPECT_EQ(d.details->indicator_led, c.led);
  }
}

TEST(DecodeDevice, TimestampsMergeAcrossOccurrences) {
  // Two occurrences of field 28 merge: the second sets only field 2, so seconds 100 survive and
  // nanos become 9; an empty field 35 is a present zero timestamp, and field 32 keeps a negative
  // seconds value.
  const auto d = one_device(len(28, vint(1, 100) + vint(2, 5)) + len(28, vint(2, 9)) + len(35, "") +
                            len(32, key(1, 0) + minus_one()));
  EXPECT_EQ(d.record->created_at, (v1::Timestamp{100, 9}));
  EXPECT_EQ(d.record->updated_at, (v1::Timestamp{0, 0}));
  EXPECT_EQ(d.record->reserved_at, (v1::Timestamp{-1, 0}));
  EXPECT_FALSE(d.record->deleted_at.has_value());
}

TEST(DecodeDevice, MapsListsAndUnknownTags) {
  // Field 39 repeats key "eth0" and the later address wins; the field 40 entry has no value and
  // maps "eth1" to ""; mac_addrs keeps both "aa" entries.
  const std::string base = len(39, len(1, "eth0") + len(2, "10.0.0.1")) + len(39, len(1, "eth0") + len(2, "10.0.0.2")) +
                           len(40, len(1, "eth1")) + len(17, "aa") + len(17, "aa") + len(20, "name");
  const auto d = one_device(base);
  EXPECT_EQ(d.lists->ipv4_addr_by_interface, (v1::StringMap{{"eth0", "10.0.0.2"}}));
  EXPECT_EQ(d.lists->ipv6_addr_by_interface, (v1::StringMap{{"eth1", ""}}));
  EXPECT_EQ(d.lists->mac_addrs, (v1::List<v1::String>{"aa", "aa"}));
  const std::string unknown =
      vint(10, 1) + fixed64(11) + len(14, "x") + group(22, len(1, "y")) + fixed32(47) + len(1000, "z");
  EXPECT_EQ(one_device(unknown + base + unknown), d);
}

TEST(DecodeInterface, ListsSubMessagesAndScalars) {
  // Address lists keep wire order although their fields interleave; the two vlan messages merge
  // into one; speed uses all 64 bits while mtu keeps only the low 32 bits of (1 << 32) + 1500.
  const auto i = one_interface(
      len(8, len(1, "a1")) + len(9, len(1, "s1")) + len(8, len(1, "a2")) + len(9, len(1, "s2")) +  //
      len(27, vint(3, 10)) + len(27, vint(1, 1)) + vint(21, 10'000'000'000ULL) +
      vint(18, (1ULL << 32) + 1500) + vint(1, 2) + vint(6, 0) + vint(4, 77) + len(2, "") +
      len(13, "") + len(14, "") + len(24, "skipped") + vint(24, 1) + len(28, "skipped") + group(99, ""));
  ASSERT_EQ(i.ipv4_addresses.size(), 2u);
  EXPECT_EQ(i.ipv4_addresses[0].address, "a1");
  EXPECT_EQ(i.ipv4_addresses[1].address, "a2");
  ASSERT_EQ(i.ipv4_static_addresses.size(), 2u);
  EXPECT_EQ(i.ipv4_static_addresses[1].address, "s2");
  EXPECT_EQ(i.details->vlan, (v1::redfish_ethernet_interface::Vlan{true, std::nullopt, 10u, std::nullopt}));
  EXPECT_EQ(i.details->speed_mbps, 10'000'000'000ULL);
  EXPECT_EQ(i.details->mtu_size, 1500u);
  EXPECT_EQ(i.details->auto_neg, true);
  EXPECT_EQ(i.details->full_duplex, false);
  EXPECT_EQ(i.details->ethernet_interface_type, 77);
  // An empty dhcp_v4 message is present and equal to a default, while dhcp_v6, never sent, stays
  // absent.
  EXPECT_EQ(i.details->dhcp_v4, v1::redfish_ethernet_interface::DhcPv4{});
  EXPECT_FALSE(i.details->dhcp_v6.has_value());
  EXPECT_EQ(i.ipv6_static_addresses, v1::List<v1::IPv6StaticAddress>{v1::IPv6StaticAddress{}});
  EXPECT_EQ(i.ipv6_static_default_gateways,
            v1::List<v1::IPv6GatewayStaticAddress>{v1::IPv6GatewayStaticAddress{}});
  // The empty gateway entry has no prefix_length, so absence survives inside list elements too.
  EXPECT_FALSE(i.ipv6_static_default_gateways[0].prefix_length.has_value());
}

TEST(DecodeInterface, LaterVlanValueWinsAndEnumKeepsNegative) {
  // The second vlan value 20 replaces 10, and the enum field 4 keeps -1 from a ten-byte varint
  // instead of rejecting it.
  const auto i = one_interface(len(27, vint(3, 10)) + len(27, vint(3, 20)) + key(4, 0) + minus_one());
  EXPECT_EQ(i.details->vlan->vlan_id, 20u);
  EXPECT_EQ(i.details->ethernet_interface_type, -1);
  EXPECT_EQ(one_interface(""), v1::RedfishEthernetInterface{});
}

TEST(DecodeStrings, Utf8IsCheckedOnEveryLengthAndPosition) {
  // Valid multi-byte text at every offset passes; one bad byte anywhere fails.
  const std::string good_char = "\xe2\x82\xac";  // U+20AC
  // For lengths 0 to 39, text followed by a three-byte character decodes intact, and a 0xff
  // inserted at any offset pos from 0 to n makes the whole decode fail.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string text(n, 'a');
    EXPECT_EQ(one_team(len(1, text + good_char)).id, text + good_char);
    for (std::size_t pos = 0; pos <= n; ++pos) {
      std::string bad = text.substr(0, pos);
      bad += '\xff';
      bad.append(text, pos);
      EXPECT_FALSE(v1::decode<v1::FindTeamsResponse>(len(1, len(1, bad)))) << n << " " << pos;
    }
  }
  // Each entry is decoded alone as a team id and must fail.
  const char* invalid[] = {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
  for (const char* bad : invalid) EXPECT_FALSE(v1::decode<v1::FindTeamsResponse>(len(1, len(1, bad))));
}

}  // namespace

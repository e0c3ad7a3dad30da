// Exact bytes of the requests we send and exact texts of decode errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/store/codec.hpp"
#include "proto/store/requests.hpp"
#include "proto/tests/wire_bytes.hpp"

namespace v1 = zelnar::store::v1;
using namespace zelnar::testing::wire_bytes;

namespace {

template <class Request>
std::string encoded(const Request& request) {
  // The buffer starts with six bytes of text, so a stray clear or overwrite inside encode would
  // fail the prefix check below before the prefix is removed.
  std::string out = "prefix";  // encode appends
  v1::encode(request, out);
  EXPECT_EQ(out.substr(0, 6), "prefix");
  out.erase(0, 6);
  // The size reported by encoded_len must equal the bytes encode actually wrote, so a mismatch
  // between the two functions fails every case, the empty one included.
  EXPECT_EQ(out.size(), v1::encoded_len(request));
  return out;
}

// One encoder byte test: name becomes the test name suffix, and encode is a deferred call so each
// request is built inside its own test run rather than at instantiation.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  std::string expected;
};

// Found by googletest through argument lookup, so a failing case prints its name instead of the
// raw bytes of its std::function.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// Builds one field mask path as field 1, length-delimited: key 0x0a is (1 << 3) | 2, then the
// varint length, then the text, so "id" becomes 0a 02 'i' 'd'.
std::string path_bytes(const std::string& path) { return "\x0a" + varint(path.size()) + path; }

// Each EncodeCase runs once through MatchesExpectedBytes, comparing the whole encoded output with
// the expected string.
class EncodeBytes : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeBytes, MatchesExpectedBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(c.encode(), c.expected);
}

// The filter is always made present before the callback runs, so a callback that sets nothing
// still leaves an empty but present filter, which the set_empty_filter case expects to be written
// as key and zero length.
v1::FindDevicesRequest device_request_with(std::function<void(v1::DeviceFilter&)> set) {
  v1::FindDevicesRequest request;
  set(request.filter.emplace());
  return request;
}

// 130 is above 127, so its varint length needs two bytes: 130 is 0x82 0x01.
const std::string long_path(130, 'p');

// Expected strings are whole encodings; an empty expected string means the request writes nothing
// at all, and a case name documents which presence or ordering rule its bytes pin down.
INSTANTIATE_TEST_SUITE_P(
    Requests, EncodeBytes,
    ::testing::Values(
        EncodeCase{"all_teams_is_empty", [] { return encoded(v1::all_teams_request()); }, ""},
        EncodeCase{"service_instances_in_window",
                   [] { return encoded(v1::service_instances_in_window_request()); },
                   bytes({0x1a, 0x46}) + path_bytes("id") + path_bytes("created_at") + path_bytes("deleted_at") +
                       path_bytes("owner_account_id") + path_bytes("stripe_subscription_id")},
        EncodeCase{"devices_of_owner", [] { return encoded(v1::devices_of_owner_request("acct")); },
                   bytes({0x0a, 0x06, 0x62, 0x04, 0x61, 0x63, 0x63, 0x74, 0x2a, 0x04, 0x0a, 0x02, 0x69, 0x64})},
        EncodeCase{"service_instances_of_owner_service_id_first",
                   [] { return encoded(v1::service_instances_of_owner_request("svc", "acct")); },
                   bytes({0x0a, 0x0b, 0x1a, 0x03}) + "svc" + bytes({0x2a, 0x04}) + "acct"},
        EncodeCase{"empty_owner_account_id_is_still_sent",
                   [] { return encoded(device_request_with([](auto& f) { f.owner_account_id = ""; })); },
                   bytes({0x0a, 0x02, 0x62, 0x00})},
        EncodeCase{"set_empty_filter_writes_key_and_zero", [] { return encoded(device_request_with([](auto&) {})); },
                   bytes({0x0a, 0x00})},
        EncodeCase{"set_empty_nested_message_writes_key_and_zero",
                   [] {
                     // The nested message is made present and left empty; like the empty filter,
                     // it must still be written as its key and a zero length.
                     return encoded(device_request_with(
                         [](auto& f) { f.owner_account_id_or_one_of_owner_team_ids.emplace(); }));
                   },
                   bytes({0x0a, 0x03, 0xa2, 0x01, 0x00})},
        EncodeCase{"plain_string_empty_is_left_out",
                   [] {
                     return encoded(device_request_with([](auto& f) {
                       // Only owner_account_id is set inside the nested message, and the expected
                       // bytes hold just that one field, so its unset plain string fields are not
                       // written, unlike the empty optional owner_account_id case above.
                       f.owner_account_id_or_one_of_owner_team_ids.emplace().owner_account_id = "a";
                     }));
                   },
                   bytes({0x0a, 0x06, 0xa2, 0x01, 0x03, 0x0a, 0x01, 'a'})},
        EncodeCase{"repeated_string_keeps_empty_elements",
                   [] { return encoded(device_request_with([](auto& f) { f.ids = {"", "x"}; })); },
                   bytes({0x0a, 0x07, 0x82, 0x01, 0x00, 0x82, 0x01, 0x01, 0x78})},
        EncodeCase{"optional_bool_false_is_sent",
                   [] {
                     // include_deleted is an optional bool set to false; being present, it is
                     // written as a varint 0 rather than omitted.
                     v1::FindServiceInstancesRequest r;
                     r.filter.emplace().include_deleted = false;
                     return encoded(r);
                   },
                   bytes({0x0a, 0x02, 0x30, 0x00})},
        EncodeCase{"long_path_takes_two_length_bytes",
                   [] {
                     v1::FindTeamsRequest r;
                     // One 130-byte path: its entry is key 1 byte + length 0x82 0x01 + 130 bytes =
                     // 133, so the enclosing field mask length is 133, written as 0x85 0x01.
                     r.field_mask.emplace().paths = {long_path};
                     return encoded(r);
                   },
                   bytes({0x1a, 0x85, 0x01, 0x0a, 0x82, 0x01}) + long_path},
        EncodeCase{"every_team_filter_field_in_tag_order",
                   [] {
                     v1::FindTeamsRequest r;
                     // An empty but present field mask is written as its key and zero length,
                     // after the filter, since the output follows field numbers.
                     r.field_mask.emplace();
                     auto& f = r.filter.emplace();
                     // Fields are assigned here in an order unlike their field numbers; the
                     // expected bytes check that the encoder writes them in field number order
                     // instead.
                     f.member_account_id = "m";
                     // An empty id is still present, so it is written as key and zero length at
                     // the head of the filter.
                     f.id = "";
                     f.owner_account_id = "o";
                     return encoded(r);
                   },
                   bytes({0x0a, 0x08, 0x0a, 0x00, 0x12, 0x01, 'o', 0x1a, 0x01, 'm', 0x1a, 0x00})}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ error texts

struct ErrorCase {
  const char* name;
  // Selects the response type error_text decodes; any value other than 0 or 1 falls to service
  // instances.
  int response;  // 0 teams, 1 devices, 2 service instances
  // Complete response bytes, built with the wire_bytes helpers so nesting and lengths stay
  // readable.
  std::string payload;
  std::string text;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Decodes the payload as the chosen response type and returns the error text, or "<decoded>" on
// success, so a case that unexpectedly decodes fails with a readable mismatch instead of touching
// an absent error.
std::string error_text(int response, const std::string& payload) {
  // Generic lambda, because each decode call returns a result of a different response type.
  auto run = [&](auto result) -> std::string {
    if (result) return "<decoded>";
    return result.error().text();
  };
  switch (response) {
    case 0: return run(v1::decode<v1::FindTeamsResponse>(payload));
    case 1: return run(v1::decode<v1::FindDevicesResponse>(payload));
    default: return run(v1::decode<v1::FindServiceInstancesResponse>(payload));
  }
}

class DecodeErrorText : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrorText, IsExact) {
  const auto& c = GetParam();
  EXPECT_EQ(error_text(c.response, c.payload), c.text);
}

// Every expected text starts with this; the boxing test shows it belongs to message() but not to
// description().
const std::string prefix = "failed to decode Protobuf message: ";
// Not valid UTF-8; used for every string field that must be rejected.
const std::string bad_utf8 = "\xc3\x28";

// Wraps body as one Device, field 1 of the devices response.
std::string device(const std::string& body) { return len(1, body); }
// Wraps body as one interface, field 15, inside one device; the error texts for these cases name
// Device.redfish_ethernet_interfaces.
std::string interface_of_device(const std::string& body) { return device(len(15, body)); }

// Each pass wraps the previous result in a group of field 7, so n = 3 gives group(7, group(7,
// group(7, ""))).
std::string nested_groups(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) body = group(7, body);
  return body;
}

// Error texts name the failing fields innermost first, as Message.field pairs joined by ": ",
// before the description; errors inside a map entry or in a group with a mismatched end tag name
// only the enclosing field, and top-level errors name none.
INSTANTIATE_TEST_SUITE_P(
    Responses, DecodeErrorText,
    ::testing::Values(
        ErrorCase{"team_name_not_utf8", 0, len(1, len(7, bad_utf8)),
                  prefix + "Team.name: FindTeamsResponse.teams: invalid string value: data is not UTF-8 encoded"},
        ErrorCase{"timestamp_seconds_eleven_bytes", 2, len(1, len(10, key(1, 0) + eleven_byte_varint())),
                  prefix +
                      "Timestamp.seconds: ServiceInstance.created_at: FindServiceInstancesResponse.service_instances: "
                      "invalid varint"},
        ErrorCase{"zero_key", 0, bytes({0x00}), prefix + "invalid tag value: 0"},
        ErrorCase{"teams_as_varint", 0, vint(1, 3),
                  prefix + "FindTeamsResponse.teams: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"teams_longer_than_payload", 0, key(1, 2) + varint(5) + "abc",
                  prefix + "FindTeamsResponse.teams: buffer underflow"},
        // The team claims 2 bytes; its name field takes 5, still inside the payload.
        ErrorCase{"team_field_past_its_length", 0, key(1, 2) + varint(2) + len(1, "abc"),
                  prefix + "FindTeamsResponse.teams: delimited length exceeded"},
        // An element of a list or map that ends past its message, followed by
        // what looks like more of them, the last longer than the payload: the
        // decoder, which counts elements ahead, must not read on past the end.
        ErrorCase{"team_list_element_past_its_length", 0,
                  key(1, 2) + varint(2) + len(6, "abc") + key(6, 2) + varint(200) + std::string(20, 'x'),
                  prefix + "FindTeamsResponse.teams: delimited length exceeded"},
        ErrorCase{"interface_past_its_device_length", 1,
                  key(1, 2) + varint(2) + len(15, vint(1, 1)) + key(15, 2) + varint(200) + std::string(20, 'x'),
                  prefix + "FindDevicesResponse.devices: delimited length exceeded"},
        ErrorCase{"map_entry_past_its_device_length", 1,
                  key(1, 2) + varint(2) + len(39, "") + key(39, 2) + varint(200) + std::string(20, 'x'),
                  prefix + "FindDevicesResponse.devices: delimited length exceeded"},
        ErrorCase{"wire_type_7_at_top", 0, bytes({0x0f}), prefix + "invalid wire type value: 7"},
        ErrorCase{"key_above_32_bits", 0, varint(0x100000000ULL | 2), prefix + "invalid key value: 4294967298"},
        ErrorCase{"hundred_nested_groups", 2, len(1, nested_groups(100)),
                  prefix + "FindServiceInstancesResponse.service_instances: recursion limit reached"},
        ErrorCase{"mac_addrs_not_utf8", 1, device(len(17, bad_utf8)),
                  prefix + "Device.mac_addrs: FindDevicesResponse.devices: invalid string value: data is not UTF-8 "
                           "encoded"},
        ErrorCase{"tainted_length_delimited", 1, device(len(26, "x")),
                  prefix + "Device.tainted: FindDevicesResponse.devices: invalid wire type: LengthDelimited "
                           "(expected Varint)"},
        ErrorCase{"owner_team_not_utf8", 1, device(len(24, bad_utf8)),
                  prefix + "Device.owner: FindDevicesResponse.devices: invalid string value: data is not UTF-8 "
                           "encoded"},
        ErrorCase{"vlan_id_eleven_bytes", 1, interface_of_device(len(27, key(3, 0) + eleven_byte_varint())),
                  prefix + "Vlan.vlan_id: RedfishEthernetInterface.vlan: Device.redfish_ethernet_interfaces: "
                           "FindDevicesResponse.devices: invalid varint"},
        // The vlan claims 1 byte; its vlan_id field takes 2.
        ErrorCase{"vlan_field_past_its_length", 1, interface_of_device(key(27, 2) + varint(1) + vint(3, 10)),
                  prefix + "RedfishEthernetInterface.vlan: Device.redfish_ethernet_interfaces: "
                           "FindDevicesResponse.devices: delimited length exceeded"},
        ErrorCase{"mtu_size_length_delimited", 1, interface_of_device(len(18, "x")),
                  prefix + "RedfishEthernetInterface.mtu_size: Device.redfish_ethernet_interfaces: "
                           "FindDevicesResponse.devices: invalid wire type: LengthDelimited (expected Varint)"},
        ErrorCase{"ipv6_static_address_not_utf8", 1, interface_of_device(len(13, len(1, bad_utf8))),
                  prefix + "IPv6StaticAddress.address: RedfishEthernetInterface.ipv6_static_addresses: "
                           "Device.redfish_ethernet_interfaces: FindDevicesResponse.devices: invalid string value: "
                           "data is not UTF-8 encoded"},
        ErrorCase{"dhcp_v4_bool_as_fixed32", 1, interface_of_device(len(2, fixed32(1))),
                  prefix + "DhcPv4.dhcp_enabled: RedfishEthernetInterface.dhcp_v4: Device.redfish_ethernet_interfaces: "
                           "FindDevicesResponse.devices: invalid wire type: ThirtyTwoBit (expected Varint)"},
        ErrorCase{"map_key_not_utf8_names_only_the_map", 2, len(1, len(8, len(1, bad_utf8))),
                  prefix + "ServiceInstance.metadata: FindServiceInstancesResponse.service_instances: invalid string "
                           "value: data is not UTF-8 encoded"},
        ErrorCase{"map_value_as_varint", 1, device(len(39, len(1, "k") + vint(2, 1))),
                  prefix + "Device.ipv4_addr_by_interface: FindDevicesResponse.devices: invalid wire type: Varint "
                           "(expected LengthDelimited)"},
        ErrorCase{"map_entry_as_varint", 2, len(1, vint(9, 1)),
                  prefix + "ServiceInstance.private_metadata: FindServiceInstancesResponse.service_instances: invalid "
                           "wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"owner_as_start_group", 0, len(1, group(9, "")),
                  prefix + "Team.owner: FindTeamsResponse.teams: invalid wire type: StartGroup (expected "
                           "LengthDelimited)"},
        ErrorCase{"group_closed_by_other_tag", 0, key(8, 3) + key(9, 4), prefix + "unexpected end group tag"},
        ErrorCase{"end_group_outside_group", 1, device(key(10, 4)),
                  prefix + "FindDevicesResponse.devices: unexpected end group tag"},
        ErrorCase{"group_never_closed", 0, key(8, 3) + vint(1, 1), prefix + "invalid varint"},
        ErrorCase{"unknown_fixed64_truncated", 0, key(2, 1) + "1234567", prefix + "buffer underflow"},
        ErrorCase{"unknown_fixed32_truncated", 2, len(1, key(7, 5) + "123"),
                  prefix + "FindServiceInstancesResponse.service_instances: buffer underflow"},
        ErrorCase{"unknown_length_delimited_truncated", 0, key(3, 2) + varint(10) + "abc",
                  prefix + "buffer underflow"},
        ErrorCase{"tenth_varint_byte_above_one", 0, key(3, 0) + std::string(9, '\xff') + "\x02",
                  prefix + "invalid varint"},
        ErrorCase{"truncated_key", 0, bytes({0x80}), prefix + "invalid varint"},
        ErrorCase{"string_length_past_payload", 0, len(1, key(1, 2) + varint(3) + "a"),
                  prefix + "Team.id: FindTeamsResponse.teams: buffer underflow"},
        ErrorCase{"error_in_second_team_fails_all", 0, len(1, len(1, "ok")) + len(1, len(7, bad_utf8)),
                  prefix + "Team.name: FindTeamsResponse.teams: invalid string value: data is not UTF-8 encoded"}),
    [](const auto& info) { return std::string(info.param.name); });

// A decode error converts to zelnar::Error with the prefixed text as message(), and the original
// DecodeError stays reachable through as() with the bare description.
TEST(DecodeErrorKind, BoxesIntoErrorWithTheSameText) {
  auto result = v1::decode<v1::FindTeamsResponse>(bytes({0x00}));
  // Stops the test before result.error() would be taken from a successful result.
  ASSERT_FALSE(result);
  zelnar::Error boxed = result.error();
  EXPECT_EQ(boxed.message(), prefix + "invalid tag value: 0");
  // Guards the dereference on the next line.
  ASSERT_NE(boxed.as<zelnar::wire::DecodeError>(), nullptr);
  EXPECT_EQ(boxed.as<zelnar::wire::DecodeError>()->description(), "invalid tag value: 0");
}

}  // namespace

#pragma once
// The messages of the Store protocol zelnar.store.v1 as plain values.
//
// Requests, built by the phases and only encoded, use the standard types:
// plain string → std::string; optional → std::optional; repeated →
// std::vector; message field → std::optional<Msg>.
//
// Decoded messages use the compact types of proto/wire/values.hpp, where an
// absent string or list costs a pointer or two: plain string → String;
// optional string → OptionalString; repeated → List (a response's own list
// too); map → StringMap. A message field is a std::optional<Msg> held in
// place: they are all small and mostly arrive with their parent, so a block
// of their own would cost more.
//
// The elements of long lists keep what is rarely set behind Groups, a
// pointer each, allocated with the first of their fields, so that a sparse
// element costs little more than what arrived: Device holds its id and three
// groups (its lists and maps; what it is; who holds it and its history),
// since the Store mostly sends ids alone; a network interface holds its
// lists and one group of the rest. The sizes below are what the memory
// figures of the decode benchmark rest on.
//
// Everywhere: oneof → a small variant; optional scalar → std::optional;
// enumerations → the std::int32_t that arrived.
//
// Their field tables are in proto/store/tables.hpp; the operations in
// proto/store/codec.hpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/wire/values.hpp"
#include "proto/wire/wire.hpp"

namespace zelnar::store::v1 {

using wire::Group;
using wire::List;
using wire::OptionalString;
using wire::String;
using wire::StringMap;

// google.protobuf.Timestamp
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// google.protobuf.FieldMask
struct FieldMask {
  std::vector<std::string> paths;
  friend bool operator==(const FieldMask&, const FieldMask&) = default;
};

// ---------------------------------------------------------------- requests

struct TeamFilter {
  std::optional<std::string> id;
  std::optional<std::string> owner_account_id;
  std::optional<std::string> member_account_id;
  friend bool operator==(const TeamFilter&, const TeamFilter&) = default;
};

struct ServiceInstanceFilter {
  std::optional<std::string> id;
  std::optional<std::string> plan_id;
  std::optional<std::string> service_id;
  std::optional<std::string> device_id;
  std::optional<std::string> owner_account_id;
  std::optional<bool> include_deleted;
  std::optional<std::string> stripe_subscription_id;
  friend bool operator==(const ServiceInstanceFilter&, const ServiceInstanceFilter&) = default;
};

struct OwnerAccountIdOrOneOfOwnerTeamIds {
  std::string owner_account_id;
  std::vector<std::string> owner_team_ids;
  friend bool operator==(const OwnerAccountIdOrOneOfOwnerTeamIds&,
                         const OwnerAccountIdOrOneOfOwnerTeamIds&) = default;
};

struct DeviceFilter {
  std::optional<std::string> id;
  std::optional<std::string> agent_id;
  std::optional<std::string> asset_tag;
  std::optional<std::string> chassis_id;
  std::optional<std::string> description;
  std::optional<std::string> fan_profile_id;
  std::optional<std::string> hat_id;
  std::optional<std::string> last_hostname;
  std::optional<std::string> manufacturer;
  std::optional<std::string> owner_account_id;
  std::optional<std::string> model;
  std::optional<std::string> serial_number;
  std::vector<std::string> ids;
  std::vector<std::string> tag_ids;
  std::optional<std::string> uuid;
  std::vector<std::string> service_instance_ids;
  std::optional<OwnerAccountIdOrOneOfOwnerTeamIds> owner_account_id_or_one_of_owner_team_ids;
  friend bool operator==(const DeviceFilter&, const DeviceFilter&) = default;
};

struct FindTeamsRequest {
  std::optional<TeamFilter> filter;
  std::optional<FieldMask> field_mask;
  friend bool operator==(const FindTeamsRequest&, const FindTeamsRequest&) = default;
};

struct FindDevicesRequest {
  std::optional<DeviceFilter> filter;
  std::optional<FieldMask> field_mask;
  friend bool operator==(const FindDevicesRequest&, const FindDevicesRequest&) = default;
};

struct FindServiceInstancesRequest {
  std::optional<ServiceInstanceFilter> filter;
  std::optional<FieldMask> field_mask;
  friend bool operator==(const FindServiceInstancesRequest&, const FindServiceInstancesRequest&) = default;
};

// ---------------------------------------------------------------- entities

// A oneof member that holds a string.
template <class Tag>
struct StringMember {
  String value;
  friend bool operator==(const StringMember&, const StringMember&) = default;
};

namespace team {
struct OwnerAccountIdTag;
using OwnerAccountId = StringMember<OwnerAccountIdTag>;

// The oneof `owner` of Team: unset, or the owning account's id.
struct Owner {
  static constexpr bool is_oneof = true;
  static constexpr std::array<wire::OneofMember, 1> members{{{9, "owner_account_id"}}};
  std::variant<std::monostate, OwnerAccountId> value;

  bool merge(std::uint32_t tag, wire::WireType type, wire::Input& in, int budget);
  friend bool operator==(const Owner&, const Owner&) = default;
};
}  // namespace team

namespace service_instance {
struct OwnerAccountIdTag;
using OwnerAccountId = StringMember<OwnerAccountIdTag>;

// The oneof `owner` of ServiceInstance: unset, or the owning account's id.
struct Owner {
  static constexpr bool is_oneof = true;
  static constexpr std::array<wire::OneofMember, 1> members{{{2, "owner_account_id"}}};
  std::variant<std::monostate, OwnerAccountId> value;

  bool merge(std::uint32_t tag, wire::WireType type, wire::Input& in, int budget);
  friend bool operator==(const Owner&, const Owner&) = default;
};
}  // namespace service_instance

namespace device {
struct OwnerAccountIdTag;
struct OwnerTeamIdTag;
using OwnerAccountId = StringMember<OwnerAccountIdTag>;
using OwnerTeamId = StringMember<OwnerTeamIdTag>;

// The oneof `owner` of Device: unset, an account's id or a team's id.
struct Owner {
  static constexpr bool is_oneof = true;
  static constexpr std::array<wire::OneofMember, 2> members{
      {{23, "owner_account_id"}, {24, "owner_team_id"}}};
  std::variant<std::monostate, OwnerAccountId, OwnerTeamId> value;

  bool merge(std::uint32_t tag, wire::WireType type, wire::Input& in, int budget);
  friend bool operator==(const Owner&, const Owner&) = default;
};
}  // namespace device

struct Team {
  String id;
  List<String> chassis_ids;
  OptionalString description;
  List<String> device_ids;
  List<String> facility_ids;
  List<String> member_account_ids;
  String name;
  team::Owner owner;
  std::optional<Timestamp> created_at;
  String created_by_account_id;
  std::optional<Timestamp> deleted_at;
  OptionalString deleted_by_account_id;
  std::optional<Timestamp> updated_at;
  OptionalString updated_by_account_id;
  List<String> fan_profile_ids;
  List<String> lambda_ids;
  List<String> lambda_trigger_ids;
  friend bool operator==(const Team&, const Team&) = default;
};

struct ServiceInstance {
  String id;
  service_instance::Owner owner;
  String service_id;
  String plan_id;
  List<String> device_ids;
  List<String> ssh_key_ids;
  StringMap metadata;
  StringMap private_metadata;
  std::optional<Timestamp> created_at;
  String created_by_account_id;
  std::optional<Timestamp> deleted_at;
  OptionalString deleted_by_account_id;
  std::optional<Timestamp> updated_at;
  OptionalString updated_by_account_id;
  OptionalString stripe_subscription_id;
  friend bool operator==(const ServiceInstance&, const ServiceInstance&) = default;
};

// ------------------------------------------------------ network interfaces

struct IPv4Address {
  OptionalString address;
  OptionalString address_origin;
  OptionalString gateway;
  OptionalString subnet_mask;
  friend bool operator==(const IPv4Address&, const IPv4Address&) = default;
};

struct IPv6Address {
  OptionalString address;
  OptionalString address_origin;
  OptionalString address_state;
  std::optional<std::uint32_t> prefix_length;
  friend bool operator==(const IPv6Address&, const IPv6Address&) = default;
};

struct IPv6AddressPolicy {
  OptionalString label;
  std::optional<std::uint32_t> precedence;
  OptionalString prefix;
  friend bool operator==(const IPv6AddressPolicy&, const IPv6AddressPolicy&) = default;
};

struct IPv6StaticAddress {
  String address;
  std::uint32_t prefix_length = 0;
  friend bool operator==(const IPv6StaticAddress&, const IPv6StaticAddress&) = default;
};

struct IPv6GatewayStaticAddress {
  String address;
  std::optional<std::uint32_t> prefix_length;
  friend bool operator==(const IPv6GatewayStaticAddress&, const IPv6GatewayStaticAddress&) = default;
};

namespace redfish_ethernet_interface {

struct Vlan {
  std::optional<bool> tagged;
  std::optional<bool> vlan_enable;
  std::optional<std::uint32_t> vlan_id;
  std::optional<std::uint32_t> vlan_priority;
  friend bool operator==(const Vlan&, const Vlan&) = default;
};

struct DhcPv4 {
  std::optional<bool> dhcp_enabled;
  OptionalString fallback_address;
  std::optional<bool> use_dns_servers;
  std::optional<bool> use_domain_name;
  std::optional<bool> use_gateway;
  std::optional<bool> use_ntp_servers;
  std::optional<bool> use_static_routes;
  friend bool operator==(const DhcPv4&, const DhcPv4&) = default;
};

struct DhcPv6 {
  OptionalString operating_mode;
  std::optional<bool> use_dns_servers;
  std::optional<bool> use_domain_name;
  std::optional<bool> use_ntp_servers;
  std::optional<bool> use_rapid_commit;
  friend bool operator==(const DhcPv6&, const DhcPv6&) = default;
};

struct StatelessAddressAutoConfig {
  std::optional<bool> ipv4_auto_config_enabled;
  std::optional<bool> ipv6_auto_config_enabled;
  friend bool operator==(const StatelessAddressAutoConfig&, const StatelessAddressAutoConfig&) = default;
};

// Every field of RedfishEthernetInterface but its lists, in tag order.
struct Details {
  std::optional<bool> auto_neg;
  std::optional<DhcPv4> dhcp_v4;
  std::optional<DhcPv6> dhcp_v6;
  std::optional<std::int32_t> ethernet_interface_type;  // RedfishEthernetInterfaceType
  OptionalString fqdn;
  std::optional<bool> full_duplex;
  OptionalString host_name;
  OptionalString ipv6_default_gateway;
  OptionalString link_status;
  OptionalString mac_address;
  std::optional<std::uint32_t> max_ipv6_static_addresses;
  std::optional<std::uint32_t> mtu_size;
  OptionalString permanent_mac_address;
  std::optional<std::uint64_t> speed_mbps;
  std::optional<StatelessAddressAutoConfig> stateless_address_auto_config;
  OptionalString team_mode;
  OptionalString uefi_device_path;
  std::optional<Vlan> vlan;
  friend bool operator==(const Details&, const Details&) = default;
};

}  // namespace redfish_ethernet_interface

// An interface holds its lists, a word each, and one pointer to the rest:
// `interface.details->mac_address`.
struct RedfishEthernetInterface {
  List<IPv4Address> ipv4_addresses;
  List<IPv4Address> ipv4_static_addresses;
  List<IPv6Address> ipv6_addresses;
  List<IPv6AddressPolicy> ipv6_address_policy_table;
  List<IPv6StaticAddress> ipv6_static_addresses;
  List<IPv6GatewayStaticAddress> ipv6_static_default_gateways;
  List<String> name_servers;
  List<String> static_name_servers;
  Group<redfish_ethernet_interface::Details> details;
  friend bool operator==(const RedfishEthernetInterface&, const RedfishEthernetInterface&) = default;
};

namespace device {

// Device's repeated and map fields, in tag order.
struct Lists {
  List<String> compatible_plan_ids;
  List<RedfishEthernetInterface> redfish_ethernet_interfaces;
  StringMap mac_addr_by_interface;
  List<String> mac_addrs;
  StringMap ipv4_addr_by_interface;
  StringMap ipv6_addr_by_interface;
  List<String> tag_ids;
  List<String> service_instance_ids;
  List<String> ancestor_chassis_ids;
  List<String> ancestor_facility_ids;
  friend bool operator==(const Lists&, const Lists&) = default;
};

// What the device is: its names, hardware and configuration, in tag order.
struct Details {
  OptionalString agent_id;
  OptionalString asset_tag;
  OptionalString chassis_id;
  OptionalString deb_host_arch;
  OptionalString description;
  OptionalString fan_profile_id;
  OptionalString hat_id;
  OptionalString last_hostname;
  OptionalString last_ip_addr;
  OptionalString manufacturer;
  OptionalString model;
  String name;
  OptionalString netboot_profile_id;
  OptionalString serial_number;
  std::optional<bool> tainted;
  OptionalString uuid;
  std::optional<std::int32_t> indicator_led;  // RedfishIndicatorLed
  OptionalString device_type_id;
  OptionalString oem_json;
  OptionalString config_id;
  friend bool operator==(const Details&, const Details&) = default;
};

// Who holds the device, and when and by whom it was changed, in tag order.
struct Record {
  Owner owner;
  std::optional<Timestamp> created_at;
  String created_by_account_id;
  std::optional<Timestamp> deleted_at;
  OptionalString deleted_by_account_id;
  std::optional<Timestamp> reserved_at;
  OptionalString reserved_by_service_instance_id;
  OptionalString reserved_by_account_id;
  std::optional<Timestamp> updated_at;
  OptionalString updated_by_account_id;
  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace device

// A device as the Store sends it under the field mask "id" costs its id and
// three null pointers. Each group is allocated when the first of its fields
// arrives, and reads as its defaults until then: `device.details->agent_id`,
// `device.lists->mac_addrs`, `device.record->owner`. A device with one field
// more than its id pays for one group of a few hundred bytes at most.
struct Device {
  String id;
  Group<device::Lists> lists;
  Group<device::Details> details;
  Group<device::Record> record;
  friend bool operator==(const Device&, const Device&) = default;
};

// --------------------------------------------------------------- responses

struct FindTeamsResponse {
  List<Team> teams;
  friend bool operator==(const FindTeamsResponse&, const FindTeamsResponse&) = default;
};

struct FindDevicesResponse {
  List<Device> devices;
  friend bool operator==(const FindDevicesResponse&, const FindDevicesResponse&) = default;
};

struct FindServiceInstancesResponse {
  List<ServiceInstance> service_instances;
  friend bool operator==(const FindServiceInstancesResponse&, const FindServiceInstancesResponse&) = default;
};

// The sizes that decoded answers are made of (x86-64).
static_assert(sizeof(Team) == 248);
static_assert(sizeof(ServiceInstance) == 256);
static_assert(sizeof(Device) == 40);
static_assert(sizeof(device::Lists) == 104);
static_assert(sizeof(device::Details) == 304);
static_assert(sizeof(device::Record) == 200);
static_assert(sizeof(RedfishEthernetInterface) == 72);
static_assert(sizeof(redfish_ethernet_interface::Details) == 296);
static_assert(sizeof(IPv4Address) == 64);

// The owner oneofs' account id, or nullopt when the oneof is unset (or, for a
// device, holds a team). The view lives as long as the message.
std::optional<std::string_view> owner_account_id(const Team& team);
std::optional<std::string_view> owner_account_id(const ServiceInstance& instance);
std::optional<std::string_view> owner_account_id(const Device& device);

}  // namespace zelnar::store::v1

#pragma once
// The messages of the Store protocol zelnar.store.v1 as plain values.
// plain string → std::string; optional → std::optional; repeated →
// std::vector; message field → std::optional<Msg>; map → StringMap; oneof →
// a small variant; enumerations → the std::int32_t that arrived.
// Their field tables are in proto/store/tables.hpp; the operations in
// proto/store/codec.hpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "proto/wire/wire.hpp"

namespace zelnar::store::v1 {

using StringMap = std::unordered_map<std::string, std::string>;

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
  std::string value;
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
  std::string id;
  std::vector<std::string> chassis_ids;
  std::optional<std::string> description;
  std::vector<std::string> device_ids;
  std::vector<std::string> facility_ids;
  std::vector<std::string> member_account_ids;
  std::string name;
  team::Owner owner;
  std::optional<Timestamp> created_at;
  std::string created_by_account_id;
  std::optional<Timestamp> deleted_at;
  std::optional<std::string> deleted_by_account_id;
  std::optional<Timestamp> updated_at;
  std::optional<std::string> updated_by_account_id;
  std::vector<std::string> fan_profile_ids;
  std::vector<std::string> lambda_ids;
  std::vector<std::string> lambda_trigger_ids;
  friend bool operator==(const Team&, const Team&) = default;
};

struct ServiceInstance {
  std::string id;
  service_instance::Owner owner;
  std::string service_id;
  std::string plan_id;
  std::vector<std::string> device_ids;
  std::vector<std::string> ssh_key_ids;
  StringMap metadata;
  StringMap private_metadata;
  std::optional<Timestamp> created_at;
  std::string created_by_account_id;
  std::optional<Timestamp> deleted_at;
  std::optional<std::string> deleted_by_account_id;
  std::optional<Timestamp> updated_at;
  std::optional<std::string> updated_by_account_id;
  std::optional<std::string> stripe_subscription_id;
  friend bool operator==(const ServiceInstance&, const ServiceInstance&) = default;
};

// ------------------------------------------------------ network interfaces

struct IPv4Address {
  std::optional<std::string> address;
  std::optional<std::string> address_origin;
  std::optional<std::string> gateway;
  std::optional<std::string> subnet_mask;
  friend bool operator==(const IPv4Address&, const IPv4Address&) = default;
};

struct IPv6Address {
  std::optional<std::string> address;
  std::optional<std::string> address_origin;
  std::optional<std::string> address_state;
  std::optional<std::uint32_t> prefix_length;
  friend bool operator==(const IPv6Address&, const IPv6Address&) = default;
};

struct IPv6AddressPolicy {
  std::optional<std::string> label;
  std::optional<std::uint32_t> precedence;
  std::optional<std::string> prefix;
  friend bool operator==(const IPv6AddressPolicy&, const IPv6AddressPolicy&) = default;
};

struct IPv6StaticAddress {
  std::string address;
  std::uint32_t prefix_length = 0;
  friend bool operator==(const IPv6StaticAddress&, const IPv6StaticAddress&) = default;
};

struct IPv6GatewayStaticAddress {
  std::string address;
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
  std::optional<std::string> fallback_address;
  std::optional<bool> use_dns_servers;
  std::optional<bool> use_domain_name;
  std::optional<bool> use_gateway;
  std::optional<bool> use_ntp_servers;
  std::optional<bool> use_static_routes;
  friend bool operator==(const DhcPv4&, const DhcPv4&) = default;
};

struct DhcPv6 {
  std::optional<std::string> operating_mode;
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

}  // namespace redfish_ethernet_interface

struct RedfishEthernetInterface {
  std::optional<bool> auto_neg;
  std::optional<redfish_ethernet_interface::DhcPv4> dhcp_v4;
  std::optional<redfish_ethernet_interface::DhcPv6> dhcp_v6;
  std::optional<std::int32_t> ethernet_interface_type;  // RedfishEthernetInterfaceType
  std::optional<std::string> fqdn;
  std::optional<bool> full_duplex;
  std::optional<std::string> host_name;
  std::vector<IPv4Address> ipv4_addresses;
  std::vector<IPv4Address> ipv4_static_addresses;
  std::vector<IPv6Address> ipv6_addresses;
  std::vector<IPv6AddressPolicy> ipv6_address_policy_table;
  std::optional<std::string> ipv6_default_gateway;
  std::vector<IPv6StaticAddress> ipv6_static_addresses;
  std::vector<IPv6GatewayStaticAddress> ipv6_static_default_gateways;
  std::optional<std::string> link_status;
  std::optional<std::string> mac_address;
  std::optional<std::uint32_t> max_ipv6_static_addresses;
  std::optional<std::uint32_t> mtu_size;
  std::vector<std::string> name_servers;
  std::optional<std::string> permanent_mac_address;
  std::optional<std::uint64_t> speed_mbps;
  std::optional<redfish_ethernet_interface::StatelessAddressAutoConfig> stateless_address_auto_config;
  std::vector<std::string> static_name_servers;
  std::optional<std::string> team_mode;
  std::optional<std::string> uefi_device_path;
  std::optional<redfish_ethernet_interface::Vlan> vlan;
  friend bool operator==(const RedfishEthernetInterface&, const RedfishEthernetInterface&) = default;
};

struct Device {
  std::string id;
  std::optional<std::string> agent_id;
  std::optional<std::string> asset_tag;
  std::optional<std::string> chassis_id;
  std::vector<std::string> compatible_plan_ids;
  std::optional<std::string> deb_host_arch;
  std::optional<std::string> description;
  std::optional<std::string> fan_profile_id;
  std::optional<std::string> hat_id;
  std::optional<std::string> last_hostname;
  std::optional<std::string> last_ip_addr;
  std::vector<RedfishEthernetInterface> redfish_ethernet_interfaces;
  StringMap mac_addr_by_interface;
  std::vector<std::string> mac_addrs;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::string name;
  std::optional<std::string> netboot_profile_id;
  device::Owner owner;
  std::optional<std::string> serial_number;
  std::optional<bool> tainted;
  std::optional<std::string> uuid;
  std::optional<Timestamp> created_at;
  std::string created_by_account_id;
  std::optional<Timestamp> deleted_at;
  std::optional<std::string> deleted_by_account_id;
  std::optional<Timestamp> reserved_at;
  std::optional<std::string> reserved_by_service_instance_id;
  std::optional<std::string> reserved_by_account_id;
  std::optional<Timestamp> updated_at;
  std::optional<std::string> updated_by_account_id;
  std::optional<std::int32_t> indicator_led;  // RedfishIndicatorLed
  std::optional<std::string> device_type_id;
  StringMap ipv4_addr_by_interface;
  StringMap ipv6_addr_by_interface;
  std::optional<std::string> oem_json;
  std::vector<std::string> tag_ids;
  std::optional<std::string> config_id;
  std::vector<std::string> service_instance_ids;
  std::vector<std::string> ancestor_chassis_ids;
  std::vector<std::string> ancestor_facility_ids;
  friend bool operator==(const Device&, const Device&) = default;
};

// --------------------------------------------------------------- responses

struct FindTeamsResponse {
  std::vector<Team> teams;
  friend bool operator==(const FindTeamsResponse&, const FindTeamsResponse&) = default;
};

struct FindDevicesResponse {
  std::vector<Device> devices;
  friend bool operator==(const FindDevicesResponse&, const FindDevicesResponse&) = default;
};

struct FindServiceInstancesResponse {
  std::vector<ServiceInstance> service_instances;
  friend bool operator==(const FindServiceInstancesResponse&, const FindServiceInstancesResponse&) = default;
};

// The owner oneofs' account id, or nullptr when the oneof is unset (or, for a
// device, holds a team).
const std::string* owner_account_id(const Team& team);
const std::string* owner_account_id(const ServiceInstance& instance);
const std::string* owner_account_id(const Device& device);

}  // namespace zelnar::store::v1

/*
 * Describes every Store message to the wire layer as a Schema specialization: a short name and a
 * constexpr tuple of rows, each pairing a field number and name with the member it fills. Rows
 * follow tag order and may skip numbers. A row with one member pointer reaches a field held in
 * place. A row with two pointers first goes through a Group member of the message. enum_field
 * marks an int32 enumeration kept as the number that arrived. A oneof row points at the oneof
 * struct, whose own merge receives the tag.
 */
#pragma once
// The field table of every message: one row per field (per member, for a
// oneof), in tag order, as store.proto declares them. Decoding, encoding and
// the test against protoc's descriptors all read these rows.
#include <tuple>

#include "proto/store/messages.hpp"
#include "proto/wire/fields.hpp"

namespace zelnar::wire {

// Mirrors google.protobuf.Timestamp, with seconds at 1 as an int64 and nanos at 2 as an int32.
// Entities hold it as std::optional<Timestamp>, so an unset time is distinct from seconds 0.
template <>
struct Schema<store::v1::Timestamp> {
  using M = store::v1::Timestamp;
  static constexpr std::string_view name = "Timestamp";
  static constexpr auto fields = std::tuple{
      field<1>("seconds", &M::seconds),
      field<2>("nanos", &M::nanos)
  };
};

// The only row is the repeated paths list at 1. The request builders fill it, for example with
// {"id"} for one owner's devices, or with five paths for the service-instance window.
template <>
struct Schema<store::v1::FieldMask> {
  using M = store::v1::FieldMask;
  static constexpr std::string_view name = "FieldMask";
  static constexpr auto fields = std::tuple{
      field<1>("paths", &M::paths)
  };
};

// All three fields are std::optional<std::string>, so a filter can set any subset of them.
// all_teams_request leaves the whole filter unset.
template <>
struct Schema<store::v1::TeamFilter> {
  using M = store::v1::TeamFilter;
  static constexpr std::string_view name = "TeamFilter";
  static constexpr auto fields = std::tuple{
      field<1>("id", &M::id),
      field<2>("owner_account_id", &M::owner_account_id),
      field<3>("member_account_id", &M::member_account_id)
  };
};

// Numbers run 1 to 7 with no gaps, and include_deleted at 6 is the only non-string.
// service_instances_of_owner_request sets only 3 and 5.
template <>
struct Schema<store::v1::ServiceInstanceFilter> {
  using M = store::v1::ServiceInstanceFilter;
  static constexpr std::string_view name = "ServiceInstanceFilter";
  static constexpr auto fields = std::tuple{
      field<1>("id", &M::id),
      field<2>("plan_id", &M::plan_id),
      field<3>("service_id", &M::service_id),
      field<4>("device_id", &M::device_id),
      field<5>("owner_account_id", &M::owner_account_id),
      field<6>("include_deleted", &M::include_deleted),
      field<7>("stripe_subscription_id", &M::stripe_subscription_id)
  };
};

// Unlike the filters around it, owner_account_id here is a plain std::string and owner_team_ids a
// vector, so neither row has presence of its own. Presence belongs to the whole message, which
// DeviceFilter holds as an optional at 20.
template <>
struct Schema<store::v1::OwnerAccountIdOrOneOfOwnerTeamIds> {
  using M = store::v1::OwnerAccountIdOrOneOfOwnerTeamIds;
  static constexpr std::string_view name = "OwnerAccountIdOrOneOfOwnerTeamIds";
  static constexpr auto fields = std::tuple{
      field<1>("owner_account_id", &M::owner_account_id),
      field<2>("owner_team_ids", &M::owner_team_ids)
  };
};

// Numbers skip 6, 10 and 14, so a row's tag cannot be worked out from its position. ids, tag_ids
// and service_instance_ids at 16, 17 and 19 are repeated. Every other row is an optional string,
// except the nested message at 20.
template <>
struct Schema<store::v1::DeviceFilter> {
  using M = store::v1::DeviceFilter;
  static constexpr std::string_view name = "DeviceFilter";
  static constexpr auto fields = std::tuple{
      field<1>("id", &M::id),
      field<2>("agent_id", &M::agent_id),
      field<3>("asset_tag", &M::asset_tag),
      field<4>("chassis_id", &M::chassis_id),
      field<5>("description", &M::description),
      field<7>("fan_profile_id", &M::fan_profile_id),
      field<8>("hat_id", &M::hat_id),
      field<9>("last_hostname", &M::last_hostname),
      field<11>("manufacturer", &M::manufacturer),
      field<12>("owner_account_id", &M::owner_account_id),
      field<13>("model", &M::model),
      field<15>("serial_number", &M::serial_number),
      field<16>("ids", &M::ids),
      field<17>("tag_ids", &M::tag_ids),
      field<18>("uuid", &M::uuid),
      field<19>("service_instance_ids", &M::service_instance_ids),
      field<20>("owner_account_id_or_one_of_owner_team_ids", &M::owner_account_id_or_one_of_owner_team_ids)
  };
};

// filter is at 1 and field_mask at 3. all_teams_request sets neither.
template <>
struct Schema<store::v1::FindTeamsRequest> {
  using M = store::v1::FindTeamsRequest;
  static constexpr std::string_view name = "FindTeamsRequest";
  static constexpr auto fields = std::tuple{
      field<1>("filter", &M::filter),
      field<3>("field_mask", &M::field_mask)
  };
};

// Here the mask sits at 5, not at 3 as in the other two requests, so the request tables cannot
// share rows. For devices_of_owner_request, protobuf's key rule (number << 3 | 2 for a
// length-delimited field) gives the filter key 10 and the mask key 42. Inside the filter,
// owner_account_id at 12 gets key 98.
template <>
struct Schema<store::v1::FindDevicesRequest> {
  using M = store::v1::FindDevicesRequest;
  static constexpr std::string_view name = "FindDevicesRequest";
  static constexpr auto fields = std::tuple{
      field<1>("filter", &M::filter),
      field<5>("field_mask", &M::field_mask)
  };
};

// Uses the same numbering as FindTeamsRequest: filter at 1, mask at 3.
// service_instances_in_window_request sets only the mask, with five paths, and no filter.
template <>
struct Schema<store::v1::FindServiceInstancesRequest> {
  using M = store::v1::FindServiceInstancesRequest;
  static constexpr std::string_view name = "FindServiceInstancesRequest";
  static constexpr auto fields = std::tuple{
      field<1>("filter", &M::filter),
      field<3>("field_mask", &M::field_mask)
  };
};

// No row has number 8. The owner oneof takes row 9, the tag listed in team::Owner::members. Every
// row reaches a field held in place in Team, so a decoded team uses no groups.
template <>
struct Schema<store::v1::Team> {
  using M = store::v1::Team;
  static constexpr std::string_view name = "Team";
  static constexpr auto fields = std::tuple{
      field<1>("id", &M::id),
      field<2>("chassis_ids", &M::chassis_ids),
      field<3>("description", &M::description),
      field<4>("device_ids", &M::device_ids),
      field<5>("facility_ids", &M::facility_ids),
      field<6>("member_account_ids", &M::member_account_ids),
      field<7>("name", &M::name),
      field<9>("owner", &M::owner),
      field<10>("created_at", &M::created_at),
      field<11>("created_by_account_id", &M::created_by_account_id),
      field<12>("deleted_at", &M::deleted_at),
      field<13>("deleted_by_account_id", &M::deleted_by_account_id),
      field<14>("updated_at", &M::updated_at),
      field<15>("updated_by_account_id", &M::updated_by_account_id),
      field<16>("fan_profile_ids", &M::fan_profile_ids),
      field<17>("lambda_ids", &M::lambda_ids),
      field<18>("lambda_trigger_ids", &M::lambda_trigger_ids)
  };
};

// The owner oneof is row 2, the tag in service_instance::Owner::members. Number 7 is skipped.
// metadata and private_metadata at 8 and 9 are maps held as StringMap.
template <>
struct Schema<store::v1::ServiceInstance> {
  using M = store::v1::ServiceInstance;
  static constexpr std::string_view name = "ServiceInstance";
  static constexpr auto fields = std::tuple{
      field<1>("id", &M::id),
      field<2>("owner", &M::owner),
      field<3>("service_id", &M::service_id),
      field<4>("plan_id", &M::plan_id),
      field<5>("device_ids", &M::device_ids),
      field<6>("ssh_key_ids", &M::ssh_key_ids),
      field<8>("metadata", &M::metadata),
      field<9>("private_metadata", &M::private_metadata),
      field<10>("created_at", &M::created_at),
      field<11>("created_by_account_id", &M::created_by_account_id),
      field<12>("deleted_at", &M::deleted_at),
      field<13>("deleted_by_account_id", &M::deleted_by_account_id),
      field<14>("updated_at", &M::updated_at),
      field<15>("updated_by_account_id", &M::updated_by_account_id),
      field<16>("stripe_subscription_id", &M::stripe_subscription_id)
  };
};

// All four fields are OptionalString. The same table serves both ipv4_addresses and
// ipv4_static_addresses of an interface.
template <>
struct Schema<store::v1::IPv4Address> {
  using M = store::v1::IPv4Address;
  static constexpr std::string_view name = "IPv4Address";
  static constexpr auto fields = std::tuple{
      field<1>("address", &M::address),
      field<2>("address_origin", &M::address_origin),
      field<3>("gateway", &M::gateway),
      field<4>("subnet_mask", &M::subnet_mask)
  };
};

// prefix_length at 4 is an optional uint32 here, so a sent 0 can be told from no value at all.
template <>
struct Schema<store::v1::IPv6Address> {
  using M = store::v1::IPv6Address;
  static constexpr std::string_view name = "IPv6Address";
  static constexpr auto fields = std::tuple{
      field<1>("address", &M::address),
      field<2>("address_origin", &M::address_origin),
      field<3>("address_state", &M::address_state),
      field<4>("prefix_length", &M::prefix_length)
  };
};

template <>
struct Schema<store::v1::IPv6AddressPolicy> {
  using M = store::v1::IPv6AddressPolicy;
  static constexpr std::string_view name = "IPv6AddressPolicy";
  static constexpr auto fields = std::tuple{
      field<1>("label", &M::label),
      field<2>("precedence", &M::precedence),
      field<3>("prefix", &M::prefix)
  };
};

// Both fields are plain, with no presence. An address sent with prefix_length 0 decodes the same
// as one that leaves it out: both read 0.
template <>
struct Schema<store::v1::IPv6StaticAddress> {
  using M = store::v1::IPv6StaticAddress;
  static constexpr std::string_view name = "IPv6StaticAddress";
  static constexpr auto fields = std::tuple{
      field<1>("address", &M::address),
      field<2>("prefix_length", &M::prefix_length)
  };
};

// Uses the same numbers as IPv6StaticAddress, but prefix_length is optional here, so the two
// message types need separate tables.
template <>
struct Schema<store::v1::IPv6GatewayStaticAddress> {
  using M = store::v1::IPv6GatewayStaticAddress;
  static constexpr std::string_view name = "IPv6GatewayStaticAddress";
  static constexpr auto fields = std::tuple{
      field<1>("address", &M::address),
      field<2>("prefix_length", &M::prefix_length)
  };
};

// Four optional scalars at 1 to 4. The whole Vlan is one optional inside an interface's details
// group.
template <>
struct Schema<store::v1::redfish_ethernet_interface::Vlan> {
  using M = store::v1::redfish_ethernet_interface::Vlan;
  static constexpr std::string_view name = "Vlan";
  static constexpr auto fields = std::tuple{
      field<1>("tagged", &M::tagged),
      field<2>("vlan_enable", &M::vlan_enable),
      field<3>("vlan_id", &M::vlan_id),
      field<4>("vlan_priority", &M::vlan_priority)
  };
};

// dhcp_enabled and the use_* flags are optional bools, so false and unset stay distinct.
// fallback_address at 2 is the only string.
template <>
struct Schema<store::v1::redfish_ethernet_interface::DhcPv4> {
  using M = store::v1::redfish_ethernet_interface::DhcPv4;
  static constexpr std::string_view name = "DhcPv4";
  static constexpr auto fields = std::tuple{
      field<1>("dhcp_enabled", &M::dhcp_enabled),
      field<2>("fallback_address", &M::fallback_address),
      field<3>("use_dns_servers", &M::use_dns_servers),
      field<4>("use_domain_name", &M::use_domain_name),
      field<5>("use_gateway", &M::use_gateway),
      field<6>("use_ntp_servers", &M::use_ntp_servers),
      field<7>("use_static_routes", &M::use_static_routes)
  };
};

// operating_mode at 1 is the only string. The four optional bools follow at 2 to 5.
template <>
struct Schema<store::v1::redfish_ethernet_interface::DhcPv6> {
  using M = store::v1::redfish_ethernet_interface::DhcPv6;
  static constexpr std::string_view name = "DhcPv6";
  static constexpr auto fields = std::tuple{
      field<1>("operating_mode", &M::operating_mode),
      field<2>("use_dns_servers", &M::use_dns_servers),
      field<3>("use_domain_name", &M::use_domain_name),
      field<4>("use_ntp_servers", &M::use_ntp_servers),
      field<5>("use_rapid_commit", &M::use_rapid_commit)
  };
};

template <>
struct Schema<store::v1::redfish_ethernet_interface::StatelessAddressAutoConfig> {
  using M = store::v1::redfish_ethernet_interface::StatelessAddressAutoConfig;
  static constexpr std::string_view name = "StatelessAddressAutoConfig";
  static constexpr auto fields = std::tuple{
      field<1>("ipv4_auto_config_enabled", &M::ipv4_auto_config_enabled),
      field<2>("ipv6_auto_config_enabled", &M::ipv6_auto_config_enabled)
  };
};

// Rows interleave two kinds of storage in tag order. The eight list rows fill members of the
// interface itself, and every other row goes through details. Number 24 has no row.
template <>
struct Schema<store::v1::RedfishEthernetInterface> {
  using M = store::v1::RedfishEthernetInterface;
  using D = store::v1::redfish_ethernet_interface::Details;  // the fields behind M::details
  static constexpr std::string_view name = "RedfishEthernetInterface";
  static constexpr auto fields = std::tuple{
      field<1>("auto_neg", &M::details, &D::auto_neg),
      field<2>("dhcp_v4", &M::details, &D::dhcp_v4),
      field<3>("dhcp_v6", &M::details, &D::dhcp_v6),
      enum_field<4>("ethernet_interface_type", &M::details, &D::ethernet_interface_type),
      field<5>("fqdn", &M::details, &D::fqdn),
      field<6>("full_duplex", &M::details, &D::full_duplex),
      field<7>("host_name", &M::details, &D::host_name),
      field<8>("ipv4_addresses", &M::ipv4_addresses),
      field<9>("ipv4_static_addresses", &M::ipv4_static_addresses),
      field<10>("ipv6_addresses", &M::ipv6_addresses),
      field<11>("ipv6_address_policy_table", &M::ipv6_address_policy_table),
      field<12>("ipv6_default_gateway", &M::details, &D::ipv6_default_gateway),
      field<13>("ipv6_static_addresses", &M::ipv6_static_addresses),
      field<14>("ipv6_static_default_gateways", &M::ipv6_static_default_gateways),
      field<15>("link_status", &M::details, &D::link_status),
      field<16>("mac_address", &M::details, &D::mac_address),
      field<17>("max_ipv6_static_addresses", &M::details, &D::max_ipv6_static_addresses),
      field<18>("mtu_size", &M::details, &D::mtu_size),
      field<19>("name_servers", &M::name_servers),
      field<20>("permanent_mac_address", &M::details, &D::permanent_mac_address),
      field<21>("speed_mbps", &M::details, &D::speed_mbps),
      field<22>("stateless_address_auto_config", &M::details, &D::stateless_address_auto_config),
      field<23>("static_name_servers", &M::static_name_servers),
      field<25>("team_mode", &M::details, &D::team_mode),
      field<26>("uefi_device_path", &M::details, &D::uefi_device_path),
      field<27>("vlan", &M::details, &D::vlan)
  };
};

// Every row except id goes through one of three groups, so a field's number decides where its
// decoded value lands. For example, 2 (agent_id) goes to details, 5 (compatible_plan_ids) to
// lists, and 28 (created_at) to record. Moving a row to another group needs a matching member in
// device::Lists, Details or Record.
template <>
struct Schema<store::v1::Device> {
  using M = store::v1::Device;
  // The groups behind M::lists, M::details and M::record.
  using L = store::v1::device::Lists;
  using D = store::v1::device::Details;
  using R = store::v1::device::Record;
  static constexpr std::string_view name = "Device";
  // Numbers 10, 11, 14 and 22 have no row. Tags 23 and 24 both land in record->owner, which holds
  // the two members of device::Owner (23 owner_account_id, 24 owner_team_id). Both rows carry the
  // oneof's name "owner", and the tag passed to Owner::merge is what separates them.
  static constexpr auto fields = std::tuple{
      field<1>("id", &M::id),
      field<2>("agent_id", &M::details, &D::agent_id),
      field<3>("asset_tag", &M::details, &D::asset_tag),
      field<4>("chassis_id", &M::details, &D::chassis_id),
      field<5>("compatible_plan_ids", &M::lists, &L::compatible_plan_ids),
      field<6>("deb_host_arch", &M::details, &D::deb_host_arch),
      field<7>("description", &M::details, &D::description),
      field<8>("fan_profile_id", &M::details, &D::fan_profile_id),
      field<9>("hat_id", &M::details, &D::hat_id),
      field<12>("last_hostname", &M::details, &D::last_hostname),
      field<13>("last_ip_addr", &M::details, &D::last_ip_addr),
      field<15>("redfish_ethernet_interfaces", &M::lists, &L::redfish_ethernet_interfaces),
      field<16>("mac_addr_by_interface", &M::lists, &L::mac_addr_by_interface),
      field<17>("mac_addrs", &M::lists, &L::mac_addrs),
      field<18>("manufacturer", &M::details, &D::manufacturer),
      field<19>("model", &M::details, &D::model),
      field<20>("name", &M::details, &D::name),
      field<21>("netboot_profile_id", &M::details, &D::netboot_profile_id),
      field<23>("owner", &M::record, &R::owner),
      field<24>("owner", &M::record, &R::owner),
      field<25>("serial_number", &M::details, &D::serial_number),
      field<26>("tainted", &M::details, &D::tainted),
      field<27>("uuid", &M::details, &D::uuid),
      field<28>("created_at", &M::record, &R::created_at),
      field<29>("created_by_account_id", &M::record, &R::created_by_account_id),
      field<30>("deleted_at", &M::record, &R::deleted_at),
      field<31>("deleted_by_account_id", &M::record, &R::deleted_by_account_id),
      field<32>("reserved_at", &M::record, &R::reserved_at),
      field<33>("reserved_by_service_instance_id", &M::record, &R::reserved_by_service_instance_id),
      field<34>("reserved_by_account_id", &M::record, &R::reserved_by_account_id),
      field<35>("updated_at", &M::record, &R::updated_at),
      field<36>("updated_by_account_id", &M::record, &R::updated_by_account_id),
      enum_field<37>("indicator_led", &M::details, &D::indicator_led),
      field<38>("device_type_id", &M::details, &D::device_type_id),
      field<39>("ipv4_addr_by_interface", &M::lists, &L::ipv4_addr_by_interface),
      field<40>("ipv6_addr_by_interface", &M::lists, &L::ipv6_addr_by_interface),
      field<41>("oem_json", &M::details, &D::oem_json),
      field<42>("tag_ids", &M::lists, &L::tag_ids),
      field<43>("config_id", &M::details, &D::config_id),
      field<44>("service_instance_ids", &M::lists, &L::service_instance_ids),
      field<45>("ancestor_chassis_ids", &M::lists, &L::ancestor_chassis_ids),
      field<46>("ancestor_facility_ids", &M::lists, &L::ancestor_facility_ids)
  };
};

// A response table is one repeated row at 1. decode<FindTeamsResponse> adds each teams entry to
// the List, using the Team table above, until the payload ends.
template <>
struct Schema<store::v1::FindTeamsResponse> {
  using M = store::v1::FindTeamsResponse;
  static constexpr std::string_view name = "FindTeamsResponse";
  static constexpr auto fields = std::tuple{
      field<1>("teams", &M::teams)
  };
};

// Each devices entry is decoded with the Device table. Under the {"id"} mask from
// devices_of_owner_request, the only Device row expected is 1, which is held in place.
template <>
struct Schema<store::v1::FindDevicesResponse> {
  using M = store::v1::FindDevicesResponse;
  static constexpr std::string_view name = "FindDevicesResponse";
  static constexpr auto fields = std::tuple{
      field<1>("devices", &M::devices)
  };
};

// Each entry uses the ServiceInstance table. The five paths from
// service_instances_in_window_request correspond to rows 1, 2 (the owner oneof holding
// owner_account_id), 10, 12 and 16.
template <>
struct Schema<store::v1::FindServiceInstancesResponse> {
  using M = store::v1::FindServiceInstancesResponse;
  static constexpr std::string_view name = "FindServiceInstancesResponse";
  static constexpr auto fields = std::tuple{
      field<1>("service_instances", &M::service_instances)
  };
};

}  // namespace zelnar::wire

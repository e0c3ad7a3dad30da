#include "proto/store/codec.hpp"

#include "proto/store/tables.hpp"
#include "proto/wire/fields.hpp"

namespace zelnar::store::v1 {

using wire::Input;
using wire::WireType;

bool team::Owner::merge(std::uint32_t, WireType type, Input& in, int) {
  return wire::merge_oneof_string<OwnerAccountId>(value, type, in);
}

bool service_instance::Owner::merge(std::uint32_t, WireType type, Input& in, int) {
  return wire::merge_oneof_string<OwnerAccountId>(value, type, in);
}

bool device::Owner::merge(std::uint32_t tag, WireType type, Input& in, int) {
  if (tag == members[0].tag) return wire::merge_oneof_string<OwnerAccountId>(value, type, in);
  return wire::merge_oneof_string<OwnerTeamId>(value, type, in);
}

namespace {

template <class Member, class Variant>
std::optional<std::string_view> held_text(const Variant& oneof) {
  const auto* member = std::get_if<Member>(&oneof);
  if (!member) return std::nullopt;
  return member->value.view();
}

}  // namespace

std::optional<std::string_view> owner_account_id(const Team& team) {
  return held_text<team::OwnerAccountId>(team.owner.value);
}

std::optional<std::string_view> owner_account_id(const ServiceInstance& instance) {
  return held_text<service_instance::OwnerAccountId>(instance.owner.value);
}

std::optional<std::string_view> owner_account_id(const Device& device) {
  return held_text<device::OwnerAccountId>(device.record->owner.value);
}

std::size_t encoded_len(const FindTeamsRequest& request) { return wire::encoded_len(request); }
std::size_t encoded_len(const FindDevicesRequest& request) { return wire::encoded_len(request); }
std::size_t encoded_len(const FindServiceInstancesRequest& request) { return wire::encoded_len(request); }

void encode(const FindTeamsRequest& request, std::string& out) { wire::encode_message(request, out); }
void encode(const FindDevicesRequest& request, std::string& out) { wire::encode_message(request, out); }
void encode(const FindServiceInstancesRequest& request, std::string& out) {
  wire::encode_message(request, out);
}

namespace {

template <class Response>
std::expected<Response, wire::DecodeError> decode_response(std::string_view payload) {
  Response response;
  Input in(payload);
  if (!wire::merge_until(response, in, in.end, nesting_budget)) return std::unexpected(std::move(in.error));
  return response;
}

}  // namespace

template <>
std::expected<FindTeamsResponse, wire::DecodeError> decode<FindTeamsResponse>(std::string_view payload) {
  return decode_response<FindTeamsResponse>(payload);
}

template <>
std::expected<FindDevicesResponse, wire::DecodeError> decode<FindDevicesResponse>(std::string_view payload) {
  return decode_response<FindDevicesResponse>(payload);
}

template <>
std::expected<FindServiceInstancesResponse, wire::DecodeError> decode<FindServiceInstancesResponse>(
    std::string_view payload) {
  return decode_response<FindServiceInstancesResponse>(payload);
}

}  // namespace zelnar::store::v1

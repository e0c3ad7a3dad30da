/*
 * Reads the owner oneof of a decoded team, service instance or device as an optional account id,
 * through one helper that checks which variant alternative is held.
 */
#include "proto/store/owners.hpp"

#include <variant>

namespace zelnar::store::v1 {

namespace {

// Gives nullopt both for monostate and for any other alternative, such as a device's OwnerTeamId,
// so a caller cannot tell those cases apart.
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

}  // namespace zelnar::store::v1

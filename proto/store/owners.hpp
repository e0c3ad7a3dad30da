#pragma once
// Who owns a decoded team, service instance or device: the owner oneofs read
// as the one question the job asks of them.
#include <optional>
#include <string_view>

#include "proto/src/generated/zelnar.store.v1/messages.hpp"

namespace zelnar::store::v1 {

// The owner oneof's account id, or nullopt when the oneof is unset (or, for a
// device, holds a team). The view lives as long as the message.
std::optional<std::string_view> owner_account_id(const Team& team);
std::optional<std::string_view> owner_account_id(const ServiceInstance& instance);
std::optional<std::string_view> owner_account_id(const Device& device);

}  // namespace zelnar::store::v1

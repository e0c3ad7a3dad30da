#pragma once
// Device usage: every service instance that existed during the billing day
// and carries a subscription is charged its owner's device count.
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "proto/src/generated/zelnar.store.v1/client.hpp"
#include "proto/src/generated/zelnar.store.v1/messages.hpp"
#include "stripe/client.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage::service_instance_devices {

inline constexpr std::string_view kTarget =
    "zelnar_billing::cmd::stripe::send_daily_usage::service_instance_devices";

zelnar::Result<void> process(zelnar::store::v1::StoreClient& store, const zelnar::stripe_api::Client& stripe,
                             std::string_view billing_day);

// Counts the owner's devices and records them on `item` at the day's noon.
zelnar::Result<void> send_to_stripe(zelnar::store::v1::StoreClient& store, const zelnar::stripe_api::Client& stripe,
                                    const zelnar::store::v1::ServiceInstance& instance,
                                    const zelnar::stripe_api::SubscriptionItem& item, std::string_view billing_day);

// Created before `end` and not deleted before `start`; timestamps that are
// absent or not valid instants place no bound.
bool in_window(const zelnar::store::v1::ServiceInstance& instance, std::int64_t start, std::int64_t end);

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage::service_instance_devices

#pragma once
// Team-membership usage: each live team with members and an owner is charged
// its member count on the owner's systems-management subscription.
#include <string_view>

#include "common/error.hpp"
#include "proto/src/generated/zelnar.store.v1/client.hpp"
#include "stripe/client.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage::systems_mgmt_team_members {

inline constexpr std::string_view kTarget =
    "zelnar_billing::cmd::stripe::send_daily_usage::systems_mgmt_team_members";

inline constexpr std::string_view SYSTEMS_MGMT_SERVICE_ID = "c0fmuk2btmiltagla5d0";

zelnar::Result<void> process(zelnar::store::v1::StoreClient& store, const zelnar::stripe_api::Client& stripe,
                             std::string_view billing_day);

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage::systems_mgmt_team_members

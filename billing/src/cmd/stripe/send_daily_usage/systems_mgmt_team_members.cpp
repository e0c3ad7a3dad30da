/*
 * Charges team-membership usage for the billing day. process reads every team and skips those
 * deleted before the day's start, those without members and those without an owner. For each
 * remaining team it asks the Store for the owner's systems-management instances and records the
 * member count on the first instance's device-meter item. A missing instance or a failed lookup
 * skips one team. A Store or Stripe request error, or an unparsable day, ends the phase.
 */
#include "cmd/stripe/send_daily_usage/systems_mgmt_team_members.hpp"

#include <cstdint>
#include <string>

#include "cmd/stripe/send_daily_usage/billing_day.hpp"
#include "cmd/stripe/send_daily_usage/find_subscription_item_for_meter.hpp"
#include "logging.hpp"
#include "proto/store/owners.hpp"
#include "proto/store/requests.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage::systems_mgmt_team_members {

namespace v1 = zelnar::store::v1;

zelnar::Result<void> process(v1::StoreClient& store, const zelnar::stripe_api::Client& stripe,
                             std::string_view billing_day) {
  // The day is parsed before any Store call, so a bad day fails without querying teams.
  ZB_ASSIGN_OR_RETURN(const std::int64_t start, day_start(billing_day));
  ZB_ASSIGN_OR_RETURN(const auto& teams, store.find_teams(v1::all_teams_request()));

  for (const v1::Team& team : teams.message.teams) {
    // A team deleted during the day or later is still charged: with start=1000, deleted_at 999
    // skips it and 1000 keeps it.
    if (team.deleted_at && team.deleted_at->seconds < start) continue;
    if (team.member_account_ids.empty()) continue;
    // Every stored entry is counted, repeated ids included.
    const std::uint64_t team_member_count = team.member_account_ids.size();
    const auto owner = v1::owner_account_id(team);
    if (!owner) continue;
    const std::string owner_account_id(*owner);

    ZB_ASSIGN_OR_RETURN(const auto& instances,
                        store.find_service_instances(v1::service_instances_of_owner_request(
                            std::string(SYSTEMS_MGMT_SERVICE_ID), owner_account_id)));
    if (instances.message.service_instances.empty()) {
      logging::error(kTarget, "Failed to locate a service instance to charge for team memberships",
                     {{"team_id", std::string(team.id)}});
      continue;
    }
    // Only the first instance is charged, even when a later one has a subscription.
    const v1::ServiceInstance& instance = instances.message.service_instances.front();
    if (!instance.stripe_subscription_id) continue;

    auto item = find_subscription_item_for_meter(stripe, *instance.stripe_subscription_id, kDeviceMeter);
    if (!item) {
      log_failed_retrieval(kTarget, "Failed to retrieve the Stripe subscription to charge for team memberships",
                           {"team_id", std::string(team.id)}, *instance.stripe_subscription_id, item.error());
      continue;
    }

    ZB_ASSIGN_OR_RETURN(const std::int64_t noon, day_noon(billing_day));
    // Set is passed explicitly, whereas the device phase leaves the action to the client's
    // default.
    ZB_RETURN_IF_ERROR(stripe.create_usage_record(
        item->id, {.quantity = team_member_count, .action = zelnar::stripe_api::UsageAction::Set, .timestamp = noon}));

    logging::info(kTarget, "Sent usage to Stripe",
                  {{"owner_account_id", owner_account_id},
                   {"team_member_count", std::to_string(team_member_count)},
                   {"stripe_subscription_item_id", item->id}});
  }
  return {};
}

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage::systems_mgmt_team_members

/*
 * Charges device usage for the billing day. process keeps the instances from the Store's window
 * request that fall in_window of the day's bounds. For each one with a subscription, it finds the
 * device-meter item and calls send_to_stripe. send_to_stripe counts the owner's devices in the
 * Store and creates a usage record at the day's noon. A failed item lookup skips one instance.
 * Errors from the Store, the day parse or send_to_stripe end the phase, leaving later instances
 * uncharged.
 */
#include "cmd/stripe/send_daily_usage/service_instance_devices.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/stripe/send_daily_usage/billing_day.hpp"
#include "cmd/stripe/send_daily_usage/find_subscription_item_for_meter.hpp"
#include "logging.hpp"
#include "proto/store/owners.hpp"
#include "proto/store/requests.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage::service_instance_devices {

namespace v1 = zelnar::store::v1;

namespace {

// A timestamp counts only if present and if is_valid_instant accepts its seconds and nanos;
// otherwise it places no bound.
bool valid(const std::optional<v1::Timestamp>& t) { return t && is_valid_instant(t->seconds, t->nanos); }

}  // namespace

bool in_window(const v1::ServiceInstance& instance, std::int64_t start, std::int64_t end) {
  // Creation exactly at end, the next day's start, is outside: with end=86400, created_at 86400
  // gives false.
  if (valid(instance.created_at) && instance.created_at->seconds >= end) return false;
  // Deletion exactly at start still counts: with start=0, deleted_at 0 gives true and deleted_at
  // -1 gives false.
  if (valid(instance.deleted_at)) return instance.deleted_at->seconds >= start;
  return true;
}

zelnar::Result<void> process(v1::StoreClient& store, const zelnar::stripe_api::Client& stripe,
                             std::string_view billing_day) {
  ZB_ASSIGN_OR_RETURN(const auto& response, store.find_service_instances(v1::service_instances_in_window_request()));
  const auto& instances = response.message.service_instances;

  // The window is computed only now: a day that does not parse fails after the
  // Store has been asked.
  ZB_ASSIGN_OR_RETURN(const DayBounds day, day_bounds(billing_day));

  std::vector<const v1::ServiceInstance*> selected;
  for (const v1::ServiceInstance& instance : instances) {
    if (in_window(instance, day.start, day.end)) selected.push_back(&instance);
  }
  logging::info(kTarget,
                fmt::format("Found {} service instances provisioned on {}", selected.size(), billing_day));

  for (const v1::ServiceInstance* instance : selected) {
    // Instances without a subscription are included in the count logged above but are never
    // charged.
    if (!instance->stripe_subscription_id) continue;
    auto item = find_subscription_item_for_meter(stripe, *instance->stripe_subscription_id, kDeviceMeter);
    if (!item) {
      log_failed_retrieval(kTarget, "Failed to retrieve the Stripe subscription to charge for devices",
                           {"service_instance_id", std::string(instance->id)}, *instance->stripe_subscription_id,
                           item.error());
      continue;
    }
    // Unlike a failed lookup, any error here stops the phase and leaves the remaining selected
    // instances uncharged.
    ZB_RETURN_IF_ERROR(send_to_stripe(store, stripe, *instance, *item, billing_day));
  }
  return {};
}

zelnar::Result<void> send_to_stripe(v1::StoreClient& store, const zelnar::stripe_api::Client& stripe,
                                    const v1::ServiceInstance& instance,
                                    const zelnar::stripe_api::SubscriptionItem& item, std::string_view billing_day) {
  const auto owner = v1::owner_account_id(instance);
  if (!owner) {
    // Without an owner there is nobody whose devices could be counted; a
    // silent skip would leave a paid subscription unbilled.
    return zelnar::fail(zelnar::Error::plain(
        fmt::format("Service instance {} has a subscription but no owner account", instance.id)));
  }
  const std::string owner_account_id(*owner);

  ZB_ASSIGN_OR_RETURN(const auto& devices, store.find_devices(v1::devices_of_owner_request(owner_account_id)));
  // The Store is asked for the devices of the owner, so two instances of one owner each report
  // that same count.
  const std::uint64_t device_count = devices.message.devices.size();

  ZB_ASSIGN_OR_RETURN(const std::int64_t noon, day_noon(billing_day));
  // No action is given here, unlike the team phase's Set, so the client's default action applies.
  ZB_RETURN_IF_ERROR(stripe.create_usage_record(item.id, {.quantity = device_count, .timestamp = noon}));

  logging::info(kTarget, fmt::format("Sent Account={} subscription_item_id={} device_count={} usage to Stripe",
                                     owner_account_id, item.id, device_count));
  return {};
}

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage::service_instance_devices

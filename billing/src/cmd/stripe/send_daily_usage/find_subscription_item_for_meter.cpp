/*
 * Finds the metered subscription item that the usage phases charge, and logs their failed lookups.
 * The lookup parses the id, retrieves the subscription and scans its items in Stripe's order,
 * returning the first match on price metadata "meter". The logging helper writes an ERROR line
 * only for Stripe request errors.
 */
#include "cmd/stripe/send_daily_usage/find_subscription_item_for_meter.hpp"

#include <string>
#include <utility>

#include "logging.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage {

zelnar::Result<zelnar::stripe_api::SubscriptionItem> find_subscription_item_for_meter(
    const zelnar::stripe_api::Client& client, std::string_view subscription_id, std::string_view meter) {
  ZB_ASSIGN_OR_RETURN(const auto id, zelnar::stripe_api::SubscriptionId::parse(subscription_id));
  // Retrieved anew on every call: two callers sharing a subscription each
  // see Stripe's current items.
  ZB_ASSIGN_OR_RETURN(const auto subscription, client.retrieve_subscription(id));

  // The first match wins, so a later item with the same meter is never reached.
  for (const zelnar::stripe_api::SubscriptionItem& item : subscription.items) {
    if (!item.price) {
      logging::warn(kFindItemTarget, "Subscription item " + item.id + " is missing price info");
      continue;
    }
    if (!item.price->metadata) {
      logging::warn(kFindItemTarget, "Subscription item " + item.id + " is missing price metadata");
      continue;
    }
    auto entry = item.price->metadata->find("meter");
    if (entry == item.price->metadata->end()) {
      logging::warn(kFindItemTarget, "Subscription item " + item.id + " is missing price metadata meter key");
      continue;
    }
    if (entry->second == meter) return item;
  }
  // Also reached when the subscription has no items, or when every item was passed over with a
  // warning.
  return zelnar::fail(zelnar::Error::plain("No subscription item found matching meter"));
}

void log_failed_retrieval(std::string_view target, std::string_view message, logging::Field subject,
                          std::string_view subscription_id, const zelnar::Error& error) {
  // Any other error is passed over here, because the lookup has already left its own line for it.
  if (error.as<zelnar::stripe_api::RequestError>() == nullptr) return;
  logging::error(target, message,
                 {std::move(subject),
                  {"stripe_subscription_id", std::string(subscription_id)},
                  {"error", error.debug()}});
}

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage

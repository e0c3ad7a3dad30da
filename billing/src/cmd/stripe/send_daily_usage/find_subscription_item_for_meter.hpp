#pragma once
// Finds, on one Stripe subscription, the item whose price metadata "meter"
// names the given meter: the item a usage record is created on.
#include <string_view>

#include "common/error.hpp"
#include "logging.hpp"
#include "stripe/client.hpp"
#include "stripe/objects.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage {

inline constexpr std::string_view kFindItemTarget =
    "zelnar_billing::cmd::stripe::send_daily_usage::find_subscription_item_for_meter";

// The meter both usage phases charge: the team-membership phase has none of
// its own.
inline constexpr std::string_view kDeviceMeter = "device";

// Refuses an id that doesn't begin with "sub_" (one line on standard error,
// no request), else retrieves the subscription once and returns a copy of
// the first item whose price metadata "meter" equals `meter` byte for byte.
// Items without price, metadata or "meter" key get a WARN line each and are
// passed over. Errors: the id-format error, the Stripe client's error
// unchanged (a stripe_api::RequestError), or "No subscription item found
// matching meter".
zelnar::Result<zelnar::stripe_api::SubscriptionItem> find_subscription_item_for_meter(
    const zelnar::stripe_api::Client& client, std::string_view subscription_id, std::string_view meter);

// A phase skips what a failed lookup was for. A refused id and a subscription
// without the meter's item have left the lookup's own lines; a failed request
// to Stripe has left none, so it gets the phase's ERROR line: `message` under
// `target`, with `subject` (what was to be charged), `stripe_subscription_id`
// and `error`. Other errors are passed over.
void log_failed_retrieval(std::string_view target, std::string_view message, logging::Field subject,
                          std::string_view subscription_id, const zelnar::Error& error);

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage

// Module `cmd::stripe::send_daily_usage`: the daily usage job, from the
// billing day and the Store channel to its two phases.
#include "cmd/stripe/send_daily_usage/mod.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "cmd/stripe/send_daily_usage/billing_day.hpp"
#include "cmd/stripe/send_daily_usage/service_instance_devices.hpp"
#include "cmd/stripe/send_daily_usage/systems_mgmt_team_members.hpp"
#include "common/utf8.hpp"
#include "logging.hpp"
#include "proto/src/generated/zelnar.store.v1/client.hpp"
#include "store_client.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage {

zelnar::Result<void> run(asio::io_context& io, Opts opts, zelnar::stripe_api::Client stripe_client) {
  // An explicit --date is not checked here. A bad day fails later inside a phase; in the device
  // phase that happens after the Store has been queried.
  const std::string billing_day = opts.yyyy_mm_dd ? std::move(*opts.yyyy_mm_dd) : default_billing_day();

  const char* store_url = std::getenv("STORE_URL");
  if (store_url == nullptr || !zelnar::is_valid_utf8(store_url)) {
    logging::error(kTarget, "A STORE_URL env var is required");
    // _Exit ends the process at once with status 1. It skips static destructors, the runtime
    // shutdown and the "Error:" line that entry::run would write.
    std::_Exit(1);
  }

  ZB_ASSIGN_OR_RETURN(auto channel, store_client::new_channel(io, std::string(store_url)));
  zelnar::store::v1::StoreClient store(std::move(channel));
  logging::info(kTarget, "Connected to Store", {{"store_url", store_url}});

  // When the device phase fails, the run returns before the team phase, so no team-membership
  // usage is sent.
  ZB_RETURN_IF_ERROR(service_instance_devices::process(store, stripe_client, billing_day));
  // The team phase's outcome is the outcome of the whole run.
  return systems_mgmt_team_members::process(store, stripe_client, billing_day);
}

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage

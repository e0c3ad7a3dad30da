#pragma once
// Module `cmd::stripe::send_daily_usage`: the daily usage job, which fixes the
// billing day, connects to the Store and runs the device phase, then the
// team-membership phase. The phases are modules below it, in the files
// beside this one.
#include <string_view>

#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "opts.hpp"
#include "stripe/client.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage {

inline constexpr std::string_view kTarget = "zelnar_billing::cmd::stripe::send_daily_usage";

zelnar::Result<void> run(asio::io_context& io, Opts opts, zelnar::stripe_api::Client stripe_client);

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage

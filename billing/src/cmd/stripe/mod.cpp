// Module `cmd::stripe`: the `stripe` command, from the secret key to the job.
#include "cmd/stripe/mod.hpp"

#include <cstdlib>
#include <string>

#include "cmd/stripe/send_daily_usage/mod.hpp"
#include "common/utf8.hpp"
#include "logging.hpp"
#include "stripe/client.hpp"

namespace zelnar_billing::cmd::stripe {

zelnar::Result<void> run(asio::io_context& io, Opts opts) {
  const char* token = std::getenv(kAccessTokenVariable);
  if (!token || !zelnar::is_valid_utf8(token)) {
    logging::error(kTarget, std::string("A ") + kAccessTokenVariable + " env var is required");
    // Nothing further runs: no client, no job, no outcome report.
    std::_Exit(1);
  }
  ZB_ASSIGN_OR_RETURN(auto client, zelnar::stripe_api::Client::create(std::string(token)));
  return std::visit(
      [&](auto&& job) { return send_daily_usage::run(io, std::move(job.opts), std::move(client)); },
      std::move(opts.subcommand));
}

}  // namespace zelnar_billing::cmd::stripe

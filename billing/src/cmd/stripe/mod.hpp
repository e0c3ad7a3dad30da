#pragma once
// Module `cmd::stripe`: the `stripe` command, which takes the secret key from
// the environment, creates the Stripe client and runs the chosen job with it.
#include <string_view>

#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "opts.hpp"

namespace zelnar_billing::cmd::stripe {

inline constexpr std::string_view kTarget = "zelnar_billing::cmd::stripe";
inline constexpr const char* kAccessTokenVariable = "STRIPE_ACCESS_TOKEN";

// Ends the process with status 1 when the key is missing or not UTF-8;
// otherwise returns the job's result unchanged.
zelnar::Result<void> run(asio::io_context& io, Opts opts);

}  // namespace zelnar_billing::cmd::stripe

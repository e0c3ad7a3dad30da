#pragma once
// Decoding of Stripe's answers: a 2xx answer must hold the expected object,
// any other status Stripe's error object. Pure functions of the status and the
// body, so they can be tested and fuzzed without a connection.
#include <string_view>

#include "common/error.hpp"
#include "stripe/objects.hpp"

namespace zelnar::stripe_api {

Result<Subscription> decode_subscription_answer(long status, std::string_view body);
Result<UsageRecord> decode_usage_record_answer(long status, std::string_view body);

}  // namespace zelnar::stripe_api

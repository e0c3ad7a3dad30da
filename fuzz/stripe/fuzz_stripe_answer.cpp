// Stripe's answers, any bytes: the first byte picks the operation and the
// status, the rest is the body. Decoding must never crash or throw, and an
// error's debug form must stay on one line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stripe/decode.hpp"

namespace {

constexpr long kStatuses[] = {200, 201, 204, 301, 400, 401, 402, 404, 409, 429, 500, 502, 503, 504, 0, 99};

template <class T>
void check(const zelnar::Result<T>& result) {
  if (result) return;
  std::string debug = result.error().debug();
  std::string message = result.error().message();
  if (debug.find('\n') != std::string::npos || debug.find('\r') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const long status = kStatuses[selector & 0x0f];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (selector & 0x10) {
    check(zelnar::stripe_api::decode_usage_record_answer(status, body));
  } else {
    auto subscription = zelnar::stripe_api::decode_subscription_answer(status, body);
    check(subscription);
    if (subscription) {
      for (const auto& item : subscription->items) {
        if (item.price && item.price->metadata) (void)item.price->metadata->count("meter");
      }
    }
  }
  return 0;
}

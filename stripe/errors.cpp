/*
 * Gives each Stripe error kind two texts: message, a sentence for people, and debug, a one-line,
 * struct-like form in which every text field goes through quoted. Optional fields of Stripe's
 * error object show as Some(...) or None, so an absent field is told apart from an empty one. The
 * doubled braces in the debug formats are fmt's escape for literal braces.
 */
#include "stripe/errors.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "stripe/objects.hpp"

namespace zelnar::stripe_api {
namespace {

// Some with the quoted text when a value is present, even an empty one; None only when absent.
std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", quoted(*value)) : std::string("None");
}

}  // namespace

// Forwards to the common quoting, so every debug form here escapes text the same way.
std::string quoted(std::string_view text) { return zelnar::quoted(text); }

std::string ApiError::message() const {
  // Only Stripe's message goes into this line; the other fields show only in debug. Without a
  // message, "(no message)" takes its place.
  return fmt::format("Stripe answered with status {}: {}", status_, error_.message.value_or("(no message)"));
}

std::string ApiError::debug() const {
  return fmt::format(
      "StripeApiError {{ status: {}, type: {}, message: {}, code: {}, decline_code: {}, charge: {}, param: {} }}",
      status_, optional_quoted(error_.type), optional_quoted(error_.message), optional_quoted(error_.code),
      optional_quoted(error_.decline_code), optional_quoted(error_.charge), optional_quoted(error_.param));
}

std::string ConnectionError::message() const { return fmt::format("Stripe request failed: {}", text_); }

std::string ConnectionError::debug() const {
  // The curl code prints as a bare number and the text quoted.
  return fmt::format("StripeConnectionError {{ curl_code: {}, text: {} }}", curl_code_, quoted(text_));
}

std::string DecodeError::message() const {
  return fmt::format("Stripe's answer (status {}) could not be decoded: {}", status_, what_);
}

std::string DecodeError::debug() const {
  return fmt::format("StripeDecodeError {{ status: {}, what: {} }}", status_, quoted(what_));
}

std::string RootsError::message() const {
  return fmt::format("No usable root certificates from {}: {}", source_, cause_);
}

std::string RootsError::debug() const {
  return fmt::format("StripeRootsError {{ source: {}, cause: {} }}", quoted(source_), quoted(cause_));
}

std::string KeyError::message() const {
  return "The Stripe secret key holds a control character (such as a line break), which cannot be sent in an HTTP "
         "header";
}

// A KeyError holds no field, so its debug form carries only its own fixed message.
std::string KeyError::debug() const { return fmt::format("StripeKeyError {{ cause: {} }}", quoted(message())); }

std::string IdFormatError::message() const {
  return fmt::format("bad id is: {} (expected: \"{}\") for SubscriptionId", text_, SubscriptionId::kPrefix);
}

std::string IdFormatError::debug() const {
  return fmt::format("StripeIdFormatError {{ text: {}, expected_prefix: {} }}", quoted(text_),
                     quoted(SubscriptionId::kPrefix));
}

}  // namespace zelnar::stripe_api

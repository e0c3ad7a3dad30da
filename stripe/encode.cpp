/*
 * Builds request text from arguments: percent-encoding for ids and form values, and the usage
 * record's form body.
 */
#include "stripe/encode.hpp"

#include <fmt/format.h>

namespace zelnar::stripe_api {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned char keeps those from 0x80 up positive, so c >> 4 indexes kHex: byte
  // 0xE9 gives "%E9", a space gives "%20".
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Any value but Set gives "increment".
std::string_view to_string(UsageAction action) {
  return action == UsageAction::Set ? "set" : "increment";
}

// quantity and timestamp are decimal integers and need no encoding; quantity 3, action Set and no
// timestamp give "quantity=3&action=set".
std::string usage_record_form(const UsageRecordParams& params) {
  std::string body = fmt::format("quantity={}", params.quantity);
  if (params.action) body += fmt::format("&action={}", percent_encode(to_string(*params.action)));
  if (params.timestamp) body += fmt::format("&timestamp={}", *params.timestamp);
  return body;
}

}  // namespace zelnar::stripe_api

// Any payload either decodes or yields a decode error, as each of the three
// responses; never a crash, a hang, a leak or an out-of-bounds read. What
// decodes copies to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/store/codec.hpp"

namespace v1 = zelnar::store::v1;

namespace {

template <class Response>
void decode_as(std::string_view payload) {
  auto result = v1::decode<Response>(payload);
  if (result) {
    const Response copy = *result;
    if (!(copy == *result)) std::abort();
  } else {
    // Every error carries its description under the fixed prefix.
    constexpr std::string_view prefix = "failed to decode Protobuf message: ";
    const auto text = result.error().text();
    if (text.substr(0, prefix.size()) != prefix || result.error().description().empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  decode_as<v1::FindTeamsResponse>(payload);
  decode_as<v1::FindDevicesResponse>(payload);
  decode_as<v1::FindServiceInstancesResponse>(payload);
  return 0;
}

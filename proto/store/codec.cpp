/*
 * Connects the three request encoders and three response decoders declared in codec.hpp to the
 * table-driven wire routines, which walk each message's Schema rows. Encoding and length go
 * straight to the wire layer. Each decoder specialization goes through one shared helper, which
 * merges the whole payload in a single pass and reports the first error it meets.
 */
#include "proto/store/codec.hpp"

#include "proto/src/generated/zelnar.store.v1/tables.hpp"
#include "proto/wire/table_codec.hpp"

namespace zelnar::store::v1 {

using wire::Input;

std::size_t encoded_len(const FindTeamsRequest& request) { return wire::encoded_len(request); }
std::size_t encoded_len(const FindDevicesRequest& request) { return wire::encoded_len(request); }
std::size_t encoded_len(const FindServiceInstancesRequest& request) { return wire::encoded_len(request); }

void encode(const FindTeamsRequest& request, std::string& out) { wire::encode_message(request, out); }
void encode(const FindDevicesRequest& request, std::string& out) { wire::encode_message(request, out); }
void encode(const FindServiceInstancesRequest& request, std::string& out) {
  wire::encode_message(request, out);
}

namespace {

// Starts from a default-constructed message and merges fields until the input's end, with the
// budget set to nesting_budget. On failure the partly filled message is discarded, and only the
// error recorded in the Input is moved out.
template <class Response>
std::expected<Response, wire::DecodeError> decode_response(std::string_view payload) {
  Response response;
  Input in(payload);
  if (!wire::merge_until(response, in, in.end, nesting_budget)) return std::unexpected(std::move(in.error));
  return response;
}

}  // namespace

template <>
std::expected<FindTeamsResponse, wire::DecodeError> decode<FindTeamsResponse>(std::string_view payload) {
  return decode_response<FindTeamsResponse>(payload);
}

template <>
std::expected<FindDevicesResponse, wire::DecodeError> decode<FindDevicesResponse>(std::string_view payload) {
  return decode_response<FindDevicesResponse>(payload);
}

template <>
std::expected<FindServiceInstancesResponse, wire::DecodeError> decode<FindServiceInstancesResponse>(
    std::string_view payload) {
  return decode_response<FindServiceInstancesResponse>(payload);
}

}  // namespace zelnar::store::v1

#pragma once
// Encoding the three find requests and decoding the three responses.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "proto/src/generated/zelnar.store.v1/messages.hpp"
#include "proto/wire/wire.hpp"

namespace zelnar::store::v1 {

// Exact number of bytes that encode appends.
std::size_t encoded_len(const FindTeamsRequest& request);
std::size_t encoded_len(const FindDevicesRequest& request);
std::size_t encoded_len(const FindServiceInstancesRequest& request);

// Appends the request's encoding to `out`, fields in tag order; reserves
// room for it first. A nested message's length goes before its bytes, so
// nothing is patched afterwards, and is measured from the table again at
// each level above it: for requests nested two deep that costs less than
// keeping the lengths would. Cannot fail.
void encode(const FindTeamsRequest& request, std::string& out);
void encode(const FindDevicesRequest& request, std::string& out);
void encode(const FindServiceInstancesRequest& request, std::string& out);

// Decodes one whole response message, with a nesting budget of 100. The first
// error ends the decoding and nothing decoded so far is returned.
// Defined for FindTeamsResponse, FindDevicesResponse and
// FindServiceInstancesResponse.
template <class Response>
std::expected<Response, wire::DecodeError> decode(std::string_view payload);

template <>
std::expected<FindTeamsResponse, wire::DecodeError> decode<FindTeamsResponse>(std::string_view payload);
template <>
std::expected<FindDevicesResponse, wire::DecodeError> decode<FindDevicesResponse>(std::string_view payload);
template <>
std::expected<FindServiceInstancesResponse, wire::DecodeError> decode<FindServiceInstancesResponse>(
    std::string_view payload);

// The budget a response starts with.
inline constexpr int nesting_budget = 100;

}  // namespace zelnar::store::v1

/*
 * Implements the store client's three unary calls through one templated helper. Each call encodes
 * its request with the codec, sends it on the channel under the method's path, and decodes the
 * single response message inside a callback. The public methods differ only in their path and
 * their response type.
 */
#include "proto/client/store_client.hpp"

#include <optional>
#include <string>

#include "proto/store/codec.hpp"

namespace zelnar::store::v1 {

template <class Resp, class Req>
Result<Response<Resp>> StoreClient::call(std::string_view path, const Req& request) {
  std::string body;
  // Reserving the encoded length first lets encode append the whole message without the string
  // growing on the way.
  body.reserve(encoded_len(request));
  encode(request, body);
  std::optional<Resp> decoded;
  // A decode failure is turned into an Internal status carrying the codec's error text, and
  // nothing is stored. On success the message is kept in `decoded` for after the call.
  const grpc::MessageHandler on_message = [&decoded](std::string_view bytes) -> std::optional<grpc::Status> {
    auto message = decode<Resp>(bytes);
    if (!message) return grpc::Status(grpc::Code::Internal, message.error().text());
    decoded = std::move(*message);
    return std::nullopt;
  };
  // A failed call's error is returned as the call's failure.
  auto metadata = channel_.unary(path, body, on_message);
  if (!metadata) return fail(std::move(metadata.error()));
  // The result pairs the message the handler decoded with the metadata that unary returned.
  return Response<Resp>{std::move(*decoded), std::move(*metadata)};
}

Result<Response<FindTeamsResponse>> StoreClient::find_teams(FindTeamsRequest request) {
  return call<FindTeamsResponse>(kFindTeamsPath, request);
}

Result<Response<FindDevicesResponse>> StoreClient::find_devices(FindDevicesRequest request) {
  return call<FindDevicesResponse>(kFindDevicesPath, request);
}

Result<Response<FindServiceInstancesResponse>> StoreClient::find_service_instances(
    FindServiceInstancesRequest request) {
  return call<FindServiceInstancesResponse>(kFindServiceInstancesPath, request);
}

}  // namespace zelnar::store::v1

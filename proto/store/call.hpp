#pragma once
// One Store call, as every method of the generated StoreClient makes it: the
// request encoded by our codec, one unary call on the channel, the answer
// decoded as it arrives. A failed call's error is the grpc::Status that
// failed it; an answer that does not decode is an Internal status.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "grpc/channel.hpp"
#include "proto/store/codec.hpp"

namespace zelnar::store::v1 {

// A decoded response message with the response's headers and trailers.
template <class M>
struct Response {
  M message;
  grpc::Metadata metadata;
};

template <class Resp, class Req>
Result<Response<Resp>> unary_call(grpc::Channel& channel, std::string_view path, const Req& request) {
  std::string body;
  encode(request, body);
  std::optional<Resp> decoded;
  const grpc::MessageHandler on_message = [&decoded](std::string_view bytes) -> std::optional<grpc::Status> {
    auto message = decode<Resp>(bytes);
    if (!message) return grpc::Status(grpc::Code::Internal, message.error().text());
    decoded = std::move(*message);
    return std::nullopt;
  };
  auto metadata = channel.unary(path, body, on_message);
  if (!metadata) return fail(std::move(metadata.error()));
  return Response<Resp>{std::move(*decoded), std::move(*metadata)};
}

}  // namespace zelnar::store::v1

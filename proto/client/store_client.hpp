#pragma once
// The client of the service zelnar.store.v1.Store: three unary calls on one
// channel. Requests are encoded and responses decoded by our codec; a failed
// call's error is the grpc::Status that failed it.
#include <string_view>

#include "common/error.hpp"
#include "grpc/channel.hpp"
#include "proto/store/messages.hpp"

namespace zelnar::store::v1 {

// A decoded response message with the response's headers and trailers.
template <class M>
struct Response {
  M message;
  grpc::Metadata metadata;
};

class StoreClient {
 public:
  static constexpr std::string_view kFindTeamsPath = "/zelnar.store.v1.Store/FindTeams";
  static constexpr std::string_view kFindDevicesPath = "/zelnar.store.v1.Store/FindDevices";
  static constexpr std::string_view kFindServiceInstancesPath = "/zelnar.store.v1.Store/FindServiceInstances";

  explicit StoreClient(grpc::Channel channel) : channel_(std::move(channel)) {}

  // Each call takes the client for its whole duration; the error is a boxed grpc::Status.
  Result<Response<FindTeamsResponse>> find_teams(FindTeamsRequest request);
  Result<Response<FindDevicesResponse>> find_devices(FindDevicesRequest request);
  Result<Response<FindServiceInstancesResponse>> find_service_instances(FindServiceInstancesRequest request);

 private:
  template <class Resp, class Req>
  Result<Response<Resp>> call(std::string_view path, const Req& request);

  grpc::Channel channel_;
};

}  // namespace zelnar::store::v1

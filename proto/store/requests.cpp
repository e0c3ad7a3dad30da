/*
 * Builds the fixed requests the program sends. Each one sets only the filter fields and mask paths
 * it needs and leaves every other optional unset.
 */
#include "proto/store/requests.hpp"

#include <utility>

namespace zelnar::store::v1 {

FindServiceInstancesRequest service_instances_in_window_request() {
  FindServiceInstancesRequest request;
  request.field_mask = FieldMask{{"id", "created_at", "deleted_at", "owner_account_id", "stripe_subscription_id"}};
  return request;
}

FindDevicesRequest devices_of_owner_request(std::string owner_account_id) {
  FindDevicesRequest request;
  // emplace creates the filter in place and sets only its owner_account_id. The one-path mask
  // {"id"} asks for nothing but each device's id.
  request.filter.emplace().owner_account_id = std::move(owner_account_id);
  request.field_mask = FieldMask{{"id"}};
  return request;
}

FindTeamsRequest all_teams_request() { return {}; }

// The filter holds exactly two conditions, service_id at 3 and owner_account_id at 5. No mask is
// set, so the field mask stays nullopt.
FindServiceInstancesRequest service_instances_of_owner_request(std::string service_id,
                                                               std::string owner_account_id) {
  FindServiceInstancesRequest request;
  auto& filter = request.filter.emplace();
  filter.service_id = std::move(service_id);
  filter.owner_account_id = std::move(owner_account_id);
  return request;
}

}  // namespace zelnar::store::v1

#pragma once
// The only requests this program sends to the Store.
#include <string>

#include "proto/src/generated/zelnar.store.v1/messages.hpp"

namespace zelnar::store::v1 {

// Every service instance, with the fields the device phase reads.
FindServiceInstancesRequest service_instances_in_window_request();

// The devices of one owner account; only their ids, since only their number counts.
FindDevicesRequest devices_of_owner_request(std::string owner_account_id);

// Every team, unfiltered and unmasked.
FindTeamsRequest all_teams_request();

// One owner's instances of one service.
FindServiceInstancesRequest service_instances_of_owner_request(std::string service_id,
                                                               std::string owner_account_id);

}  // namespace zelnar::store::v1

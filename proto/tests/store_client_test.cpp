// StoreClient against the reference Store, a gRPC C++ server compiled from
// our store.proto: what goes over the wire and what comes back.
#include "proto/src/generated/zelnar.store.v1/client.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "proto/store/codec.hpp"
#include "proto/store/requests.hpp"
#include "tests/peers/reference_store/reference_store.hpp"

namespace zelnar::store::v1 {
namespace {

namespace refpb = ::zelnar_peer::store::v1;
using testing::ReferenceStore;

// Builds a reference-side team whose name is "team " plus the id, which is why the first test
// expects "team t-1"; members are added in the order given.
refpb::Team pb_team(const std::string& id, const std::string& owner, std::vector<std::string> members) {
  refpb::Team t;
  t.set_id(id);
  t.set_name("team " + id);
  t.set_owner_account_id(owner);
  for (auto& m : members) t.add_member_account_ids(m);
  return t;
}

refpb::Device pb_device(const std::string& id, const std::string& owner) {
  refpb::Device d;
  d.set_id(id);
  d.set_owner_account_id(owner);
  return d;
}

// Every instance gets a subscription id of "sub_" plus its id and a fixed created_at, so a test
// can check both fields after they are decoded on our side.
refpb::ServiceInstance pb_instance(const std::string& id, const std::string& service, const std::string& owner) {
  refpb::ServiceInstance s;
  s.set_id(id);
  s.set_service_id(service);
  s.set_owner_account_id(owner);
  s.set_stripe_subscription_id("sub_" + id);
  s.mutable_created_at()->set_seconds(1700000000);
  return s;
}

// The bytes our own codec makes for a request; comparing them with the body the Store recorded
// shows the client sends exactly that encoding.
template <class Req>
std::string encoded(const Req& request) {
  std::string out;
  encode(request, out);
  return out;
}

// Keeps the order of the list, so a comparison also checks the order in which the Store returned
// its elements.
std::vector<std::string> ids(const auto& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.emplace_back(e.id);
  return out;
}

class StoreClientTest : public ::testing::Test {
 protected:
  // The seeded data the tests rely on: acct-1 owns d-1 and d-3 and acct-2 owns d-2; si-1 and si-3
  // are svc-a, si-2 is svc-b, and only si-3 belongs to acct-2.
  void SetUp() override {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    store_.set_teams({pb_team("t-1", "acct-1", {"acct-2", "acct-3"}), pb_team("t-2", "acct-4", {})});
    store_.set_devices({pb_device("d-1", "acct-1"), pb_device("d-2", "acct-2"), pb_device("d-3", "acct-1")});
    store_.set_service_instances({pb_instance("si-1", "svc-a", "acct-1"), pb_instance("si-2", "svc-b", "acct-1"),
                                  pb_instance("si-3", "svc-a", "acct-2")});
    store_.start();
  }

  // Each call makes a new channel, so every client starts with its own connection; a suffix is
  // appended to the Store's URL. Fatal gtest assertions cannot be used in a function that returns
  // a value, so the failure is recorded and the test aborts.
  StoreClient client(const std::string& suffix = "") {
    auto channel = grpc::Channel::connect(runtime_->context(), store_.url() + suffix);
    if (!channel) {
      ADD_FAILURE() << channel.error().debug();
      std::abort();
    }
    return StoreClient(std::move(*channel));
  }

  // Returns a reference into the Error, so that Error must outlive every use of the status.
  static const grpc::Status& status_of(const Error& error) {
    const auto* status = error.as<grpc::Status>();
    if (status == nullptr) {
      ADD_FAILURE() << "not a status: " << error.debug();
      std::abort();
    }
    return *status;
  }

  std::unique_ptr<Runtime> runtime_;
  ReferenceStore store_;
};

TEST_F(StoreClientTest, EachCallReachesItsMethodWithOurEncodedRequest) {
  // A path in the URL takes no part in the calls.
  auto store_client = client("/ignored/base");
  auto teams = store_client.find_teams(all_teams_request());
  ASSERT_TRUE(teams) << teams.error().debug();
  auto devices = store_client.find_devices(devices_of_owner_request("acct-1"));
  ASSERT_TRUE(devices) << devices.error().debug();
  auto instances = store_client.find_service_instances(service_instances_in_window_request());
  ASSERT_TRUE(instances) << instances.error().debug();
  auto owned = store_client.find_service_instances(service_instances_of_owner_request("svc-a", "acct-1"));
  ASSERT_TRUE(owned) << owned.error().debug();

  // The Store records requests in call order, so entry i matches expected[i].
  const auto recorded = store_.requests();
  ASSERT_EQ(recorded.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/zelnar.store.v1.Store/FindTeams", encoded(all_teams_request())},
      {"/zelnar.store.v1.Store/FindDevices", encoded(devices_of_owner_request("acct-1"))},
      {"/zelnar.store.v1.Store/FindServiceInstances", encoded(service_instances_in_window_request())},
      {"/zelnar.store.v1.Store/FindServiceInstances",
       encoded(service_instances_of_owner_request("svc-a", "acct-1"))},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(recorded[i].method, expected[i].first);
    // The authority is host and port only, even though the URL carried a path.
    EXPECT_EQ(recorded[i].authority, "127.0.0.1:" + std::to_string(store_.port()));
    EXPECT_EQ(recorded[i].body, expected[i].second);
    // Reset for each request: the request passes only if it carries a user-agent containing
    // "zelnar-grpc/", and no timeout or encoding header is ever sent.
    bool agent = false;
    for (const auto& [k, v] : recorded[i].metadata) {
      if (k == "user-agent") agent = v.find("zelnar-grpc/") != std::string::npos;
      EXPECT_NE(k, "grpc-timeout");
      EXPECT_NE(k, "grpc-encoding");
    }
    EXPECT_TRUE(agent);
  }

  // What came back, decoded by our codec.
  ASSERT_EQ(teams->message.teams.size(), 2u);
  const Team& t1 = teams->message.teams[0];
  EXPECT_EQ(t1.id, "t-1");
  EXPECT_EQ(t1.name, "team t-1");
  EXPECT_EQ(t1.member_account_ids, (List<String>{"acct-2", "acct-3"}));
  // t-1's owner was set as an account id, so the decoded owner variant must hold that alternative.
  ASSERT_TRUE(std::holds_alternative<team::OwnerAccountId>(t1.owner.value));
  EXPECT_EQ(std::get<team::OwnerAccountId>(t1.owner.value).value, "acct-1");
  EXPECT_EQ(ids(devices->message.devices), (std::vector<std::string>{"d-1", "d-3"}));
  EXPECT_EQ(ids(instances->message.service_instances), (std::vector<std::string>{"si-1", "si-2", "si-3"}));
  // Only si-1 matches both filters: si-3 is svc-a but owned by acct-2, and si-2 is owned by acct-1
  // but is svc-b.
  EXPECT_EQ(ids(owned->message.service_instances), (std::vector<std::string>{"si-1"}));
  EXPECT_EQ(owned->message.service_instances[0].stripe_subscription_id, "sub_si-1");
  ASSERT_TRUE(owned->message.service_instances[0].created_at);
  EXPECT_EQ(owned->message.service_instances[0].created_at->seconds, 1700000000);
  // Response headers come back with the message, so the client's result exposes the server's
  // content-type.
  EXPECT_EQ(teams->metadata.get("content-type"), "application/grpc");
}

// The code, a message with quotes and non-ASCII bytes, and binary details must all come through
// byte for byte, with no cause attached by the client.
TEST_F(StoreClientTest, StoreStatusArrivesUnchanged) {
  const std::string details("\x08\x05\x12\x03" "abc\xff", 8);
  store_.fail("FindTeams", ::grpc::StatusCode::NOT_FOUND, "no team \"x\" \xE2\x9C\x93", details);
  auto store_client = client();
  auto teams = store_client.find_teams(all_teams_request());
  ASSERT_FALSE(teams);
  const auto& status = status_of(teams.error());
  EXPECT_EQ(status.code(), grpc::Code::NotFound);
  EXPECT_EQ(status.message(), "no team \"x\" \xE2\x9C\x93");
  EXPECT_EQ(status.details(), details);
  EXPECT_FALSE(status.cause());
  // Debug output escapes the quotes in the message; the check stops before the non-ASCII bytes.
  EXPECT_TRUE(teams.error().debug().starts_with("Status { code: NotFound, message: \"no team \\\"x\\\" "))
      << teams.error().debug();
}

// The last argument makes only the second FindDevices call fail. The third call succeeds and
// returns acct-2's device, which shows the failure does not stick.
TEST_F(StoreClientTest, OnlyTheNthCallFails) {
  store_.fail("FindDevices", ::grpc::StatusCode::UNAVAILABLE, "busy", {}, 2);
  auto store_client = client();
  EXPECT_TRUE(store_client.find_devices(devices_of_owner_request("acct-1")));
  auto second = store_client.find_devices(devices_of_owner_request("acct-2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(status_of(second.error()).code(), grpc::Code::Unavailable);
  EXPECT_EQ(status_of(second.error()).message(), "busy");
  auto third = store_client.find_devices(devices_of_owner_request("acct-2"));
  ASSERT_TRUE(third);
  EXPECT_EQ(ids(third->message.devices), (std::vector<std::string>{"d-2"}));
}

// An OK status with no message in it is turned by the client into Internal with a fixed text.
TEST_F(StoreClientTest, SuccessWithoutMessageIsMissingResponseMessage) {
  store_.fail("FindTeams", ::grpc::StatusCode::OK, "");
  auto store_client = client();
  auto teams = store_client.find_teams(all_teams_request());
  ASSERT_FALSE(teams);
  EXPECT_EQ(status_of(teams.error()).code(), grpc::Code::Internal);
  EXPECT_EQ(status_of(teams.error()).message(), "Missing response message.");
}

// Two bodies that do not decode: FindTeams gets a single zero byte, which reads as field number 0
// and is rejected. FindServiceInstances gets a valid message followed by a truncated field, so for
// it only the message prefix is checked.
TEST_F(StoreClientTest, UndecodableResponseIsInternalWithTheDecodeErrorText) {
  store_.set_raw_response("FindTeams", std::string("\x00", 1));
  refpb::FindServiceInstancesResponse bad;
  bad.add_service_instances()->set_id("si");
  std::string bytes = bad.SerializeAsString();
  bytes += std::string("\x0a\x05\x52\x03\x08", 5);  // created_at whose seconds varint runs off the end
  store_.set_raw_response("FindServiceInstances", bytes);
  auto store_client = client();
  auto teams = store_client.find_teams(all_teams_request());
  ASSERT_FALSE(teams);
  EXPECT_EQ(status_of(teams.error()).code(), grpc::Code::Internal);
  EXPECT_EQ(status_of(teams.error()).message(), "failed to decode Protobuf message: invalid tag value: 0");
  auto instances = store_client.find_service_instances(service_instances_in_window_request());
  ASSERT_FALSE(instances);
  EXPECT_EQ(status_of(instances.error()).code(), grpc::Code::Internal);
  EXPECT_TRUE(status_of(instances.error()).message().starts_with("failed to decode Protobuf message: "))
      << status_of(instances.error()).message();
}

// A FindTeamsResponse of exactly `size` bytes: one team whose name fills it.
refpb::Team team_filling(std::size_t size) {
  refpb::Team t;
  t.set_id("big");
  std::size_t name = size;
  // Changing the name's length can change the width of its length prefixes, so a single correction
  // may miss and the loop measures again. The subtraction is unsigned, but the wrap cancels out as
  // long as the new length stays positive.
  for (;;) {
    t.set_name(std::string(name, 'n'));
    refpb::FindTeamsResponse r;
    *r.add_teams() = t;
    const std::size_t have = r.ByteSizeLong();
    if (have == size) return t;
    name = name + size - have;
  }
}

// A response of exactly the limit decodes; one byte more is refused with OutOfRange, and the
// message gives both sizes. The inner scope lets the second client and result reuse the names.
TEST_F(StoreClientTest, ResponseSizeLimit) {
  store_.set_teams({team_filling(grpc::kMaxResponseMessage)});
  {
    auto store_client = client();
    auto teams = store_client.find_teams(all_teams_request());
    ASSERT_TRUE(teams) << teams.error().debug();
    ASSERT_EQ(teams->message.teams.size(), 1u);
    EXPECT_EQ(teams->message.teams[0].id, "big");
  }
  store_.set_teams({team_filling(grpc::kMaxResponseMessage + 1)});
  auto store_client = client();
  auto teams = store_client.find_teams(all_teams_request());
  ASSERT_FALSE(teams);
  EXPECT_EQ(status_of(teams.error()).code(), grpc::Code::OutOfRange);
  EXPECT_EQ(status_of(teams.error()).message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

// The first call makes sure the channel was working before the Store stopped.
TEST_F(StoreClientTest, ChannelToAStoppedStoreIsNotReady) {
  auto store_client = client();
  ASSERT_TRUE(store_client.find_teams(all_teams_request()));
  store_.stop();
  auto teams = store_client.find_teams(all_teams_request());
  ASSERT_FALSE(teams);
  // The Store's shutdown reaches the channel either before the call (not
  // ready) or during it (the stream is refused or the connection lost).
  const auto& status = status_of(teams.error());
  EXPECT_TRUE(status.code() == grpc::Code::Unknown || status.code() == grpc::Code::Unavailable) << status.debug();
}

}  // namespace
}  // namespace zelnar::store::v1

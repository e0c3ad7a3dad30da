/*
 * Wraps the reference Store peer for end-to-end scenarios, with an Impl that owns the
 * ReferenceStore. start binds it to an OS-chosen loopback port, and load turns Inventory fixtures
 * into the store's protobuf records. fail schedules an error status for a later call, and calls
 * renders each recorded request back into one line of text. port only means something after start
 * has returned true, and the destructor stops the store.
 */
#include "tests/e2e/store_peer.hpp"

#include <exception>

#include "tests/e2e/harness.hpp"
#include "tests/peers/reference_store/reference_store.hpp"

namespace zelnar::e2e {
namespace refpb = ::zelnar_peer::store::v1;

namespace {

void set_ts(google::protobuf::Timestamp* out, const Ts& ts) {
  out->set_seconds(ts.seconds);
  out->set_nanos(ts.nanos);
}

// Keeps what follows the last slash, so "/zelnar.store.v1.Store/FindTeams" gives "FindTeams"; a
// path with no slash comes back whole.
std::string method_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The request as libprotobuf reads the bytes we got, in short text form.
std::string describe(const testing::RecordedCall& r) {
  std::string method = method_name(r.method);
  std::unique_ptr<google::protobuf::Message> message;
  // Only three request types are known, and the full path must equal the Store service prefix plus
  // that name, so "/other.Svc/FindTeams" is reported as an unexpected path.
  if (method == "FindTeams") message = std::make_unique<refpb::FindTeamsRequest>();
  if (method == "FindDevices") message = std::make_unique<refpb::FindDevicesRequest>();
  if (method == "FindServiceInstances") message = std::make_unique<refpb::FindServiceInstancesRequest>();
  if (r.method != "/zelnar.store.v1.Store/" + method || !message) return "unexpected path " + r.method;
  if (!message->ParseFromString(r.body)) return method + " <bytes libprotobuf can't parse>";
  std::string text = message->ShortDebugString();
  // A request with every field at its default prints as the bare method name, with no trailing
  // blank.
  return text.empty() ? method : method + " " + text;
}

}  // namespace

struct StorePeer::Impl {
  testing::ReferenceStore store;
};

StorePeer::StorePeer() : impl_(std::make_unique<Impl>()) {}
StorePeer::~StorePeer() {
  if (impl_) impl_->store.stop();
}

// Port 0 lets the OS choose; a thrown error or a non-positive port is reported through `why` and
// start returns false.
bool StorePeer::start(std::string* why) {
  try {
    impl_->store.start("127.0.0.1:0");
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  if (impl_->store.port() <= 0) {
    *why = "no port";
    return false;
  }
  return true;
}

int StorePeer::port() const { return impl_->store.port(); }

void StorePeer::load(const Inventory& inventory) {
  std::vector<refpb::ServiceInstance> instances;
  for (const FixtureInstance& fixture : inventory.instances) {
    // emplace_back hands back the new element, which is filled in place.
    refpb::ServiceInstance& s = instances.emplace_back();
    s.set_id(fixture.id);
    s.set_service_id(fixture.service);
    s.set_plan_id("plan-e2e");
    // Optional fixture fields are set only when present, so an absent one stays unset on the wire
    // rather than sent empty.
    if (fixture.owner) s.set_owner_account_id(*fixture.owner);
    if (fixture.subscription) s.set_stripe_subscription_id(*fixture.subscription);
    if (fixture.created) set_ts(s.mutable_created_at(), *fixture.created);
    if (fixture.deleted) set_ts(s.mutable_deleted_at(), *fixture.deleted);
  }
  std::vector<refpb::Team> teams;
  for (const FixtureTeam& fixture : inventory.teams) {
    refpb::Team& t = teams.emplace_back();
    t.set_id(fixture.id);
    t.set_name("name of " + fixture.id);
    if (fixture.owner) t.set_owner_account_id(*fixture.owner);
    for (const std::string& m : fixture.members) t.add_member_account_ids(m);
    // A present but empty Timestamp still goes on the wire, as a field of
    // length zero.
    if (fixture.deleted) set_ts(t.mutable_deleted_at(), *fixture.deleted);
    if (fixture.created) set_ts(t.mutable_created_at(), *fixture.created);
  }
  std::vector<refpb::Device> devices;
  // Each owner gets `count` devices with ids "<owner>-dev-0" up to "<owner>-dev-<count-1>"; a
  // count of zero or less adds none.
  for (const auto& [owner, count] : inventory.devices) {
    for (int i = 0; i < count; ++i) {
      refpb::Device& d = devices.emplace_back();
      d.set_id(owner + "-dev-" + std::to_string(i));
      d.set_name("device " + std::to_string(i));
      d.set_owner_account_id(owner);
    }
  }
  // Each setter receives the whole list for its kind, so a second load starts from these lists
  // rather than adding to the first.
  impl_->store.set_service_instances(std::move(instances));
  impl_->store.set_teams(std::move(teams));
  impl_->store.set_devices(std::move(devices));
}

void StorePeer::fail(const StoreFailure& failure) {
  // The numeric code is cast straight to a gRPC status code (14, for example, is UNAVAILABLE);
  // `nth` is passed through to pick which call of that method fails.
  impl_->store.fail(failure.method, static_cast<::grpc::StatusCode>(failure.code), failure.message, {}, failure.nth);
}

// One line per recorded request, in the order the store received them.
std::vector<std::string> StorePeer::calls() const {
  std::vector<std::string> result;
  for (const testing::RecordedCall& r : impl_->store.requests()) result.push_back(describe(r));
  return result;
}

}  // namespace zelnar::e2e

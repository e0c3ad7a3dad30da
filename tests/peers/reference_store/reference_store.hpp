#pragma once
// The reference Store: a gRPC C++ server of the service zelnar.store.v1.Store
// on loopback, serving fixture entities and recording every request it gets
// (path, authority, metadata and the raw request bytes).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/async_generic_service.h>

#include "zelnar/store/v1/store.pb.h"

namespace zelnar::testing {

namespace refpb = ::zelnar_peer::store::v1;

// Not "RecordedRequest": the fake Stripe has a struct of that name in this
// namespace, and tests that link both peers must not see two definitions.
struct RecordedCall {
  std::string method;     // "/zelnar.store.v1.Store/FindTeams"
  std::string authority;  // the request's :authority
  std::string peer;       // the client's address and port: one per connection
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string body;       // the request message's bytes as received
};

// A status to answer with instead of the entities; with the code OK, the
// answer is a success that holds no response message.
struct Failure {
  ::grpc::StatusCode code = ::grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string details;  // sent as grpc-status-details-bin
  int nth = 0;          // fail only the nth call (1-based); 0: every call
};

class ReferenceStore {
 public:
  ReferenceStore();
  ReferenceStore(const ReferenceStore&) = delete;
  ReferenceStore& operator=(const ReferenceStore&) = delete;
  ~ReferenceStore();

  // Starts serving on `address` ("127.0.0.1:0": a port the OS picks), with
  // these gRPC server arguments (GRPC_ARG_MAX_CONNECTION_AGE_MS, ...).
  void start(const std::string& address = "127.0.0.1:0", const std::vector<std::pair<std::string, int>>& args = {});
  void stop();
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  void set_teams(std::vector<refpb::Team> teams);
  void set_devices(std::vector<refpb::Device> devices);
  void set_service_instances(std::vector<refpb::ServiceInstance> instances);
  // `method` is the method's name: "FindTeams", "FindDevices", "FindServiceInstances".
  void fail(const std::string& method, Failure failure);
  void fail(const std::string& method, ::grpc::StatusCode code, std::string message, std::string details = {},
            int nth = 0) {
    fail(method, Failure{code, std::move(message), std::move(details), nth});
  }
  // Answers `method` with these bytes as the response message, whatever they are.
  void set_raw_response(const std::string& method, std::string bytes);

  std::vector<RecordedCall> requests() const;

  // What a call to `path` with `request` answers: the status, and the
  // response message unless a failure was configured (a configured failure
  // with the code OK answers with no message at all). Public for the reactor.
  ::grpc::Status answer(const std::string& path, const std::string& request, std::optional<std::string>& response);
  void record(RecordedCall request);

 private:
  class Service;
  mutable std::mutex mutex_;
  std::vector<refpb::Team> teams_;
  std::vector<refpb::Device> devices_;
  // Positions in devices_ by owner account, in list order: an owner's
  // lookup then costs that owner's devices, not the whole inventory.
  std::map<std::string, std::vector<std::size_t>> devices_by_owner_;
  std::vector<refpb::ServiceInstance> instances_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, std::string> raw_responses_;
  std::map<std::string, int> calls_;
  std::vector<RecordedCall> requests_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

}  // namespace zelnar::testing

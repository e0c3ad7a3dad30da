/*
 * Serves the Store service's lookup methods through one generic callback service, so every method
 * path reaches the same code. Each call gets a self-owning reactor that reads the single request
 * message, records it on the ReferenceStore, then asks answer() for a status and optional reply
 * bytes. answer() and the setters share one mutex, so fixtures, configured failures and raw
 * replies may change while the server runs. stop() can be called more than once and also runs from
 * the destructor.
 */
#include "tests/peers/reference_store/reference_store.hpp"

#include <stdexcept>

namespace zelnar::testing {
namespace {

// Full paths look like "/zelnar.store.v1.Store/FindTeams"; answer() strips this prefix to get the
// bare name that fail() and set_raw_response() are keyed by.
constexpr std::string_view kPrefix = "/zelnar.store.v1.Store/";

std::string to_string(::grpc::string_ref ref) { return std::string(ref.data(), ref.size()); }

// Joins the buffer's slices into one string; on false, `out` is left untouched.
bool byte_buffer_to_string(const ::grpc::ByteBuffer& buffer, std::string& out) {
  std::vector<::grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  out.clear();
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return true;
}

// Devices without an account owner map to the empty string, so in the owner index they all share
// that one key.
std::string owner_of(const refpb::Device& d) {
  return d.owner_case() == refpb::Device::kOwnerAccountId ? d.owner_account_id() : std::string();
}

}  // namespace

class ReferenceStore::Service final : public ::grpc::CallbackGenericService {
 public:
  explicit Service(ReferenceStore* store) : store_(store) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override {
    return new Reactor(store_, context);
  }

 private:
  // One unary call: read the request, answer once.
  class Reactor final : public ::grpc::ServerGenericBidiReactor {
   public:
    Reactor(ReferenceStore* store, ::grpc::GenericCallbackServerContext* context)
        : store_(store), context_(context) {
      // Requested at construction: gRPC calls OnReadDone once the client's single message arrives,
      // or once the stream ends without one.
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request message"));
        return;
      }
      // Recorded before answering, so requests() also lists calls that end in a configured failure
      // or UNIMPLEMENTED.
      RecordedCall recorded;
      recorded.method = context_->method();
      recorded.authority = context_->host();
      recorded.peer = context_->peer();
      for (const auto& [k, v] : context_->client_metadata()) recorded.metadata.emplace_back(to_string(k), to_string(v));
      byte_buffer_to_string(request_, recorded.body);
      const std::string body = recorded.body;
      store_->record(std::move(recorded));

      std::optional<std::string> response;
      ::grpc::Status status = store_->answer(context_->method(), body, response);
      // A configured failure with code OK returns OK but leaves response empty, which ends the
      // call with no message.
      if (!status.ok() || !response) {
        Finish(status);
        return;
      }
      ::grpc::Slice slice(*response);
      // response_ is a member, so the buffer outlives this method until the write completes.
      response_ = ::grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
    }

    void OnDone() override { delete this; }

   private:
    ReferenceStore* store_;
    ::grpc::GenericCallbackServerContext* context_;
    ::grpc::ByteBuffer request_;
    ::grpc::ByteBuffer response_;
  };

  ReferenceStore* store_;
};

ReferenceStore::ReferenceStore() : service_(std::make_unique<Service>(this)) {}

ReferenceStore::~ReferenceStore() { stop(); }

void ReferenceStore::start(const std::string& address, const std::vector<std::pair<std::string, int>>& args) {
  ::grpc::ServerBuilder builder;
  for (const auto& [name, value] : args) builder.AddChannelArgument(name, value);
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  // A port of 0 after building means the address could not be bound, even if a server object came
  // back.
  if (!server_ || port_ == 0) throw std::runtime_error("the reference Store could not listen on " + address);
}

void ReferenceStore::stop() {
  if (server_) {
    // Calls still running after two seconds are cancelled, then Wait blocks until the server has
    // shut down; resetting server_ makes a second stop() do nothing.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
}

std::string ReferenceStore::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ReferenceStore::set_teams(std::vector<refpb::Team> teams) {
  std::lock_guard lock(mutex_);
  teams_ = std::move(teams);
}

void ReferenceStore::set_devices(std::vector<refpb::Device> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
  devices_by_owner_.clear();
  // Rebuilt from scratch on every call, since positions refer to the new list: devices owned by A,
  // B, A give A the positions 0 and 2.
  for (std::size_t i = 0; i < devices_.size(); ++i) devices_by_owner_[owner_of(devices_[i])].push_back(i);
}

void ReferenceStore::set_service_instances(std::vector<refpb::ServiceInstance> instances) {
  std::lock_guard lock(mutex_);
  instances_ = std::move(instances);
}

void ReferenceStore::fail(const std::string& method, Failure failure) {
  std::lock_guard lock(mutex_);
  failures_[method] = std::move(failure);
}

void ReferenceStore::set_raw_response(const std::string& method, std::string bytes) {
  std::lock_guard lock(mutex_);
  raw_responses_[method] = std::move(bytes);
}

std::vector<RecordedCall> ReferenceStore::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ReferenceStore::record(RecordedCall request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

::grpc::Status ReferenceStore::answer(const std::string& path, const std::string& request,
                                      std::optional<std::string>& response) {
  if (!path.starts_with(kPrefix)) return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "unknown service");
  const std::string method = path.substr(kPrefix.size());
  std::lock_guard lock(mutex_);
  // Counts every call to the method from 1, including those answered by a raw response or a
  // failure.
  const int call = ++calls_[method];
  // nth 0 fails every call; nth 2 fails only the second, so calls 1 and 3 still go on. Failures
  // win over raw responses, which win over fixtures.
  if (auto it = failures_.find(method); it != failures_.end() && (it->second.nth == 0 || it->second.nth == call)) {
    return ::grpc::Status(it->second.code, it->second.message, it->second.details);
  }
  if (auto it = raw_responses_.find(method); it != raw_responses_.end()) {
    response = it->second;
    return ::grpc::Status::OK;
  }
  if (method == "FindTeams") {
    refpb::FindTeamsRequest req;
    if (!req.ParseFromString(request)) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "bad request");
    refpb::FindTeamsResponse out;
    for (const auto& t : teams_) *out.add_teams() = t;
    response = out.SerializeAsString();
    return ::grpc::Status::OK;
  }
  if (method == "FindDevices") {
    refpb::FindDevicesRequest req;
    if (!req.ParseFromString(request)) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "bad request");
    refpb::FindDevicesResponse out;
    // With an owner filter only the index is read, giving that owner's devices in list order; an
    // unknown owner gives an empty list, not an error.
    if (req.has_filter() && req.filter().has_owner_account_id()) {
      if (auto it = devices_by_owner_.find(req.filter().owner_account_id()); it != devices_by_owner_.end()) {
        for (std::size_t i : it->second) *out.add_devices() = devices_[i];
      }
    } else {
      for (const auto& d : devices_) *out.add_devices() = d;
    }
    response = out.SerializeAsString();
    return ::grpc::Status::OK;
  }
  if (method == "FindServiceInstances") {
    refpb::FindServiceInstancesRequest req;
    if (!req.ParseFromString(request)) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "bad request");
    refpb::FindServiceInstancesResponse out;
    for (const auto& s : instances_) {
      // Each filter field is optional and those that are set must all match; a filter with neither
      // set keeps every instance.
      if (req.has_filter()) {
        const auto& f = req.filter();
        if (f.has_service_id() && s.service_id() != f.service_id()) continue;
        if (f.has_owner_account_id() && s.owner_account_id() != f.owner_account_id()) continue;
      }
      *out.add_service_instances() = s;
    }
    response = out.SerializeAsString();
    return ::grpc::Status::OK;
  }
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method);
}

}  // namespace zelnar::testing

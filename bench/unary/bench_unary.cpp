// Unary call latency on loopback, ours against gRPC C++'s generated-stub call
// path (BlockingUnaryCall, what a generated stub runs), both on the same
// reference Store and both encoding the request and decoding the response.
// Then a response of nearly 4 MiB: time per call, and the peak memory of one
// such call, each client measured in a fresh child process.
//
// The CPU column is the whole client process's (our call runs on the calling
// thread, gRPC's partly on its own threads), and "switches" counts the client
// process's voluntary context switches per call: each is a thread that slept
// and had to be woken, the main cost of a small call.
//
//   bench_unary [benchmark flags]
//
// On a loaded machine, compare within one run with repetitions taken in
// turns, e.g. --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true:
// the ratios then use each benchmark's median.
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <google/protobuf/io/coded_stream.h>

#include "common/runtime.hpp"
#include "proto/src/generated/zelnar.store.v1/client.hpp"
#include "proto/store/requests.hpp"
#include "tests/peers/raw_h2/raw_h2_server.hpp"
#include "tests/peers/reference_store/reference_store.hpp"

extern char** environ;

namespace {

namespace refpb = ::zelnar_peer::store::v1;
using zelnar::store::v1::StoreClient;

constexpr const char* kBigOwner = "acct-big";

void fill(zelnar::testing::ReferenceStore& store) {
  std::vector<refpb::Team> teams;
  for (int i = 0; i < 3; ++i) {
    refpb::Team t;
    t.set_id("team-" + std::to_string(i));
    t.set_name("Team " + std::to_string(i));
    t.set_owner_account_id("acct-" + std::to_string(i));
    t.add_member_account_ids("acct-m1");
    t.add_member_account_ids("acct-m2");
    t.mutable_created_at()->set_seconds(1700000000);
    teams.push_back(t);
  }
  store.set_teams(teams);
  // Devices of one owner adding up to just under 4 MiB.
  std::vector<refpb::Device> devices;
  std::size_t answer_size = 0;
  for (int i = 0;; ++i) {
    refpb::Device d;
    d.set_id("device-" + std::to_string(i));
    d.set_owner_account_id(kBigOwner);
    d.set_description(std::string(180, 'd'));
    d.set_last_hostname("host-" + std::to_string(i) + ".example.internal");
    d.set_serial_number("SN" + std::to_string(1000000 + i));
    // The element's tag, length and bytes in FindDevicesResponse.devices.
    const std::size_t size = d.ByteSizeLong();
    answer_size += 1 + ::google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
    if (answer_size > 4'150'000) break;
    devices.push_back(d);
  }
  store.set_devices(devices);
  // The big answer is made once, so that each call measures the transfer and
  // the client, not the server copying 16k entities.
  refpb::FindDevicesResponse big;
  for (const auto& d : devices) *big.add_devices() = d;
  store.set_raw_response("FindDevices", big.SerializeAsString());
}

// gRPC C++'s client on the real paths, with libprotobuf's messages.
class GrpcCppClient {
 public:
  explicit GrpcCppClient(const std::string& target)
      : channel_(::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials())),
        find_teams_("/zelnar.store.v1.Store/FindTeams", ::grpc::internal::RpcMethod::NORMAL_RPC, channel_),
        find_devices_("/zelnar.store.v1.Store/FindDevices", ::grpc::internal::RpcMethod::NORMAL_RPC, channel_) {}

  ::grpc::Status find_teams(const refpb::FindTeamsRequest& request, refpb::FindTeamsResponse* response) {
    ::grpc::ClientContext context;
    return ::grpc::internal::BlockingUnaryCall<refpb::FindTeamsRequest, refpb::FindTeamsResponse,
                                               ::google::protobuf::MessageLite, ::google::protobuf::MessageLite>(
        channel_.get(), find_teams_, &context, request, response);
  }
  ::grpc::Status find_devices(const refpb::FindDevicesRequest& request, refpb::FindDevicesResponse* response) {
    ::grpc::ClientContext context;
    return ::grpc::internal::BlockingUnaryCall<refpb::FindDevicesRequest, refpb::FindDevicesResponse,
                                               ::google::protobuf::MessageLite, ::google::protobuf::MessageLite>(
        channel_.get(), find_devices_, &context, request, response);
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::internal::RpcMethod find_teams_;
  ::grpc::internal::RpcMethod find_devices_;
};

struct Ours {
  std::unique_ptr<zelnar::Runtime> runtime;
  std::optional<StoreClient> client;

  // workers 0: one per processor, as the program runs it.
  explicit Ours(const std::string& url, unsigned workers = 0) {
    runtime = std::move(*zelnar::Runtime::build(workers));
    auto channel = zelnar::grpc::Channel::connect(runtime->context(), url);
    if (!channel) {
      std::cerr << channel.error().debug() << "\n";
      std::exit(1);
    }
    client.emplace(std::move(*channel));
  }
  ~Ours() {
    client.reset();
    runtime->shutdown();
  }
};

refpb::FindDevicesRequest pb_devices_request(const std::string& owner) {
  refpb::FindDevicesRequest r;
  r.mutable_filter()->set_owner_account_id(owner);
  r.mutable_field_mask()->add_paths("id");
  return r;
}

// Voluntary context switches of this process (all its threads) per
// iteration, from the start of the measured loop.
class Switches {
 public:
  Switches() : start_(now()) {}
  void report(benchmark::State& state) const {
    state.counters["switches"] =
        benchmark::Counter(static_cast<double>(now() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  static long now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
  }
  long start_;
};

std::string g_url;
std::string g_target;
// A bare HTTP/2 server answering at once, so that the client's own cost shows.
std::string g_raw_url;
std::string g_raw_target;

// What a call would cost before any byte moves if the runtime carried it: the
// caller posts to a strand and sleeps until a worker has run the post and
// woken it. Our calls run on the calling thread and do not pay it; the row
// shows what a thread wake-up costs on this machine.
void BM_Runtime_Handoff(benchmark::State& state) {
  auto runtime = std::move(*zelnar::Runtime::build(0));
  auto strand = asio::make_strand(runtime->context());
  const Switches switches;
  for (auto _ : state) {
    std::promise<void> done;
    auto ran = done.get_future();
    asio::post(strand, [&done] { done.set_value(); });
    ran.wait();
  }
  switches.report(state);
  runtime->shutdown();
}

// One small call per iteration: FindTeams with an empty answer.
void small_calls_ours(benchmark::State& state, const std::string& url, unsigned workers = 0) {
  Ours ours(url, workers);
  const Switches switches;
  for (auto _ : state) {
    auto r = ours.client->find_teams(zelnar::store::v1::all_teams_request());
    if (!r) state.SkipWithError(r.error().debug().c_str());
    benchmark::DoNotOptimize(r);
  }
  switches.report(state);
}

void small_calls_grpc_cpp(benchmark::State& state, const std::string& target) {
  GrpcCppClient client(target);
  const Switches switches;
  for (auto _ : state) {
    refpb::FindTeamsResponse response;
    auto status = client.find_teams(refpb::FindTeamsRequest(), &response);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
    benchmark::DoNotOptimize(response);
  }
  switches.report(state);
}

void BM_Ours_SmallUnary_Bare(benchmark::State& state) { small_calls_ours(state, g_raw_url); }
void BM_GrpcCpp_SmallUnary_Bare(benchmark::State& state) { small_calls_grpc_cpp(state, g_raw_target); }
void BM_Ours_SmallUnary(benchmark::State& state) { small_calls_ours(state, g_url); }
void BM_Ours_SmallUnary_OneWorker(benchmark::State& state) { small_calls_ours(state, g_url, 1); }
void BM_GrpcCpp_SmallUnary(benchmark::State& state) { small_calls_grpc_cpp(state, g_target); }

void BM_Ours_4MiB(benchmark::State& state) {
  Ours ours(g_url);
  const Switches switches;
  for (auto _ : state) {
    auto r = ours.client->find_devices(zelnar::store::v1::devices_of_owner_request(kBigOwner));
    if (!r) state.SkipWithError(r.error().debug().c_str());
    benchmark::DoNotOptimize(r);
  }
  switches.report(state);
}

void BM_GrpcCpp_4MiB(benchmark::State& state) {
  GrpcCppClient client(g_target);
  const Switches switches;
  for (auto _ : state) {
    refpb::FindDevicesResponse response;
    auto status = client.find_devices(pb_devices_request(kBigOwner), &response);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
    benchmark::DoNotOptimize(response);
  }
  switches.report(state);
}

// Keeps each benchmark's real time per iteration; with repetitions, the
// median of them (also when only the aggregates are reported).
class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) times_[name].push_back(run.GetAdjustedRealTime());
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") median_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> time(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return std::nullopt;
    std::vector<double> times = it->second;
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> median_;
};

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// In a fresh process: connect, warm up with a small call, reset the peak
// RSS, make one 4 MiB call, and print how far the peak rose above the RSS
// before it.
int peak_child(const std::string& which, const std::string& url, const std::string& target) {
  long before = 0;
  long peak = 0;
  std::size_t count = 0;
  if (which == "ours") {
    Ours ours(url);
    (void)ours.client->find_teams(zelnar::store::v1::all_teams_request());
    std::ofstream("/proc/self/clear_refs") << "5";
    before = vm_rss_kib();
    auto r = ours.client->find_devices(zelnar::store::v1::devices_of_owner_request(kBigOwner));
    if (!r) return 1;
    count = r->message.devices.size();
    peak = vm_hwm_kib();
  } else {
    GrpcCppClient client(target);
    refpb::FindTeamsResponse warm;
    (void)client.find_teams(refpb::FindTeamsRequest(), &warm);
    std::ofstream("/proc/self/clear_refs") << "5";
    before = vm_rss_kib();
    refpb::FindDevicesResponse response;
    if (!client.find_devices(pb_devices_request(kBigOwner), &response).ok()) return 1;
    count = static_cast<std::size_t>(response.devices_size());
    peak = vm_hwm_kib();
  }
  std::printf("%ld %ld %zu\n", peak - before, peak, count);
  return 0;
}

std::optional<std::string> run_peak_child(const char* self, const std::string& which) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {self, "--peak-child", which, g_url, g_target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The servers run in a child process of their own, so that neither client
// shares threads or pollers with them: "--serve" prints the two ports and
// serves until its standard input closes.
int serve() {
  zelnar::testing::ReferenceStore store;
  fill(store);
  store.start();
  std::string teams_bytes;
  {
    std::optional<std::string> out;
    store.answer("/zelnar.store.v1.Store/FindTeams", refpb::FindTeamsRequest().SerializeAsString(), out);
    teams_bytes = out.value_or("");
  }
  zelnar::testing::RawH2Server bare([teams_bytes](const zelnar::testing::H2Request&) {
    zelnar::testing::H2Reply reply;
    reply.body = zelnar::testing::grpc_frame(teams_bytes);
    return reply;
  });
  bare.start();
  std::printf("%d %d\n", store.port(), bare.port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  bare.stop();
  store.stop();
  return 0;
}

struct Servers {
  pid_t pid = 0;
  int to_child = -1;
};

std::optional<Servers> start_servers(const char* self) {
  int out[2];
  int in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  std::string a0 = self, a1 = "--serve";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  Servers servers;
  const int rc = posix_spawn(&servers.pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  if (rc != 0) return std::nullopt;
  servers.to_child = in[1];
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  int store_port = 0, bare_port = 0;
  if (std::sscanf(line.c_str(), "%d %d", &store_port, &bare_port) != 2) return std::nullopt;
  g_url = "http://127.0.0.1:" + std::to_string(store_port);
  g_target = "127.0.0.1:" + std::to_string(store_port);
  g_raw_url = "http://127.0.0.1:" + std::to_string(bare_port);
  g_raw_target = "127.0.0.1:" + std::to_string(bare_port);
  return servers;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--peak-child") return peak_child(argv[2], argv[3], argv[4]);
  if (argc == 2 && std::string(argv[1]) == "--serve") return serve();

  auto servers = start_servers(argv[0]);
  if (!servers) {
    std::fprintf(stderr, "bench_unary: the servers did not start\n");
    return 1;
  }

  // Both clients share this process's heap. Under glibc's default trimming,
  // whether a 4 MiB answer's memory goes back to the system after a call, to
  // be faulted in again by the next, depends on what the other client
  // allocated before, not on the client measured: with our compact messages
  // gRPC C++'s calls took 70-95 ms instead of 12-14 ms. A one-shot program
  // faults its heap in once, so the heap is kept: the calls are measured.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);

  // Real time is the latency; CPU time is the whole client process's.
  auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, fn)->UseRealTime()->MeasureProcessCPUTime();
  };
  add("runtime_handoff/ours", BM_Runtime_Handoff);
  add("small_unary/ours", BM_Ours_SmallUnary);
  add("small_unary/grpc_cpp", BM_GrpcCpp_SmallUnary);
  add("small_unary_one_worker/ours", BM_Ours_SmallUnary_OneWorker);
  add("small_unary_bare_server/ours", BM_Ours_SmallUnary_Bare);
  add("small_unary_bare_server/grpc_cpp", BM_GrpcCpp_SmallUnary_Bare);
  add("4MiB_unary/ours", BM_Ours_4MiB)->MinTime(2.0)->Unit(benchmark::kMillisecond);
  add("4MiB_unary/grpc_cpp", BM_GrpcCpp_4MiB)->MinTime(2.0)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  Capture capture;
  benchmark::RunSpecifiedBenchmarks(&capture);

  auto ratio = [&](const char* what, const char* ours, const char* theirs) {
    auto a = capture.time(ours);
    auto b = capture.time(theirs);
    if (a && b && *b > 0) std::printf("ratio %s ours/grpc_cpp: %.3f\n", what, *a / *b);
  };
  ratio("small unary latency", "small_unary/ours", "small_unary/grpc_cpp");
  ratio("small unary latency, runtime of one worker", "small_unary_one_worker/ours", "small_unary/grpc_cpp");
  ratio("small unary latency, bare server", "small_unary_bare_server/ours", "small_unary_bare_server/grpc_cpp");
  ratio("4 MiB unary time", "4MiB_unary/ours", "4MiB_unary/grpc_cpp");
  {
    auto ours = capture.time("small_unary_bare_server/ours");
    auto theirs = capture.time("small_unary_bare_server/grpc_cpp");
    auto handoff = capture.time("runtime_handoff/ours");
    if (ours && theirs && handoff) {
      std::printf("small unary, bare server: ours %+.1f us against grpc_cpp; the runtime hand-off alone: %.1f us\n",
                  (*ours - *theirs) / 1000, *handoff / 1000);
    }
  }

  for (const char* which : {"ours", "grpc_cpp"}) {
    auto out = run_peak_child(argv[0], which);
    if (!out) {
      std::printf("peak memory %s: measurement failed\n", which);
      continue;
    }
    long delta = 0, peak = 0;
    std::size_t count = 0;
    std::istringstream(*out) >> delta >> peak >> count;
    std::printf("4 MiB call peak memory %s: +%ld KiB over the RSS before the call (peak RSS %ld KiB, %zu devices)\n",
                which, delta, peak, count);
  }
  close(servers->to_child);
  int status = 0;
  waitpid(servers->pid, &status, 0);
  return 0;
}

// scratch probe (temporary)
#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include "common/runtime.hpp"
#include "proto/client/store_client.hpp"
#include "proto/store/requests.hpp"
#include "tests/peers/reference_store/reference_store.hpp"
namespace refpb = ::zelnar_peer::store::v1;
// Returns the voluntary context switch count and writes the involuntary count through inv.
static long csw(long* inv) { rusage r; getrusage(RUSAGE_SELF, &r); *inv = r.ru_nivcsw; return r.ru_nvcsw; }
template <class F> void run(const char* name, int n, F f) {
  std::vector<double> t; t.reserve(n);
  // 200 untimed calls are made first, so connection setup does not enter the figures.
  for (int i = 0; i < 200; ++i) f();
  // The switch counts cover only the timed loop and are divided by n to give a count per call.
  long i0, i1; long v0 = csw(&i0);
  for (int i = 0; i < n; ++i) {
    auto a = std::chrono::steady_clock::now(); f(); auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::micro>(b - a).count());
  }
  long v1 = csw(&i1);
  // Percentiles are read from the sorted times; with n = 3000, p10, p50, p90 and p99 are indices
  // 300, 1500, 2700 and 2970.
  std::sort(t.begin(), t.end());
  double sum = 0; for (double x : t) sum += x;
  std::printf("%-12s mean %7.1f p10 %7.1f p50 %7.1f p90 %7.1f p99 %7.1f  vcsw/call %.2f icsw/call %.2f\n", name, sum / n,
              t[n / 10], t[n / 2], t[n * 9 / 10], t[n * 99 / 100], double(v1 - v0) / n, double(i1 - i0) / n);
}
int main(int argc, char** argv) {
  // argv[1], the port, is required. n defaults to 3000 and workers to 0. A fourth argument of
  // "ours" runs only our client, "grpc" runs only gRPC C++, and anything else runs both.
  std::string port = argv[1]; int n = argc > 2 ? std::atoi(argv[2]) : 3000; unsigned workers = argc > 3 ? std::atoi(argv[3]) : 0;
  std::string which = argc > 4 ? argv[4] : "both";
  if (which != "grpc") {
    auto rt = std::move(*zelnar::Runtime::build(workers));
    auto ch = zelnar::grpc::Channel::connect(rt->context(), "http://127.0.0.1:" + port);
    if (!ch) { std::puts("connect failed"); return 1; }
    zelnar::store::v1::StoreClient client(std::move(*ch));
    run("ours", n, [&] { auto r = client.find_teams(zelnar::store::v1::all_teams_request()); if (!r) std::abort(); });
  }
  if (which != "ours") {
    auto channel = ::grpc::CreateChannel("127.0.0.1:" + port, ::grpc::InsecureChannelCredentials());
    ::grpc::internal::RpcMethod m("/zelnar.store.v1.Store/FindTeams", ::grpc::internal::RpcMethod::NORMAL_RPC, channel);
    // Each timed call builds a fresh ClientContext and fresh request and response messages, so
    // their cost is part of each sample.
    run("grpc_cpp", n, [&] {
      ::grpc::ClientContext context; refpb::FindTeamsRequest req; refpb::FindTeamsResponse resp;
      auto s = ::grpc::internal::BlockingUnaryCall<refpb::FindTeamsRequest, refpb::FindTeamsResponse,
        ::google::protobuf::MessageLite, ::google::protobuf::MessageLite>(channel.get(), m, &context, req, &resp);
      if (!s.ok()) std::abort(); });
  }
}

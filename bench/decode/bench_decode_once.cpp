// One decode of a FindDevicesResponse in a fresh process, as a one-shot run
// pays it: the heap is new, so every page the result needs is faulted in
// during the decode, and so is the decoder's code.
//
//   bench_decode_once DECODER FILE [--count-heap] [--response=KIND]
//     DECODER: ours, libprotobuf (on the heap) or arena (libprotobuf on a
//     google::protobuf::Arena); FILE: the response message's bytes; KIND:
//     devices (FindDevicesResponse, the default), teams or
//     service-instances.
//
// Reads FILE into memory first, as the program holds a received message,
// then times exactly one decode and prints one line:
//   devices=N wall_ns=W cpu_ns=C minflt=F base_rss_kib=R peak_heap_bytes=H
// (elements=N in place of devices=N for the other two responses)
// (the page faults and times of the decode alone; the resident size before
// it; the peak heap above the level before it, or -1 without --count-heap,
// which slows allocation down and so is a run of its own). The peak RSS of
// the whole process is its parent's to read, from wait4.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/arena.h>

#include "bench/decode/heap_count.hpp"
#include "proto/store/codec.hpp"
#include "zelnar/store/v1/store.pb.h"

namespace {

namespace pb = ::zelnar_peer::store::v1;
namespace v1 = ::zelnar::store::v1;

long long nanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// One decoder's result, alive until the process ends: the decode is timed
// and its peak heap counted without the freeing that follows.
template <class Ours, class Theirs>
struct Decoder {
  std::string name;
  std::optional<Ours> ours;
  Theirs libprotobuf;
  google::protobuf::Arena arena;

  // Decodes `bytes` once; the number of elements of the response's list, or
  // -1 on failure.
  long long decode(std::string_view bytes) {
    if (name == "ours") {
      auto r = v1::decode<Ours>(bytes);
      if (!r) return -1;
      ours = std::move(*r);
      return static_cast<long long>(list_of(*ours).size());
    }
    auto* r = name == "arena" ? google::protobuf::Arena::CreateMessage<Theirs>(&arena) : &libprotobuf;
    return r->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) ? list_size(*r) : -1;
  }

  static const auto& list_of(const v1::FindTeamsResponse& r) { return r.teams; }
  static const auto& list_of(const v1::FindDevicesResponse& r) { return r.devices; }
  static const auto& list_of(const v1::FindServiceInstancesResponse& r) { return r.service_instances; }
  static long long list_size(const pb::FindTeamsResponse& r) { return r.teams_size(); }
  static long long list_size(const pb::FindDevicesResponse& r) { return r.devices_size(); }
  static long long list_size(const pb::FindServiceInstancesResponse& r) { return r.service_instances_size(); }
};

// Times one decode of `bytes` and prints its line; the exit status.
template <class Ours, class Theirs>
int measure(const char* decoder_name, const std::string& bytes, const char* file, bool count_heap,
            const char* count_key) {
  Decoder<Ours, Theirs> decoder{decoder_name};
  const long base_rss = vm_rss_kib();
  long long elements = -1;
  long long peak_heap = -1;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const long long wall0 = nanos(CLOCK_MONOTONIC);
  const long long cpu0 = nanos(CLOCK_PROCESS_CPUTIME_ID);
  if (count_heap) {
    peak_heap = zelnar::bench::peak_heap_of([&] { elements = decoder.decode(bytes); });
  } else {
    elements = decoder.decode(bytes);
  }
  const long long cpu1 = nanos(CLOCK_PROCESS_CPUTIME_ID);
  const long long wall1 = nanos(CLOCK_MONOTONIC);
  getrusage(RUSAGE_SELF, &after);
  if (elements < 0) {
    std::fprintf(stderr, "bench_decode_once: %s failed to decode %s\n", decoder_name, file);
    return 1;
  }
  std::printf("%s=%lld wall_ns=%lld cpu_ns=%lld minflt=%ld base_rss_kib=%ld peak_heap_bytes=%lld\n", count_key,
              elements, wall1 - wall0, cpu1 - cpu0, after.ru_minflt - before.ru_minflt, base_rss, peak_heap);
  // Gone without freeing the result, as a one-shot process may: the
  // process's CPU time from wait4 is then start-up, reading and the parse.
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  bool count_heap = false;
  const char* response = "devices";
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count-heap") == 0) count_heap = true;
    else if (std::strncmp(argv[i], "--response=", 11) == 0) response = argv[i] + 11;
    else positional.push_back(argv[i]);
  }
  const std::string_view decoder = positional.empty() ? "" : positional[0];
  const std::string_view kind = response;
  if (positional.size() != 2 || (decoder != "ours" && decoder != "libprotobuf" && decoder != "arena") ||
      (kind != "devices" && kind != "teams" && kind != "service-instances")) {
    std::fprintf(stderr,
                 "usage: bench_decode_once ours|libprotobuf|arena FILE [--count-heap] "
                 "[--response=devices|teams|service-instances]\n");
    return 2;
  }
  // Read at its size in one go: no grown and freed buffers in the figures.
  std::string bytes;
  {
    std::ifstream in(positional[1], std::ios::binary | std::ios::ate);
    if (in) {
      bytes.resize(static_cast<std::size_t>(in.tellg()));
      in.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (!in) {
      std::fprintf(stderr, "bench_decode_once: cannot read %s\n", positional[1]);
      return 2;
    }
  }
  if (kind == "teams")
    return measure<v1::FindTeamsResponse, pb::FindTeamsResponse>(positional[0], bytes, positional[1], count_heap,
                                                                 "elements");
  if (kind == "service-instances")
    return measure<v1::FindServiceInstancesResponse, pb::FindServiceInstancesResponse>(
        positional[0], bytes, positional[1], count_heap, "elements");
  return measure<v1::FindDevicesResponse, pb::FindDevicesResponse>(positional[0], bytes, positional[1], count_heap,
                                                                   "devices");
}

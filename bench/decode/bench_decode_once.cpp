// One decode of a FindDevicesResponse in a fresh process, as a one-shot run
// pays it: the heap is new, so every page the result needs is faulted in
// during the decode, and so is the decoder's code.
//
//   bench_decode_once DECODER FILE [--count-heap]
//     DECODER: ours, libprotobuf (on the heap) or arena (libprotobuf on a
//     google::protobuf::Arena); FILE: the response message's bytes.
//
// Reads FILE into memory first, as the program holds a received message,
// then times exactly one decode and prints one line:
//   devices=N wall_ns=W cpu_ns=C minflt=F base_rss_kib=R peak_heap_bytes=H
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
struct Decoder {
  std::string name;
  std::optional<v1::FindDevicesResponse> ours;
  pb::FindDevicesResponse libprotobuf;
  google::protobuf::Arena arena;

  // Decodes `bytes` once; the device count, or -1 on failure.
  long long decode(std::string_view bytes) {
    if (name == "ours") {
      auto r = v1::decode<v1::FindDevicesResponse>(bytes);
      if (!r) return -1;
      ours = std::move(*r);
      return static_cast<long long>(ours->devices.size());
    }
    auto* r = name == "arena" ? google::protobuf::Arena::CreateMessage<pb::FindDevicesResponse>(&arena) : &libprotobuf;
    return r->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) ? r->devices_size() : -1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--count-heap") != 0)) {
    std::fprintf(stderr, "usage: bench_decode_once ours|libprotobuf|arena FILE [--count-heap]\n");
    return 2;
  }
  Decoder decoder{argv[1]};
  if (decoder.name != "ours" && decoder.name != "libprotobuf" && decoder.name != "arena") {
    std::fprintf(stderr, "bench_decode_once: unknown decoder %s\n", argv[1]);
    return 2;
  }
  const bool count_heap = argc == 4;
  // Read at its size in one go: no grown and freed buffers in the figures.
  std::string bytes;
  {
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    if (in) {
      bytes.resize(static_cast<std::size_t>(in.tellg()));
      in.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (!in) {
      std::fprintf(stderr, "bench_decode_once: cannot read %s\n", argv[2]);
      return 2;
    }
  }

  const long base_rss = vm_rss_kib();
  long long devices = -1;
  long long peak_heap = -1;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const long long wall0 = nanos(CLOCK_MONOTONIC);
  const long long cpu0 = nanos(CLOCK_PROCESS_CPUTIME_ID);
  if (count_heap) {
    peak_heap = zelnar::bench::peak_heap_of([&] { devices = decoder.decode(bytes); });
  } else {
    devices = decoder.decode(bytes);
  }
  const long long cpu1 = nanos(CLOCK_PROCESS_CPUTIME_ID);
  const long long wall1 = nanos(CLOCK_MONOTONIC);
  getrusage(RUSAGE_SELF, &after);
  if (devices < 0) {
    std::fprintf(stderr, "bench_decode_once: %s failed to decode %s\n", argv[1], argv[2]);
    return 1;
  }
  std::printf("devices=%lld wall_ns=%lld cpu_ns=%lld minflt=%ld base_rss_kib=%ld peak_heap_bytes=%lld\n", devices,
              wall1 - wall0, cpu1 - cpu0, after.ru_minflt - before.ru_minflt, base_rss, peak_heap);
  // Gone without freeing the result, as a one-shot process may: the
  // process's CPU time from wait4 is then start-up, reading and the parse.
  std::fflush(stdout);
  _exit(0);
}

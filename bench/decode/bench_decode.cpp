// Decoding a ~4 MiB FindDevicesResponse (every field kind, several network
// interfaces per device, maps) with our decoder and with libprotobuf's
// ParseFromString, on the heap and on a google::protobuf::Arena, on the same
// bytes, in one run: throughput of each, their ratios, and the peak heap each
// needs while decoding (result included).
//
// Each trio runs twice: first with glibc's default heap, which hands freed
// memory back to the system after every decode so the next one faults it in
// again (our few larger blocks coalesce and trigger that; libprotobuf's many
// small ones stay cached), then with that trimming off, which measures the
// decoding itself.
//
// Then what a one-shot run pays: one decode in a fresh process
// (bench_decode_once), page faults included, each decoder in turn, the
// median of several processes: time, minor faults, peak heap, and the
// process's peak RSS from wait4 (through a spawner, so that it is the
// child's own). The answers: that one; the sparse 4 MiB answers a Store
// sends under the field mask "id" (ids only, empty devices); sparse 4 MiB
// answers whose elements hold one small field each (sparse_answers.hpp),
// which cost a decoder the most for their bytes; and one service instance
// whose map holds 40,000 or 200,000 keys made to collide under the hash
// that map indexes once used, which must decode in time in proportion to
// the keys.
//
// Last, for each field of a device and of its network interface, the peak
// heap of an answer of devices that each hold that field's smallest element.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>

#include "bench/decode/heap_count.hpp"
#include "bench/decode/sparse_answers.hpp"
#include "bench/spawn/spawn.hpp"
#include "proto/store/codec.hpp"
#include "zelnar/store/v1/store.pb.h"

namespace gp = ::google::protobuf;
namespace pb = ::zelnar_peer::store::v1;
namespace v1 = ::zelnar::store::v1;

namespace {

using zelnar::bench::peak_heap_of;

// ---------------------------------------------------------------- the data

std::string uuid_like(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012x", n * 2654435761u, n & 0xffff, n % 4096,
                (n * 7) % 4096, n * 40503u);
  return buf;
}

void fill_interface(pb::RedfishEthernetInterface& i, unsigned n, unsigned k) {
  i.set_auto_neg(true);
  i.mutable_dhcp_v4()->set_dhcp_enabled(true);
  i.mutable_dhcp_v4()->set_fallback_address("AutoConfig");
  i.mutable_dhcp_v4()->set_use_dns_servers(true);
  i.mutable_dhcp_v6()->set_operating_mode("Stateful");
  i.mutable_dhcp_v6()->set_use_rapid_commit(false);
  i.set_ethernet_interface_type(pb::REDFISH_ETHERNET_INTERFACE_TYPE_PHYSICAL);
  i.set_fqdn("node-" + std::to_string(n) + ".rack-" + std::to_string(n % 40) + ".example.internal");
  i.set_full_duplex(true);
  i.set_host_name("node-" + std::to_string(n));
  for (int a = 0; a < 2; ++a) {
    auto* v4 = i.add_ipv4_addresses();
    v4->set_address("10." + std::to_string(n % 256) + "." + std::to_string(k) + "." + std::to_string(a + 10));
    v4->set_address_origin("DHCP");
    v4->set_gateway("10.0.0.1");
    v4->set_subnet_mask("255.255.255.0");
  }
  i.add_ipv4_static_addresses()->set_address("192.168.1." + std::to_string(k));
  auto* v6 = i.add_ipv6_addresses();
  v6->set_address("fe80::" + std::to_string(n) + ":" + std::to_string(k));
  v6->set_address_origin("SLAAC");
  v6->set_address_state("Preferred");
  v6->set_prefix_length(64);
  auto* policy = i.add_ipv6_address_policy_table();
  policy->set_label("default");
  policy->set_precedence(40);
  policy->set_prefix("::/0");
  i.set_ipv6_default_gateway("fe80::1");
  auto* st = i.add_ipv6_static_addresses();
  st->set_address("2001:db8::" + std::to_string(k));
  st->set_prefix_length(64);
  auto* gw = i.add_ipv6_static_default_gateways();
  gw->set_address("2001:db8::1");
  gw->set_prefix_length(64);
  i.set_link_status("LinkUp");
  i.set_mac_address("52:54:00:12:34:" + std::to_string(10 + k));
  i.set_max_ipv6_static_addresses(4);
  i.set_mtu_size(1500);
  i.add_name_servers("10.0.0.53");
  i.add_name_servers("10.0.1.53");
  i.set_permanent_mac_address("52:54:00:12:34:" + std::to_string(10 + k));
  i.set_speed_mbps(10000);
  i.mutable_stateless_address_auto_config()->set_ipv6_auto_config_enabled(true);
  i.add_static_name_servers("1.1.1.1");
  i.set_team_mode("None");
  i.set_uefi_device_path("PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0," + std::to_string(k) + ")");
  i.mutable_vlan()->set_vlan_enable(true);
  i.mutable_vlan()->set_vlan_id(100 + k);
}

void fill_device(pb::Device& d, unsigned n) {
  d.set_id(uuid_like(n));
  d.set_agent_id(uuid_like(n + 1));
  d.set_asset_tag("AT-" + std::to_string(n));
  d.set_chassis_id(uuid_like(n + 2));
  d.add_compatible_plan_ids("plan-small");
  d.add_compatible_plan_ids("plan-large");
  d.set_deb_host_arch("arm64");
  d.set_description("Compute node " + std::to_string(n) + " — rack " + std::to_string(n % 40));
  d.set_hat_id(uuid_like(n + 3));
  d.set_last_hostname("node-" + std::to_string(n));
  d.set_last_ip_addr("10.0." + std::to_string(n % 256) + ".10");
  for (unsigned k = 0; k < 3; ++k) fill_interface(*d.add_redfish_ethernet_interfaces(), n, k);
  for (unsigned k = 0; k < 3; ++k) {
    const std::string ifname = "eth" + std::to_string(k);
    (*d.mutable_mac_addr_by_interface())[ifname] = "52:54:00:12:34:" + std::to_string(10 + k);
    (*d.mutable_ipv4_addr_by_interface())[ifname] = "10.0." + std::to_string(k) + ".10";
    (*d.mutable_ipv6_addr_by_interface())[ifname] = "fe80::" + std::to_string(k);
    d.add_mac_addrs("52:54:00:12:34:" + std::to_string(10 + k));
  }
  d.set_manufacturer("Acme Computing");
  d.set_model("AC-9000");
  d.set_name("node-" + std::to_string(n));
  if (n % 2) d.set_owner_account_id(uuid_like(n + 4));
  else d.set_owner_team_id(uuid_like(n + 5));
  d.set_serial_number("SN" + std::to_string(1000000 + n));
  d.set_tainted(n % 7 == 0);
  d.set_uuid(uuid_like(n + 6));
  d.mutable_created_at()->set_seconds(1700000000 + n);
  d.mutable_created_at()->set_nanos(123456789);
  d.set_created_by_account_id(uuid_like(n + 7));
  d.mutable_updated_at()->set_seconds(1710000000 + n);
  d.set_updated_by_account_id(uuid_like(n + 8));
  d.set_indicator_led(pb::REDFISH_INDICATOR_LED_OFF);
  d.set_device_type_id("dt-standard");
  d.set_oem_json(R"({"vendor":{"bios":"2.4.1","bmc":"1.9"}})");
  d.add_tag_ids("tag-prod");
  d.add_tag_ids("tag-eu");
  d.set_config_id(uuid_like(n + 9));
  d.add_service_instance_ids(uuid_like(n + 10));
  d.add_ancestor_chassis_ids(uuid_like(n + 11));
  d.add_ancestor_facility_ids("fac-ams-1");
}

const std::string& payload() {
  static const std::string bytes = [] {
    pb::FindDevicesResponse response;
    std::size_t size = 0;
    for (unsigned n = 0; size < 4u * 1024 * 1024 - 8192; ++n) {
      auto* device = response.add_devices();
      fill_device(*device, n);
      size += device->ByteSizeLong() + 4;  // plus key and length
    }
    return response.SerializeAsString();
  }();
  return bytes;
}

// --------------------------------------------------------------- benchmarks

// Called by each benchmark: 0 keeps the default heap, 1 stops trimming.
// Default runs are registered first, since mallopt cannot be undone.
void heap_mode(benchmark::State& state) {
  if (state.range(0) == 1) mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

void BM_decode_ours(benchmark::State& state) {
  heap_mode(state);
  const std::string& bytes = payload();
  for (auto _ : state) {
    auto result = v1::decode<v1::FindDevicesResponse>(bytes);
    if (!result) state.SkipWithError(result.error().text().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_heap_of([&] {
                                      auto r = v1::decode<v1::FindDevicesResponse>(bytes);
                                      benchmark::DoNotOptimize(r);
                                    })) /
                                    (1024.0 * 1024.0);
  state.counters["payload_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}

void BM_decode_libprotobuf(benchmark::State& state) {
  heap_mode(state);
  const std::string& bytes = payload();
  for (auto _ : state) {
    pb::FindDevicesResponse response;
    if (!response.ParseFromString(bytes)) state.SkipWithError("libprotobuf failed to parse");
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_heap_of([&] {
                                      pb::FindDevicesResponse r;
                                      r.ParseFromString(bytes);
                                      benchmark::DoNotOptimize(r);
                                    })) /
                                    (1024.0 * 1024.0);
  state.counters["payload_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}

// A fresh arena per answer, as a client that decodes each response into its
// own arena would use it.
void BM_decode_libprotobuf_arena(benchmark::State& state) {
  heap_mode(state);
  const std::string& bytes = payload();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* response = google::protobuf::Arena::CreateMessage<pb::FindDevicesResponse>(&arena);
    if (!response->ParseFromString(bytes)) state.SkipWithError("libprotobuf failed to parse");
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_heap_of([&] {
                                      google::protobuf::Arena arena;
                                      auto* r = google::protobuf::Arena::CreateMessage<pb::FindDevicesResponse>(&arena);
                                      r->ParseFromString(bytes);
                                      benchmark::DoNotOptimize(r);
                                    })) /
                                    (1024.0 * 1024.0);
  state.counters["payload_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}

BENCHMARK(BM_decode_ours)->ArgName("untrimmed_heap")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_libprotobuf)->ArgName("untrimmed_heap")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_libprotobuf_arena)->ArgName("untrimmed_heap")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_ours)->ArgName("untrimmed_heap")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_libprotobuf)->ArgName("untrimmed_heap")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_libprotobuf_arena)->ArgName("untrimmed_heap")->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps each run's throughput and peak so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto bytes = run.counters.find("bytes_per_second");
      auto peak = run.counters.find("peak_heap_MiB");
      const std::string key = run.run_name.function_name + "/" + run.run_name.args;
      if (bytes != run.counters.end()) rate[key] = bytes->second.value;
      if (peak != run.counters.end()) heap[key] = peak->second.value;
    }
  }
  std::map<std::string, double> rate, heap;
};

// "mode: decode throughput ours X MB/s, PEER Y MB/s, ratio Zx; peak heap ours A MiB, PEER B MiB"
void print_warm(const RatioReporter& reporter, const char* peer_benchmark, const char* peer) {
  for (const char* mode : {"untrimmed_heap:0", "untrimmed_heap:1"}) {
    const auto ours = reporter.rate.find(std::string("BM_decode_ours/") + mode);
    const auto theirs = reporter.rate.find(std::string(peer_benchmark) + "/" + mode);
    if (ours == reporter.rate.end() || theirs == reporter.rate.end() || theirs->second <= 0) continue;
    std::printf(
        "%s: decode throughput ours %.1f MB/s, %s %.1f MB/s, ratio %.2fx; peak heap ours %.1f MiB, %s %.1f MiB\n", mode,
        ours->second / 1e6, peer, theirs->second / 1e6, ours->second / theirs->second,
        reporter.heap.at(std::string("BM_decode_ours/") + mode), peer,
        reporter.heap.at(std::string(peer_benchmark) + "/" + mode));
  }
}

// -------------------------------------------------- one decode, fresh process

constexpr int kChildTimeoutSeconds = 300;

struct Answer {
  std::string name;
  std::string bytes;
  std::size_t elements;  // in the response's list
  int runs;              // processes per decoder; the sparse answers cost seconds each
  std::vector<const char*> decoders;
  const char* response = "devices";  // as bench_decode_once's --response names it
};

// The medians of one decoder's processes on one answer.
struct Cold {
  double wall_ms = 0, cpu_ms = 0, minflt = 0, rss_kib = 0, base_rss_kib = 0, spawner_rss_kib = 0;
  double peak_heap_mib = 0;  // from one more process, which counts allocations
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "devices=N wall_ns=W ..." as numbers by key.
std::map<std::string, double> parse_line(const std::string& line) {
  std::map<std::string, double> kv;
  std::istringstream in(line);
  for (std::string item; in >> item;) {
    if (const auto eq = item.find('='); eq != std::string::npos)
      kv[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
  }
  return kv;
}

// One process of `decoder` on the answer's file; its figures, or why there
// are none.
std::optional<std::map<std::string, double>> decode_once(const char* decoder, const Answer& answer,
                                                         const std::string& file, bool count_heap,
                                                         const std::string& scratch, std::string& problem) {
  std::vector<std::string> args = {decoder, file, std::string("--response=") + answer.response};
  if (count_heap) args.emplace_back("--count-heap");
  const zelnar::bench::ChildRun run =
      zelnar::bench::run_measured(ZB_DECODE_ONCE, args, {}, scratch, kChildTimeoutSeconds);
  auto kv = parse_line(run.out);
  const double elements = kv.contains("devices") ? kv["devices"] : kv["elements"];
  if (run.status != 0 || elements != static_cast<double>(answer.elements)) {
    problem = std::string(decoder) + " on " + file + ": exit " + std::to_string(run.status) + ", " +
              (run.out.empty() ? run.err : run.out);
    return std::nullopt;
  }
  kv["rss_kib"] = static_cast<double>(run.max_rss_kib);
  kv["spawner_rss_kib"] = static_cast<double>(run.spawner_rss_kib);
  return kv;
}

// Runs every decoder of `answer` in turn, `answer.runs` times, then once
// more counting the heap; prints a block and one summary line per decoder.
bool run_cold(const Answer& answer, const std::string& scratch) {
  const std::string file = scratch + "/" + answer.name + ".bin";
  std::ofstream(file, std::ios::binary) << answer.bytes;
  std::map<std::string, std::map<std::string, std::vector<double>>> seen;  // decoder -> key -> values
  std::string problem;
  for (int i = 0; i < answer.runs && problem.empty(); ++i) {
    for (const char* decoder : answer.decoders) {
      auto kv = decode_once(decoder, answer, file, false, scratch, problem);
      if (!kv) break;
      for (const auto& [k, v] : *kv) seen[decoder][k].push_back(v);
    }
  }
  std::printf("\n== one decode in a fresh process: %s answer, %zu bytes, %zu %s, median of %d processes\n",
              answer.name.c_str(), answer.bytes.size(), answer.elements, answer.response, answer.runs);
  for (const char* decoder : answer.decoders) {
    if (!problem.empty()) break;
    auto counted = decode_once(decoder, answer, file, true, scratch, problem);
    if (!counted) break;
    auto& s = seen[decoder];
    Cold c;
    c.wall_ms = median(s["wall_ns"]) / 1e6;
    c.cpu_ms = median(s["cpu_ns"]) / 1e6;
    c.minflt = median(s["minflt"]);
    c.rss_kib = median(s["rss_kib"]);
    c.base_rss_kib = median(s["base_rss_kib"]);
    c.spawner_rss_kib = median(s["spawner_rss_kib"]);
    c.peak_heap_mib = (*counted)["peak_heap_bytes"] / (1024.0 * 1024.0);
    std::printf("  %-12s decode %9.2f ms wall, %9.2f ms CPU, %8.0f minor faults, peak heap %8.1f MiB; "
                "process peak RSS %8.0f KiB (%.0f KiB before the decode, the spawner's %.0f KiB a floor)\n",
                decoder, c.wall_ms, c.cpu_ms, c.minflt, c.peak_heap_mib, c.rss_kib, c.base_rss_kib,
                c.spawner_rss_kib);
    // One line for scripts/bench to read.
    std::printf("bench_decode cold: answer=%s bytes=%zu elements=%zu decoder=%s runs=%d wall_ms=%.3f cpu_ms=%.3f "
                "minflt=%.0f peak_heap_mib=%.2f rss_kib=%.0f base_rss_kib=%.0f\n",
                answer.name.c_str(), answer.bytes.size(), answer.elements, decoder, answer.runs, c.wall_ms,
                c.cpu_ms, c.minflt, c.peak_heap_mib, c.rss_kib, c.base_rss_kib);
  }
  std::filesystem::remove(file);
  if (!problem.empty()) std::printf("  FAILED: %s\n", problem.c_str());
  return problem.empty();
}

std::size_t devices_in(const std::string& bytes) {
  pb::FindDevicesResponse r;
  return r.ParseFromString(bytes) ? static_cast<std::size_t>(r.devices_size()) : 0;
}

// ------------------------------------------- map keys that collide, as sent

// Keys that all have one hash under libstdc++'s std::hash<std::string_view>
// (_Hash_bytes, MurmurHash64A with a fixed seed), which a map index used to
// hash with: a peer could compute such keys, which made each insertion probe
// past all the earlier ones. Each step of that hash can be inverted, so for
// any first eight bytes the last eight that reach a chosen hash follow; about
// one in 2,800 is printable.
class CollidingKeys {
 public:
  // The next 16-byte printable key.
  std::string next() {
    for (;;) {
      char first[8];
      std::uint64_t n = counter_++;
      for (char& c : first) {
        c = static_cast<char>(' ' + n % 95);
        n /= 95;
      }
      std::uint64_t b1;
      std::memcpy(&b1, first, 8);
      const std::uint64_t h1 = (kStart ^ mix(b1)) * kMul;
      const std::uint64_t b2 = unmix((kTarget * kInverse) ^ h1);
      char second[8];
      std::memcpy(second, &b2, 8);
      if (std::all_of(second, second + 8, [](char c) { return c >= ' ' && c <= '~'; }))
        return std::string(first, 8) + std::string(second, 8);
    }
  }

 private:
  static constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995;
  static constexpr std::uint64_t kSeed = 0xc70f6907;
  static constexpr std::uint64_t kStart = kSeed ^ (16 * kMul);  // a 16-byte key
  static constexpr std::uint64_t kTarget = 0x123456789abcdef;   // any hash will do
  static constexpr std::uint64_t kInverse = [] {
    std::uint64_t x = kMul;  // Newton's iteration doubles the correct low bits
    for (int i = 0; i < 6; ++i) x *= 2 - kMul * x;
    return x;
  }();
  static constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
  static constexpr std::uint64_t mix(std::uint64_t block) { return shift_mix(block * kMul) * kMul; }
  static constexpr std::uint64_t unmix(std::uint64_t mixed) { return shift_mix(mixed * kInverse) * kInverse; }
  std::uint64_t counter_ = 0;
};

// Distinct 16-byte printable keys of no design: the yardstick.
class DistinctKeys {
 public:
  std::string next() {
    std::string key(16, ' ');
    for (char& c : key) {
      state_ = state_ * 6364136223846793005 + 1442695040888963407;
      c = static_cast<char>(' ' + (state_ >> 33) % 95);
    }
    return key;
  }

 private:
  std::uint64_t state_ = 1;
};

// One service instance whose `metadata` holds `n` keys with empty values.
template <class Keys>
std::string map_keys_answer(std::size_t n) {
  Keys keys;
  std::string instance;
  instance.reserve(n * 20);
  const std::hash<std::string_view> old_hash;
  std::size_t first_hash = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = keys.next();
    if (i == 0) first_hash = old_hash(key);
    if (std::is_same_v<Keys, CollidingKeys> && old_hash(key) != first_hash) {
      std::fprintf(stderr, "bench_decode: the key generator no longer meets std::hash\n");
      std::exit(1);
    }
    instance += "\x42\x12\x0a\x10";  // metadata entry of 18 bytes: key of 16
    instance += key;
  }
  std::string out = "\x0a";
  zelnar::bench::append_varint(out, instance.size());
  return out + instance;
}

// ----------------------------------- every field of a device, one empty each

// For each field of Device, and of a device's one network interface: devices
// that hold that field's smallest element (an empty string, list element,
// map entry, message or oneof member; a zero scalar), repeated to 1 MiB, and
// the peak heap of each decoder decoding it here. Ours and libprotobuf's are
// counted the same way; the answer's shape decides, not the process.
struct FieldShape {
  std::string message, field;
  double ours_mib = 0, libprotobuf_mib = 0;
};

std::string empty_element(const gp::FieldDescriptor* fd) {
  const bool varint = fd->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING &&
                      fd->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE;
  std::string out;
  zelnar::bench::append_varint(out, (static_cast<std::uint64_t>(fd->number()) << 3) | (varint ? 0 : 2));
  return out + '\0';
}

std::string wrapped(std::uint32_t tag, const std::string& body) {
  std::string out;
  zelnar::bench::append_varint(out, (tag << 3) | 2);
  zelnar::bench::append_varint(out, body.size());
  return out + body;
}

FieldShape measure_shape(const std::string& message, const gp::FieldDescriptor* fd, const std::string& device) {
  const std::string element = wrapped(1, device);
  std::string bytes;
  for (std::size_t n = (1u << 20) / element.size(); n > 0; --n) bytes += element;
  FieldShape shape{message, fd->name()};
  const double mib = 1024.0 * 1024.0;
  shape.ours_mib = static_cast<double>(peak_heap_of([&] {
                     auto r = v1::decode<v1::FindDevicesResponse>(bytes);
                     if (!r) std::fprintf(stderr, "bench_decode: %s\n", r.error().text().c_str());
                     benchmark::DoNotOptimize(r);
                   })) /
                   mib;
  shape.libprotobuf_mib = static_cast<double>(peak_heap_of([&] {
                            pb::FindDevicesResponse r;
                            r.ParseFromString(bytes);
                            benchmark::DoNotOptimize(r);
                          })) /
                          mib;
  return shape;
}

void print_field_shapes() {
  std::vector<FieldShape> shapes;
  const auto* device = pb::Device::descriptor();
  for (int i = 0; i < device->field_count(); ++i)
    shapes.push_back(measure_shape("Device", device->field(i), empty_element(device->field(i))));
  const auto* interface = pb::RedfishEthernetInterface::descriptor();
  for (int i = 0; i < interface->field_count(); ++i)
    shapes.push_back(measure_shape("RedfishEthernetInterface", interface->field(i),
                                   wrapped(15, empty_element(interface->field(i)))));
  std::printf("\n== each field of a device (or of its one interface) holding one empty element, 1 MiB of such "
              "devices: peak heap\n");
  for (const FieldShape& s : shapes) {
    std::printf("  %-26s %-32s ours %7.1f MiB, libprotobuf %7.1f MiB, %.2fx\n", s.message.c_str(), s.field.c_str(),
                s.ours_mib, s.libprotobuf_mib, s.ours_mib / s.libprotobuf_mib);
  }
  // The worst of each message, for scripts/bench.
  for (const char* message : {"Device", "RedfishEthernetInterface"}) {
    const FieldShape* worst = nullptr;
    for (const FieldShape& s : shapes) {
      if (s.message == message &&
          (!worst || s.ours_mib / s.libprotobuf_mib > worst->ours_mib / worst->libprotobuf_mib))
        worst = &s;
    }
    if (worst)
      std::printf("bench_decode field shapes: message=%s worst_field=%s ours_mib=%.2f libprotobuf_mib=%.2f\n",
                  message, worst->field.c_str(), worst->ours_mib, worst->libprotobuf_mib);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], zelnar::bench::kSpawnFlag) == 0) return zelnar::bench::spawner_main(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_warm(reporter, "BM_decode_libprotobuf", "libprotobuf");
  print_warm(reporter, "BM_decode_libprotobuf_arena", "libprotobuf with an arena");
  std::fflush(stdout);

  char scratch_pattern[] = "/tmp/bench_decode-XXXXXX";
  if (!mkdtemp(scratch_pattern)) {
    std::perror("bench_decode: mkdtemp");
    return 1;
  }
  const std::string scratch = scratch_pattern;
  std::vector<Answer> answers = {
      {"rich", payload(), devices_in(payload()), 11, {"ours", "libprotobuf", "arena"}},
      {"id-only", zelnar::bench::id_only_answer(), zelnar::bench::kIdOnlyDevices, 3, {"ours", "libprotobuf"}},
      {"empty-devices", zelnar::bench::empty_devices_answer(), zelnar::bench::kEmptyDevices, 3,
       {"ours", "libprotobuf"}},
  };
  for (const auto& sparse : zelnar::bench::kSparseAnswers) {
    std::string bytes = zelnar::bench::sparse_answer(sparse);
    const std::size_t elements =
        sparse.inside_one_device ? 1 : bytes.size() / sparse.pattern.size();
    answers.push_back({sparse.name, std::move(bytes), elements, 1, {"ours", "libprotobuf"}, sparse.response});
  }
  // Colliding keys at two counts, which must cost in proportion to the
  // count, and as much as distinct keys do.
  for (const std::size_t keys : {40'000, 200'000})
    answers.push_back({"colliding-keys-" + std::to_string(keys), map_keys_answer<CollidingKeys>(keys), 1, 7,
                       {"ours", "libprotobuf"}, "service-instances"});
  answers.push_back({"distinct-keys-200000", map_keys_answer<DistinctKeys>(200'000), 1, 7, {"ours"},
                     "service-instances"});
  bool ok = true;
  for (const Answer& answer : answers) {
    ok = run_cold(answer, scratch) && ok;
    std::fflush(stdout);
  }
  print_field_shapes();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  benchmark::Shutdown();
  return ok ? 0 : 1;
}

// Decoding a ~4 MiB FindDevicesResponse (every field kind, several network
// interfaces per device, maps) with our decoder and with libprotobuf's
// ParseFromString, on the same bytes, in one run: throughput of each, their
// ratio, and the peak heap each needs while decoding (result included).
//
// Each pair runs twice: first with glibc's default heap, which hands freed
// memory back to the system after every decode so the next one faults it in
// again (our few larger blocks coalesce and trigger that; libprotobuf's many
// small ones stay cached), then with that trimming off, which measures the
// decoding itself. A one-shot process faults its peak heap in once either way.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "proto/store/codec.hpp"
#include "zelnar/store/v1/store.pb.h"

namespace pb = ::zelnar_peer::store::v1;
namespace v1 = ::zelnar::store::v1;

// ---------------------------------------------------------- heap accounting

namespace {
// Counted only while a peak is being measured, so timings stay undisturbed.
std::atomic<bool> counting{false};
std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};

void note_alloc(void* p) {
  if (!p || !counting.load(std::memory_order_relaxed)) return;
  const long long now = heap_now.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p && counting.load(std::memory_order_relaxed)) heap_now.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // malloc/free back our operator new/delete
// Memory freed while counting must have been allocated while counting: each
// measured decode frees only what it allocated itself.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

// Peak heap above the level before `decode` ran, while its result was alive.
template <class F>
long long peak_heap_of(F decode) {
  heap_now.store(0);
  heap_peak.store(0);
  counting.store(true);
  decode();
  counting.store(false);
  return heap_peak.load();
}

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

BENCHMARK(BM_decode_ours)->ArgName("untrimmed_heap")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_libprotobuf)->ArgName("untrimmed_heap")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_ours)->ArgName("untrimmed_heap")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_libprotobuf)->ArgName("untrimmed_heap")->Arg(1)->Unit(benchmark::kMillisecond);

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* mode : {"untrimmed_heap:0", "untrimmed_heap:1"}) {
    const auto ours = reporter.rate.find(std::string("BM_decode_ours/") + mode);
    const auto theirs = reporter.rate.find(std::string("BM_decode_libprotobuf/") + mode);
    if (ours == reporter.rate.end() || theirs == reporter.rate.end() || theirs->second <= 0) continue;
    std::printf("%s: decode throughput ours %.1f MB/s, libprotobuf %.1f MB/s, ratio %.2fx; peak heap ours %.1f MiB, "
                "libprotobuf %.1f MiB\n",
                mode, ours->second / 1e6, theirs->second / 1e6, ours->second / theirs->second,
                reporter.heap[std::string("BM_decode_ours/") + mode],
                reporter.heap[std::string("BM_decode_libprotobuf/") + mode]);
  }
  benchmark::Shutdown();
  return 0;
}

// One whole billing run of the real binary at scale, measured from outside.
//
// The binary runs as a child, unmodified, inside a network and mount
// namespace that this program makes for itself (loopback only; api.stripe.com
// is 127.0.0.1 there and the only trusted root is the fake Stripe's test CA),
// against the reference Store (gRPC C++) and the fake Stripe on 127.0.0.1:443,
// both served from threads of this process. Nothing can leave the machine.
//
// Measured per run: wall time; the child's CPU time and peak RSS from wait4's
// rusage; the time the peers spent (this process's own CPU time while the
// child ran, which is all peer work since the main thread only waits, and a
// client-free replay of every recorded Store request through the Store's
// handler); and the largest single response the program received. A full
// run and a half-size run are compared to show whether memory follows the
// largest response or the length of the run.
//
// Then two runs of one service instance each, whose owner's FindDevices
// answer is one of the sparse 4 MiB answers (ids only, empty devices): the
// run decodes it once and sends one usage record of its device count. Their
// peak RSS and CPU are set against what libprotobuf needs to parse the same
// bytes once in a fresh process.
//
//   bench_scale [--scale F] [--binary PATH] [--no-half] [--no-one-answer] [--keep-logs]
//
// Needs root (unshare of the network and mount namespaces). Not a test.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/decode/sparse_answers.hpp"
#include "bench/spawn/spawn.hpp"
#include "tests/e2e/sandbox.hpp"
#include "tests/peers/fake_stripe/fake_stripe.hpp"
#include "tests/peers/reference_store/reference_store.hpp"

namespace {

namespace refpb = ::zelnar_peer::store::v1;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kSentinelKey = "zb-sentinel-key-0123";
constexpr const char* kSystemsMgmt = "c0fmuk2btmiltagla5d0";
constexpr const char* kOtherService = "svc-devices-00000000";
constexpr const char* kDay = "2024-03-15";
constexpr const char* kTz = "UTC";
constexpr int kChildTimeoutSeconds = 300;

// ------------------------------------------------------------------ data

// The size of one scenario. Every account owns two service instances, one
// with a subscription and one without; the first `teams` accounts also own
// a team and their subscribed instance is of the systems-management service.
struct Shape {
  int accounts = 5000;
  int teams = 3000;
  int max_devices = 200;
  int max_members = 40;
};

Shape shape_for(double scale) {
  Shape s;
  s.accounts = std::max(1, static_cast<int>(std::lround(5000 * scale)));
  s.teams = std::min(s.accounts, std::max(1, static_cast<int>(std::lround(3000 * scale))));
  return s;
}

std::int64_t day_start_utc(const char* day) {
  std::tm tm{};
  strptime(day, "%Y-%m-%d", &tm);
  return timegm(&tm);
}

std::string account_id(int a) { return fmt::format("acct-{:07d}", a); }
std::string subscription_id(int a) { return fmt::format("sub_{:07d}", a); }
std::string item_id(int a) { return fmt::format("si_{:07d}", a); }

std::string subscription_json(const std::string& id, const std::string& item) {
  json price = {{"id", "price_" + item},
                {"object", "price"},
                {"active", true},
                {"currency", "usd"},
                {"metadata", {{"meter", "device"}}},
                {"recurring", {{"interval", "month"}, {"usage_type", "metered"}, {"aggregate_usage", "sum"}}}};
  json entry = {{"id", item},           {"object", "subscription_item"}, {"subscription", id},
                {"created", 1700000000}, {"metadata", json::object()},    {"price", price}};
  json sub = {{"id", id},
              {"object", "subscription"},
              {"status", "active"},
              {"customer", "cus_" + id.substr(4)},
              {"items",
               {{"object", "list"},
                {"data", json::array({entry})},
                {"has_more", false},
                {"total_count", 1},
                {"url", "/v1/subscription_items?subscription=" + id}}}};
  return sub.dump();
}

std::string device_record(const std::string& item, std::size_t count, std::int64_t noon) {
  return fmt::format("POST /v1/subscription_items/{}/usage_records quantity={}&timestamp={}", item, count, noon);
}

struct Scenario {
  Shape shape;
  std::vector<refpb::ServiceInstance> instances;
  std::vector<refpb::Team> teams;
  std::vector<refpb::Device> devices;
  // When not empty, the Store answers every FindDevices with these bytes
  // instead of the devices above.
  std::string devices_answer;
  std::size_t device_count = 0;  // in `devices`, or in `devices_answer`
  std::map<std::string, std::string> subscriptions;  // id -> JSON
  std::int64_t noon = 0;
  // What Stripe must receive, as "METHOD target[ body]", in any order.
  std::multiset<std::string> expected_stripe;
  std::size_t expected_store_calls = 0;
  std::size_t device_records = 0;
  std::size_t team_records = 0;
  std::size_t largest_subscription = 0;
};

void set_ts(google::protobuf::Timestamp* ts, std::int64_t seconds) {
  ts->set_seconds(seconds);
  ts->set_nanos(0);
}

Scenario make_scenario(const Shape& shape) {
  Scenario sc;
  sc.shape = shape;
  const std::int64_t start = day_start_utc(kDay);
  sc.noon = start + 43200;
  std::mt19937 rng(20240315);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  // Every instance lies in the billing day's window: created before the day
  // ends and, when deleted at all, deleted during or after the day.
  auto place = [&](refpb::ServiceInstance& s) {
    set_ts(s.mutable_created_at(), start - 86400LL * (1 + below(730)) + below(86400));
    switch (below(10)) {
      case 0: set_ts(s.mutable_deleted_at(), start + below(86400)); break;
      case 1: set_ts(s.mutable_deleted_at(), start + 86400LL * (1 + below(30))); break;
      default: break;
    }
  };

  for (int a = 0; a < shape.accounts; ++a) {
    const std::string owner = account_id(a);
    refpb::ServiceInstance& billed = sc.instances.emplace_back();
    billed.set_id(fmt::format("inst-{:07d}-a", a));
    billed.set_service_id(a < shape.teams ? kSystemsMgmt : kOtherService);
    billed.set_plan_id("plan-metered");
    billed.set_owner_account_id(owner);
    billed.set_stripe_subscription_id(subscription_id(a));
    place(billed);

    refpb::ServiceInstance& free = sc.instances.emplace_back();
    free.set_id(fmt::format("inst-{:07d}-b", a));
    free.set_service_id(kOtherService);
    free.set_plan_id("plan-free");
    free.set_owner_account_id(owner);
    place(free);

    // The ends of the range are always there: one owner at the maximum, one
    // with no device at all (still billed, with quantity 0).
    const int count = a == 0 ? shape.max_devices : a == 1 ? 0 : below(shape.max_devices + 1);
    for (int d = 0; d < count; ++d) {
      refpb::Device& device = sc.devices.emplace_back();
      device.set_id(fmt::format("{}-dev-{:03d}", owner, d));
      device.set_owner_account_id(owner);
    }

    sc.subscriptions[subscription_id(a)] = subscription_json(subscription_id(a), item_id(a));
    sc.largest_subscription = std::max(sc.largest_subscription, sc.subscriptions[subscription_id(a)].size());
    sc.expected_stripe.insert("GET /v1/subscriptions/" + subscription_id(a));
    sc.expected_stripe.insert(device_record(item_id(a), count, sc.noon));
    ++sc.device_records;
  }

  for (int t = 0; t < shape.teams; ++t) {
    refpb::Team& team = sc.teams.emplace_back();
    team.set_id(fmt::format("team-{:07d}", t));
    team.set_name(fmt::format("Team {}", t));
    team.set_owner_account_id(account_id(t));
    const int members = 1 + below(shape.max_members);
    for (int m = 0; m < members; ++m) team.add_member_account_ids(account_id(below(shape.accounts)));
    set_ts(team.mutable_created_at(), start - 86400LL * (1 + below(730)));
    // Deleted during the day still counts for that day.
    if (t % 7 == 0) set_ts(team.mutable_deleted_at(), start + below(86400));
    sc.expected_stripe.insert("GET /v1/subscriptions/" + subscription_id(t));
    sc.expected_stripe.insert(fmt::format(
        "POST /v1/subscription_items/{}/usage_records quantity={}&action=set&timestamp={}", item_id(t), members,
        sc.noon));
    ++sc.team_records;
  }
  // FindServiceInstances, one FindDevices per billed instance, FindTeams,
  // one instance lookup per team.
  sc.expected_store_calls = 1 + static_cast<std::size_t>(shape.accounts) + 1 + static_cast<std::size_t>(shape.teams);
  sc.device_count = sc.devices.size();
  return sc;
}

// One account, so one subscribed instance (and one without), and no team;
// the Store answers its owner's FindDevices with `answer`, which holds
// `devices` devices: one decode of it, one usage record of that count.
Scenario make_one_answer_scenario(std::string answer, std::size_t devices) {
  Shape shape;
  shape.accounts = 1;
  shape.teams = 0;
  shape.max_devices = 0;
  Scenario sc = make_scenario(shape);
  sc.expected_stripe.erase(device_record(item_id(0), 0, sc.noon));
  sc.expected_stripe.insert(device_record(item_id(0), devices, sc.noon));
  sc.devices_answer = std::move(answer);
  sc.device_count = devices;
  return sc;
}

// --------------------------------------------------------------- the run

using zelnar::bench::ChildRun;
using zelnar::bench::cpu_of;

struct Result {
  std::string name;
  Shape shape;
  std::size_t device_count = 0;
  std::size_t records = 0;
  ChildRun child;
  double peers_cpu = 0;
  double store_replay = 0;
  std::size_t store_calls = 0;
  std::size_t largest_response = 0;
  std::string largest_what;
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

void check(const Scenario& sc, const std::vector<zelnar::testing::RecordedRequest>& requests, Result& r) {
  auto& problems = r.problems;
  if (r.child.timed_out) problems.push_back(fmt::format("the binary did not finish within {} s", kChildTimeoutSeconds));
  if (r.child.status != 0) problems.push_back(fmt::format("exit status {}", r.child.status));
  if (r.child.out.find(kSentinelKey) != std::string::npos || r.child.err.find(kSentinelKey) != std::string::npos) {
    problems.push_back("the Stripe key appeared in the binary's output");
  }
  if (!r.child.out.empty()) problems.push_back("standard output is not empty");
  const std::size_t errors = count_lines_with(r.child.err, "Error: ") + count_lines_with(r.child.err, "[ERROR") +
                             count_lines_with(r.child.err, "[WARN");
  if (errors != 0) problems.push_back(fmt::format("{} error or warning lines on standard error", errors));
  const std::string found = fmt::format("Found {} service instances provisioned on {}", sc.instances.size(), kDay);
  if (count_lines_with(r.child.err, found) != 1) problems.push_back("no line \"" + found + "\"");
  const std::size_t device_lines = count_lines_with(r.child.err, "] Sent Account=");
  const std::size_t team_lines = count_lines_with(r.child.err, "] Sent usage to Stripe");
  if (device_lines != sc.device_records || team_lines != sc.team_records) {
    problems.push_back(fmt::format("log shows {} device and {} team records, expected {} and {}", device_lines,
                                   team_lines, sc.device_records, sc.team_records));
  }
  if (r.store_calls != sc.expected_store_calls) {
    problems.push_back(fmt::format("{} Store calls, expected {}", r.store_calls, sc.expected_store_calls));
  }

  std::multiset<std::string> got;
  std::size_t posts = 0;
  for (const auto& q : requests) {
    got.insert(q.method + " " + q.target + (q.body.empty() ? "" : " " + q.body));
    posts += q.method == "POST";
  }
  if (posts != sc.device_records + sc.team_records) {
    problems.push_back(fmt::format("{} usage records at Stripe, expected {}", posts, sc.device_records + sc.team_records));
  }
  std::vector<std::string> missing, extra;
  std::set_difference(sc.expected_stripe.begin(), sc.expected_stripe.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), sc.expected_stripe.begin(), sc.expected_stripe.end(),
                      std::back_inserter(extra));
  if (!missing.empty()) problems.push_back(fmt::format("{} expected Stripe requests missing, e.g. {}", missing.size(), missing.front()));
  if (!extra.empty()) problems.push_back(fmt::format("{} unexpected Stripe requests, e.g. {}", extra.size(), extra.front()));
}

Result run_scenario(const std::string& name, Scenario sc, const std::string& binary,
                    zelnar::testing::FakeStripe& stripe, const std::string& scratch, bool keep_logs) {
  Result r;
  r.name = name;
  r.shape = sc.shape;
  r.device_count = sc.device_count;
  r.records = sc.device_records + sc.team_records;

  zelnar::testing::ReferenceStore store;
  store.start("127.0.0.1:0");
  store.set_service_instances(sc.instances);
  store.set_teams(sc.teams);
  store.set_devices(std::move(sc.devices));
  if (!sc.devices_answer.empty()) store.set_raw_response("FindDevices", sc.devices_answer);
  stripe.clear_requests();
  // Put in place anew for every run: the store is a directory under /tmp
  // that lives as long as this process, and something outside the sandbox
  // may have tidied it up in the meantime.
  std::string why;
  if (!zelnar::e2e::install_trust_store(stripe.ca_pem(), &why)) r.problems.push_back("trust store: " + why);
  for (const auto& [id, text] : sc.subscriptions) stripe.set_subscription(id, text);

  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", fmt::format("TZ={}", kTz),
                                        fmt::format("STORE_URL={}", store.url()),
                                        fmt::format("STRIPE_ACCESS_TOKEN={}", kSentinelKey)};
  const std::vector<std::string> args = {"--systemd", "stripe", "send-daily-usage", "--date", kDay};

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  r.child = zelnar::bench::run_measured(binary, args, env, scratch, kChildTimeoutSeconds);
  getrusage(RUSAGE_SELF, &after);
  r.peers_cpu = cpu_of(after) - cpu_of(before);

  // The Store's own share, without any client: every request it got, once
  // more through its handler.
  const auto calls = store.requests();
  r.store_calls = calls.size();
  for (const auto& call : calls) {
    std::optional<std::string> response;
    const auto t0 = Clock::now();
    store.answer(call.method, call.body, response);
    r.store_replay += std::chrono::duration<double>(Clock::now() - t0).count();
    if (response && response->size() > r.largest_response) {
      r.largest_response = response->size();
      r.largest_what = call.method.substr(call.method.rfind('/') + 1);
    }
  }
  if (sc.largest_subscription > r.largest_response) {
    r.largest_response = sc.largest_subscription;
    r.largest_what = "a Stripe subscription";
  }

  check(sc, stripe.requests(), r);
  if (keep_logs || !r.ok()) {
    const std::string kept = fmt::format("/tmp/bench_scale-{}-stderr.log", name);
    std::ofstream(kept, std::ios::binary) << r.child.err;
    if (!r.ok()) r.problems.push_back("the binary's standard error is in " + kept);
  }
  store.stop();
  return r;
}

void print(const Result& r) {
  const double cpu = r.child.user + r.child.sys;
  std::printf("\n== %s: %d accounts, %zu service instances (%d with subscriptions), %d teams, %zu devices\n",
              r.name.c_str(), r.shape.accounts, static_cast<std::size_t>(r.shape.accounts) * 2, r.shape.accounts,
              r.shape.teams, r.device_count);
  std::printf("  run              %s (exit %d, %zu usage records, %zu Store calls)\n", r.ok() ? "ok" : "FAILED",
              r.child.status, r.records, r.store_calls);
  for (const auto& p : r.problems) std::printf("    problem: %s\n", p.c_str());
  std::printf("  wall             %9.3f s\n", r.child.wall);
  std::printf("  CPU (user+sys)   %9.3f s  (user %.3f, sys %.3f)\n", cpu, r.child.user, r.child.sys);
  std::printf("  CPU / wall       %9.2f %%\n", r.child.wall > 0 ? 100 * cpu / r.child.wall : 0.0);
  std::printf("  peak RSS         %9ld KiB  (the spawner's resident size, a floor under this figure: %ld KiB)\n",
              r.child.max_rss_kib, r.child.spawner_rss_kib);
  std::printf("  peers CPU        %9.3f s  (Store and fake Stripe threads, TLS included, while the run lasted)\n",
              r.peers_cpu);
  std::printf("  Store handlers   %9.3f s  (client-free replay of the %zu recorded requests)\n", r.store_replay,
              r.store_calls);
  std::printf("  largest response %9zu bytes (%s)\n", r.largest_response, r.largest_what.c_str());
  std::printf("  per record       %9.1f us wall, %.1f us CPU\n", r.records ? 1e6 * r.child.wall / r.records : 0.0,
              r.records ? 1e6 * cpu / r.records : 0.0);
  // One line for scripts/bench to read.
  std::printf(
      "bench_scale result: name=%s ok=%d records=%zu wall_s=%.3f cpu_s=%.3f cpu_pct=%.2f rss_kib=%ld "
      "peers_cpu_s=%.3f store_replay_s=%.3f largest_response_bytes=%zu\n",
      r.name.c_str(), r.ok() ? 1 : 0, r.records, r.child.wall, cpu, r.child.wall > 0 ? 100 * cpu / r.child.wall : 0.0,
      r.child.max_rss_kib, r.peers_cpu, r.store_replay, r.largest_response);
}

void compare(const Result& full, const Result& half) {
  const long drss = full.child.max_rss_kib - half.child.max_rss_kib;
  const long dresp = static_cast<long>(full.largest_response) - static_cast<long>(half.largest_response);
  const long drec = static_cast<long>(full.records) - static_cast<long>(half.records);
  std::printf("\n== memory: full against half\n");
  std::printf("  peak RSS         %ld KiB against %ld KiB: %+ld KiB (ratio %.2f)\n", full.child.max_rss_kib,
              half.child.max_rss_kib, drss,
              half.child.max_rss_kib ? static_cast<double>(full.child.max_rss_kib) / half.child.max_rss_kib : 0.0);
  std::printf("  largest response %zu against %zu bytes: %+ld KiB\n", full.largest_response, half.largest_response,
              dresp / 1024);
  std::printf("  usage records    %zu against %zu: %+ld\n", full.records, half.records, drec);
  std::printf("  RSS growth per extra record %.0f bytes; per extra byte of the largest response %.2f bytes\n",
              drec ? 1024.0 * static_cast<double>(drss) / static_cast<double>(drec) : 0.0,
              dresp ? 1024.0 * static_cast<double>(drss) / static_cast<double>(dresp) : 0.0);
  std::printf("bench_scale memory: rss_full_kib=%ld rss_half_kib=%ld rss_ratio=%.3f response_full=%zu "
              "response_half=%zu records_full=%zu records_half=%zu\n",
              full.child.max_rss_kib, half.child.max_rss_kib,
              half.child.max_rss_kib ? static_cast<double>(full.child.max_rss_kib) / half.child.max_rss_kib : 0.0,
              full.largest_response, half.largest_response, full.records, half.records);
}

// What libprotobuf needs to parse an answer once, in a fresh process
// (bench_decode_once): the yardstick of a run that decodes that answer.
struct PeerParse {
  long rss_kib = 0;
  double cpu = 0;        // the whole process, from wait4
  double parse_cpu = 0;  // the parse alone
  std::string problem;
};

PeerParse libprotobuf_once(const std::string& answer, std::size_t devices, const std::string& scratch) {
  PeerParse p;
  const std::string file = scratch + "/answer.bin";
  std::ofstream(file, std::ios::binary) << answer;
  const ChildRun run = zelnar::bench::run_measured(ZB_DECODE_ONCE, {"libprotobuf", file}, {}, scratch,
                                                   kChildTimeoutSeconds);
  std::filesystem::remove(file);
  long long parsed = -1;
  long long cpu_ns = 0;
  const auto at = [&](const char* key) { return run.out.find(key); };
  if (run.status != 0 || at("devices=") == std::string::npos || at("cpu_ns=") == std::string::npos ||
      std::sscanf(run.out.c_str() + at("devices="), "devices=%lld", &parsed) != 1 ||
      std::sscanf(run.out.c_str() + at("cpu_ns="), "cpu_ns=%lld", &cpu_ns) != 1 ||
      parsed != static_cast<long long>(devices)) {
    p.problem = fmt::format("libprotobuf's parse: exit {}, {}", run.status, run.out.empty() ? run.err : run.out);
  }
  p.rss_kib = run.max_rss_kib;
  p.cpu = run.cpu();
  p.parse_cpu = static_cast<double>(cpu_ns) / 1e9;
  return p;
}

double rss_ratio(const Result& r, const PeerParse& p) {
  return p.rss_kib > 0 ? static_cast<double>(r.child.max_rss_kib) / static_cast<double>(p.rss_kib) : 0.0;
}
double cpu_ratio(const Result& r, const PeerParse& p) { return p.parse_cpu > 0 ? r.child.cpu() / p.parse_cpu : 0.0; }

void print_against(const Result& r, const PeerParse& p) {
  if (!p.problem.empty()) std::printf("    problem: %s\n", p.problem.c_str());
  std::printf(
      "  libprotobuf      %9ld KiB peak RSS, %.3f s CPU (the parse alone %.3f s), parsing the same answer "
      "once in a fresh process\n",
      p.rss_kib, p.cpu, p.parse_cpu);
  std::printf(
      "  the run against  peak RSS %.2fx, CPU %.2fx of libprotobuf's parse (the run's CPU bounds its decode's)\n",
      rss_ratio(r, p), cpu_ratio(r, p));
  // One line for scripts/bench to read.
  std::printf(
      "bench_scale one_answer: name=%s ok=%d devices=%zu rss_kib=%ld cpu_s=%.3f libprotobuf_rss_kib=%ld "
      "libprotobuf_cpu_s=%.3f libprotobuf_parse_cpu_s=%.3f\n",
      r.name.c_str(), r.ok() && p.problem.empty() ? 1 : 0, r.device_count, r.child.max_rss_kib, r.child.cpu(),
      p.rss_kib, p.cpu, p.parse_cpu);
}

int usage() {
  std::fprintf(stderr, "usage: bench_scale [--scale F] [--binary PATH] [--no-half] [--no-one-answer] [--keep-logs]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], zelnar::bench::kSpawnFlag) == 0) return zelnar::bench::spawner_main(argc, argv);
  double scale = 1.0;
  std::string binary = ZB_BINARY;
  bool half = true;
  bool one_answer = true;
  bool keep_logs = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
      if (!(scale > 0)) return usage();
    } else if (a == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else if (a == "--no-half") {
      half = false;
    } else if (a == "--no-one-answer") {
      one_answer = false;
    } else if (a == "--keep-logs") {
      keep_logs = true;
    } else {
      return usage();
    }
  }

  // Before any thread exists: the mount namespace refuses a process whose
  // threads share its file-system attributes.
  zelnar::e2e::enter_sandbox();
  if (!zelnar::e2e::sandbox_failure().empty()) {
    std::fprintf(stderr, "bench_scale: no sandbox, so no run (it needs root): %s\n",
                 zelnar::e2e::sandbox_failure().c_str());
    zelnar::e2e::leave_sandbox();
    return 2;
  }
  if (access(binary.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_scale: %s is not an executable\n", binary.c_str());
    zelnar::e2e::leave_sandbox();
    return 2;
  }

  int status = 0;
  try {
    zelnar::testing::FakeStripeOptions options;
    options.port = 443;
    options.tcp_nodelay = true;
    auto stripe = zelnar::testing::FakeStripe::start(options);
    std::string why;
    if (!zelnar::e2e::install_trust_store(stripe->ca_pem(), &why)) {
      std::fprintf(stderr, "bench_scale: trust store: %s\n", why.c_str());
      zelnar::e2e::leave_sandbox();
      return 2;
    }
    char scratch_pattern[] = "/tmp/bench_scale-XXXXXX";
    const std::string scratch = mkdtemp(scratch_pattern) ? scratch_pattern : "/tmp";

    std::printf("bench_scale: %s against the reference Store and the fake Stripe, billing day %s, TZ=%s\n",
                binary.c_str(), kDay, kTz);
    std::fflush(stdout);
    Result full = run_scenario("full", make_scenario(shape_for(scale)), binary, *stripe, scratch, keep_logs);
    print(full);
    std::fflush(stdout);
    status = full.ok() ? 0 : 1;
    if (half) {
      Result small = run_scenario("half", make_scenario(shape_for(scale / 2)), binary, *stripe, scratch, keep_logs);
      print(small);
      compare(full, small);
      if (!small.ok()) status = 1;
    }
    // The two sparse answers of 4 MiB, each decoded once by a run of its own.
    std::vector<std::pair<Result, PeerParse>> one_answers;
    if (one_answer) {
      struct Answer {
        const char* name;
        std::string (*bytes)();
        std::size_t devices;
      };
      const Answer answers[] = {{"id-only", zelnar::bench::id_only_answer, zelnar::bench::kIdOnlyDevices},
                                {"empty-devices", zelnar::bench::empty_devices_answer, zelnar::bench::kEmptyDevices}};
      for (const Answer& answer : answers) {
        const std::string bytes = answer.bytes();
        Result r = run_scenario(answer.name, make_one_answer_scenario(bytes, answer.devices), binary, *stripe, scratch,
                                keep_logs);
        print(r);
        PeerParse p = libprotobuf_once(bytes, answer.devices, scratch);
        print_against(r, p);
        std::fflush(stdout);
        if (!r.ok() || !p.problem.empty()) status = 1;
        one_answers.emplace_back(std::move(r), std::move(p));
      }
    }
    const double cpu = full.child.user + full.child.sys;
    const double pct = full.child.wall > 0 ? 100 * cpu / full.child.wall : 0.0;
    std::printf("\n== goal: CPU <= 5%% of wall: %.2f %% -> %s\n", pct, pct <= 5.0 ? "met" : "NOT met");
    for (const auto& [r, p] : one_answers) {
      std::printf("== goal, %s answer: peak RSS <= 0.5x libprotobuf's parse: %.2fx -> %s; CPU <= 1x its parse: "
                  "%.2fx -> %s\n",
                  r.name.c_str(), rss_ratio(r, p), rss_ratio(r, p) <= 0.5 ? "met" : "NOT met", cpu_ratio(r, p),
                  cpu_ratio(r, p) <= 1.0 ? "met" : "NOT met");
    }
    std::error_code ec;
    if (scratch != "/tmp") std::filesystem::remove_all(scratch, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scale: %s\n", e.what());
    status = 2;
  }
  zelnar::e2e::leave_sandbox();
  return status;
}

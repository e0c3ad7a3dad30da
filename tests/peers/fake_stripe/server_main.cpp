// fake_stripe_server: the fake Stripe as its own process, for tests that run
// the program as a whole (possibly inside a network namespace on port 443).
//
//   fake_stripe_server [--host H] [--port N] [--ca-out FILE] [--script FILE]
//                      [--journal FILE] [--expect-key KEY]
//
// --script names a JSON file:
//   {"subscriptions": {"sub_x": {...subscription object...}},
//    "answers": [{"method": "POST", "target": "/v1/...", "status": 400,
//                 "body": {...} or "text", "hang_up": false}]}
// --journal appends one JSON line per request as it arrives.
// Prints "listening on HOST:PORT" once ready; serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/peers/fake_stripe/fake_stripe.hpp"

using json = nlohmann::json;
using zelnar::testing::FakeStripe;
using zelnar::testing::FakeStripeOptions;

namespace {

int usage() {
  std::cerr << "usage: fake_stripe_server [--host H] [--port N] [--ca-out FILE] [--script FILE] "
               "[--journal FILE] [--expect-key KEY]\n";
  return 2;
}

std::string body_text(const json& body) { return body.is_string() ? body.get<std::string>() : body.dump(); }

void load_script(FakeStripe& fake, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  json script = json::parse(in);
  if (script.contains("subscriptions")) {
    for (const auto& [id, object] : script["subscriptions"].items()) fake.set_subscription(id, body_text(object));
  }
  if (script.contains("answers")) {
    for (const auto& answer : script["answers"]) {
      zelnar::testing::FakeAnswer a;
      a.status = answer.value("status", 200);
      a.body = answer.contains("body") ? body_text(answer["body"]) : "";
      a.hang_up = answer.value("hang_up", false);
      fake.script(answer.at("method").get<std::string>(), answer.at("target").get<std::string>(), a);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  FakeStripeOptions options;
  std::string ca_out, script, journal, key;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--host") options.host = value;
    else if (arg == "--port") options.port = std::stoi(value);
    else if (arg == "--ca-out") ca_out = value;
    else if (arg == "--script") script = value;
    else if (arg == "--journal") journal = value;
    else if (arg == "--expect-key") key = value;
    else return usage();
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any server thread exists

  // The journal outlives the server, whose threads write to it.
  std::mutex journal_mutex;
  std::ofstream journal_out;
  try {
    auto fake = FakeStripe::start(options);
    if (!ca_out.empty()) fake->write_ca_file(ca_out);
    if (!script.empty()) load_script(*fake, script);
    if (!key.empty()) fake->expect_key(key);
    if (!journal.empty()) {
      journal_out.open(journal, std::ios::app);
      fake->on_request([&](const zelnar::testing::RecordedRequest& r) {
        json headers = json::object();
        for (const auto& [k, v] : r.headers) headers[k] = v;
        json line = {{"method", r.method}, {"target", r.target}, {"version", r.version},
                     {"headers", headers}, {"body", r.body},     {"peer", r.peer}};
        std::lock_guard lock(journal_mutex);
        journal_out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
      });
    }
    std::printf("listening on %s:%d\n", options.host.c_str(), fake->port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::cerr << "fake_stripe_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

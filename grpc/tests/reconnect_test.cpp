// Connections that end between and during calls: the reference Store with
// keepalive enforcement and a maximum connection age, nginx in front of it,
// and the bare HTTP/2 server for the GOAWAYs and resets a case needs. Every
// row holds the channel to one rule: the peer processes each request at most
// once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "grpc/channel.hpp"
#include "tests/peers/raw_h2/raw_h2_server.hpp"
#include "tests/peers/reference_store/reference_store.hpp"

// The process environment, handed to posix_spawn so nginx runs with the same environment as the
// test.
extern char** environ;

namespace zelnar::grpc {
namespace {

using namespace std::chrono_literals;
using testing::H2Reply;
using testing::H2Request;
using testing::H2ServerOptions;
using testing::RawH2Server;

// Every call in the table goes to this one method with an empty request; the peers never look at
// its content.
constexpr std::string_view kPath = "/zelnar.store.v1.Store/FindTeams";

// A peer as the table sees it: where it listens, how many requests it
// processed, and over how many connections they came (when it can tell).
struct Peer {
  std::string url;
  // Returns nothing when the peer cannot tell connections apart, and the row's connection bounds
  // are then skipped.
  std::function<std::size_t()> processed;
  std::function<std::optional<std::size_t>()> connections;
  // Shared owners that keep each server running for as long as the Peer exists; a Peer copied out
  // of a row's factory keeps them alive.
  std::vector<std::shared_ptr<void>> keep;  // the servers behind it
};

// Binds port 0 on loopback, reads back the port the kernel chose, then closes the socket and
// returns that number for nginx to listen on.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Reports whether a TCP connect to the loopback port succeeds; used to poll until nginx listens.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx as a gRPC proxy of the test's own: its own prefix and configuration,
// in the foreground, on loopback, ending each client connection after
// `keepalive_requests` requests as its default of 1,000 does.
class Nginx {
 public:
  // Writes a configuration into a fresh temporary prefix, spawns nginx on it and blocks until its
  // port accepts connections; it throws if any of these steps fails.
  Nginx(int upstream_port, int keepalive_requests) : port_(free_port()) {
    char dir[] = "/tmp/zb-nginx-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    ::chmod(dir, 0755);
    // `daemon off` keeps nginx as the spawned child, so pid_ is the process to signal and reap;
    // the pid, logs and body temp files all go under the prefix.
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\n"
                                       << "worker_processes 1;\n"
                                       << "pid " << (dir_ / "nginx.pid").string() << ";\n"
                                       << "error_log " << (dir_ / "error.log").string() << " warn;\n"
                                       << "events { worker_connections 64; }\n"
                                       << "http {\n"
                                       << "  access_log off;\n"
                                       << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
                                       << "  server {\n"
                                       << "    listen 127.0.0.1:" << port_ << " http2;\n"
                                       << "    keepalive_requests " << keepalive_requests << ";\n"
                                       << "    location / { grpc_pass grpc://127.0.0.1:" << upstream_port << "; }\n"
                                       << "  }\n"
                                       << "}\n";
    // `-e` sets the error log before the configuration is read, so errors met while parsing it
    // land in the same file the exception names.
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p",  dir_.string(), "-c", (dir_ / "nginx.conf").string(),
                                     "-e",              (dir_ / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv[0] is an absolute path, so no PATH search is involved.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      // Zero marks that no child exists to signal or reap.
      pid_ = 0;
      throw std::runtime_error("nginx did not start (scripts/setup-tests installs nginx-light)");
    }
    // Up to 500 polls 10 ms apart, about 5 seconds in all.
    for (int i = 0; i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(10ms);
    if (!accepts(port_)) throw std::runtime_error("nginx does not listen: see " + (dir_ / "error.log").string());
  }
  // SIGTERM lets nginx shut down its worker; waitpid reaps it before its prefix is removed, and
  // remove_all takes an error_code so the destructor cannot throw.
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  int port() const { return port_; }

 private:
  int port_;
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

// Starting on port 0 lets the store take any free loopback port; url() and port() are read only
// after start.
std::shared_ptr<testing::ReferenceStore> reference_store(const std::vector<std::pair<std::string, int>>& args) {
  auto store = std::make_shared<testing::ReferenceStore>();
  store->start("127.0.0.1:0", args);
  return store;
}

// Counts distinct client addresses over the recorded requests, so a connection that carried no
// request is not counted.
Peer store_peer(const std::vector<std::pair<std::string, int>>& args) {
  auto store = reference_store(args);
  return Peer{store->url(), [store] { return store->requests().size(); },
              [store]() -> std::optional<std::size_t> {
                std::set<std::string> peers;
                for (const auto& r : store->requests()) peers.insert(r.peer);
                return peers.size();
              },
              {store}};
}

// The store sees only nginx's upstream connections, never the channel's own, so connections report
// nothing and only processed requests are checked.
Peer nginx_peer(int keepalive_requests) {
  auto store = reference_store({});
  auto nginx = std::make_shared<Nginx>(store->port(), keepalive_requests);
  return Peer{"http://127.0.0.1:" + std::to_string(nginx->port()), [store] { return store->requests().size(); },
              [] { return std::nullopt; }, {nginx, store}};
}

// Reset code 7 is REFUSED_STREAM; judging by the rows, a negative GOAWAY offset leaves the
// request's stream out of the GOAWAY, while offset 0 covers it.
bool refuses(const H2Reply& reply) {
  return (reply.reset && *reply.reset == 7 /* REFUSED_STREAM */) ||
         (reply.goaway_last_stream_offset && *reply.goaway_last_stream_offset < 0);
}

// The bare server answering each request with reply(connection it came on);
// a request it refuses does not count as processed.
Peer raw_peer(std::function<H2Reply(std::size_t connection)> reply, H2ServerOptions options = {}) {
  auto processed = std::make_shared<std::atomic<std::size_t>>(0);
  auto server = std::make_shared<RawH2Server>(
      [reply, processed](const H2Request& request) {
        H2Reply r = reply(request.connection);
        if (!refuses(r)) ++*processed;
        return r;
      },
      options);
  server->start();
  return Peer{server->url(), [processed] { return processed->load(); },
              [server]() -> std::optional<std::size_t> { return server->connections(); }, {server}};
}

// A successful reply carrying one gRPC frame with an empty message.
H2Reply answer() {
  H2Reply reply;
  reply.body = testing::grpc_frame("");
  return reply;
}

// Starts from a successful answer and lets `change` turn it into a reset, a GOAWAY or a dropped
// connection.
H2Reply with(auto change) {
  H2Reply reply = answer();
  change(reply);
  return reply;
}

// On the first connection `first`, on later ones an answer.
std::function<H2Reply(std::size_t)> first_then_answer(H2Reply first) {
  // Connections are numbered from 1, so only the first connection's request gets `first`.
  return [first](std::size_t connection) { return connection == 1 ? first : answer(); };
}

struct Step {
  // Slept before the call, so a nonzero gap lets the peer act on an idle connection.
  std::chrono::milliseconds gap;  // before the call
  std::optional<Code> fails;      // none: the call succeeds
  std::string message = {};       // the start of the failure's message
};

struct Row {
  std::string name;
  std::function<Peer()> peer;
  std::vector<Step> steps;
  // The exact count of requests the peer must have processed once every step has run.
  std::size_t processed;
  // Bounds on the peer's connection count, checked only when the peer can report one.
  std::optional<std::size_t> min_connections = {};
  std::optional<std::size_t> max_connections = {};
};

// `times` steps that all succeed, each after the same gap.
std::vector<Step> repeat(int times, std::chrono::milliseconds gap) {
  return std::vector<Step>(static_cast<std::size_t>(times), Step{gap});
}

// Concatenates step lists, so a row reads as phases such as 1 + 1 + 40 + 1 = 43 calls.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Reconnect, ConnectionsThatEnd) {
  const std::string not_ready = "Service was not ready: transport error";
  const std::vector<Row> rows = {
      {"keepalive-enforcing Store, gap longer than its timeout",
       [] {
         // Pings every 100 ms with no limit on pings without data; the single expected connection
         // shows the channel answers them across the 1000 ms idle gap.
         return store_peer({{GRPC_ARG_KEEPALIVE_TIME_MS, 100},
                            {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 300},
                            {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
                            {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0}});
       },
       {{0ms}, {1000ms}, {0ms}},
       3,
       1,
       1},
      {"Store with a short maximum connection age",
       [] { return store_peer({{GRPC_ARG_MAX_CONNECTION_AGE_MS, 300}, {GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, 200}}); },
       repeat(1, 0ms) + repeat(1, 800ms) + repeat(40, 20ms) + repeat(1, 800ms),
       43,
       4},
      {"nginx ending each connection after 5 requests", [] { return nginx_peer(5); },
       repeat(12, 0ms) + repeat(2, 200ms) + repeat(7, 0ms), 21},
      {"GOAWAY that leaves our stream out: sent once more on a new connection",
       [] { return raw_peer(first_then_answer(with([](H2Reply& r) { r.goaway_last_stream_offset = -2; }))); },
       {{0ms}, {0ms}},
       2,
       2,
       2},
      {"REFUSED_STREAM: sent once more on a new connection",
       [] { return raw_peer(first_then_answer(with([](H2Reply& r) { r.reset = 7; }))); },
       {{0ms}, {0ms}},
       2,
       2,
       2},
      {"refused again on the new connection: the call fails",
       [] {
         // Every connection refuses, so the first send and its one resend account for the 2
         // connections, and no request counts as processed.
         return raw_peer([](std::size_t) { return with([](H2Reply& r) { r.reset = 7; }); });
       },
       {{0ms, Code::Unavailable, "h2 stream reset: REFUSED_STREAM"}},
       0,
       2,
       2},
      {"any other reset: not sent again, the call fails and the connection serves on",
       [] {
         // Only the first request of the peer's life is reset, whatever connection it came on; the
         // reset request still counts as processed, hence 2.
         auto first = std::make_shared<std::atomic<bool>>(true);
         return raw_peer([first](std::size_t) {
           return first->exchange(false) ? with([](H2Reply& r) { r.reset = 2; /* INTERNAL_ERROR */ }) : answer();
         });
       },
       {{0ms, Code::Internal, "h2 stream reset: INTERNAL_ERROR"}, {0ms}},
       2,
       1,
       1},
      {"GOAWAY that covers our stream, then the end of the connection: not sent again",
       [] { return raw_peer(first_then_answer(with([](H2Reply& r) { r.goaway_last_stream_offset = 0; }))); },
       {{0ms, Code::Unavailable, "connection lost during the call"}, {0ms}},
       2,
       2,
       2},
      {"connection lost during a call: the call fails, the next one reconnects",
       [] {
         // The frame prefix announces 100 bytes but only "partial" follows before the connection
         // drops, so the call ends mid-message.
         return raw_peer(first_then_answer(with([](H2Reply& r) {
           r.body = testing::grpc_prefix(100) + "partial";
           r.drop_connection = true;
         })));
       },
       {{0ms, Code::Unavailable, "connection lost during the call"}, {0ms}},
       2,
       2,
       2},
      {"connection ended while idle: the next call reconnects",
       [] { return raw_peer(first_then_answer(with([](H2Reply& r) { r.close_after_answer = true; }))); },
       {{0ms}, {200ms}, {0ms}},
       3,
       2,
       2},
      {"resend whose connect fails",
       [] {
         // With max_connections at 1 the resend's new connection is refused, so the call fails
         // while connecting, with code Unknown.
         return raw_peer([](std::size_t) { return with([](H2Reply& r) { r.reset = 7; }); },
                         H2ServerOptions{.max_connections = 1});
       },
       {{0ms, Code::Unknown, not_ready}},
       0,
       1,
       1},
      {"reconnect whose connect fails",
       [] {
         // The first call succeeds and the server closes the connection; with no second connection
         // allowed, each following call fails to reconnect, and only 1 request is processed.
         return raw_peer([](std::size_t) { return with([](H2Reply& r) { r.close_after_answer = true; }); },
                         H2ServerOptions{.max_connections = 1});
       },
       {{0ms}, {200ms, Code::Unknown, not_ready}, {0ms, Code::Unknown, not_ready}},
       1,
       1,
       1},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own runtime and peer, so no connection or count carries over between rows.
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    Peer peer = row.peer();
    {
      // The channel lives only in this block, so the counts below are read once it is gone.
      auto channel = Channel::connect((*runtime)->context(), peer.url);
      ASSERT_TRUE(channel) << channel.error().debug();
      // The handler accepts each response message and never turns one into a status.
      MessageHandler handler = [](std::string_view) -> std::optional<Status> { return std::nullopt; };
      for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        SCOPED_TRACE("call " + std::to_string(i + 1));
        std::this_thread::sleep_for(step.gap);
        auto result = channel->unary(kPath, "", handler);
        if (!step.fails) {
          EXPECT_TRUE(result) << result.error().debug();
          continue;
        }
        // An ASSERT here returns from the whole test, so the rows after this one do not run.
        ASSERT_FALSE(result);
        EXPECT_EQ(code_name(result.error().code()), code_name(*step.fails)) << result.error().debug();
        EXPECT_TRUE(result.error().message().starts_with(step.message)) << result.error().debug();
        // For connect failures the cause chain must end in a refused TCP connect, which shows the
        // request never reached a peer.
        if (step.message == not_ready) {
          ASSERT_TRUE(result.error().cause());
          const auto* transport = result.error().cause()->as<TransportError>();
          ASSERT_NE(transport, nullptr);
          EXPECT_EQ(transport->cause().message(), "tcp connect error: Connection refused");
        }
      }
    }
    EXPECT_EQ(peer.processed(), row.processed);
    // Peers that return nothing, such as nginx, skip both connection bounds.
    if (auto connections = peer.connections()) {
      if (row.min_connections) {
        EXPECT_GE(*connections, *row.min_connections);
      }
      if (row.max_connections) {
        EXPECT_LE(*connections, *row.max_connections);
      }
    }
  }
}

}  // namespace
}  // namespace zelnar::grpc

// One unary call against a loopback peer that answers with the server
// preface followed by the input bytes, then closes its side. Whatever the
// bytes, the call must end with a response or a status, and never hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/runtime.hpp"
#include "grpc/channel.hpp"

namespace {

struct Peer {
  int listen_fd = -1;
  int port = 0;
  std::unique_ptr<zelnar::Runtime> runtime;

  Peer() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 4) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    runtime = std::move(*zelnar::Runtime::build(2));
  }
};

Peer& peer() {
  static Peer* p = new Peer();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peer& p = peer();
  // An empty SETTINGS frame: the server preface.
  std::string answer("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  answer.append(reinterpret_cast<const char*>(data), size);
  std::thread server([&] {
    const int fd = ::accept4(p.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  {
    auto channel = zelnar::grpc::Channel::connect(p.runtime->context(), "http://127.0.0.1:" + std::to_string(p.port));
    if (!channel) std::abort();
    zelnar::grpc::MessageHandler handler = [](std::string_view) -> std::optional<zelnar::grpc::Status> {
      return std::nullopt;
    };
    auto result = channel->unary("/zelnar.store.v1.Store/FindTeams", std::string_view("\x0a\x00", 2), handler);
    (void)result;
  }  // the channel closes, and the peer's read ends
  server.join();
  return 0;
}

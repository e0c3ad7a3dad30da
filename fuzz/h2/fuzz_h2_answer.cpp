// One unary call against a loopback peer that waits for the whole request,
// then answers with the server preface followed by the input bytes and
// closes its side. Answering only once the request is in makes each input
// take one path every time. The channel may open a second connection (a
// stream the input refused is sent once more): the peer closes any later
// connection at once, so it fails the same way every time. Whatever the
// bytes, the call must end with a response or a status, and never hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Reads the client's preface and frames until the request's last DATA frame
// (END_STREAM on stream 1) is in; false if the connection ends first.
bool read_request(int fd) {
  constexpr std::size_t kPreface = 24;
  std::string in;
  std::size_t at = kPreface;  // the next frame's header
  char buf[4096];
  for (;;) {
    while (in.size() >= at + 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(in.data() + at);
      const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      const uint8_t type = h[3];
      const uint8_t flags = h[4];
      const uint32_t stream = ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
      if (type == 0 && (flags & 1) && stream == 1) return true;
      at += 9 + length;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

void answer(int fd, const std::string& bytes) {
  if (read_request(fd)) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peer& p = peer();
  // An empty SETTINGS frame: the server preface.
  std::string bytes("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  bytes.append(reinterpret_cast<const char*>(data), size);
  const int done = ::eventfd(0, EFD_CLOEXEC);
  std::thread server([&] {
    for (bool first = true;; first = false) {
      pollfd ready[2] = {{p.listen_fd, POLLIN, 0}, {done, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 || (ready[1].revents & POLLIN)) return;
      const int fd = ::accept4(p.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (first) answer(fd, bytes);
      ::close(fd);
    }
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
  const uint64_t one = 1;
  (void)::write(done, &one, sizeof one);
  server.join();
  ::close(done);
  return 0;
}

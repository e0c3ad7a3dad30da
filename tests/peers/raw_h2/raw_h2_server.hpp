#pragma once
// A bare HTTP/2 server on 127.0.0.1 (nghttp2's server session), for answers
// that a correct gRPC server never sends: each request gets the reply its
// handler makes, byte for byte.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelnar::testing {

using H2Headers = std::vector<std::pair<std::string, std::string>>;

struct H2Request {
  H2Headers headers;  // pseudo-headers included, in the order received
  std::string body;   // the DATA bytes

  std::optional<std::string> header(std::string_view name) const;
  // How often `name` occurs.
  std::size_t count(std::string_view name) const;
};

struct H2Reply {
  H2Headers headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  // The DATA bytes as sent; frame messages with grpc_frame().
  std::string body;
  // Sent after the body; none: the body's last DATA ends the stream.
  std::optional<H2Headers> trailers = H2Headers{{"grpc-status", "0"}};
  // The headers end the stream: a trailers-only response (body and trailers unused).
  bool end_stream_on_headers = false;
  // After the headers and body, the stream stays open and nothing more is sent.
  bool hold_open = false;
  // After the headers and body, the TCP connection is closed.
  bool drop_connection = false;
};

// A length-prefixed gRPC message: flag, 4-byte big-endian length, bytes.
std::string grpc_frame(std::string_view message, uint8_t flag = 0);
// Only the 5-byte prefix, announcing `length` bytes.
std::string grpc_prefix(uint32_t length, uint8_t flag = 0);

class RawH2Server {
 public:
  using Handler = std::function<H2Reply(const H2Request&)>;

  // Answers each request with handler(request).
  explicit RawH2Server(Handler handler);
  // Writes `bytes` on every connection instead of speaking HTTP/2, once the
  // client has sent its first request.
  static std::unique_ptr<RawH2Server> not_http2(std::string bytes);

  RawH2Server(const RawH2Server&) = delete;
  RawH2Server& operator=(const RawH2Server&) = delete;
  ~RawH2Server();

  // Listens on 127.0.0.1 with a port the OS picks.
  void start();
  void stop();
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<H2Request> requests() const;
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  void serve_garbage(int fd);

  Handler handler_;
  std::optional<std::string> garbage_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<H2Request> requests_;
};

}  // namespace zelnar::testing

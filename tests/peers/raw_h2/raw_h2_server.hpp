#pragma once
// A bare HTTP/2 server on 127.0.0.1 (nghttp2's server session), for answers
// that a correct gRPC server never sends: each request gets the reply its
// handler makes, byte for byte.
#include <atomic>
#include <chrono>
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
  std::string body;   // the DATA bytes (none yet when the reply answers early)
  std::size_t connection = 0;  // which connection it came on, from 1
  int32_t stream_id = 0;

  std::optional<std::string> header(std::string_view name) const;
  // How often `name` occurs.
  std::size_t count(std::string_view name) const;
};

// One field repeated in a header block, sent without a copy per field: the
// shape of a block that refers to one indexed field over and over.
struct H2Flood {
  enum class Block { Informational, Headers, Trailers };
  Block block = Block::Headers;
  std::string name;
  std::string value;
  std::size_t times = 0;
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

  // Informational (1xx) header blocks sent before the headers.
  std::vector<H2Headers> informational;
  // Appended to a block (the first informational one, if so).
  std::optional<H2Flood> flood;
  // After the whole answer: RST_STREAM with NO_ERROR.
  bool reset_after_answer = false;
  // After the whole answer, the connection ends.
  bool close_after_answer = false;
  // No answer: the stream is reset with this HTTP/2 error code.
  std::optional<uint32_t> reset;
  // No answer: a GOAWAY (NO_ERROR) whose last stream id is the request's
  // stream id plus this (negative: below it), then the connection ends.
  std::optional<int32_t> goaway_last_stream_offset;
};

struct H2ServerOptions {
  // SETTINGS_INITIAL_WINDOW_SIZE advertised; the protocol's default if none.
  std::optional<uint32_t> initial_window;
  // False: no WINDOW_UPDATE is ever sent, for streams or the connection.
  bool grant_window = true;
  // Each request is answered once its headers are in, before its body.
  bool answer_before_body = false;
  // Enforcing keepalive: after this long without a frame from the client,
  // a PING and a SETTINGS go out, and unless both are acknowledged within
  // `probe_timeout` the server sends GOAWAY and ends the connection.
  std::optional<std::chrono::milliseconds> probe_after;
  std::chrono::milliseconds probe_timeout{500};
  // After this many connections, the listening socket closes: later
  // connection attempts are refused.
  std::optional<std::size_t> max_connections;
};

// A length-prefixed gRPC message: flag, 4-byte big-endian length, bytes.
std::string grpc_frame(std::string_view message, uint8_t flag = 0);
// Only the 5-byte prefix, announcing `length` bytes.
std::string grpc_prefix(uint32_t length, uint8_t flag = 0);

class RawH2Server {
 public:
  using Handler = std::function<H2Reply(const H2Request&)>;

  // Answers each request with handler(request).
  explicit RawH2Server(Handler handler, H2ServerOptions options = {});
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
  // Keepalive probes the client acknowledged in time.
  std::size_t probes_acknowledged() const { return probes_acknowledged_.load(); }

 private:
  void accept_loop();
  void serve(int fd, std::size_t connection);
  void serve_garbage(int fd);

  Handler handler_;
  H2ServerOptions options_;
  std::optional<std::string> garbage_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> probes_acknowledged_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<H2Request> requests_;
};

}  // namespace zelnar::testing

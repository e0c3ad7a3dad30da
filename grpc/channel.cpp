#include "grpc/channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

namespace zelnar::grpc {
namespace detail {
namespace {

using CallResult = std::expected<Metadata, Status>;

constexpr std::size_t kPrefixLength = 5;
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr uint32_t kStreamWindow = 8 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;

Status internal(std::string message) { return Status(Code::Internal, std::move(message)); }

// The code for a stream the peer reset, as the gRPC protocol maps HTTP/2 errors.
Code code_from_h2_error(uint32_t error) {
  switch (error) {
    case NGHTTP2_NO_ERROR:
    case NGHTTP2_PROTOCOL_ERROR:
    case NGHTTP2_INTERNAL_ERROR:
    case NGHTTP2_FLOW_CONTROL_ERROR:
    case NGHTTP2_SETTINGS_TIMEOUT:
    case NGHTTP2_FRAME_SIZE_ERROR:
    case NGHTTP2_COMPRESSION_ERROR:
    case NGHTTP2_CONNECT_ERROR:
      return Code::Internal;
    case NGHTTP2_REFUSED_STREAM:
      return Code::Unavailable;
    case NGHTTP2_CANCEL:
      return Code::Cancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::ResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::PermissionDenied;
    default:
      return Code::Unknown;
  }
}

}  // namespace

// The caller's wait for a call. The value is set once, on a worker thread,
// by code that holds the call alive until set() returns.
template <class T>
class Completion {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
    }
    // Outside the lock, so that the woken caller does not block on it again.
    cv_.notify_one();
  }

  T wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// One unary call in flight: the request it sends and the response it reads.
struct Call {
  std::string body;  // the framed request message
  std::size_t sent = 0;
  const MessageHandler* on_message = nullptr;
  Completion<CallResult> done;
  bool finished = false;

  int http_status = 0;
  Metadata headers;
  Metadata trailers;
  bool trailers_received = false;
  bool remote_closed = false;

  // Reading length-prefixed messages out of DATA.
  std::array<unsigned char, kPrefixLength> prefix{};
  std::size_t prefix_have = 0;
  bool in_message = false;
  std::size_t message_length = 0;
  std::string message;
  std::size_t messages = 0;
};

// The connection. Connecting runs on its strand with Asio's resolver and
// socket. Once the connection stands, the socket leaves Asio's reactor, and
// each call is driven from start to end by the one worker that runs it: it
// writes the request at once and reads the answer itself, waiting on the
// socket with poll(). No other thread wakes during a call, so a call costs
// the caller's post and its wake-up and nothing more; a reactor would wake a
// second worker for every segment the peer sends, a third to take over the
// reactor, and more for each write-space edge.
//
// Between calls nobody reads: what arrived meanwhile (SETTINGS, a PING, a
// GOAWAY, the end of the connection) is read first by the next call, before
// it decides whether the channel can take a request.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& context, Uri uri)
      : uri_(std::move(uri)), strand_(asio::make_strand(context)), resolver_(strand_), socket_(strand_) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  const Uri& uri() const { return uri_; }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

  void start_connect(std::shared_ptr<std::promise<Result<void>>> done);
  void start_call(std::shared_ptr<Call> call, std::string path);
  void close();

 private:
  void on_resolved(const std::error_code& ec, asio::ip::tcp::resolver::results_type results,
                   std::shared_ptr<std::promise<Result<void>>> done);
  Result<void> start_session();
  // Reads and writes until `call` is finished or the connection is gone.
  void drive(const Call& call);
  // Hands what has arrived to the session without waiting; false when
  // nothing was there or the connection failed.
  bool receive();
  // Writes what the session has to send, as far as the socket takes it.
  void flush();
  void fail_transport(const std::string& cause);
  // Ends the connection: every call in flight fails with `status`, and later
  // calls find the channel not ready because of `cause`.
  void fail_connection(const Status& status, Error cause);
  void finish(Call& call, CallResult result);
  void cancel_stream(int32_t stream_id, Call& call);

  void on_response_headers(int32_t stream_id, Call& call);
  void on_data(int32_t stream_id, Call& call, const uint8_t* data, std::size_t length);
  void on_message_complete(int32_t stream_id, Call& call);
  void on_stream_closed(Call& call, uint32_t error_code);

  Call* call_of(int32_t stream_id) {
    auto it = calls_.find(stream_id);
    return it == calls_.end() ? nullptr : it->second.get();
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*);

  Uri uri_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::resolver resolver_;
  // Only until the connection stands; then its descriptor is fd_.
  asio::ip::tcp::socket socket_;
  int fd_ = -1;  // non-blocking
  nghttp2_session* session_ = nullptr;
  bool closed_ = false;
  // Why the channel can take no more requests.
  std::optional<Error> broken_;
  // The error code of a GOAWAY that our side sent: the peer broke the protocol.
  std::optional<uint32_t> goaway_sent_;
  // Bytes the session produced that the socket has not taken yet.
  std::vector<uint8_t> out_;
  std::array<uint8_t, 64 * 1024> in_{};
  std::unordered_map<int32_t, std::shared_ptr<Call>> calls_;
};

void Connection::start_connect(std::shared_ptr<std::promise<Result<void>>> done) {
  const bool https = uri_.scheme.size() == 5 && (uri_.scheme[4] == 's' || uri_.scheme[4] == 'S') &&
                     (uri_.scheme.substr(0, 4) == "http" || uri_.scheme.substr(0, 4) == "HTTP");
  const uint16_t port = uri_.port.value_or(https ? 443 : 80);
  resolver_.async_resolve(uri_.host, std::to_string(port),
                          [self = shared_from_this(), done](const std::error_code& ec, auto results) {
                            self->on_resolved(ec, std::move(results), done);
                          });
}

void Connection::on_resolved(const std::error_code& ec, asio::ip::tcp::resolver::results_type results,
                             std::shared_ptr<std::promise<Result<void>>> done) {
  if (ec) {
    done->set_value(fail(TransportError(Error::plain(fmt::format("dns error: {}", ec.message())))));
    return;
  }
  asio::async_connect(
      socket_, results, [self = shared_from_this(), done](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
        if (ec) {
          done->set_value(fail(TransportError(Error::plain(fmt::format("tcp connect error: {}", ec.message())))));
          return;
        }
        std::error_code ignored;
        self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->socket_.non_blocking(true, ignored);
        std::string scheme = self->uri_.scheme;
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme == "https") {
          // The connection stands, but this layer speaks no TLS.
          self->socket_.close(ignored);
          self->closed_ = true;
          done->set_value(fail(TransportError(Error::plain("Connecting to HTTPS without TLS enabled"))));
          return;
        }
        std::error_code released;
        self->fd_ = self->socket_.release(released);
        if (released) {
          self->socket_.close(ignored);
          self->closed_ = true;
          done->set_value(fail(TransportError(Error::plain(released.message()))));
          return;
        }
        auto started = self->start_session();
        if (!started) {
          self->close();
          done->set_value(fail(TransportError(started.error())));
          return;
        }
        self->flush();
        done->set_value({});
      });
}

Result<void> Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return fail(Error::plain("out of memory"));
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  const int rv = nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return fail(Error::plain(fmt::format("h2 error: {}", nghttp2_strerror(rv))));
  // No pushed streams. Windows that hold the largest message we accept: with
  // the protocol's 64 KiB, a 4 MiB answer would wait for some 64 window
  // updates. The bytes are consumed as they arrive, so a window costs no memory.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  if (int err = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); err != 0) {
    return fail(Error::plain(fmt::format("h2 error: {}", nghttp2_strerror(err))));
  }
  if (int err = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow); err != 0) {
    return fail(Error::plain(fmt::format("h2 error: {}", nghttp2_strerror(err))));
  }
  return {};
}

void Connection::drive(const Call& call) {
  for (;;) {
    flush();
    if (closed_ || call.finished) return;
    // Blocks this worker only: the caller waits for the call anyway, and
    // nothing else of this connection can run until the call is over.
    pollfd ready{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail_transport(std::error_code(errno, std::system_category()).message());
      return;
    }
    if (ready.revents & (POLLIN | POLLHUP | POLLERR)) receive();
  }
}

bool Connection::receive() {
  if (closed_) return false;
  const ssize_t n = ::recv(fd_, in_.data(), in_.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    fail_transport(n == 0 ? "connection closed by the peer" : std::error_code(errno, std::system_category()).message());
    return false;
  }
  const ssize_t rv = nghttp2_session_mem_recv(session_, in_.data(), static_cast<std::size_t>(n));
  if (rv < 0) {
    const std::string cause = fmt::format("h2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)));
    fail_connection(internal(cause), TransportError(Error::plain(cause)));
    return false;
  }
  return true;
}

void Connection::flush() {
  if (closed_) return;
  for (;;) {
    // The session's frames go out together: the request's HEADERS and DATA
    // in one segment.
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        const std::string cause = fmt::format("h2 error: {}", nghttp2_strerror(static_cast<int>(n)));
        fail_connection(internal(cause), TransportError(Error::plain(cause)));
        return;
      }
      if (n == 0) break;
      out_.insert(out_.end(), data, data + n);
    }
    if (out_.empty()) break;
    const ssize_t sent = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the rest goes when the socket drains
      fail_transport(std::error_code(errno, std::system_category()).message());
      return;
    }
    out_.erase(out_.begin(), out_.begin() + sent);
    if (!out_.empty()) return;
  }
  if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    // The session is over (a GOAWAY went out or came in and no stream is left).
    std::string cause = "the HTTP/2 session ended";
    Status status(Code::Unavailable, "connection closed");
    if (goaway_sent_ && *goaway_sent_ != NGHTTP2_NO_ERROR) {
      cause = fmt::format("h2 protocol error: {}", nghttp2_http2_strerror(*goaway_sent_));
      status = internal(cause);
    }
    fail_connection(status, TransportError(Error::plain(cause)));
  }
}

void Connection::fail_transport(const std::string& cause) {
  fail_connection(
      Status::from_error(Code::Unavailable, "connection lost during the call", TransportError(Error::plain(cause))),
      TransportError(Error::plain(cause)));
}

void Connection::fail_connection(const Status& status, Error cause) {
  if (!broken_) broken_ = std::move(cause);
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, call] : calls) finish(*call, std::unexpected(status));
  close();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (!broken_) broken_ = TransportError(Error::plain("the channel is closed"));
  for (auto& [id, call] : calls_) finish(*call, std::unexpected(Status(Code::Cancelled, "the channel is closed")));
  calls_.clear();
  std::error_code ignored;
  resolver_.cancel();
  socket_.close(ignored);
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

void Connection::finish(Call& call, CallResult result) {
  if (call.finished) return;
  call.finished = true;
  call.message = std::string();
  call.done.set(std::move(result));
}

void Connection::cancel_stream(int32_t stream_id, Call& call) {
  if (!call.remote_closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

void Connection::start_call(std::shared_ptr<Call> call, std::string path) {
  // What came in since the last call first: it may say the channel is gone.
  while (receive()) {
  }
  flush();
  if (!closed_ && !broken_ && session_ != nullptr && nghttp2_session_check_request_allowed(session_) == 0) {
    // Our session ended it (the peer broke the protocol), or the peer did.
    broken_ = TransportError(Error::plain(
        goaway_sent_ && *goaway_sent_ != NGHTTP2_NO_ERROR
            ? fmt::format("h2 protocol error: {}", nghttp2_http2_strerror(*goaway_sent_))
            : std::string("the peer is closing the connection (GOAWAY received)")));
  }
  if (closed_ || broken_ || session_ == nullptr) {
    const Error cause = broken_ ? *broken_ : Error(TransportError(Error::plain("the channel is closed")));
    finish(*call, std::unexpected(
                      Status::from_error(Code::Unknown, "Service was not ready: " + cause.message(), cause)));
    return;
  }
  const std::string authority = uri_.host_port();
  auto header = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {
      header(":method", "POST"),
      header(":scheme", "http"),
      header(":path", path),
      header(":authority", authority),
      header("content-type", "application/grpc"),
      header("te", "trailers"),
      header("user-agent", kUserAgent),
  };
  nghttp2_data_provider provider{};
  provider.source.ptr = call.get();
  provider.read_callback = &Connection::read_body;
  const int32_t stream_id =
      nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, call.get());
  if (stream_id < 0) {
    const Error cause = TransportError(Error::plain(fmt::format("h2 error: {}", nghttp2_strerror(stream_id))));
    broken_ = cause;
    finish(*call, std::unexpected(
                      Status::from_error(Code::Unknown, "Service was not ready: " + cause.message(), cause)));
    return;
  }
  calls_.emplace(stream_id, call);
  drive(*call);
}

ssize_t Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
  auto* call = static_cast<Call*>(source->ptr);
  const std::size_t n = std::min(length, call->body.size() - call->sent);
  std::memcpy(buf, call->body.data() + call->sent, n);
  call->sent += n;
  if (call->sent == call->body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    call->body = std::string();
  }
  return static_cast<ssize_t>(n);
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Call* call = self->call_of(frame->hd.stream_id);
  if (call == nullptr || call->finished) return 0;
  std::string key(reinterpret_cast<const char*>(name), namelen);
  std::string text(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (key == ":status") {
      call->http_status = std::atoi(text.c_str());
    } else if (!key.starts_with(':')) {
      call->headers.add(std::move(key), std::move(text));
    }
  } else if (!key.starts_with(':')) {
    call->trailers.add(std::move(key), std::move(text));
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  const int32_t id = frame->hd.stream_id;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Call* call = self->call_of(id);
      if (call == nullptr) break;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) call->remote_closed = true;
      if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        if (!call->finished) self->on_response_headers(id, *call);
      } else {
        call->trailers_received = true;
      }
      break;
    }
    case NGHTTP2_DATA: {
      Call* call = self->call_of(id);
      if (call != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) call->remote_closed = true;
      break;
    }
    case NGHTTP2_GOAWAY:
      if (!self->broken_) {
        self->broken_ = TransportError(Error::plain(
            fmt::format("the peer closed the connection (GOAWAY: {})", nghttp2_http2_strerror(frame->goaway.error_code))));
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_sent_ = frame->goaway.error_code;
  return 0;
}

void Connection::on_response_headers(int32_t stream_id, Call& call) {
  // A status in the headers: the response is trailers-only.
  if (auto status = Status::from_metadata(call.headers)) {
    cancel_stream(stream_id, call);
    if (status->code() != Code::Ok) {
      finish(call, std::unexpected(std::move(*status)));
    } else {
      finish(call, std::unexpected(internal("Missing response message.")));
    }
    return;
  }
  if (call.http_status != 200) {
    cancel_stream(stream_id, call);
    finish(call, std::unexpected(Status(code_from_http_status(call.http_status),
                                        fmt::format("grpc-status header missing, mapped from HTTP status code {}",
                                                    call.http_status),
                                        std::string(), call.headers)));
  }
}

int Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                              void* user) {
  auto* self = static_cast<Connection*>(user);
  Call* call = self->call_of(stream_id);
  if (call != nullptr && !call->finished) self->on_data(stream_id, *call, data, len);
  return 0;
}

void Connection::on_data(int32_t stream_id, Call& call, const uint8_t* data, std::size_t length) {
  while (length > 0 && !call.finished) {
    if (!call.in_message) {
      const std::size_t n = std::min(length, kPrefixLength - call.prefix_have);
      std::memcpy(call.prefix.data() + call.prefix_have, data, n);
      call.prefix_have += n;
      data += n;
      length -= n;
      if (call.prefix_have < kPrefixLength) return;
      // The prefix alone decides whether the message is taken, before any of
      // its bytes are kept.
      const unsigned flag = call.prefix[0];
      if (flag == 1) {
        cancel_stream(stream_id, call);
        finish(call, std::unexpected(internal(
                         "protocol error: received message with compressed-flag but no grpc-encoding was specified")));
        return;
      }
      if (flag != 0) {
        cancel_stream(stream_id, call);
        finish(call, std::unexpected(internal(fmt::format(
                         "protocol error: received message with invalid compression flag: {} (valid flags are 0 "
                         "and 1) while receiving response with status: {}",
                         flag, call.http_status))));
        return;
      }
      const std::size_t message_length = (std::size_t{call.prefix[1]} << 24) | (std::size_t{call.prefix[2]} << 16) |
                                         (std::size_t{call.prefix[3]} << 8) | std::size_t{call.prefix[4]};
      if (message_length > kMaxResponseMessage) {
        cancel_stream(stream_id, call);
        finish(call, std::unexpected(Status(
                         Code::OutOfRange, fmt::format("Error, decoded message length too large: found {} bytes, the "
                                                       "limit is: {} bytes",
                                                       message_length, kMaxResponseMessage))));
        return;
      }
      call.in_message = true;
      call.message_length = message_length;
      call.prefix_have = 0;
      call.message.clear();
      if (call.messages == 0) call.message.reserve(message_length);
      if (message_length == 0) on_message_complete(stream_id, call);
      continue;
    }
    const std::size_t n = std::min(length, call.message_length - call.message.size());
    // Only the first message is the answer; later ones are read past.
    if (call.messages == 0) call.message.append(reinterpret_cast<const char*>(data), n);
    else call.message.resize(call.message.size() + n);
    data += n;
    length -= n;
    if (call.message.size() == call.message_length) on_message_complete(stream_id, call);
  }
}

void Connection::on_message_complete(int32_t stream_id, Call& call) {
  call.in_message = false;
  if (call.messages++ == 0) {
    std::optional<Status> refused = (*call.on_message)(call.message);
    if (refused) {
      cancel_stream(stream_id, call);
      finish(call, std::unexpected(std::move(*refused)));
      return;
    }
  }
  call.message = std::string();
}

int Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto it = self->calls_.find(stream_id);
  if (it == self->calls_.end()) return 0;
  std::shared_ptr<Call> call = std::move(it->second);
  self->calls_.erase(it);
  self->on_stream_closed(*call, error_code);
  return 0;
}

void Connection::on_stream_closed(Call& call, uint32_t error_code) {
  if (call.finished) return;
  if (!call.remote_closed) {
    // Reset before the response ended, by the peer or by our session for a
    // protocol violation.
    finish(call, std::unexpected(Status(code_from_h2_error(error_code),
                                        fmt::format("h2 stream reset: {}", nghttp2_http2_strerror(error_code)))));
    return;
  }
  if (call.in_message || call.prefix_have > 0) {
    finish(call, std::unexpected(internal("protocol error: the response ended inside a message")));
    return;
  }
  std::optional<Status> status = call.trailers_received ? Status::from_metadata(call.trailers) : std::nullopt;
  if (!status) {
    finish(call, std::unexpected(Status(code_from_http_status(call.http_status),
                                        fmt::format("grpc-status header missing, mapped from HTTP status code {}",
                                                    call.http_status),
                                        std::string(), call.trailers)));
    return;
  }
  if (status->code() != Code::Ok) {
    finish(call, std::unexpected(std::move(*status)));
    return;
  }
  if (call.messages == 0) {
    finish(call, std::unexpected(internal("Missing response message.")));
    return;
  }
  Metadata metadata = std::move(call.headers);
  metadata.merge(call.trailers);
  finish(call, std::move(metadata));
}

}  // namespace detail

Channel::Channel(std::shared_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    Channel replaced(std::move(*this));  // closes the connection held so far
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Channel::~Channel() {
  if (connection_) {
    auto connection = std::move(connection_);
    asio::post(connection->strand(), [connection] { connection->close(); });
  }
}

const Uri& Channel::uri() const { return connection_->uri(); }

Result<Channel> Channel::connect(asio::io_context& context, std::string_view url) {
  auto uri = Uri::parse(url);
  if (!uri) return fail(uri.error());
  auto connection = std::make_shared<detail::Connection>(context, std::move(*uri));
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto completed = done->get_future();
  asio::post(connection->strand(), [connection, done] { connection->start_connect(done); });
  auto result = completed.get();
  if (!result) return fail(result.error());
  return Channel(std::move(connection));
}

std::expected<Metadata, Status> Channel::unary(std::string_view path, std::string_view message,
                                               const MessageHandler& on_message) {
  if (!connection_) {
    const Error cause = TransportError(Error::plain("the channel is closed"));
    return std::unexpected(Status::from_error(Code::Unknown, "Service was not ready: " + cause.message(), cause));
  }
  if (message.size() > 0xffffffffu) return std::unexpected(Status(Code::Internal, "request message too large to frame"));
  auto call = std::make_shared<detail::Call>();
  call->body.reserve(detail::kPrefixLength + message.size());
  const auto length = static_cast<uint32_t>(message.size());
  call->body.push_back('\0');
  call->body.push_back(static_cast<char>(length >> 24));
  call->body.push_back(static_cast<char>(length >> 16));
  call->body.push_back(static_cast<char>(length >> 8));
  call->body.push_back(static_cast<char>(length));
  call->body.append(message);
  call->on_message = &on_message;
  asio::post(connection_->strand(), [connection = connection_, call, path = std::string(path)]() mutable {
    connection->start_call(std::move(call), std::move(path));
  });
  return call->done.wait();
}

}  // namespace zelnar::grpc

#include "grpc/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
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
// A large answer comes in reads of this size; its pages are touched only as
// far as reads fill them.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr uint32_t kStreamWindow = 8 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;

Status internal(std::string message) { return Status(Code::Internal, std::move(message)); }

Status not_ready_status(const Error& cause) {
  return Status::from_error(Code::Unknown, "Service was not ready: " + cause.message(), cause);
}

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

bool is_https(std::string_view scheme) {
  if (scheme.size() != 5) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != "https"[i]) return false;
  }
  return true;
}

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

// Resolving and connecting, on a strand of the runtime while the caller
// waits. The resolver and the socket live here, owned by the handlers in
// flight, and go with the last of them on the worker that ran it; the
// connected descriptor leaves Asio and becomes the caller's.
class Connector : public std::enable_shared_from_this<Connector> {
 public:
  // The connected descriptor, or the transport error.
  static Result<int> connect(asio::io_context& context, const Uri& uri) {
    auto connector = std::make_shared<Connector>(context, uri);
    auto connected = connector->done_.get_future();
    asio::post(connector->strand_, [connector] { connector->start(); });
    return connected.get();
  }

  Connector(asio::io_context& context, const Uri& uri)
      : host_(uri.host),
        https_(is_https(uri.scheme)),
        port_(uri.port.value_or(https_ ? 443 : 80)),
        strand_(asio::make_strand(context)),
        resolver_(strand_),
        socket_(strand_) {}

 private:
  void start() {
    auto on_resolved = [self = shared_from_this()](const std::error_code& ec, auto results) {
      if (ec) return self->fail_with(fmt::format("dns error: {}", ec.message()));
      asio::async_connect(self->socket_, results, [self](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
        self->on_connected(ec);
      });
    };
    resolver_.async_resolve(host_, std::to_string(port_), std::move(on_resolved));
  }

  void on_connected(const std::error_code& ec) {
    if (ec) return fail_with(fmt::format("tcp connect error: {}", ec.message()));
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (https_) {
      // The connection stands, but this layer speaks no TLS.
      socket_.close(ignored);
      return fail_with("Connecting to HTTPS without TLS enabled");
    }
    std::error_code released;
    const int fd = socket_.release(released);
    if (released) {
      socket_.close(ignored);
      return fail_with(released.message());
    }
    done_.set_value(fd);
  }

  void fail_with(const std::string& cause) { done_.set_value(fail(TransportError(Error::plain(cause)))); }

  std::string host_;
  bool https_;
  uint16_t port_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::promise<Result<int>> done_;
};

// One unary call in flight: the request it sends and the response it reads.
// It lives on the caller's stack for the length of the call.
struct Call {
  // The request goes out as DATA read in place: the prefix, then the message.
  std::array<uint8_t, kPrefixLength> request_prefix{};
  std::string_view request;
  std::size_t sent = 0;  // of the prefix and the message together
  const MessageHandler* on_message = nullptr;
  std::optional<CallResult> result;  // set once: the call is over

  int http_status = 0;
  Metadata headers;
  Metadata trailers;
  bool trailers_received = false;
  bool remote_closed = false;

  // Reading length-prefixed messages out of DATA.
  std::array<uint8_t, kPrefixLength> prefix{};
  std::size_t prefix_have = 0;
  bool in_message = false;
  std::size_t message_length = 0;
  std::size_t message_have = 0;
  std::string message;  // the first message, gathered when it spans DATA chunks
  std::size_t messages = 0;
};

// The connection, from the moment it stands: its socket and HTTP/2 session,
// used only by the thread that makes the call in progress (the channel's
// owner). A call writes its request at once, then reads the answer itself,
// blocking in recv() (or in poll() while it still has bytes to write), and
// the message handler decodes on that same thread: a call wakes no other
// thread, and no other thread wakes it.
//
// Between calls nobody reads: what arrived meanwhile (SETTINGS, a PING, a
// GOAWAY, the end of the connection) is read first by the next call, before
// it decides whether the channel can take a request.
class Connection {
 public:
  Connection(Uri uri, int fd)
      : uri_(std::move(uri)),
        authority_(uri_.host_port()),
        fd_(fd),
        in_(std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer)) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Uri& uri() const { return uri_; }

  // Starts HTTP/2: the preface and our SETTINGS go out.
  Result<void> start();
  CallResult unary(std::string_view path, std::string_view message, const MessageHandler& on_message);

 private:
  // Why the channel can take no request, if it can't.
  std::optional<Error> why_not_ready();
  // Reads and writes until `call` is over or the connection is gone.
  void drive(const Call& call);
  // Hands what the socket holds to the session, waiting for it with `wait`;
  // false when nothing was there or the connection failed.
  bool receive(bool wait);
  // Writes what the session has to send, as far as the socket takes it now.
  void flush();
  void fail_transport(const std::string& cause);
  // Ends the connection: the call in progress fails with `status`, and later
  // calls find the channel not ready because of `cause`.
  void fail_connection(const Status& status, Error cause);
  void finish(Call& call, CallResult result);
  void cancel_stream(int32_t stream_id, const Call& call);

  void on_response_headers(int32_t stream_id, Call& call);
  void on_data(int32_t stream_id, Call& call, const uint8_t* data, std::size_t length);
  void on_message(int32_t stream_id, Call& call, std::string_view message);
  void on_stream_closed(Call& call, uint32_t error_code);

  // The call of `stream_id`, if it is the one in progress: a stream whose
  // call is over is read past.
  Call* current(int32_t stream_id) const { return stream_id == stream_id_ ? call_ : nullptr; }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user);

  Uri uri_;
  std::string authority_;
  int fd_;  // blocking; the calls that must not wait say MSG_DONTWAIT
  nghttp2_session* session_ = nullptr;
  bool closed_ = false;
  // Why the channel can take no more requests.
  std::optional<Error> broken_;
  // The error code of a GOAWAY that our side sent: the peer broke the protocol.
  std::optional<uint32_t> goaway_sent_;
  // Bytes the session produced that the socket has not taken yet.
  std::vector<uint8_t> out_;
  std::unique_ptr<uint8_t[]> in_;
  // The call in progress and its stream.
  Call* call_ = nullptr;
  int32_t stream_id_ = -1;
};

Result<void> Connection::start() {
  // Calls block in recv() while they wait for the answer.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return fail(TransportError(Error::plain(errno_text(errno))));
  }
  auto h2_error = [](int rv) {
    return fail(TransportError(Error::plain(fmt::format("h2 error: {}", nghttp2_strerror(rv)))));
  };
  nghttp2_session_callbacks* callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) return h2_error(rv);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  const int rv = nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return h2_error(rv);
  // No pushed streams. Windows that hold the largest message we accept: with
  // the protocol's 64 KiB, a 4 MiB answer would wait for some 64 window
  // updates, each a round trip. The bytes are consumed as they arrive, so a
  // window costs no memory.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  if (int err = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); err != 0) {
    return h2_error(err);
  }
  if (int err = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow); err != 0) {
    return h2_error(err);
  }
  flush();
  if (closed_) return fail(*broken_);
  return {};
}

std::optional<Error> Connection::why_not_ready() {
  if (!closed_ && !broken_ && nghttp2_session_check_request_allowed(session_) == 0) {
    // Our session ended it (the peer broke the protocol), or the peer did.
    broken_ = TransportError(Error::plain(
        goaway_sent_ && *goaway_sent_ != NGHTTP2_NO_ERROR
            ? fmt::format("h2 protocol error: {}", nghttp2_http2_strerror(*goaway_sent_))
            : std::string("the peer is closing the connection (GOAWAY received)")));
  }
  if (broken_) return broken_;
  if (closed_) return TransportError(Error::plain("the channel is closed"));
  return std::nullopt;
}

CallResult Connection::unary(std::string_view path, std::string_view message, const MessageHandler& on_message) {
  // What came in since the last call first: it may say the channel is gone.
  while (receive(false)) {
  }
  flush();
  if (auto cause = why_not_ready()) return std::unexpected(not_ready_status(*cause));
  if (message.size() > 0xffffffffu) return std::unexpected(internal("request message too large to frame"));

  Call call;
  const auto length = static_cast<uint32_t>(message.size());
  call.request_prefix = {0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                         static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  call.request = message;
  call.on_message = &on_message;

  auto header = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {
      header(":method", "POST"),
      header(":scheme", "http"),
      header(":path", path),
      header(":authority", authority_),
      header("content-type", "application/grpc"),
      header("te", "trailers"),
      header("user-agent", kUserAgent),
  };
  nghttp2_data_provider provider{};
  provider.read_callback = &Connection::read_body;
  const int32_t stream_id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, nullptr);
  if (stream_id < 0) {
    broken_ = TransportError(Error::plain(fmt::format("h2 error: {}", nghttp2_strerror(stream_id))));
    return std::unexpected(not_ready_status(*broken_));
  }
  call_ = &call;
  stream_id_ = stream_id;
  drive(call);
  if (!closed_ && nghttp2_session_find_stream(session_, stream_id) != nullptr) {
    // The answer ended while our request was still going out: nothing of
    // this call may outlive it.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    flush();
  }
  call_ = nullptr;
  stream_id_ = -1;
  return std::move(*call.result);
}

void Connection::drive(const Call& call) {
  for (;;) {
    flush();
    if (closed_ || call.result) return;
    if (out_.empty()) {
      receive(true);
      continue;
    }
    // Bytes still to write: the peer may take them only once we have read
    // what it sends (its window updates among them).
    pollfd ready{fd_, POLLIN | POLLOUT, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail_transport(errno_text(errno));
      return;
    }
    if (ready.revents & (POLLIN | POLLHUP | POLLERR)) receive(false);
  }
}

bool Connection::receive(bool wait) {
  if (closed_) return false;
  const ssize_t n = ::recv(fd_, in_.get(), kReadBuffer, wait ? 0 : MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    fail_transport(n == 0 ? "connection closed by the peer" : errno_text(errno));
    return false;
  }
  const ssize_t rv = nghttp2_session_mem_recv(session_, in_.get(), static_cast<std::size_t>(n));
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
    const ssize_t sent = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the rest goes when the socket drains
      fail_transport(errno_text(errno));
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
  if (call_ != nullptr) finish(*call_, std::unexpected(status));
  closed_ = true;
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

void Connection::finish(Call& call, CallResult result) {
  if (call.result) return;
  call.result.emplace(std::move(result));
  call.message = std::string();
}

void Connection::cancel_stream(int32_t stream_id, const Call& call) {
  if (!call.remote_closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

ssize_t Connection::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user) {
  Call* call = static_cast<Connection*>(user)->current(stream_id);
  if (call == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // its call is over: reset it
  std::size_t written = 0;
  if (call->sent < kPrefixLength) {
    written = std::min(length, kPrefixLength - call->sent);
    std::memcpy(buf, call->request_prefix.data() + call->sent, written);
    call->sent += written;
  }
  if (call->sent >= kPrefixLength) {
    const std::size_t at = call->sent - kPrefixLength;
    const std::size_t n = std::min(length - written, call->request.size() - at);
    if (n > 0) std::memcpy(buf + written, call->request.data() + at, n);
    call->sent += n;
    written += n;
    if (at + n == call->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(written);
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Call* call = static_cast<Connection*>(user)->current(frame->hd.stream_id);
  if (call == nullptr || call->result) return 0;
  const std::string_view key(reinterpret_cast<const char*>(name), namelen);
  const std::string_view text(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (key == ":status") {
      std::from_chars(text.data(), text.data() + text.size(), call->http_status);
    } else if (!key.starts_with(':')) {
      call->headers.add(std::string(key), std::string(text));
    }
  } else if (!key.starts_with(':')) {
    call->trailers.add(std::string(key), std::string(text));
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  const int32_t id = frame->hd.stream_id;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Call* call = self->current(id);
      if (call == nullptr) break;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) call->remote_closed = true;
      if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        if (!call->result) self->on_response_headers(id, *call);
      } else {
        call->trailers_received = true;
      }
      break;
    }
    case NGHTTP2_DATA: {
      Call* call = self->current(id);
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
  Call* call = self->current(stream_id);
  if (call != nullptr && !call->result) self->on_data(stream_id, *call, data, len);
  return 0;
}

void Connection::on_data(int32_t stream_id, Call& call, const uint8_t* data, std::size_t length) {
  while (length > 0 && !call.result) {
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
      call.message_have = 0;
      call.prefix_have = 0;
      if (message_length == 0) on_message(stream_id, call, {});
      continue;
    }
    const std::size_t n = std::min(length, call.message_length - call.message_have);
    const std::string_view chunk(reinterpret_cast<const char*>(data), n);
    call.message_have += n;
    data += n;
    length -= n;
    // Only the first message is the answer; later ones are read past.
    if (call.messages > 0) {
      if (call.message_have == call.message_length) on_message(stream_id, call, {});
    } else if (call.message.empty() && n == call.message_length) {
      on_message(stream_id, call, chunk);  // whole in this chunk: read in place
    } else {
      if (call.message.empty()) call.message.reserve(call.message_length);
      call.message.append(chunk);
      if (call.message_have == call.message_length) on_message(stream_id, call, call.message);
    }
  }
}

void Connection::on_message(int32_t stream_id, Call& call, std::string_view message) {
  call.in_message = false;
  if (call.messages++ == 0) {
    std::optional<Status> refused = (*call.on_message)(message);
    call.message = std::string();
    if (refused) {
      cancel_stream(stream_id, call);
      finish(call, std::unexpected(std::move(*refused)));
    }
  }
}

int Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (Call* call = self->current(stream_id)) self->on_stream_closed(*call, error_code);
  return 0;
}

void Connection::on_stream_closed(Call& call, uint32_t error_code) {
  if (call.result) return;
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

Channel::Channel(std::unique_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

const Uri& Channel::uri() const { return connection_->uri(); }

Result<Channel> Channel::connect(asio::io_context& context, std::string_view url) {
  auto uri = Uri::parse(url);
  if (!uri) return fail(uri.error());
  auto fd = detail::Connector::connect(context, *uri);
  if (!fd) return fail(fd.error());
  auto connection = std::make_unique<detail::Connection>(std::move(*uri), *fd);
  if (auto started = connection->start(); !started) return fail(started.error());
  return Channel(std::move(connection));
}

std::expected<Metadata, Status> Channel::unary(std::string_view path, std::string_view message,
                                               const MessageHandler& on_message) {
  if (!connection_) {
    return std::unexpected(detail::not_ready_status(TransportError(Error::plain("the channel is closed"))));
  }
  return connection_->unary(path, message, on_message);
}

}  // namespace zelnar::grpc

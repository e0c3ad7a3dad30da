#include "grpc/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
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
// How often a worker looks whether the connection has gone idle. The driver
// takes over after one to two of these without a call, so a PING that comes
// between calls is answered within some 40 ms.
constexpr std::chrono::milliseconds kIdleTick{20};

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

// One unary call in flight: the request it sends and the response it reads.
// It lives on the caller's stack for the length of the call.
struct Call {
  // The request goes out as DATA read in place: the prefix, then the message.
  std::array<uint8_t, kPrefixLength> request_prefix{};
  std::string_view request;
  std::size_t sent = 0;  // of the prefix and the message together
  const MessageHandler* on_message = nullptr;
  std::optional<CallResult> result;  // set once: the call is over
  // Reset by the peer with REFUSED_STREAM, or left out by its GOAWAY, before
  // any answer: the peer did not process the request.
  bool refused = false;

  int http_status = 0;
  Metadata headers;
  Metadata trailers;
  bool final_headers = false;  // the non-informational response headers came
  bool trailers_received = false;
  bool remote_closed = false;
  // The header block being received: its size as HTTP/2 counts it, and the
  // :status it carries (an informational block is read past).
  std::size_t block_size = 0;
  int block_status = 0;

  // Reading length-prefixed messages out of DATA.
  std::array<uint8_t, kPrefixLength> prefix{};
  std::size_t prefix_have = 0;
  bool in_message = false;
  std::size_t message_length = 0;
  std::size_t message_have = 0;
  std::string message;  // the first message, gathered when it spans DATA chunks
  std::size_t messages = 0;
};

// One HTTP/2 connection: its socket and session, used by one thread at a
// time. A call is carried out by the thread that makes it, from its request
// to its decoded answer: it writes the request at once, then reads the answer
// itself, blocking in recv() (or in poll() while it still has bytes to write),
// and the message handler decodes on that same thread.
//
// Between calls a runtime worker drives the connection, so that a PING or
// SETTINGS is acknowledged and a GOAWAY or the end of the connection is
// noticed when it comes. Who holds the connection is one atomic: a call takes
// it with one uncontended compare-and-swap and puts it back with a store, so
// that a call wakes no other thread. The worker looks every kIdleTick whether
// a call ended since its last look; only after a tick with none does it take
// the connection and wait on the socket, and a call that then wants it asks
// for it back.
//
// Asio's strand serialises everything a worker does here: its objects are
// touched only on it. The descriptor is the connection's own; the driver
// lends it to the reactor only while it drives, since a descriptor in the
// reactor's set wakes a worker whenever bytes arrive, answers to calls too.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Resolves, connects and starts HTTP/2 on the context's workers while the
  // calling thread waits; the calling thread then holds the connection.
  static Result<std::shared_ptr<Connection>> open(asio::io_context& context, const Uri& uri);

  Connection(asio::io_context& context, const Uri& uri);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes the connection for the calling thread, from the worker if it has it.
  void acquire();
  // Hands it back, to be driven once it has been idle a while.
  void release();
  // Stops the driver and closes the socket; the connection must be held. It
  // is not used again.
  void close();

  // Why the connection can take no request, if it can't, after reading what
  // came in since the last call.
  std::optional<Error> why_not_ready();
  // One call on this connection; `refused` says that the peer provably did
  // not process the request.
  CallResult unary(std::string_view path, std::string_view message, const MessageHandler& on_message,
                   bool& refused);

 private:
  enum Owner : uint8_t {
    kFree,    // between calls, not yet driven
    kCaller,  // a call, or the channel's owner, holds it
    kDriver,  // the worker drives it
    kWanted,  // the worker drives it and a call waits for it
    kClosed,  // gone: the worker leaves it alone
  };

  // Resolving and connecting, on the strand while the caller waits.
  Result<void> connect();
  void on_connected(const std::error_code& ec);
  // Starts HTTP/2: the preface and our SETTINGS go out.
  Result<void> start();

  // On the strand: the tick that takes an idle connection for the driver.
  void arm_tick();
  void on_tick();
  // On the strand, as the driver: read and answer what came, then wait on
  // the socket again, unless a call wants the connection.
  void drive_idle();
  void on_writable(const std::error_code& ec);
  void stop_driving();
  void hand_over();
  void leave_to_callers();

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
  void on_answer_end(Call& call);
  void on_data(int32_t stream_id, Call& call, const uint8_t* data, std::size_t length);
  void on_message(int32_t stream_id, Call& call, std::string_view message);
  void on_stream_closed(Call& call, uint32_t error_code);

  // The call of `stream_id`, if it is the one in progress: a stream whose
  // call is over is read past.
  Call* current(int32_t stream_id) const { return stream_id == stream_id_ ? call_ : nullptr; }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user);

  // Touched by whoever holds the connection.
  Uri uri_;
  std::string authority_;
  bool https_;
  uint16_t port_;
  int fd_ = -1;  // blocking; the calls that must not wait say MSG_DONTWAIT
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

  // Touched on the strand only.
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;  // until it is connected
  asio::posix::stream_descriptor driven_;  // the descriptor, while the driver drives
  asio::steady_timer tick_;
  std::promise<Result<void>> connected_;

  std::atomic<uint8_t> owner_{kCaller};
  // A call ended since the last tick.
  std::atomic<bool> used_{false};
};

Connection::Connection(asio::io_context& context, const Uri& uri)
    : uri_(uri),
      authority_(uri_.host_port()),
      https_(is_https(uri_.scheme)),
      port_(uri_.port.value_or(https_ ? 443 : 80)),
      in_(std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer)),
      strand_(asio::make_strand(context)),
      resolver_(strand_),
      socket_(strand_),
      driven_(strand_),
      tick_(strand_) {}

Connection::~Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Connection>> Connection::open(asio::io_context& context, const Uri& uri) {
  auto connection = std::make_shared<Connection>(context, uri);
  if (auto connected = connection->connect(); !connected) return fail(connected.error());
  if (auto started = connection->start(); !started) {
    connection->close();
    return fail(started.error());
  }
  return connection;
}

Result<void> Connection::connect() {
  auto connected = connected_.get_future();
  asio::post(strand_, [self = shared_from_this()] {
    self->resolver_.async_resolve(self->uri_.host, std::to_string(self->port_),
                                  [self](const std::error_code& ec, auto results) {
                                    if (ec) {
                                      self->connected_.set_value(fail(TransportError(
                                          Error::plain(fmt::format("dns error: {}", ec.message())))));
                                      return;
                                    }
                                    asio::async_connect(
                                        self->socket_, results,
                                        [self](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
                                          self->on_connected(ec);
                                        });
                                  });
  });
  return connected.get();
}

void Connection::on_connected(const std::error_code& ec) {
  auto failed = [this](const std::string& cause) {
    connected_.set_value(fail(TransportError(Error::plain(cause))));
  };
  if (ec) return failed(fmt::format("tcp connect error: {}", ec.message()));
  std::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (https_) {
    // The connection stands, but this layer speaks no TLS.
    socket_.close(ignored);
    return failed("Connecting to HTTPS without TLS enabled");
  }
  // The descriptor leaves Asio, and calls block in recv() while they wait
  // for the answer.
  std::error_code released;
  const int fd = socket_.release(released);
  if (released) {
    socket_.close(ignored);
    return failed(released.message());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const std::string cause = errno_text(errno);
    ::close(fd);
    return failed(cause);
  }
  fd_ = fd;
  arm_tick();
  connected_.set_value({});
}

Result<void> Connection::start() {
  auto h2_error = [](int rv) {
    return fail(TransportError(Error::plain(fmt::format("h2 error: {}", nghttp2_strerror(rv)))));
  };
  nghttp2_session_callbacks* callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) return h2_error(rv);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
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
  // window costs no memory. The header-list size is the bound that on_header
  // enforces.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList}};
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

void Connection::acquire() {
  for (;;) {
    uint8_t seen = kFree;
    if (owner_.compare_exchange_strong(seen, kCaller, std::memory_order_acquire)) return;
    if (seen == kCaller || seen == kClosed) return;  // held already, or nothing left to drive
    // The driver has it: ask for it and wait until it hands it over.
    if (seen == kDriver && owner_.compare_exchange_strong(seen, kWanted, std::memory_order_acquire)) {
      asio::post(strand_, [self = shared_from_this()] {
        std::error_code ignored;
        self->driven_.cancel(ignored);
      });
      break;
    }
    if (seen == kWanted) break;
  }
  for (uint8_t seen = owner_.load(std::memory_order_acquire); seen != kCaller;
       seen = owner_.load(std::memory_order_acquire)) {
    owner_.wait(seen, std::memory_order_acquire);
  }
}

void Connection::release() {
  used_.store(true, std::memory_order_relaxed);
  owner_.store(kFree, std::memory_order_release);
}

void Connection::close() {
  if (session_ != nullptr && !closed_) {
    // What the session still has to say (a RST_STREAM, a SETTINGS ACK) goes
    // out if the socket takes it now.
    flush();
  }
  closed_ = true;
  owner_.store(kClosed, std::memory_order_release);
  std::promise<void> stopped;
  asio::post(strand_, [self = shared_from_this(), &stopped] {
    self->tick_.cancel();
    stopped.set_value();
  });
  stopped.get_future().wait();
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

void Connection::arm_tick() {
  tick_.expires_after(kIdleTick);
  tick_.async_wait([self = shared_from_this()](const std::error_code&) { self->on_tick(); });
}

void Connection::on_tick() {
  if (used_.exchange(false, std::memory_order_relaxed)) {
    if (owner_.load(std::memory_order_relaxed) != kClosed) arm_tick();
    return;
  }
  uint8_t seen = kFree;
  if (!owner_.compare_exchange_strong(seen, kDriver, std::memory_order_acquire)) {
    if (seen != kClosed) arm_tick();  // a call holds it
    return;
  }
  if (closed_) return leave_to_callers();  // nothing left to drive
  std::error_code ec;
  driven_.assign(fd_, ec);
  if (ec) {
    // Not driven this time; the next call reads what came meanwhile.
    owner_.store(kFree, std::memory_order_release);
    return arm_tick();
  }
  drive_idle();
}

void Connection::drive_idle() {
  if (owner_.load(std::memory_order_acquire) == kWanted) return hand_over();
  if (closed_) return leave_to_callers();
  // The wait goes first: the reactor reports edges, and bytes that come after
  // the reads below must complete it.
  driven_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const std::error_code&) { self->drive_idle(); });
  while (receive(false)) {
  }
  flush();
  if (!closed_ && !out_.empty()) {
    driven_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this()](const std::error_code& ec) { self->on_writable(ec); });
  }
}

void Connection::on_writable(const std::error_code& ec) {
  if (ec || owner_.load(std::memory_order_acquire) != kDriver || closed_) return;
  flush();
  if (!closed_ && !out_.empty()) {
    driven_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this()](const std::error_code& ec) { self->on_writable(ec); });
  }
}

void Connection::stop_driving() {
  // Out of the reactor's set, and blocking again for the calls: the reactor
  // made it non-blocking for its waits.
  if (driven_.is_open()) driven_.release();
  int blocking = 0;
  ::ioctl(fd_, FIONBIO, &blocking);
}

void Connection::hand_over() {
  stop_driving();
  owner_.store(kCaller, std::memory_order_release);
  owner_.notify_one();
  arm_tick();
}

void Connection::leave_to_callers() {
  // The connection is gone: nothing left to drive, and the next call finds out.
  stop_driving();
  uint8_t seen = kDriver;
  if (!owner_.compare_exchange_strong(seen, kFree, std::memory_order_release)) hand_over();
}

std::optional<Error> Connection::why_not_ready() {
  // What came in since the last call first: it may say the channel is gone.
  while (receive(false)) {
  }
  flush();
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

CallResult Connection::unary(std::string_view path, std::string_view message, const MessageHandler& on_message,
                             bool& refused) {
  Call call;
  call.request = message;
  call.on_message = &on_message;
  const auto length = static_cast<uint32_t>(message.size());
  call.request_prefix = {0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                         static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};

  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  const nghttp2_nv headers[] = {
      nv(":method", "POST"),
      nv(":scheme", "http"),
      nv(":path", path),
      nv(":authority", authority_),
      nv("content-type", "application/grpc"),
      nv("te", "trailers"),
      nv("user-agent", kUserAgent),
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
    // The answer ended, or failed the call, while our request was still
    // going out: nothing of this call may outlive it.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    flush();
  }
  call_ = nullptr;
  stream_id_ = -1;
  refused = call.refused;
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
  ssize_t n = 0;
  for (;;) {
    n = ::recv(fd_, in_.get(), kReadBuffer, wait ? 0 : MSG_DONTWAIT);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (!wait || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    // Should the descriptor have turned non-blocking, the call waits here.
    pollfd ready{fd_, POLLIN, 0};
    ::poll(&ready, 1, -1);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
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
  // The descriptor stays open until close(); shutting it down ends any wait
  // on it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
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

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (Call* call = static_cast<Connection*>(user)->current(frame->hd.stream_id)) {
    call->block_size = 0;
    call->block_status = 0;
  }
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<Connection*>(user);
  Call* call = self->current(frame->hd.stream_id);
  if (call == nullptr || call->result) return 0;
  // Each block is held to the bound as its fields arrive, so that a block of
  // many small references to one large indexed field costs no more than the
  // bound before it fails.
  call->block_size += namelen + valuelen + 32;
  if (call->block_size > kMaxHeaderList) {
    self->finish(*call, std::unexpected(Status(
                            Code::ResourceExhausted,
                            fmt::format("received {} metadata size exceeds limit of {} bytes",
                                        call->final_headers ? "trailing" : "initial", kMaxHeaderList))));
    // The stream is reset; the session still decodes the rest of the block,
    // so the connection stays in step with the peer's header compression.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), namelen);
  const std::string_view text(reinterpret_cast<const char*>(value), valuelen);
  if (call->final_headers) {
    if (!key.starts_with(':')) call->trailers.add(std::string(key), std::string(text));
  } else if (key == ":status") {
    std::from_chars(text.data(), text.data() + text.size(), call->block_status);
  } else if (call->block_status / 100 != 1 && !key.starts_with(':')) {
    // The pseudo-headers come first, so an informational block's fields are
    // known as such when they arrive.
    call->headers.add(std::string(key), std::string(text));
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
      const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
      if (end_stream) call->remote_closed = true;
      // nghttp2 files the block after an informational one as plain
      // headers, like trailers: which block this is follows from the ones
      // before it.
      if (!call->final_headers) {
        if (call->block_status / 100 == 1) break;  // informational: read past
        call->final_headers = true;
        call->http_status = call->block_status;
        if (!call->result) self->on_response_headers(id, *call);
      } else {
        call->trailers_received = true;
      }
      if (end_stream && !call->result) self->on_answer_end(*call);
      break;
    }
    case NGHTTP2_DATA: {
      Call* call = self->current(id);
      if (call != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        call->remote_closed = true;
        if (!call->result) self->on_answer_end(*call);
      }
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

// The peer ended its answer (END_STREAM): the call ends with it, whether or
// not our request has gone out whole.
void Connection::on_answer_end(Call& call) {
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
    // protocol violation; a stream that a GOAWAY left out is closed as
    // refused too.
    call.refused = error_code == NGHTTP2_REFUSED_STREAM && !call.final_headers && call.block_status == 0;
    finish(call, std::unexpected(Status(code_from_h2_error(error_code),
                                        fmt::format("h2 stream reset: {}", nghttp2_http2_strerror(error_code)))));
    return;
  }
  on_answer_end(call);
}

// The channel's state: where to connect, and the connection, if there is one.
struct ChannelState {
  asio::io_context& context;
  Uri uri;
  std::shared_ptr<Connection> connection;  // null: the next call connects
};

}  // namespace detail

Channel::Channel(std::unique_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    Channel gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Channel::~Channel() {
  if (state_ && state_->connection) {
    state_->connection->acquire();
    state_->connection->close();
  }
}

const Uri& Channel::uri() const { return state_->uri; }

Result<Channel> Channel::connect(asio::io_context& context, std::string_view url) {
  auto uri = Uri::parse(url);
  if (!uri) return fail(uri.error());
  auto connection = detail::Connection::open(context, *uri);
  if (!connection) return fail(connection.error());
  (*connection)->release();
  return Channel(std::make_unique<detail::ChannelState>(context, std::move(*uri), std::move(*connection)));
}

std::expected<Metadata, Status> Channel::unary(std::string_view path, std::string_view message,
                                               const MessageHandler& on_message) {
  if (!state_) {
    return std::unexpected(detail::not_ready_status(TransportError(Error::plain("the channel is closed"))));
  }
  std::shared_ptr<detail::Connection>& connection = state_->connection;
  if (connection) {
    connection->acquire();
    if (connection->why_not_ready()) {
      // Lost, or closing, between calls: the call goes out on a new one.
      connection->close();
      connection.reset();
    }
  }
  // A request goes out a second time only when the peer provably did not
  // process it; the Store's methods only read, so even that is harmless.
  for (bool resent = false;; resent = true) {
    if (!connection) {
      auto fresh = detail::Connection::open(state_->context, state_->uri);
      if (!fresh) return std::unexpected(detail::not_ready_status(fresh.error()));
      connection = std::move(*fresh);
    }
    bool refused = false;
    auto result = connection->unary(path, message, on_message, refused);
    if (refused && !resent) {
      connection->close();
      connection.reset();
      continue;
    }
    connection->release();
    return result;
  }
}

}  // namespace zelnar::grpc

#include "grpc/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "grpc/channel.hpp"

namespace zelnar::grpc::detail {
namespace {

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

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

Error transport_error(std::string cause) { return TransportError(Error::plain(std::move(cause))); }

}  // namespace

Connection::Connection(asio::io_context& context, const Uri& uri)
    : uri_(uri),
      authority_(uri_.host_port()),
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
    auto on_resolved = [self](const std::error_code& ec, auto results) {
      if (ec) {
        self->connected_.set_value(fail(transport_error(fmt::format("dns error: {}", ec.message()))));
        return;
      }
      asio::async_connect(self->socket_, results, [self](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
        self->on_connected(ec);
      });
    };
    self->resolver_.async_resolve(self->uri_.host, std::to_string(self->uri_.port_or_default()),
                                  std::move(on_resolved));
  });
  return connected.get();
}

void Connection::on_connected(const std::error_code& ec) {
  auto failed = [this](std::string cause) { connected_.set_value(fail(transport_error(std::move(cause)))); };
  if (ec) return failed(fmt::format("tcp connect error: {}", ec.message()));
  std::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (uri_.is_https()) {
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
  auto h2_error = [](int rv) { return fail(transport_error(fmt::format("h2 error: {}", nghttp2_strerror(rv)))); };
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
  // window costs no memory. The header-list size is the bound that the
  // streams' owners enforce as fields arrive.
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
  // What came in since the last call first: it may say the connection is gone.
  while (receive(false)) {
  }
  flush();
  if (!closed_ && !broken_ && nghttp2_session_check_request_allowed(session_) == 0) {
    broken_ = transport_error(goaway_cause());
  }
  if (broken_) return broken_;
  if (closed_) return transport_error("the channel is closed");
  return std::nullopt;
}

Result<int32_t> Connection::submit(std::span<const nghttp2_nv> headers, StreamOwner& owner) {
  nghttp2_data_provider provider{};
  provider.read_callback = &Connection::read_body;
  const int32_t stream_id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider, &owner);
  if (stream_id < 0) {
    broken_ = transport_error(fmt::format("h2 error: {}", nghttp2_strerror(stream_id)));
    return fail(*broken_);
  }
  return stream_id;
}

void Connection::drive(const StreamOwner& owner) {
  for (;;) {
    flush();
    if (closed_ || owner.over()) return;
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

void Connection::end_stream(int32_t stream_id) {
  if (closed_ || nghttp2_session_find_stream(session_, stream_id) == nullptr) return;
  // Nothing of the owner may outlive it: later frames of the stream are read
  // past, and its request stops going out.
  nghttp2_session_set_stream_user_data(session_, stream_id, nullptr);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  flush();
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
    fail_connection(Status(Code::Internal, cause), transport_error(cause));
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
        fail_connection(Status(Code::Internal, cause), transport_error(cause));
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
    // The session is over: a GOAWAY went out or came in and no stream is left.
    const bool protocol_error = goaway_sent_ && *goaway_sent_ != NGHTTP2_NO_ERROR;
    fail_connection(protocol_error ? Status(Code::Internal, goaway_cause())
                                   : Status(Code::Unavailable, "connection closed"),
                    transport_error(goaway_cause()));
  }
}

std::string Connection::goaway_cause() const {
  if (goaway_sent_ && *goaway_sent_ != NGHTTP2_NO_ERROR) {
    return fmt::format("h2 protocol error: {}", nghttp2_http2_strerror(*goaway_sent_));
  }
  if (goaway_received_) {
    return fmt::format("the peer closed the connection (GOAWAY: {})", nghttp2_http2_strerror(*goaway_received_));
  }
  return "the HTTP/2 session ended";
}

void Connection::fail_transport(const std::string& cause) {
  fail_connection(Status::from_error(Code::Unavailable, "connection lost during the call", transport_error(cause)),
                  transport_error(cause));
}

void Connection::fail_connection(Status status, Error cause) {
  if (!broken_) broken_ = std::move(cause);
  if (!lost_) lost_ = std::move(status);
  closed_ = true;
  // The descriptor stays open until close(); shutting it down ends any wait
  // on it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

StreamOwner* Connection::owner_of(int32_t stream_id) const {
  return static_cast<StreamOwner*>(nghttp2_session_get_stream_user_data(session_, stream_id));
}

ssize_t Connection::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user) {
  StreamOwner* owner = static_cast<Connection*>(user)->owner_of(stream_id);
  if (owner == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // its owner is gone: reset it
  bool last = false;
  const std::size_t written = owner->read_body(buf, length, last);
  if (last) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(written);
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (StreamOwner* owner = static_cast<Connection*>(user)->owner_of(frame->hd.stream_id)) owner->on_block_begin();
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  StreamOwner* owner = static_cast<Connection*>(user)->owner_of(frame->hd.stream_id);
  if (owner == nullptr) return 0;
  const bool keep = owner->on_field(std::string_view(reinterpret_cast<const char*>(name), namelen),
                                    std::string_view(reinterpret_cast<const char*>(value), valuelen));
  // A reset stream's block is still decoded, so that the connection stays in
  // step with the peer's header compression.
  return keep ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (StreamOwner* owner = self->owner_of(frame->hd.stream_id)) owner->on_block(end_stream);
      break;
    case NGHTTP2_DATA:
      if (StreamOwner* owner = self->owner_of(frame->hd.stream_id); owner != nullptr && end_stream) {
        owner->on_data_end();
      }
      break;
    case NGHTTP2_GOAWAY:
      self->goaway_received_ = frame->goaway.error_code;
      if (!self->broken_) self->broken_ = transport_error(self->goaway_cause());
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

int Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                              void* user) {
  if (StreamOwner* owner = static_cast<Connection*>(user)->owner_of(stream_id)) owner->on_data(data, len);
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  if (StreamOwner* owner = static_cast<Connection*>(user)->owner_of(stream_id)) owner->on_closed(error_code);
  return 0;
}

}  // namespace zelnar::grpc::detail

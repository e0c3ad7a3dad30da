#include "tests/peers/raw_h2/raw_h2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include <nghttp2/nghttp2.h>

namespace zelnar::testing {
namespace {

bool write_all(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Stream {
  H2Request request;
  H2Reply reply;
  std::size_t sent = 0;
};

struct Session {
  RawH2Server::Handler* handler = nullptr;
  std::function<void(const H2Request&)> record;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams;
  bool drop_now = false;
};

std::vector<nghttp2_nv> to_nv(const H2Headers& headers) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

ssize_t read_reply(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void* user) {
  auto* stream = static_cast<Stream*>(source->ptr);
  auto* state = static_cast<Session*>(user);
  const std::string& body = stream->reply.body;
  const std::size_t n = std::min(length, body.size() - stream->sent);
  std::memcpy(buf, body.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent < body.size()) return static_cast<ssize_t>(n);
  if (stream->reply.hold_open || stream->reply.drop_connection) {
    if (stream->reply.drop_connection && n == 0) state->drop_now = true;
    return n == 0 ? ssize_t{NGHTTP2_ERR_DEFERRED} : static_cast<ssize_t>(n);
  }
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (stream->reply.trailers) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    auto nva = to_nv(*stream->reply.trailers);
    nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
  }
  return static_cast<ssize_t>(n);
}

void dispatch(Session& state, int32_t stream_id, Stream& stream) {
  state.record(stream.request);
  stream.reply = (*state.handler)(stream.request);
  auto nva = to_nv(stream.reply.headers);
  if (stream.reply.end_stream_on_headers) {
    nghttp2_submit_response(state.session, stream_id, nva.data(), nva.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_reply;
  nghttp2_submit_response(state.session, stream_id, nva.data(), nva.size(), &provider);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* state = static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    state->streams[frame->hd.stream_id] = std::make_unique<Stream>();
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
  auto* state = static_cast<Session*>(user);
  auto it = state->streams.find(frame->hd.stream_id);
  if (it == state->streams.end()) return 0;
  it->second->request.headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                           std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
  auto* state = static_cast<Session*>(user);
  auto it = state->streams.find(stream_id);
  if (it != state->streams.end()) it->second->request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* state = static_cast<Session*>(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto it = state->streams.find(frame->hd.stream_id);
    if (it != state->streams.end()) dispatch(*state, frame->hd.stream_id, *it->second);
  }
  return 0;
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  static_cast<Session*>(user)->streams.erase(stream_id);
  return 0;
}

}  // namespace

std::optional<std::string> H2Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::size_t H2Request::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += k == name;
  return n;
}

std::string grpc_prefix(uint32_t length, uint8_t flag) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  out[1] = static_cast<char>(length >> 24);
  out[2] = static_cast<char>(length >> 16);
  out[3] = static_cast<char>(length >> 8);
  out[4] = static_cast<char>(length);
  return out;
}

std::string grpc_frame(std::string_view message, uint8_t flag) {
  return grpc_prefix(static_cast<uint32_t>(message.size()), flag) + std::string(message);
}

RawH2Server::RawH2Server(Handler handler) : handler_(std::move(handler)) {}

std::unique_ptr<RawH2Server> RawH2Server::not_http2(std::string bytes) {
  auto server = std::make_unique<RawH2Server>(Handler{});
  server->garbage_ = std::move(bytes);
  return server;
}

RawH2Server::~RawH2Server() { stop(); }

void RawH2Server::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void RawH2Server::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string RawH2Server::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<H2Request> RawH2Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawH2Server::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      if (garbage_) serve_garbage(fd);
      else serve(fd);
      ::close(fd);
    });
  }
}

void RawH2Server::serve_garbage(int fd) {
  // Answer once a request has come in: more than a client's preface and
  // settings alone (some 60 bytes), so the bytes meet a call in flight.
  uint8_t buf[4096];
  std::size_t received = 0;
  for (int waited = 0; received <= 100 && waited < 100 && !stopping_; ++waited) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    received += static_cast<std::size_t>(n);
  }
  write_all(fd, reinterpret_cast<const uint8_t*>(garbage_->data()), garbage_->size());
  // Wait for the client to give up on us.
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) return;
  }
}

void RawH2Server::serve(int fd) {
  Session state;
  state.handler = &handler_;
  state.record = [this](const H2Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  };
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_server_new(&state.session, callbacks, &state);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  uint8_t buf[16384];
  while (!stopping_) {
    bool failed = false;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(state.session, &data);
      if (n <= 0) break;
      if (!write_all(fd, data, static_cast<std::size_t>(n))) {
        failed = true;
        break;
      }
    }
    if (failed || state.drop_now) break;
    if (!nghttp2_session_want_read(state.session) && !nghttp2_session_want_write(state.session)) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 20);
    if (ready < 0) break;
    if (ready == 0) {
      // Let deferred streams look again (a drop waits for its body to be out).
      for (auto& [id, stream] : state.streams) nghttp2_session_resume_data(state.session, id);
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(state.session, buf, static_cast<std::size_t>(n)) < 0) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  nghttp2_session_del(state.session);
}

}  // namespace zelnar::testing

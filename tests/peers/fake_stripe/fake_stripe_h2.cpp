/*
 * Serves HTTP/2 over TLS on behalf of the owner object. start binds a listener and spawns an
 * accept thread, and that thread gives each accepted socket its own thread running serve. serve
 * completes the TLS handshake, then moves bytes between the SSL object and an nghttp2 server
 * session held in a Connection. The session callbacks build one Stream per request from its
 * headers and data, and once the request ends, answer asks the owner for a reply and queues it,
 * with read_body feeding the body out. Both loops poll with a 50 ms timeout and check stopping_,
 * which lets the destructor join every thread.
 */
#include "tests/peers/fake_stripe/fake_stripe_h2.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include <nghttp2/nghttp2.h>

namespace zelnar::testing {
namespace {

// One request in flight on a connection, kept until nghttp2 closes its stream; sent counts how
// many bytes of the answer's body read_body has handed out so far.
struct Stream {
  RecordedRequest request;
  std::string body;  // the answer's
  std::size_t sent = 0;
};

// Per-connection state passed to every nghttp2 callback as user data; streams is a std::map, so a
// Stream's address stays fixed while other entries are added or erased, which the data provider in
// answer relies on.
struct Connection {
  std::function<FakeAnswer(const RecordedRequest&)> take;  // records the request, gives its answer
  std::string peer;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;
  // Set by answer when the reply asks for a hang-up; serve then ends the connection without
  // sending anything more.
  bool hang_up = false;
};

// Returns the remote end as numeric "host:port", or "?" if either lookup fails; an IPv6 host comes
// out without brackets, as in "::1:443".
std::string peer_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::string(host) + ":" + port;
}

// Hands out the body in pieces no larger than nghttp2 asks for and flags EOF with the last one; a
// 40000-byte body read with length 16384 goes out as 16384, 16384 and 7232 bytes, and an empty
// body returns 0 with EOF on the first call.
ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, stream->body.size() - stream->sent);
  std::memcpy(buf, stream->body.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Runs once a request has fully arrived; the reply comes from take, and a hang-up reply queues
// nothing, so that stream never gets an answer.
void answer(Connection& c, int32_t stream_id, Stream& stream) {
  FakeAnswer reply = c.take(stream.request);
  if (reply.hang_up) {
    c.hang_up = true;
    return;
  }
  // The body moves into the Stream because read_body reads it later, after this function has
  // returned.
  stream.body = std::move(reply.body);
  const std::string status = std::to_string(reply.status);
  const std::string length = std::to_string(stream.body.size());
  // With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values when the response is submitted, so
  // status, type and length may go out of scope afterwards.
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const std::string type = "application/json";
  const nghttp2_nv headers[] = {nv(":status", status), nv("content-type", type), nv("content-length", length)};
  nghttp2_data_provider provider{};
  // The provider holds a raw pointer to the map entry, which stays valid until on_stream_close
  // erases it.
  provider.source.ptr = &stream;
  provider.read_callback = &read_body;
  nghttp2_submit_response(c.session, stream_id, headers, std::size(headers), &provider);
}

// A new Stream is created only for request HEADERS; trailer blocks reach on_header through the
// existing entry.
int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    Stream& stream = c->streams[frame->hd.stream_id];
    stream.request.version = "HTTP/2";
    stream.request.peer = c->peer;
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams.find(frame->hd.stream_id);
  // Headers for a stream with no entry are ignored; of the pseudo-headers only :method and :path
  // are kept, so :authority and :scheme are dropped.
  if (it == c->streams.end()) return 0;
  std::string key(reinterpret_cast<const char*>(name), namelen);
  std::string text(reinterpret_cast<const char*>(value), valuelen);
  RecordedRequest& request = it->second.request;
  if (key == ":method") request.method = std::move(text);
  else if (key == ":path") request.target = std::move(text);
  else if (!key.starts_with(':')) request.headers.emplace(std::move(key), std::move(text));
  return 0;
}

int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams.find(stream_id);
  // Data for a stream without an entry is dropped; chunks are appended in arrival order.
  if (it != c->streams.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  // A request is complete when HEADERS or DATA carries END_STREAM, so a request with a body is
  // answered on its last DATA frame and one without a body on its HEADERS.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto it = c->streams.find(frame->hd.stream_id);
    if (it != c->streams.end()) answer(*c, frame->hd.stream_id, it->second);
  }
  return 0;
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  // Erasing frees the Stream and its body once nghttp2 will read no more of it.
  static_cast<Connection*>(user)->streams.erase(stream_id);
  return 0;
}

// The session keeps a pointer to c as user data, so c must outlive it; serve deletes the session
// before its Connection goes out of scope. nghttp2 copies the callbacks and option into the
// session, so both are freed right away.
nghttp2_session* new_session(Connection& c) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  // Headers that HTTP/2 forbids are recorded, not refused: a test sees them.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_http_messaging(option, 1);
  nghttp2_session* session = nullptr;
  nghttp2_session_server_new2(&session, callbacks, &c, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  return session;
}

}  // namespace

// The accept thread holds the raw object address, so the unique_ptr may be moved but the object
// must not be. With AI_NUMERICHOST the host must be a literal address, and only the first address
// getaddrinfo returns is tried.
std::unique_ptr<FakeStripeH2> FakeStripeH2::start(FakeStripe& owner, const FakeStripeOptions& options,
                                                  const std::function<bool(SSL_CTX&)>& configure) {
  auto self = std::make_unique<FakeStripeH2>();
  self->owner_ = &owner;
  self->tcp_nodelay_ = options.tcp_nodelay;
  self->ctx_ = SSL_CTX_new(TLS_server_method());
  if (self->ctx_ == nullptr || !configure(*self->ctx_)) throw std::runtime_error("fake stripe: TLS set-up failed");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string where = options.host + ":" + std::to_string(options.port);
  if (::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0) {
    throw std::runtime_error("fake stripe: cannot bind " + where);
  }
  self->listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(self->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool bound = self->listen_fd_ >= 0 && ::bind(self->listen_fd_, found->ai_addr, found->ai_addrlen) == 0 &&
                     ::listen(self->listen_fd_, 16) == 0;
  ::freeaddrinfo(found);
  if (!bound) throw std::runtime_error("fake stripe: cannot bind " + where);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel picks the port, so it is read back from the bound socket in whichever
  // address family it has.
  self->port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  self->acceptor_ = std::thread([raw = self.get()] { raw->accept_loop(); });
  return self;
}

// The order matters: stopping_ makes each loop return, the acceptor is joined before connections_
// is walked so no thread is added during the walk, and the SSL context is freed only after every
// connection thread has freed its SSL object.
FakeStripeH2::~FakeStripeH2() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& connection : connections_) connection.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void FakeStripeH2::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout keeps accept from blocking, so the loop notices stopping_; each accepted socket
    // is closed by the thread that serves it.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (tcp_nodelay_) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeStripeH2::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // A failed handshake ends the connection at once; the server SETTINGS are queued before the loop
  // so that they go out on its first send.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  Connection c;
  // The lambda captures only the owner pointer, so requests reach the owner directly from this
  // thread.
  c.take = [owner = owner_](const RecordedRequest& request) { return owner->take(request); };
  c.peer = peer_of(fd);
  c.session = new_session(c);
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  uint8_t buf[16384];
  bool open = true;
  while (open && !stopping_) {
    const uint8_t* data = nullptr;
    // Each pass first writes everything the session has queued; a short or failed SSL_write marks
    // the connection closed.
    for (ssize_t n; open && (n = nghttp2_session_mem_send(c.session, &data)) > 0;) {
      open = SSL_write(ssl, data, static_cast<int>(n)) == n;
    }
    if (!open || c.hang_up) break;
    // When the session wants neither to read nor to write, the connection is done.
    if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
    // Bytes already decrypted inside SSL are invisible to poll, so the poll is skipped while
    // SSL_pending reports some.
    if (SSL_pending(ssl) == 0) {
      // Wake now and then to see whether the server is stopping.
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0) break;
      if (ready == 0) continue;
    }
    const int n = SSL_read(ssl, buf, sizeof buf);
    // A read of zero or less, or an error from nghttp2 while parsing, ends the loop after this
    // pass.
    open = n > 0 && nghttp2_session_mem_recv(c.session, buf, static_cast<std::size_t>(n)) >= 0;
  }
  // A hang-up ends the connection without a word, as a dead server would.
  if (!c.hang_up) SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_RDWR);
  nghttp2_session_del(c.session);
  SSL_free(ssl);
}

}  // namespace zelnar::testing

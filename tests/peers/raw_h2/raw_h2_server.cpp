/*
 * A scripted HTTP/2 test server over plain TCP on loopback. start binds an ephemeral port and runs
 * an accept thread, and each connection gets a worker that either writes fixed bytes
 * (serve_garbage) or runs an nghttp2 server session (serve). The session callbacks collect each
 * request into a Stream, and dispatch records it and asks the handler for an H2Reply, whose fields
 * choose resets, GOAWAY, informational blocks, header floods, trailers, and held-open or dropped
 * streams. read_reply, on_frame_send and after_answer carry these out as frames leave. Recorded
 * requests and the worker list are shared with the test thread under mutex_, and stop joins
 * everything.
 */
#include "tests/peers/raw_h2/raw_h2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

#include <nghttp2/nghttp2.h>

namespace zelnar::testing {
namespace {

// Loops over partial sends and retries on EINTR; MSG_NOSIGNAL makes a closed peer return an error
// instead of raising SIGPIPE.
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

// dispatched guards against answering twice when answer_before_body dispatches on HEADERS and
// END_STREAM arrives later.
struct Stream {
  H2Request request;
  H2Reply reply;
  std::size_t sent = 0;
  bool dispatched = false;
};

// State of one connection, passed to every callback as user data; handler and options point into
// the server object, which outlives every worker.
struct Session {
  RawH2Server::Handler* handler = nullptr;
  const H2ServerOptions* options = nullptr;
  std::function<void(const H2Request&)> record;
  std::function<void()> probe_acknowledged;
  nghttp2_session* session = nullptr;
  std::size_t connection = 0;
  // Each Stream sits behind a unique_ptr, so the pointer given to a data provider stays valid
  // until on_stream_close erases it.
  std::map<int32_t, std::unique_ptr<Stream>> streams;
  // Set by read_reply once a dropping reply's body is all out; serve then breaks and closes the
  // socket without sending more frames.
  bool drop_now = false;
  // The connection ends once what the session has to send is out.
  bool end_after_send = false;
  // Time of the last received frame, used to decide when an idle connection gets a keepalive
  // probe.
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
  // A keepalive probe in flight: when it went out, and the ACKs still due.
  std::optional<std::chrono::steady_clock::time_point> probe_sent;
  bool ping_ack_due = false;
  bool settings_ack_due = false;
};

// The fields of `block` of `reply`, with its flood if it has one. Nothing is
// copied: the reply outlives the frames.
std::vector<nghttp2_nv> to_nv(const H2Headers& headers, const H2Reply& reply, std::optional<H2Flood::Block> block) {
  constexpr uint8_t kNoCopy = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  auto nv = [](const std::string& k, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), kNoCopy};
  };
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : headers) nva.push_back(nv(k, v));
  // The flood goes only into the block it names: a flood for Headers with times 3 appends three
  // copies of its name and value after the regular headers, and nothing to informational or
  // trailer blocks.
  if (reply.flood && reply.flood->block == block) {
    nva.reserve(nva.size() + reply.flood->times);
    for (std::size_t i = 0; i < reply.flood->times; ++i) nva.push_back(nv(reply.flood->name, reply.flood->value));
  }
  return nva;
}

// Serves the body in pieces. Once it is all out, a held-open or dropping reply withholds EOF and
// returns NGHTTP2_ERR_DEFERRED, so the stream stays open. For a drop, a 10-byte body returns 10 on
// the first call; after serve resumes the stream, the next call finds nothing left and sets
// drop_now.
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
  // EOF together with NO_END_STREAM ends the data but leaves the stream open, so the trailer
  // HEADERS frame queued here carries END_STREAM instead.
  if (stream->reply.trailers) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    auto nva = to_nv(*stream->reply.trailers, stream->reply, H2Flood::Block::Trailers);
    nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
  }
  return static_cast<ssize_t>(n);
}

// What follows a whole answer, once its last frame is out.
void after_answer(Session& state, int32_t stream_id, const H2Reply& reply) {
  // Runs only after END_STREAM has left, so the client has the whole answer before the RST_STREAM.
  if (reply.reset_after_answer) nghttp2_submit_rst_stream(state.session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
  if (reply.close_after_answer) state.end_after_send = true;
}

// The request is recorded before the handler runs, so a test sees it even when no reply goes out;
// the handler runs on the connection's worker thread.
void dispatch(Session& state, int32_t stream_id, Stream& stream) {
  stream.dispatched = true;
  stream.request.connection = state.connection;
  stream.request.stream_id = stream_id;
  state.record(stream.request);
  stream.reply = (*state.handler)(stream.request);
  const H2Reply& reply = stream.reply;
  // A reset reply sends RST_STREAM with the given code and no headers at all.
  if (reply.reset) {
    nghttp2_submit_rst_stream(state.session, NGHTTP2_FLAG_NONE, stream_id, *reply.reset);
    return;
  }
  // On stream 5, an offset of -2 gives last-stream-id 3, and -10 is clamped to 0; the connection
  // then ends once the GOAWAY is out.
  if (reply.goaway_last_stream_offset) {
    nghttp2_submit_goaway(state.session, NGHTTP2_FLAG_NONE, std::max(0, stream_id + *reply.goaway_last_stream_offset),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    state.end_after_send = true;
    return;
  }
  // Each informational block goes out as HEADERS without END_STREAM before the final response;
  // only the first may carry a flood.
  for (std::size_t i = 0; i < reply.informational.size(); ++i) {
    auto nva = to_nv(reply.informational[i], reply,
                     i == 0 ? std::optional(H2Flood::Block::Informational) : std::nullopt);
    nghttp2_submit_headers(state.session, NGHTTP2_FLAG_NONE, stream_id, nullptr, nva.data(), nva.size(), nullptr);
  }
  auto nva = to_nv(reply.headers, reply, H2Flood::Block::Headers);
  // The response ends the stream on its headers and has no body, so read_reply is not used for it.
  if (reply.end_stream_on_headers) {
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
    // A repeated id replaces the old entry.
    state->streams[frame->hd.stream_id] = std::make_unique<Stream>();
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
  auto* state = static_cast<Session*>(user);
  auto it = state->streams.find(frame->hd.stream_id);
  if (it == state->streams.end()) return 0;
  // Headers stay in arrival order, duplicates and pseudo-headers included, so tests can count
  // repeats; trailer fields land in the same list.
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
  // Every received frame counts as activity; a probe counts as answered only once both its PING
  // ACK and its SETTINGS ACK have arrived, in either order.
  state->last_frame = std::chrono::steady_clock::now();
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) state->ping_ack_due = false;
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) state->settings_ack_due = false;
  if (state->probe_sent && !state->ping_ack_due && !state->settings_ack_due) {
    state->probe_sent.reset();
    state->probe_acknowledged();
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = state->streams.find(frame->hd.stream_id);
  if (it == state->streams.end() || it->second->dispatched) return 0;
  // With answer_before_body, dispatch happens on HEADERS, so the recorded copy of the request may
  // hold no body yet.
  const bool headers_done = frame->hd.type == NGHTTP2_HEADERS && state->options->answer_before_body;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) || headers_done) {
    dispatch(*state, frame->hd.stream_id, *it->second);
  }
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* state = static_cast<Session*>(user);
  // A whole answer is out: its last frame ended the stream.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto it = state->streams.find(frame->hd.stream_id);
    if (it != state->streams.end()) after_answer(*state, frame->hd.stream_id, it->second->reply);
  }
  return 0;
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  // Erasing frees the Stream and its reply once nghttp2 is done with that stream.
  static_cast<Session*>(user)->streams.erase(stream_id);
  return 0;
}

}  // namespace

// Returns the value of the first header whose name matches exactly, comparing case-sensitively.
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

// Builds the 5-byte gRPC message prefix, a flag byte followed by a big-endian length; length 300
// with flag 0 gives 0x00 0x00 0x00 0x01 0x2C.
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

RawH2Server::RawH2Server(Handler handler, H2ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

// The empty handler is never called, because garbage_ sends every connection to serve_garbage.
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
  // exchange turns every call after the first, such as the destructor's after an explicit stop,
  // into an immediate return; the acceptor is joined first so no worker is added after the list is
  // taken.
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are moved out under the lock and joined outside it, since a worker's record
    // callback takes mutex_.
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string RawH2Server::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<H2Request> RawH2Server::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while workers keep appending.
  return requests_;
}

void RawH2Server::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connection numbers start at 1 and are stamped onto each request served on that connection.
    const std::size_t connection = ++connections_;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd, connection] {
      if (garbage_) serve_garbage(fd);
      else serve(fd, connection);
      ::close(fd);
    });
    // With max_connections 2, the second accepted connection closes the listener and ends the
    // loop, while both workers keep running.
    if (options_.max_connections && connection >= *options_.max_connections) {
      // Later attempts find nobody listening.
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
  }
}

void RawH2Server::serve_garbage(int fd) {
  // Answer once a request has come in: more than a client's preface and
  // settings alone (some 60 bytes), so the bytes meet a call in flight.
  uint8_t buf[4096];
  std::size_t received = 0;
  // Reads until more than 100 bytes have arrived or 100 polls of 20 ms have passed, whichever
  // comes first; a closed or failed read ends the connection without writing.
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

void RawH2Server::serve(int fd, std::size_t connection) {
  Session state;
  state.handler = &handler_;
  state.options = &options_;
  state.connection = connection;
  // Each dispatched request is copied into requests_ under the mutex, so the test thread can read
  // it safely.
  state.record = [this](const H2Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  };
  state.probe_acknowledged = [this] { ++probes_acknowledged_; };
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Header blocks as large as a case asks for, hostile ones included.
  nghttp2_option_set_max_send_header_block_length(option, std::size_t{1} << 30);
  // Without automatic WINDOW_UPDATE frames the client's flow-control window never refills, so the
  // client stalls once it has sent a window's worth of data.
  if (!options_.grant_window) nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_server_new2(&state.session, callbacks, &state, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  std::vector<nghttp2_settings_entry> settings;
  if (options_.initial_window) settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options_.initial_window});
  // The server SETTINGS, with the initial window if one is set, are queued first.
  nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());

  uint8_t buf[16384];
  bool lingering = false;
  while (!stopping_) {
    bool failed = false;
    // Writes everything the session has queued before deciding anything else.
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
    if (state.end_after_send) {
      // What was sent must reach the client: no reset for unread bytes.
      lingering = true;
      break;
    }
    if (!nghttp2_session_want_read(state.session) && !nghttp2_session_want_write(state.session)) break;
    const auto now = std::chrono::steady_clock::now();
    if (options_.probe_after) {
      // If both ACKs have not come back within probe_timeout, a GOAWAY with ENHANCE_YOUR_CALM
      // naming the last processed stream is queued, and the connection ends once it is sent.
      if (state.probe_sent && now - *state.probe_sent > options_.probe_timeout) {
        nghttp2_submit_goaway(state.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(state.session),
                              NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
        state.end_after_send = true;
        continue;
      }
      // A probe starts only when no stream is open and nothing has been received for probe_after;
      // it consists of a PING plus a SETTINGS frame, each of which the client must acknowledge.
      if (!state.probe_sent && state.streams.empty() && now - state.last_frame > *options_.probe_after) {
        const nghttp2_settings_entry probe[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        nghttp2_submit_ping(state.session, NGHTTP2_FLAG_NONE, nullptr);
        nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, probe, std::size(probe));
        state.probe_sent = now;
        state.ping_ack_due = true;
        state.settings_ack_due = true;
        continue;
      }
    }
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
  // Half-closes the write side, then drains reads for up to about 2 s, or until the client closes,
  // before the full shutdown.
  if (lingering) {
    ::shutdown(fd, SHUT_WR);
    for (int waited = 0; waited < 100 && !stopping_; ++waited) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 0) continue;
      if (::read(fd, buf, sizeof buf) <= 0) break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  nghttp2_session_del(state.session);
}

}  // namespace zelnar::testing

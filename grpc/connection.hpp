#pragma once
// One HTTP/2 connection, as the channel's calls use it: the socket, the
// nghttp2 session with its flow control, and the runtime's driving of the
// connection between calls. What a stream carries is its owner's business:
// the connection hands each stream's frames to the StreamOwner given when the
// request was submitted.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <nghttp2/nghttp2.h>

#include "common/error.hpp"
#include "grpc/status.hpp"
#include "grpc/uri.hpp"

namespace zelnar::grpc::detail {

// What the owner of a stream hears of it, on the thread that holds the
// connection. The connection finds the owner through the stream's user data;
// the owner lets go of the stream with Connection::end_stream, and whatever
// still comes on it is read past.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  // The call is over: the connection stops driving for it.
  virtual bool over() const = 0;
  // Up to `length` bytes of the request body; `last` with its end.
  virtual std::size_t read_body(uint8_t* buf, std::size_t length, bool& last) = 0;
  // A header block begins, then comes field by field: false from on_field
  // resets the stream, and the rest of the block is decoded but not given.
  virtual void on_block_begin() = 0;
  virtual bool on_field(std::string_view name, std::string_view value) = 0;
  // The block is complete; `end_stream`: it ends the answer.
  virtual void on_block(bool end_stream) = 0;
  virtual void on_data(const uint8_t* data, std::size_t length) = 0;
  // A DATA frame ended the answer.
  virtual void on_data_end() = 0;
  // The stream is closed, with `error_code` if it was reset (a stream that
  // the peer's GOAWAY left out is closed as REFUSED_STREAM).
  virtual void on_closed(uint32_t error_code) = 0;
};

// Used by one thread at a time. A call is carried out by the thread that
// makes it: it writes the request at once, then reads the answer itself,
// blocking in recv() (or in poll() while it still has bytes to write).
//
// Between calls a runtime worker drives the connection, so that a PING or
// SETTINGS is acknowledged and a GOAWAY or the end of the connection is
// noticed when it comes. Who holds the connection is one atomic: a call takes
// it with one uncontended compare-and-swap and puts it back with a store, so
// a call wakes no other thread. The worker looks every tick whether a call
// ended since its last look; only after a tick with none does it take the
// connection and wait on the socket, and a call that then wants it asks for
// it back.
//
// Asio's strand serialises everything a worker does here: its objects are
// touched only on it. The descriptor is the connection's own; the driver
// lends it to the reactor only while it drives, since a descriptor in the
// reactor's set wakes a worker whenever bytes arrive, answers to calls too.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Resolves, connects (TCP_NODELAY) and starts HTTP/2 on the context's
  // workers while the calling thread waits; the calling thread then holds
  // the connection. The context must run until close().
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
  // The request's ":authority".
  const std::string& authority() const { return authority_; }

  // Submits a request whose body and answer belong to `owner`: its stream id,
  // or why the connection can take it no more.
  Result<int32_t> submit(std::span<const nghttp2_nv> headers, StreamOwner& owner);
  // Reads and writes until `owner` is over or the connection is lost.
  void drive(const StreamOwner& owner);
  // The owner lets go of the stream: if it is still open (the answer ended
  // while the request was going out, or the owner stopped reading), it is
  // reset with CANCEL.
  void end_stream(int32_t stream_id);
  // Once drive() has returned for a connection that ended: the status that
  // fails the call that was in progress.
  const Status& lost() const { return *lost_; }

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

  // Hands what the socket holds to the session, waiting for it with `wait`;
  // false when nothing was there or the connection failed.
  bool receive(bool wait);
  // Writes what the session has to send, as far as the socket takes it now.
  void flush();
  void fail_transport(const std::string& cause);
  // Ends the connection: a call in progress fails with `status`, and later
  // calls find it not ready because of `cause`.
  void fail_connection(Status status, Error cause);
  // What ended the session: our GOAWAY for a peer that broke the protocol,
  // or the peer's.
  std::string goaway_cause() const;
  StreamOwner* owner_of(int32_t stream_id) const;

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
  int fd_ = -1;  // blocking; the calls that must not wait say MSG_DONTWAIT
  nghttp2_session* session_ = nullptr;
  bool closed_ = false;
  // Why the connection can take no more requests.
  std::optional<Error> broken_;
  std::optional<Status> lost_;
  // The GOAWAYs that went out and came in, with their error codes.
  std::optional<uint32_t> goaway_sent_;
  std::optional<uint32_t> goaway_received_;
  // Bytes the session produced that the socket has not taken yet.
  std::vector<uint8_t> out_;
  std::unique_ptr<uint8_t[]> in_;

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

}  // namespace zelnar::grpc::detail

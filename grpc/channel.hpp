#pragma once
// A channel to one gRPC endpoint over cleartext HTTP/2 with prior knowledge,
// and the unary call on it. A call is carried out from its request to its
// decoded answer by the thread that makes it. Connecting runs on the
// io_context's workers while the caller waits, and between calls a worker
// drives the idle connection: it acknowledges PINGs and SETTINGS and notices
// a GOAWAY or the end of the connection. A call that finds the connection
// gone opens a new one before it sends anything.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "grpc/status.hpp"
#include "grpc/uri.hpp"

namespace zelnar::grpc {

// Largest response message a call accepts, judged from its length prefix.
inline constexpr std::size_t kMaxResponseMessage = 4 * 1024 * 1024;

// Largest header block of an answer (each informational block, the response
// headers, the trailers, on its own), counted as HTTP/2 counts it: name,
// value and 32 bytes a field. Advertised in our SETTINGS.
inline constexpr std::size_t kMaxHeaderList = 64 * 1024;

// Names this layer in every request.
inline constexpr std::string_view kUserAgent = "zelnar-grpc/0.1.0";

// Takes the response message's bytes and returns the status to fail the call
// with, if they are not acceptable. Runs on the thread that makes the call,
// inside the call.
using MessageHandler = std::function<std::optional<Status>(std::string_view message)>;

namespace detail {
struct ChannelState;
}

class Channel {
 public:
  // Parses the URL, then resolves its host and connects on the context's
  // workers while the calling thread waits: TCP with TCP_NODELAY, then
  // HTTP/2. The context must be run by other threads for as long as the
  // channel lives.
  // Errors: UriError (nothing connected), TransportError.
  static Result<Channel> connect(asio::io_context& context, std::string_view url);

  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Stops driving the connection and closes it before it returns.
  ~Channel();

  // One unary call on `path`, one at a time: sends `message` as the one
  // uncompressed request message, hands the first response message to
  // `on_message`, and completes with the response metadata (headers and
  // trailers) or the status that failed the call.
  //
  // A connection lost or closing before the call is replaced by a new one
  // first; if that cannot be made, the call fails with "Service was not
  // ready: ..." and the connect error. A request that has gone out is not
  // sent again, except once, on a new connection, when the peer provably
  // did not process it (its GOAWAY left the stream out, or it reset the
  // stream with REFUSED_STREAM). A connection lost during the call fails it.
  std::expected<Metadata, Status> unary(std::string_view path, std::string_view message,
                                        const MessageHandler& on_message);

 private:
  explicit Channel(std::unique_ptr<detail::ChannelState> state);
  std::unique_ptr<detail::ChannelState> state_;
};

}  // namespace zelnar::grpc

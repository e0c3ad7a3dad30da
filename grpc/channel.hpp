#pragma once
// A channel to one gRPC endpoint over cleartext HTTP/2 with prior knowledge,
// and the unary call on it. The connection's IO runs on the io_context's
// worker threads (one strand per connection); the calling thread blocks until
// each operation completes. A call is carried by one worker from its request
// to its answer.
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

// Names this layer in every request.
inline constexpr std::string_view kUserAgent = "zelnar-grpc/0.1.0";

// Takes the response message's bytes and returns the status to fail the call
// with, if they are not acceptable. Runs on a worker thread while the caller
// waits.
using MessageHandler = std::function<std::optional<Status>(std::string_view message)>;

namespace detail {
class Connection;
}

class Channel {
 public:
  // Parses the URL, resolves its host off the calling thread and connects:
  // TCP with TCP_NODELAY, then HTTP/2. The context must be run by other threads.
  // Errors: UriError (nothing connected), TransportError.
  static Result<Channel> connect(asio::io_context& context, std::string_view url);

  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Closes the connection, on the runtime's workers: a channel should go
  // before its runtime shuts down.
  ~Channel();

  // One unary call on `path`: sends `message` as the one uncompressed request
  // message, hands the first response message to `on_message`, and completes
  // with the response metadata (headers and trailers) or the status that
  // failed the call. A connection lost before the call fails it with
  // "Service was not ready: ..."; nothing reconnects.
  std::expected<Metadata, Status> unary(std::string_view path, std::string_view message,
                                        const MessageHandler& on_message);

  const Uri& uri() const;

 private:
  explicit Channel(std::shared_ptr<detail::Connection> connection);
  std::shared_ptr<detail::Connection> connection_;
};

}  // namespace zelnar::grpc

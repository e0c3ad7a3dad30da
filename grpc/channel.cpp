#include "grpc/channel.hpp"

#include "grpc/connection.hpp"
#include "grpc/unary_call.hpp"

namespace zelnar::grpc {
namespace detail {

// Where the channel connects, and its connection, if it has one.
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
    detail::UnaryCall call(message, on_message);
    auto result = call.run(*connection, path);
    if (call.refused() && !resent) {
      connection->close();
      connection.reset();
      continue;
    }
    connection->release();
    return result;
  }
}

}  // namespace zelnar::grpc

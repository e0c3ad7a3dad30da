#pragma once
// Opens the one channel of a run to the Store.
#include <string>

#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "grpc/channel.hpp"

namespace zelnar_billing::store_client {

// Connects at once to the Store at `url` ("http://host:port"); the error is
// the URI parse error or the transport error. `context` must be run by the
// runtime's workers.
zelnar::Result<zelnar::grpc::Channel> new_channel(asio::io_context& context, std::string url);

}  // namespace zelnar_billing::store_client

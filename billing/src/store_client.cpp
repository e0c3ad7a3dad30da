/*
 * Opens the Store channel after a trace line, passing the URL to connect unchanged.
 */
#include "store_client.hpp"

#include "logging.hpp"

namespace zelnar_billing::store_client {

zelnar::Result<zelnar::grpc::Channel> new_channel(asio::io_context& context, std::string url) {
  logging::trace("zelnar_billing::store_client", "new_channel()");
  return zelnar::grpc::Channel::connect(context, url);
}

}  // namespace zelnar_billing::store_client

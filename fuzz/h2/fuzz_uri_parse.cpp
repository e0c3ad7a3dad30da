// URL parsing against arbitrary text: it either splits the URL or names a kind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grpc/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = zelnar::grpc::Uri::parse(text);
  if (uri) {
    if (uri->host.empty() || text.size() > zelnar::grpc::Uri::kMaxLength) std::abort();
    (void)uri->host_port();
  } else if (uri.error().as<zelnar::grpc::UriError>() == nullptr) {
    std::abort();
  }
  return 0;
}

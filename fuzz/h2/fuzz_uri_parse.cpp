// URL parsing against arbitrary text: it either splits the URL or names a kind.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grpc/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = zelnar::grpc::Uri::parse(text);
  if (uri) {
    if (uri->host.empty() || text.size() > zelnar::grpc::Uri::kMaxLength) std::abort();
    // A scheme is a letter, then letters, digits, '+', '-' or '.'.
    const std::string& scheme = uri->scheme;
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) std::abort();
    for (unsigned char c : scheme) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') std::abort();
    }
    (void)uri->host_port();
  } else if (uri.error().as<zelnar::grpc::UriError>() == nullptr) {
    std::abort();
  }
  return 0;
}

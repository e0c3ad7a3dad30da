/*
 * Writes a text to a descriptor until every byte is out, retrying a write that a signal
 * interrupted.
 */
#include "common/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zelnar {

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write drops only what went out: 5 of 12 bytes leaves 7 for the next write.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zelnar

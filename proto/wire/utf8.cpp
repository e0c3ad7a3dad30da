/*
 * Runs the full UTF-8 check out of line, handing the bytes to the common validator as chars.
 */
#include "proto/wire/utf8.hpp"

#include <string_view>

#include "common/utf8.hpp"

namespace zelnar::wire {

bool is_utf8_slow(const std::uint8_t* p, std::size_t n) noexcept {
  return zelnar::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace zelnar::wire

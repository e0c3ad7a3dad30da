#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zelnar {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Most text is ASCII: step over it eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const CodePoint cp = decode_utf8(std::string_view(reinterpret_cast<const char*>(p), end - p));
    if (!cp.valid) return false;
    p += cp.length;
  }
  return true;
}

CodePoint decode_utf8(std::string_view text) noexcept {
  const auto b = static_cast<std::uint8_t>(text[0]);
  if (b < 0x80) return {b, 1, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlongs
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;  // no overlongs
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  }
  if (need == 0) return {U'\uFFFD', 1, false};
  char32_t value = b & (0x7F >> need);
  std::size_t k = 1;
  for (; k < need && k < text.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(text[k]);
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
    value = (value << 6) | (c & 0x3F);
  }
  if (k < need) return {U'\uFFFD', k, false};
  return {value, need, true};
}

}  // namespace zelnar

#pragma once
// UTF-8 validation of wire strings, in place, before anything is copied.
// Nearly every string the Store sends is ASCII, so that path stays inline and
// tests eight bytes per step; the first non-ASCII word goes to the full check.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelnar::wire {

// Full check from `p` on: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_utf8_slow(const std::uint8_t* p, std::size_t n) noexcept;

inline bool is_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if ((a | b) & high) return is_utf8_slow(p + i, n - i);
    }
    if (i + 8 <= n) {
      std::uint64_t a;
      std::memcpy(&a, p + i, 8);
      if (a & high) return is_utf8_slow(p + i, n - i);
      i += 8;
    }
    if (i == n) return true;
    // The last word overlaps words already checked, which are ASCII, so a
    // non-ASCII byte here is in the tail; restart the full check at the tail.
    std::uint64_t a;
    std::memcpy(&a, p + n - 8, 8);
    return (a & high) == 0 || is_utf8_slow(p + i, n - i);
  }
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= p[i];
  return any < 0x80 || is_utf8_slow(p, n);
}

}  // namespace zelnar::wire

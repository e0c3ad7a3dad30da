#pragma once
// UTF-8, for texts from outside: environment variables, arguments, and
// strings on the wire. Validation, decoding and encoding live here and nowhere
// else, with the one Unicode property the program reads (White_Space).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zelnar {

namespace utf8_detail {
// The full check from `p` on, where the first non-ASCII byte lies.
bool is_valid_from(const char* p, std::size_t n) noexcept;
}  // namespace utf8_detail

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF). The decoder checks every wire string with it, in place,
// and nearly all of them are ASCII: so this path stays inline and tests
// sixteen bytes a step; the first non-ASCII word goes to the full check.
inline bool is_valid_utf8(std::string_view text) noexcept {
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if ((a | b) & high) return utf8_detail::is_valid_from(p + i, n - i);
    }
    if (i + 8 <= n) {
      std::uint64_t a;
      std::memcpy(&a, p + i, 8);
      if (a & high) return utf8_detail::is_valid_from(p + i, n - i);
      i += 8;
    }
    if (i == n) return true;
    // The last word overlaps words already checked, which are ASCII, so a
    // non-ASCII byte here is in the tail; the full check starts at the tail.
    std::uint64_t a;
    std::memcpy(&a, p + n - 8, 8);
    return (a & high) == 0 || utf8_detail::is_valid_from(p + i, n - i);
  }
  unsigned char any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return any < 0x80 || utf8_detail::is_valid_from(p, n);
}

struct CodePoint {
  char32_t value;      // U+FFFD when the sequence is ill-formed
  std::size_t length;  // bytes taken: the sequence, or its maximal invalid subpart
  bool valid;
};

// Decodes the code point at the start of `text`, which must not be empty.
CodePoint decode_utf8(std::string_view text) noexcept;

// Every code point of `text`, each maximal invalid subpart read as one
// U+FFFD (what a terminal would show for it).
std::u32string decode_utf8_lossy(std::string_view text);

// Appends the encoding of `cp`, a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// `text` with every maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Whether `cp` has the Unicode property White_Space.
bool is_white_space(char32_t cp) noexcept;

}  // namespace zelnar

/*
 * Validates, decodes and encodes UTF-8 under the strict rules: no overlongs, no surrogates,
 * nothing above U+10FFFF. decode_utf8 reads one code point or its longest invalid prefix, and the
 * validator, the lossy decoder and the lossy re-encoder all advance by the length it returns.
 * is_white_space tests the Unicode White_Space set.
 */
#include "common/utf8.hpp"

namespace zelnar {

bool utf8_detail::is_valid_from(const char* p, std::size_t n) noexcept {
  const char* end = p + n;
  while (p < end) {
    // Past the first non-ASCII byte most text is still ASCII: step over it
    // eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t chunk;
      // memcpy reads the eight bytes without any alignment requirement. The mask tests the high
      // bit of each of them.
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    // Hands over everything up to end, so a truncated sequence at the end of the text is caught.
    const CodePoint cp = decode_utf8(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (!cp.valid) return false;
    p += cp.length;
  }
  return true;
}

CodePoint decode_utf8(std::string_view text) noexcept {
  // Reads text[0] without a size check, so text must be non-empty. Every caller here ensures it.
  const auto b = static_cast<std::uint8_t>(text[0]);
  if (b < 0x80) return {b, 1, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 would start only overlong forms, and F5 to FF start nothing, so these leave need at
  // 0.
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
  // A byte that cannot start a sequence is invalid on its own.
  if (need == 0) return {U'\uFFFD', 1, false};
  // Keeps the lead byte's payload bits: 0x7F >> 2 = 0x1F for two-byte leads, 0x0F for three-byte,
  // 0x07 for four-byte.
  char32_t value = b & (0x7F >> need);
  std::size_t k = 1;
  for (; k < need && k < text.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(text[k]);
    // Only the second byte has the narrowed range. Later bytes just need the 10xxxxxx form.
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
    value = (value << 6) | (c & 0x3F);
  }
  // k bytes were accepted, which is the maximal invalid subpart. "\xe2\x82" at the end of text
  // gives 2, while "\xe2\x28" stops at 1 so the 0x28 is decoded afresh.
  if (k < need) return {U'\uFFFD', k, false};
  return {value, need, true};
}

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const CodePoint cp = decode_utf8(text);
    // An invalid subpart arrives as U+FFFD with its own length, so each subpart becomes exactly
    // one replacement.
    out += cp.value;
    text.remove_prefix(cp.length);
  }
  return out;
}

// Encodes any value given, surrogates included. For example, U+00E9 gives 0xC0 | (0xE9 >> 6) =
// 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view text) {
  // Valid text is copied as it is, without decoding.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (char32_t cp : decode_utf8_lossy(text)) append_utf8(out, cp);
  return out;
}

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      // Tab through carriage return covers \t, \n, \v, \f and \r. 0x2000 to 0x200A are the eleven
      // spaces of that block.
      return (cp >= U'\t' && cp <= U'\r') || (cp >= U'\u2000' && cp <= U'\u200A');
  }
}

}  // namespace zelnar

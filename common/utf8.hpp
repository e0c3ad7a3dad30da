#pragma once
// UTF-8 validation for texts from outside: environment variables, arguments,
// and strings on the wire.
#include <cstddef>
#include <string_view>

namespace zelnar {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

struct CodePoint {
  char32_t value;      // U+FFFD when the sequence is ill-formed
  std::size_t length;  // bytes taken: the sequence, or its maximal invalid subpart
  bool valid;
};

// Decodes the code point at the start of `text`, which must not be empty.
CodePoint decode_utf8(std::string_view text) noexcept;

}  // namespace zelnar

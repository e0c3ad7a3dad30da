#pragma once
// UTF-8 validation for texts from outside: environment variables, arguments,
// and strings on the wire.
#include <string_view>

namespace zelnar {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace zelnar

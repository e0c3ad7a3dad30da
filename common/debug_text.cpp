/*
 * Writes a text between double quotes so it stays on one line. append_quoted steps through the
 * text one UTF-8 code point at a time with decode_utf8, escaping quotes, backslashes, control
 * characters and invalid bytes while copying every other code point's bytes unchanged. quoted
 * wraps that into a new string.
 */
#include "common/debug_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace zelnar {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const CodePoint decoded = decode_utf8(text.substr(i));
    // A byte that starts no valid sequence is shown alone; the rest follow.
    const std::size_t start = i;
    i += decoded.valid ? decoded.length : 1;
    // -1 marks an invalid byte. It matches no case label and is handled first in the default
    // branch.
    const long cp = decoded.valid ? static_cast<long>(decoded.value) : -1;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0) {
          // Only the single byte at start is shown. Because i advanced by one, the next byte is
          // decoded afresh.
          out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[start]));
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          // Copies the code point's original bytes, one to four of them.
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  // Two extra bytes cover the quotes when nothing needs escaping.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace zelnar

#pragma once
// Texts inside debug forms: quoted and escaped so that a debug form stays on
// one line whatever the text holds.
#include <string>
#include <string_view>

namespace zelnar {

// Appends `text` between double quotes: a quote and a backslash get a
// backslash, line breaks, tabs and other control characters are written as
// escapes (\n, \t, \0, \u{1b}), and a byte that starts no valid UTF-8
// sequence as \xNN.
void append_quoted(std::string& out, std::string_view text);

std::string quoted(std::string_view text);

}  // namespace zelnar

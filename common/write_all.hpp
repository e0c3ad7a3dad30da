#pragma once
// Writing a whole text to a file descriptor, for the lines the program itself
// puts on standard output and standard error.
#include <string_view>

namespace zelnar {

// One write(2) for the whole text, so lines written by different threads stay
// whole; only a short write is continued. A failure is ignored: there is
// nowhere left to report it.
void write_all(int fd, std::string_view text) noexcept;

}  // namespace zelnar

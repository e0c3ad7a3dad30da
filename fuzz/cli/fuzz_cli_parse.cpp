// Any argument list ends in options, help or a usage error: never a crash,
// and every outcome keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "common/utf8.hpp"
#include "opts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are separated by NUL bytes, as in a real argv; the first names
  // the program.
  std::vector<std::string> argv;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) argv.push_back(std::move(current));

  auto outcome = zelnar_billing::cli::parse_app_opts(argv);
  if (auto* opts = std::get_if<zelnar_billing::AppOpts>(&outcome)) {
    std::string line = zelnar_billing::debug_form(*opts);
    // The options line is one line of valid text.
    if (line.find('\n') != std::string::npos || !zelnar::is_valid_utf8(line)) std::abort();
  } else {
    const auto& exit = std::get<zelnar_billing::cli::Exit>(outcome);
    if (exit.status != 0 && exit.status != 2) std::abort();
    if (exit.text.empty() || exit.text.back() != '\n') std::abort();
    if (exit.status == 2 && !exit.to_stdout && exit.text.starts_with("error: ") &&
        !exit.text.ends_with("For more information, try '--help'.\n"))
      std::abort();
  }
  return 0;
}

// Module `cmd`: dispatches the parsed subcommand to its module.
#include "cmd/mod.hpp"

#include "cmd/stripe/mod.hpp"

namespace zelnar_billing::cmd {

zelnar::Result<void> run(asio::io_context& io, Subcommand subcommand) {
  return std::visit([&](auto&& command) { return stripe::run(io, std::move(command.opts)); },
                    std::move(subcommand));
}

}  // namespace zelnar_billing::cmd

#pragma once
// Module `cmd`: the top-level commands of zelnar-billing and the dispatch to
// the one the user chose. Each command is a module below it (`cmd::stripe`).
#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "opts.hpp"

namespace zelnar_billing::cmd {

// Runs the command the user chose; `stripe` is the only one.
zelnar::Result<void> run(asio::io_context& io, Subcommand subcommand);

}  // namespace zelnar_billing::cmd

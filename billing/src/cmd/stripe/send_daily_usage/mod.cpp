#include "cmd/stripe/send_daily_usage/mod.hpp"

namespace zelnar_billing::cmd::stripe::send_daily_usage {

zelnar::Result<void> run(asio::io_context&, Opts, ::zelnar::stripe::Client) {
  return zelnar::fail(zelnar::Error::plain("the daily usage job is not built yet"));
}

}  // namespace zelnar_billing::cmd::stripe::send_daily_usage

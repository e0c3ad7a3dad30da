#pragma once
// The fake Stripe's HTTP/2 side: a TLS listener whose connections speak
// HTTP/2 through nghttp2's server session and hand every request to the
// FakeStripe that owns them, which records and answers it as over HTTP/1.1.
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/peers/fake_stripe/fake_stripe.hpp"

namespace zelnar::testing {

struct FakeStripeH2 {
  // Listens on options.host and options.port (0: the OS picks one), serving
  // on threads of its own; `configure` gives the TLS context its certificate
  // and hooks. Throws std::runtime_error when that or the bind fails.
  static std::unique_ptr<FakeStripeH2> start(FakeStripe& owner, const FakeStripeOptions& options,
                                             const std::function<bool(SSL_CTX&)>& configure);
  FakeStripeH2() = default;
  FakeStripeH2(const FakeStripeH2&) = delete;
  FakeStripeH2& operator=(const FakeStripeH2&) = delete;
  ~FakeStripeH2();

  int port() const { return port_; }

 private:
  void accept_loop();
  void serve(int fd);

  FakeStripe* owner_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  bool tcp_nodelay_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace zelnar::testing

#pragma once
// The Stripe REST client: two operations over HTTPS (libcurl with OpenSSL),
// each request on a new connection, sent once, verified against the root
// certificates read when the client was made. A request runs on the calling
// thread and returns when it is done. A client is moved, never copied, and
// used by one thread at a time: its requests share curl's caches unlocked.
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "stripe/errors.hpp"
#include "stripe/objects.hpp"

namespace zelnar::stripe_api {

inline constexpr std::string_view kApiBase = "https://api.stripe.com";
inline constexpr std::string_view kApiVersion = "2023-10-16";
// Names this client in the User-Agent header.
std::string_view user_agent();

class Client {
 public:
  // The program's client: Stripe's endpoint, the operating system's roots
  // (SSL_CERT_FILE, else OpenSSL's default file), read now. A key with a
  // control character is refused (KeyError); an empty one is accepted.
  static Result<Client> create(std::string secret_key);

  // Another endpoint and trusted roots in PEM; for tests against a local
  // server, not a user setting.
  static Result<Client> create(std::string secret_key, std::string base_url, std::string ca_pem);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GET /v1/subscriptions/{id}, no expansion, no parameter.
  Result<Subscription> retrieve_subscription(const SubscriptionId& id) const;

  // POST /v1/subscription_items/{id}/usage_records with the form fields
  // quantity, action (when given), timestamp (when given).
  Result<UsageRecord> create_usage_record(std::string_view subscription_item_id,
                                          const UsageRecordParams& params) const;

  // Opaque: the key, the endpoint, the roots and what the client's
  // connections share (DNS cache, TLS sessions).
  struct State;

 private:
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelnar::stripe_api

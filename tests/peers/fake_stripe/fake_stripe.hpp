#pragma once
// A fake Stripe for tests: a real HTTPS server on loopback (cpp-httplib with
// OpenSSL for HTTP/1.1, nghttp2 for HTTP/2), with a certificate from a CA
// made at test time. It serves scripted subscriptions, usage-record answers,
// error objects, bodies that are no JSON, or a hang-up, and records every
// request as it arrived.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/peers/fake_stripe/test_ca.hpp"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace zelnar::testing {

struct RecordedRequest {
  std::string method;
  std::string target;   // the request target exactly as sent: path and query, still encoded
  std::string version;  // "HTTP/1.1" or "HTTP/2"
  // Names as sent; over HTTP/2 without the pseudo-headers, which fill method
  // and target.
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string peer;  // "ADDRESS:PORT" of the client: one value per connection

  // The first value of a header, its name compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // Every header name, lower-cased, sorted.
  std::vector<std::string> header_names() const;
};

struct FakeStripeH2;

struct FakeAnswer {
  int status = 200;
  std::string body;
  bool hang_up = false;  // close the connection without answering
};

struct FakeStripeOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the OS picks one
  std::vector<std::string> sans = {"DNS:api.stripe.com", "DNS:localhost", "IP:127.0.0.1"};
  // Answers leave at once instead of waiting on the client's delayed ACK
  // (Nagle): some 40 ms per request otherwise, which a benchmark would
  // count as the peer's time.
  bool tcp_nodelay = false;
  // Picks HTTP/2 by ALPN and speaks it, instead of HTTP/1.1. Connection
  // headers are recorded as sent, not refused.
  bool http2 = false;
};

class FakeStripe {
 public:
  // Starts serving on a background thread; throws std::runtime_error when
  // the port can't be bound.
  static std::unique_ptr<FakeStripe> start(int port = 0);
  static std::unique_ptr<FakeStripe> start(const FakeStripeOptions& options);

  FakeStripe(const FakeStripe&) = delete;
  FakeStripe& operator=(const FakeStripe&) = delete;
  ~FakeStripe();

  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string base_url() const;
  // The test CA that signed the server certificate: the only root to trust.
  const std::string& ca_pem() const { return ca_.cert_pem(); }
  void write_ca_file(const std::string& path) const;

  // GET /v1/subscriptions/{id} answers 200 with this body; an id not set
  // answers 404 with Stripe's "resource_missing" error.
  void set_subscription(const std::string& id, std::string json_text);

  // An exact answer for one method and raw request target; takes precedence
  // over the subscriptions and the default usage-record answer.
  void script(const std::string& method, const std::string& target, FakeAnswer answer);
  void script(const std::string& method, const std::string& target, int status, std::string body);
  void hang_up(const std::string& method, const std::string& target);

  // When set, a request whose Authorization is not "Bearer KEY" answers 401.
  void expect_key(std::string key);

  // Called for each request once recorded (on a server thread).
  void on_request(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Completed TLS handshakes, and the ALPN protocols the client offered in
  // each one that offered any.
  int handshakes() const;
  std::vector<std::vector<std::string>> alpn_offers() const;

 private:
  FakeStripe() = default;
  void handle(const httplib::Request& req, httplib::Response& res);
  // Records the request, tells the observer and returns the answer it gets.
  FakeAnswer take(const RecordedRequest& request);
  FakeAnswer answer_for(const RecordedRequest& request);

  TestCa ca_ = TestCa::make();
  std::unique_ptr<httplib::SSLServer> server_;      // HTTP/1.1
  std::unique_ptr<FakeStripeH2> h2_;                 // HTTP/2
  std::string alpn_choice_ = "http/1.1";
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> subscriptions_;
  std::map<std::pair<std::string, std::string>, FakeAnswer> scripted_;
  std::optional<std::string> expected_key_;
  std::function<void(const RecordedRequest&)> observer_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::vector<std::string>> alpn_offers_;
  int handshakes_ = 0;
  int usage_records_ = 0;

  friend struct FakeStripeTls;
  friend struct FakeStripeH2;
};

// Decodes %XX escapes (a '+' stays a '+').
std::string percent_decode(std::string_view text);

}  // namespace zelnar::testing

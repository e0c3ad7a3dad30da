/*
 * Implements the fake Stripe: start issues a leaf certificate from the test CA and puts it and the
 * TLS hooks into the server's SSL_CTX. It then hands serving to the HTTP/2 server, or sets up a
 * cpp-httplib HTTPS server on a thread of its own. Each request goes through handle, take and
 * answer_for, where it is recorded, shown to the observer, and answered. The answer comes from a
 * scripted entry, then the API-key check, then the built-in subscription and usage-record routes,
 * and otherwise a 404. Shared state sits behind mutex_, which the TLS callbacks also take.
 */
#include "tests/peers/fake_stripe/fake_stripe.hpp"

#include <chrono>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "tests/peers/fake_stripe/fake_stripe_h2.hpp"

namespace zelnar::testing {

using json = nlohmann::json;

// The server's TLS hooks: they reach the FakeStripe through the SSL_CTX.
struct FakeStripeTls {
  // Finds the FakeStripe through the app data that configure stored on the SSL_CTX.
  static FakeStripe* owner(const SSL* ssl) {
    return static_cast<FakeStripe*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  }

  static void info(const SSL* ssl, int where, int) {
    // The info callback fires at many handshake points; only completed handshakes are counted.
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    FakeStripe* self = owner(ssl);
    std::lock_guard lock(self->mutex_);
    ++self->handshakes_;
  }

  // Records what the client offers, then picks the one protocol this server
  // speaks.
  static int alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
    // ALPN lists are a length byte followed by that many bytes, repeated; for example
    // "\x02h2\x08http/1.1" gives {"h2", "http/1.1"}. A length that runs past the end stops the
    // parse.
    std::vector<std::string> offered;
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i++];
      if (i + n > inlen) break;
      offered.emplace_back(reinterpret_cast<const char*>(in + i), n);
      i += n;
    }
    FakeStripe* self = owner(ssl);
    {
      std::lock_guard lock(self->mutex_);
      self->alpn_offers_.push_back(offered);
    }
    // Either "http/1.1" or "h2", set before serving starts.
    const std::string& choice = self->alpn_choice_;
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      // Length and bytes must both match; the chosen name is returned as a pointer into the
      // client's own list.
      if (n == choice.size() && i + 1 + n <= inlen && std::equal(in + i + 1, in + i + 1 + n, choice.begin())) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    // NOACK lets the handshake go on with no protocol chosen, rather than failing it.
    return SSL_TLSEXT_ERR_NOACK;
  }
};

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Passing the char through unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string stripe_error(const std::string& type, const std::string& message, const std::string& code = "",
                         const std::string& param = "") {
  json error = {{"type", type}, {"message", message}};
  // "code" and "param" only appear when non-empty; the replace handler turns invalid UTF-8, such
  // as an echoed id, into replacement characters instead of throwing.
  if (!code.empty()) error["code"] = code;
  if (!param.empty()) error["param"] = param;
  return json{{"error", error}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "a=1&b=2" into its decoded pairs; '+' is a blank in a form.
std::map<std::string, std::string> parse_form(std::string_view body) {
  // For example, "quantity=3&a+b=%41" gives {"quantity": "3", "a b": "A"}. A '+' is replaced
  // before decoding, so "%2B" still decodes to '+'. A pair with no '=' gets an empty value, and
  // emplace keeps the first of any repeated key.
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    fields.emplace(percent_decode(key), percent_decode(value));
  }
  return fields;
}

bool all_digits(const std::string& text, bool allow_sign) {
  // A leading '-' is allowed only when asked for: "-5" passes with a sign, while "-" and "" always
  // fail.
  std::size_t start = allow_sign && !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() <= start) return false;
  return std::all_of(text.begin() + static_cast<long>(start), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'; "%41" gives "A", while "%4G" or a '%' near the
    // end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  // Scans the whole map comparing lower-cased names, so the first match is the first in the map's
  // case-sensitive order.
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  // Repeated headers keep each copy of their name.
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(lower(entry.first));
  std::sort(names.begin(), names.end());
  return names;
}

std::unique_ptr<FakeStripe> FakeStripe::start(int port) {
  FakeStripeOptions options;
  options.port = port;
  return start(options);
}

std::unique_ptr<FakeStripe> FakeStripe::start(const FakeStripeOptions& options) {
  // A client that hangs up mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<FakeStripe> self(new FakeStripe());
  self->host_ = options.host;
  KeyPair leaf = self->ca_.issue(options.sans);
  FakeStripe* raw = self.get();
  // The certificate and key are freed right after use, because SSL_CTX_use_certificate and
  // SSL_CTX_use_PrivateKey take their own references. A false return makes the server's set-up
  // fail.
  auto configure = [raw, leaf](SSL_CTX& ctx) {
    BIO* cert_bio = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(&ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return false;
    SSL_CTX_set_app_data(&ctx, raw);
    SSL_CTX_set_info_callback(&ctx, &FakeStripeTls::info);
    SSL_CTX_set_alpn_select_cb(&ctx, &FakeStripeTls::alpn, nullptr);
    return true;
  };
  // The HTTP/2 server does its own serving, so no httplib server or thread is made here.
  if (options.http2) {
    self->alpn_choice_ = "h2";
    self->h2_ = FakeStripeH2::start(*raw, options, configure);
    self->port_ = self->h2_->port();
    return self;
  }
  self->server_ = std::make_unique<httplib::SSLServer>(configure);
  if (!self->server_->is_valid()) throw std::runtime_error("fake stripe: TLS set-up failed");
  if (options.tcp_nodelay) self->server_->set_tcp_nodelay(true);
  // Every method and every path reach one handler; the pattern also matches
  // paths that decode to line breaks.
  const std::string any = R"([\s\S]*)";
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res); };
  self->server_->Get(any, handler);
  self->server_->Post(any, handler);
  self->server_->Put(any, handler);
  self->server_->Patch(any, handler);
  self->server_->Delete(any, handler);
  if (options.port == 0) {
    // With port 0 the bound port comes back from bind_to_any_port, and a negative value means
    // failure.
    self->port_ = self->server_->bind_to_any_port(options.host);
    if (self->port_ < 0) throw std::runtime_error("fake stripe: cannot bind " + options.host);
  } else {
    if (!self->server_->bind_to_port(options.host, options.port)) {
      throw std::runtime_error("fake stripe: cannot bind " + options.host + ":" + std::to_string(options.port));
    }
    self->port_ = options.port;
  }
  self->thread_ = std::thread([raw] { raw->server_->listen_after_bind(); });
  // httplib's stop() does nothing until the listen loop has marked itself
  // running; a server stopped before that would never return from join().
  for (int i = 0; i < 10000 && !self->server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return self;
}

FakeStripe::~FakeStripe() {
  // The HTTP/2 server goes first, then the HTTP/1.1 loop is stopped before its thread is joined.
  h2_.reset();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeStripe::base_url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void FakeStripe::write_ca_file(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ca_pem();
  if (!out) throw std::runtime_error("fake stripe: cannot write " + path);
}

void FakeStripe::set_subscription(const std::string& id, std::string json_text) {
  std::lock_guard lock(mutex_);
  subscriptions_[id] = std::move(json_text);
}

void FakeStripe::script(const std::string& method, const std::string& target, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  // One answer per method and target pair; scripting the same pair again replaces it.
  scripted_[{method, target}] = std::move(answer);
}

void FakeStripe::script(const std::string& method, const std::string& target, int status, std::string body) {
  script(method, target, FakeAnswer{status, std::move(body), false});
}

void FakeStripe::hang_up(const std::string& method, const std::string& target) {
  // The status and body are unused once hang_up is set.
  script(method, target, FakeAnswer{0, "", true});
}

void FakeStripe::expect_key(std::string key) {
  std::lock_guard lock(mutex_);
  expected_key_ = std::move(key);
}

void FakeStripe::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<RecordedRequest> FakeStripe::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeStripe::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  alpn_offers_.clear();
  handshakes_ = 0;
}

int FakeStripe::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::vector<std::vector<std::string>> FakeStripe::alpn_offers() const {
  std::lock_guard lock(mutex_);
  return alpn_offers_;
}

FakeAnswer FakeStripe::answer_for(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // A scripted target is matched raw and ahead of the key check, so a scripted answer is served
  // whatever Authorization says.
  if (auto it = scripted_.find({request.method, request.target}); it != scripted_.end()) return it->second;
  // A missing header compares unequal to the expected value and also answers 401.
  if (expected_key_ && request.header("authorization") != "Bearer " + *expected_key_) {
    return {401, stripe_error("invalid_request_error", "Invalid API Key provided")};
  }
  static constexpr std::string_view kSubscriptions = "/v1/subscriptions/";
  static constexpr std::string_view kItems = "/v1/subscription_items/";
  static constexpr std::string_view kUsage = "/usage_records";
  const std::string& t = request.target;
  if (request.method == "GET" && t.starts_with(kSubscriptions)) {
    std::string segment = t.substr(kSubscriptions.size());
    // Only a single path segment counts: "/v1/subscriptions/sub_1?expand=x" falls through to the
    // unrecognized-URL 404.
    if (segment.find_first_of("/?#") == std::string::npos) {
      std::string id = percent_decode(segment);
      if (auto it = subscriptions_.find(id); it != subscriptions_.end()) return {200, it->second};
      return {404, stripe_error("invalid_request_error", "No such subscription: '" + id + "'", "resource_missing",
                                "id")};
    }
  }
  // The size test keeps the prefix and suffix from overlapping:
  // "/v1/subscription_items/usage_records" is 36 characters, below 23 + 14, and is not taken as a
  // usage post.
  if (request.method == "POST" && t.starts_with(kItems) && t.ends_with(kUsage) &&
      t.size() >= kItems.size() + kUsage.size()) {
    std::string segment = t.substr(kItems.size(), t.size() - kItems.size() - kUsage.size());
    if (segment.find_first_of("/?#") == std::string::npos) {
      auto form = parse_form(request.body);
      auto quantity = form.find("quantity");
      // quantity must be present and all digits with no sign, otherwise the answer is Stripe's
      // invalid-integer error.
      if (quantity == form.end() || !all_digits(quantity->second, false)) {
        return {400, stripe_error("invalid_request_error", "Invalid integer: quantity", "parameter_invalid_integer",
                                  "quantity")};
      }
      // Used when the form has no timestamp; one given may be negative.
      std::int64_t timestamp = 1700000000;
      if (auto ts = form.find("timestamp"); ts != form.end()) {
        if (!all_digits(ts->second, true)) {
          return {400, stripe_error("invalid_request_error", "Invalid integer: timestamp",
                                    "parameter_invalid_integer", "timestamp")};
        }
        timestamp = std::stoll(ts->second);
      }
      // The counter runs for the server's whole life, giving ids mbur_fake_1, mbur_fake_2 and so
      // on; clear_requests does not reset it.
      json record = {{"id", "mbur_fake_" + std::to_string(++usage_records_)},
                     {"object", "usage_record"},
                     {"livemode", false},
                     {"quantity", std::stoull(quantity->second)},
                     {"subscription_item", percent_decode(segment)},
                     {"timestamp", timestamp}};
      return {200, record.dump(-1, ' ', false, json::error_handler_t::replace)};
    }
  }
  return {404, stripe_error("invalid_request_error", "Unrecognized request URL (" + request.method + ": " + t + ")")};
}

FakeAnswer FakeStripe::take(const RecordedRequest& request) {
  // The answer is chosen before the request is recorded. The observer is copied under the lock and
  // called outside it, so it can call back into this object without deadlocking.
  FakeAnswer answer = answer_for(request);
  std::function<void(const RecordedRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    observer = observer_;
  }
  if (observer) observer(request);
  return answer;
}

void FakeStripe::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded;
  recorded.method = req.method;
  recorded.target = req.target;
  recorded.version = req.version;
  for (const auto& [key, value] : req.headers) {
    // cpp-httplib adds the socket's addresses as pseudo-headers.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
    recorded.headers.emplace(key, value);
  }
  recorded.body = req.body;
  recorded.peer = req.remote_addr + ":" + std::to_string(req.remote_port);

  FakeAnswer answer = take(recorded);
  if (answer.hang_up) {
    // Shuts the socket down both ways so no answer reaches the client; the 500 only fills
    // httplib's Response.
    if (req.ssl != nullptr) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
    res.status = 500;
    return;
  }
  res.status = answer.status;
  // Every body, JSON or not, is sent labelled application/json.
  res.set_content(answer.body, "application/json");
}

}  // namespace zelnar::testing

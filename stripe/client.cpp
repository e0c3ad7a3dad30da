#include "stripe/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "common/write_all.hpp"
#include "stripe/decode.hpp"
#include "stripe/encode.hpp"
#include "stripe/roots.hpp"

#ifndef ZB_STRIPE_VERSION
#define ZB_STRIPE_VERSION "0.0.0"
#endif

namespace zelnar::stripe_api {

std::string_view user_agent() { return "zelnar-stripe/" ZB_STRIPE_VERSION; }

struct Client::State {
  std::string secret_key;
  std::string base_url;
  RootStore roots;
  // What the client's connections share: curl's DNS cache, so a name is not
  // looked up (on a resolver thread of its own) for every request, and the
  // TLS sessions, so a new connection resumes one instead of a full
  // handshake. Connections themselves are never shared. Kept per client: a
  // session verified against one client's roots must not spare another
  // client its own verification. Only the client's one request at a time
  // uses it, on the calling thread, so it needs no lock.
  CURLSH* share = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // No transfer outlives the state, so no handle still uses the share.
    if (share != nullptr) curl_share_cleanup(share);
    // The key should not outlive the client in freed memory.
    if (!secret_key.empty()) OPENSSL_cleanse(secret_key.data(), secret_key.size());
  }
};

namespace {

struct Answer {
  long status = 0;
  std::string body;
};

// Replaces every occurrence of the key, so no text taken from outside can
// carry it into an error value.
std::string scrub(std::string text, std::string_view key) {
  if (key.empty()) return text;
  static constexpr std::string_view kMark = "[REDACTED]";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kMark.size())) {
    text.replace(at, key.size(), kMark);
  }
  return text;
}

std::optional<std::string> scrub(std::optional<std::string> text, std::string_view key) {
  if (text) return scrub(std::move(*text), key);
  return text;
}

Error scrub(const Error& error, std::string_view key) {
  if (const auto* api = error.as<ApiError>()) {
    StripeErrorObject object = api->error();
    object.type = scrub(std::move(object.type), key);
    object.message = scrub(std::move(object.message), key);
    object.code = scrub(std::move(object.code), key);
    object.decline_code = scrub(std::move(object.decline_code), key);
    object.charge = scrub(std::move(object.charge), key);
    object.param = scrub(std::move(object.param), key);
    return ApiError(api->status(), std::move(object));
  }
  if (const auto* decode = error.as<DecodeError>()) return DecodeError(decode->status(), scrub(decode->what(), key));
  if (const auto* connection = error.as<ConnectionError>()) {
    return ConnectionError(connection->curl_code(), scrub(connection->text(), key));
  }
  return error;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool make_share(Client::State& state) {
  state.share = curl_share_init();
  if (state.share == nullptr) return false;
  return curl_share_setopt(state.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
         curl_share_setopt(state.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
}

// Hands the connection's new SSL_CTX the roots parsed at creation. The store
// is reference-counted, so every connection uses the same one; curl's own
// (empty) store is dropped. Peer and host verification stay curl's.
CURLcode use_roots(CURL*, void* ssl_ctx, void* roots) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(roots));
  return CURLE_OK;
}

size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

struct Request {
  bool post = false;
  std::string url;
  std::string body;  // POST only
};

// The headers of our own. Once the list holds the key, no other copy of ours
// does.
Result<HeaderList> request_headers(const Client::State& state, const Request& request) {
  HeaderList headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  std::string authorization = "Authorization: Bearer " + state.secret_key;
  // Every connection ends with its one request, and an HTTP/1.1 client that
  // keeps none says so: a server that knows it will close sends the answer's
  // last bytes at once instead of holding them for our delayed ACK. HTTP/2
  // forbids the header; curl leaves it out there.
  bool ok = add(authorization) && add(fmt::format("Stripe-Version: {}", kApiVersion)) && add("Connection: close");
  OPENSSL_cleanse(authorization.data(), authorization.size());
  // "Expect:" keeps curl from waiting for a 100-continue on larger bodies.
  if (request.post) ok = ok && add("Content-Type: application/x-www-form-urlencoded") && add("Expect:");
  if (!ok) return fail(ConnectionError(CURLE_OUT_OF_MEMORY, "cannot build the request headers"));
  return headers;
}

// Every option of one transfer; the result is the first that curl refuses.
// The answer's body goes to `body`, curl's own words on a failure to `errbuf`.
CURLcode configure(CURL* h, const Client::State& state, const Request& request, curl_slist* headers, char* errbuf,
                   std::string& body) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_PATH_AS_IS, 1L);  // an id's dots stay what they are
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Straight to the endpoint: no proxy from the environment.
  set(CURLOPT_PROXY, "");
  // Trust exactly the roots read at creation: nothing from curl's built-in
  // paths, the store made once instead of a bundle parsed per connection.
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, use_roots);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(state.roots.get()));
  set(CURLOPT_SHARE, state.share);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, std::string(user_agent()).c_str());
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_WRITEFUNCTION, collect);
  set(CURLOPT_WRITEDATA, &body);
  if (request.post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return rc;
}

// One transfer on a fresh handle: a new connection, closed afterwards.
Result<Answer> perform(const Client::State& state, const Request& request) {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail(ConnectionError(CURLE_FAILED_INIT, "cannot create a curl handle"));
  ZB_ASSIGN_OR_RETURN(const HeaderList headers, request_headers(state, request));
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (const CURLcode rc = configure(easy.get(), state, request, headers.get(), errbuf, body); rc != CURLE_OK) {
    return fail(ConnectionError(rc, fmt::format("cannot configure the request: {}", curl_easy_strerror(rc))));
  }
  if (const CURLcode rc = curl_easy_perform(easy.get()); rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += fmt::format(": {}", errbuf);
    return fail(ConnectionError(rc, scrub(std::move(text), state.secret_key)));
  }
  Answer answer;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(body);
  return answer;
}

// The transfer, on the calling thread. This is where the libraries a request
// runs through stop: an exception from inside (a failed allocation, say)
// becomes the request's error value instead of unwinding into the program.
Result<Answer> transfer(const Client::State& state, const Request& request) {
  try {
    return perform(state, request);
  } catch (const std::exception& e) {
    return fail(ConnectionError(CURLE_FAILED_INIT, fmt::format("request aborted: {}", e.what())));
  }
}

template <class T>
Result<T> scrubbed(Result<T> result, std::string_view key) {
  if (result) return result;
  return fail(scrub(result.error(), key));
}

Result<std::unique_ptr<Client::State>> make_state(std::string secret_key, std::string base_url, RootStore roots) {
  global_init();
  auto state = std::make_unique<Client::State>();
  state->secret_key = std::move(secret_key);
  state->base_url = std::move(base_url);
  state->roots = std::move(roots);
  if (!make_share(*state)) return fail(ConnectionError(CURLE_FAILED_INIT, "cannot create a curl share handle"));
  return state;
}

// A byte that no HTTP field value may hold: in the Authorization header it
// would end the header (CR, LF), cut it short (NUL), or be dropped or refused
// along the way. The key is used exactly as given or not at all: nothing is
// trimmed.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Refuses such a key, and wipes it first: it goes no further.
Result<void> usable_key(std::string& secret_key) {
  if (std::ranges::none_of(secret_key, [](char c) { return is_control(static_cast<unsigned char>(c)); })) return {};
  OPENSSL_cleanse(secret_key.data(), secret_key.size());
  return fail(KeyError());
}

}  // namespace

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(std::string secret_key) {
  ZB_RETURN_IF_ERROR(usable_key(secret_key));
  ZB_ASSIGN_OR_RETURN(RootStore roots, system_roots());
  ZB_ASSIGN_OR_RETURN(auto state, make_state(std::move(secret_key), std::string(kApiBase), std::move(roots)));
  return Client(std::move(state));
}

Result<Client> Client::create(std::string secret_key, std::string base_url, std::string ca_pem) {
  ZB_RETURN_IF_ERROR(usable_key(secret_key));
  ZB_ASSIGN_OR_RETURN(RootStore roots, usable_roots(ca_pem, "the given PEM"));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  ZB_ASSIGN_OR_RETURN(auto state, make_state(std::move(secret_key), std::move(base_url), std::move(roots)));
  return Client(std::move(state));
}

Result<Subscription> Client::retrieve_subscription(const SubscriptionId& id) const {
  Request request;
  request.url = fmt::format("{}/v1/subscriptions/{}", state_->base_url, percent_encode(id.as_str()));
  ZB_ASSIGN_OR_RETURN(const Answer& answer, transfer(*state_, request));
  return scrubbed(decode_subscription_answer(answer.status, answer.body), state_->secret_key);
}

Result<UsageRecord> Client::create_usage_record(std::string_view subscription_item_id,
                                                const UsageRecordParams& params) const {
  Request request;
  request.post = true;
  request.url = fmt::format("{}/v1/subscription_items/{}/usage_records", state_->base_url,
                            percent_encode(subscription_item_id));
  request.body = usage_record_form(params);
  ZB_ASSIGN_OR_RETURN(const Answer& answer, transfer(*state_, request));
  return scrubbed(decode_usage_record_answer(answer.status, answer.body), state_->secret_key);
}

Result<SubscriptionId> SubscriptionId::parse(std::string_view text) {
  if (text.substr(0, kPrefix.size()) == kPrefix) return SubscriptionId(std::string(text));
  IdFormatError refused{std::string(text)};
  // Outside the logger, in one write so the line cannot interleave with a
  // log record.
  write_all(2, refused.message() + "\n");
  return fail(std::move(refused));
}

}  // namespace zelnar::stripe_api

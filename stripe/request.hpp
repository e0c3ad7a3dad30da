#pragma once
// The pieces of a request that need care: ids placed into a path, the form
// body of a usage record, and the root certificates the connection trusts.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "common/error.hpp"
#include "stripe/objects.hpp"

namespace zelnar::stripe {

// Percent-encodes every byte but ASCII letters, digits, '-', '_' and '~', so
// any id fills exactly one path segment: '/', '?', '#', '%' and blanks are
// encoded, and so is '.', which keeps "." and ".." from being dot-segments.
std::string encode_path_segment(std::string_view id);

// application/x-www-form-urlencoded value: as a path segment, plus nothing
// else to spare (numbers and the action words pass unchanged).
std::string encode_form_value(std::string_view value);

// "quantity=Q[&action=A][&timestamp=T]", in that order.
std::string usage_record_form(const UsageRecordParams& params);

// The trusted roots, parsed once and shared (reference-counted) by the
// SSL_CTX of every connection.
struct RootStoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using RootStore = std::unique_ptr<X509_STORE, RootStoreFree>;

// Reads every certificate of a PEM bundle with OpenSSL into a store with the
// verification flags curl itself would set. `source` names the bundle in the
// error when nothing usable is found.
Result<RootStore> usable_roots(std::string_view pem, std::string_view source);

// The operating system's bundle: the file SSL_CERT_FILE names, else OpenSSL's
// default certificate file; read once.
Result<RootStore> system_roots();

}  // namespace zelnar::stripe

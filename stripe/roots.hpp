#pragma once
// The root certificates a client trusts: read once, when it is made, from a
// PEM bundle (the operating system's, or one given), into one OpenSSL store
// that every connection's TLS context shares.
#include <memory>
#include <string_view>

#include <openssl/x509.h>

#include "common/error.hpp"

namespace zelnar::stripe_api {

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

}  // namespace zelnar::stripe_api

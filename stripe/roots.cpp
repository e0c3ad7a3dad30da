#include "stripe/roots.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "stripe/errors.hpp"

namespace zelnar::stripe_api {
namespace {

std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

}  // namespace

Result<RootStore> usable_roots(std::string_view pem, std::string_view source) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return fail(RootsError(std::string(source), openssl_reason()));
  // Non-certificate blocks (keys, CRLs) are skipped, as OpenSSL does for a
  // bundle; a damaged certificate block fails the whole read.
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
  if (!infos) {
    if (pem.empty() || ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return fail(RootsError(std::string(source), "no certificate found"));
    }
    return fail(RootsError(std::string(source), "unreadable PEM: " + openssl_reason()));
  }
  ERR_clear_error();
  RootStore store(X509_STORE_new());
  if (!store) return fail(RootsError(std::string(source), openssl_reason()));
  // The flags curl sets on the store it would have built from the same
  // bundle: roots are tried first, and a trusted intermediate may end a chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  int count = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 == nullptr) continue;
    // A certificate given twice is no error; the store keeps one.
    if (X509_STORE_add_cert(store.get(), info->x509) != 1) {
      return fail(RootsError(std::string(source), openssl_reason()));
    }
    ++count;
  }
  if (count == 0) return fail(RootsError(std::string(source), "no certificate found"));
  return store;
}

Result<RootStore> system_roots() {
  const char* env = std::getenv("SSL_CERT_FILE");
  std::string path = env != nullptr ? env : X509_get_default_cert_file();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    int err = errno;
    return fail(RootsError(path, fmt::format("cannot open: {}", err != 0 ? std::strerror(err) : "unknown error")));
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return fail(RootsError(path, "cannot read"));
  return usable_roots(text.str(), path);
}

}  // namespace zelnar::stripe_api

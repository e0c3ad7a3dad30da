/*
 * Builds a self-signed CA certificate and leaf server certificates signed by it, each with a fresh
 * P-256 key, using OpenSSL. The CA is kept only as PEM text, so issue parses its certificate and
 * key back each time before signing. new_cert fills the fields both kinds share, add_ext adds
 * X509v3 extensions from config-style strings, and every OpenSSL failure becomes a
 * std::runtime_error through die.
 */
#include "tests/peers/fake_stripe/test_ca.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zelnar::testing {
namespace {

// Appends the text of the earliest error queued by OpenSSL after the name of the failed step.
[[noreturn]] void die(const std::string& what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test CA: " + what + ": " + buf);
}

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) die("key generation");
  return key;
}

// The memory BIO's data is not NUL-terminated, so the length from BIO_get_mem_data bounds the
// copy.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) die("write certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted, with no cipher or passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("write key");
  }
  return bio_text(bio.get());
}

X509Ptr read_cert(const std::string& pem) {
  // BIO_new_mem_buf reads pem in place, so pem must stay alive until parsing ends, which happens
  // within this call.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) die("read certificate");
  return cert;
}

KeyPtr read_key(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) die("read key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer so that extensions such as the authority key identifier can draw
  // on the issuer's own fields; with no config database, values must be plain strings.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("extension " + value);
  // X509_add_ext stores its own copy, so the local extension is freed afterwards.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills what every certificate here shares: version 3, a random serial, the
// fixed validity, the subject and the public key.
X509Ptr new_cert(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  if (!cert) die("new certificate");
  // Version field 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) die("serial");
  // Clearing the top bit keeps the 128-bit serial positive when encoded as an ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20000101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20991231235959Z");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

}  // namespace

TestCa TestCa::make(const std::string& common_name) {
  KeyPtr key = new_key();
  X509Ptr cert = new_cert(key.get(), common_name);
  // Issuer equals subject, which makes the certificate self-signed, and it passes itself as issuer
  // for the extension context.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // This "hash" identifier is what keyid:always in issued leaves copies from the CA.
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) die("sign CA");
  TestCa ca;
  ca.ca_ = {pem_of(cert.get()), key_pem(key.get())};
  return ca;
}

KeyPair TestCa::issue(const std::vector<std::string>& sans, const std::string& common_name) const {
  X509Ptr ca_cert = read_cert(ca_.cert_pem);
  KeyPtr ca_key = read_key(ca_.key_pem);
  KeyPtr key = new_key();
  X509Ptr cert = new_cert(key.get(), common_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  // keyid:always needs the CA to carry a subject key identifier, which make adds; without one,
  // building the extension fails and die throws.
  add_ext(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  // With no names, the leaf gets no subject alternative name extension at all.
  if (!sans.empty()) {
    std::string list;
    for (const auto& san : sans) list += (list.empty() ? "" : ",") + san;
    add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, list);
  }
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) die("sign leaf");
  return {pem_of(cert.get()), key_pem(key.get())};
}

}  // namespace zelnar::testing

#pragma once
// A certificate authority made at test time, and the server certificates it
// signs. Validity runs from 2000 to 2099 so runs under faketime still verify.
#include <string>
#include <vector>

namespace zelnar::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // A fresh CA with its own P-256 key. Throws std::runtime_error on failure.
  static TestCa make(const std::string& common_name = "zelnar test CA");

  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A server certificate for the given subject alternative names, written as
  // OpenSSL config values: "DNS:api.stripe.com", "IP:127.0.0.1".
  KeyPair issue(const std::vector<std::string>& sans, const std::string& common_name = "fake stripe") const;

 private:
  KeyPair ca_;
};

}  // namespace zelnar::testing

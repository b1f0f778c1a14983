// Test support: a certificate authority made in memory with libcrypto at
// start, and the certificates the loopback Kubernetes API server and its
// clients use. Every key is P-256; certificates are valid from an hour ago
// for one day.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvand::testsupport::kubeapi {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class CertificateAuthority {
 public:
  // Makes the CA key and its self-signed certificate; aborts on failure.
  explicit CertificateAuthority(const std::string& common_name);
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  const std::string& CertPEM() const { return cert_pem_; }
  // A server certificate for 127.0.0.1, ::1 and localhost.
  KeyPair ServerCertificate() const;
  // A client certificate with this common name.
  KeyPair ClientCertificate(const std::string& common_name) const;

 private:
  // A certificate for a new key, signed by this CA, with these extensions.
  KeyPair issue(const std::string& common_name, const std::vector<std::pair<int, const char*>>& extensions) const;
  struct state;
  std::unique_ptr<state> state_;
  std::string cert_pem_;
};

}  // namespace quorvand::testsupport::kubeapi

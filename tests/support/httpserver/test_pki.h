// Test support: a private certificate authority and certificates made with
// the openssl command in a temporary directory, for TLS tests on loopback.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace quorvand::testsupport {

struct TestPKI {
  TempDir dir;
  std::string ca_cert;       // the CA's certificate (PEM)
  std::string server_cert;   // for DNS:localhost and IP:127.0.0.1
  std::string server_key;
  std::string other_cert;    // for DNS:other.quorvand.test only
  std::string other_key;
  std::string client_cert;   // client certificate, CN quorvand-client
  std::string client_key;
};

// Makes the CA and the certificates (P-256 keys); aborts the test program
// when openssl fails.
std::unique_ptr<TestPKI> MakeTestPKI();

// The content of a file.
std::string ReadFileText(const std::string& path);

}  // namespace quorvand::testsupport

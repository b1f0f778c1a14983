/*
 * Builds a throwaway certificate authority and three certificates signed by it, by running the
 * openssl command line, and reads files back as text. MakeTestPKI has to create the authority
 * first, because issue signs every later certificate with the ca.key and ca.crt it finds in the
 * same temporary directory. The result holds that directory together with the paths into it.
 */
#include "tests/support/httpserver/test_pki.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quorvand::testsupport {

namespace {

// A nonzero status throws with r.err in the message, so no later step runs on files that were not
// made.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv);
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
}

// Makes a fresh key with a signing request, then has the authority sign it; pki.ca_cert must be
// set by then.
void issue(const TestPKI& pki, const std::string& name, const std::string& subject, const std::string& ext) {
  std::string dir = pki.dir.path().string();
  std::string extfile = pki.dir.Write(name + ".ext", ext).string();
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/" + name + ".key",
           "-out", dir + "/" + name + ".csr", "-subj", subject});
  // -CAcreateserial creates the authority's serial number file when there is none yet.
  openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", pki.ca_cert, "-CAkey", dir + "/ca.key",
           "-CAcreateserial", "-out", dir + "/" + name + ".crt", "-days", "3", "-extfile", extfile});
}

}  // namespace

std::unique_ptr<TestPKI> MakeTestPKI() {
  auto pki = std::make_unique<TestPKI>();
  std::string dir = pki->dir.path().string();
  pki->ca_cert = dir + "/ca.crt";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/ca.key",
           "-out", pki->ca_cert, "-subj", "/CN=quorvand test CA", "-days", "3"});
  issue(*pki, "server", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  issue(*pki, "other", "/CN=other.quorvand.test", "subjectAltName=DNS:other.quorvand.test\n");
  issue(*pki, "client", "/CN=quorvand-client", "extendedKeyUsage=clientAuth\n");
  pki->server_cert = dir + "/server.crt";
  pki->server_key = dir + "/server.key";
  pki->other_cert = dir + "/other.crt";
  pki->other_key = dir + "/other.key";
  pki->client_cert = dir + "/client.crt";
  pki->client_key = dir + "/client.key";
  return pki;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvand::testsupport

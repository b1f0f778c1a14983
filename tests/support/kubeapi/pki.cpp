/*
 * Makes certificate authorities with OpenSSL and issues server and client certificates from them
 * as PEM text. The constructor creates a self-signed CA; both public methods go through issue(),
 * which makes a new key and differs between them just in the name and extensions. Signing comes
 * last, because the signature covers the extensions. A failure that is checked aborts the program.
 */
#include "tests/support/kubeapi/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quorvand::testsupport::kubeapi {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "kubeapi pki: %s failed\n", what);
  std::abort();
}

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("EVP_EC_gen");
  return key;
}

std::string keyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) die("PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string certPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_X509(bio, cert) != 1) die("PEM_write_bio_X509");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Shared by all authorities in the process, so no two certificates get the same number; atomic for
// concurrent callers.
std::atomic<long> serial{1};

// The context supplies the keys that "hash" (subject) and "keyid" (issuer) are worked out from.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for key's public half, issued by issuer (itself when null).
X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial.fetch_add(1));
  // Valid from an hour ago, which tolerates small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // For a self-signed certificate this copies the subject, so the CN must already be in it.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* signer) {
  if (X509_sign(cert, signer, EVP_sha256()) == 0) die("X509_sign");
}

}  // namespace

struct CertificateAuthority::state {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

CertificateAuthority::CertificateAuthority(const std::string& common_name) : state_(std::make_unique<state>()) {
  state_->key = newKey();
  state_->cert = makeCert(state_->key, common_name, nullptr);
  addExt(state_->cert, state_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(state_->cert, state_->cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // issue() needs this identifier: "keyid:always" fails when the issuer has none.
  addExt(state_->cert, state_->cert, NID_subject_key_identifier, "hash");
  sign(state_->cert, state_->key);
  cert_pem_ = certPEM(state_->cert);
}

CertificateAuthority::~CertificateAuthority() {
  X509_free(state_->cert);
  EVP_PKEY_free(state_->key);
}

KeyPair CertificateAuthority::issue(const std::string& common_name,
                                    const std::vector<std::pair<int, const char*>>& extensions) const {
  EVP_PKEY* key = newKey();
  X509* cert = makeCert(key, common_name, state_->cert);
  addExt(cert, state_->cert, NID_basic_constraints, "critical,CA:FALSE");
  for (const auto& [nid, value] : extensions) addExt(cert, state_->cert, nid, value);
  addExt(cert, state_->cert, NID_authority_key_identifier, "keyid:always");
  sign(cert, state_->key);
  KeyPair out{certPEM(cert), keyPEM(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

KeyPair CertificateAuthority::ServerCertificate() const {
  return issue("kube-apiserver", {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"}});
}

KeyPair CertificateAuthority::ClientCertificate(const std::string& common_name) const {
  return issue(common_name, {{NID_key_usage, "critical,digitalSignature"}, {NID_ext_key_usage, "clientAuth"}});
}

}  // namespace quorvand::testsupport::kubeapi

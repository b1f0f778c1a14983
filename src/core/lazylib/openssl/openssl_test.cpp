/*
 * Exercises digests, random bytes, the error queue, PEM parsing and TLS setup through OpenSSL's C
 * API, mostly against fixed expected values. The first test hashes strings with digest(), which
 * returns text made by hex(), so results compare as plain strings. The last test carries one
 * generated certificate and key through parsing, printing and a TLS context, later steps reusing
 * the objects of earlier ones. No handshake takes place.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// This test links the forwarders alone (no libssl or libcrypto at link
// time), so every call below goes through the library opened on first use.
namespace quorvand::core::lazylib {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// Writes the high four bits first, so byte 0xa9 becomes "a9" and n bytes give 2 * n characters.
std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string digest(const EVP_MD* md, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and this function
  // returns a string.
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, out, &n), 1);
  EVP_MD_CTX_free(ctx);
  // n was filled in by the final step; comparing it with the size the algorithm declares ties two
  // separate forwarders together.
  EXPECT_EQ(static_cast<int>(n), EVP_MD_get_size(md));
  return hex(out, n);
}

TEST(LazyOpenSSLTest, DigestsAndRandomBytes) {
  struct Case {
    // Holds the function, not its result, so the forwarder is called inside the loop.
    const EVP_MD* (*md)();
    std::string want;
  };
  for (const Case& c : {
           Case{EVP_md5, "900150983cd24fb0d6963f7d28e17f72"},
           Case{EVP_sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
           Case{EVP_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
       }) {
    EXPECT_EQ(digest(c.md(), "abc"), c.want);
  }
  // Hex doubles the length: 48 bytes give 96 characters, and the 64 bytes of SHA-512 give 128.
  EXPECT_EQ(digest(EVP_sha384(), "").size(), 96u);
  EXPECT_EQ(digest(EVP_sha512(), "").size(), 128u);

  // Both start as equal zeros, so calls that reported success without writing anything would fail
  // the comparison below.
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
  ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
  EXPECT_NE(hex(a, 32), hex(b, 32));

  unsigned char text[8] = {};
  EXPECT_EQ(EVP_EncodeBlock(text, reinterpret_cast<const unsigned char*>("abcd"), 4), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 8), "YWJjZA==");
  EXPECT_NE(std::string(OpenSSL_version(OPENSSL_VERSION)).find("OpenSSL"), std::string::npos);
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "quorvand-no-such-provider"), 0);
}

TEST(LazyOpenSSLTest, ErrorsAreReadFromTheQueue) {
  // ERR_get_error takes the oldest entry, so leftovers must go first for e to come from the failed
  // PEM read.
  ERR_clear_error();
  // A length of -1 makes the BIO measure the text up to its terminating NUL.
  BIO* bio = BIO_new_mem_buf("not a certificate", -1);
  EXPECT_EQ(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
  BIO_free(bio);
  unsigned long e = ERR_get_error();
  ASSERT_NE(e, 0u);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  EXPECT_NE(std::string(buf).find("error:"), std::string::npos);
  ERR_clear_error();
}

// A certificate and key made by the openssl command: parsed, matched,
// printed and handed to a TLS context through the forwarders.
TEST(LazyOpenSSLTest, CertificateKeyAndTLSContext) {
  // mkdtemp replaces the six X's in place, hence a writable string rather than a literal.
  std::string tmpl = (fs::temp_directory_path() / "lazyssl-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  // -nodes leaves the key unencrypted, so reading it below needs no passphrase; -days 2 leaves
  // room for the expiry check.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=lazy -keyout " +
                    (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [](const fs::path& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  std::string certPem = slurp(dir / "c.pem"), keyPem = slurp(dir / "k.pem");
  // Both files are in memory by now, and nothing below reads them from disk.
  fs::remove_all(dir);

  // The BIO reads certPem's bytes without copying them, so the string has to outlive it.
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  ASSERT_NE(cert, nullptr);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);

  BIO* out = BIO_new(BIO_s_mem());
  ASSERT_GE(X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, 0), 0);
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  // p points into the BIO's own buffer, which is not NUL-terminated: the length is needed, and the
  // copy must precede BIO_free.
  EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "CN=lazy");
  BIO_free(out);
  EXPECT_NE(X509_get_issuer_name(cert), nullptr);

  struct tm notAfter {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &notAfter), 1);
  // The broken-down time is in UTC, so timegm converts it where mktime would apply the local zone.
  // Two days of validity leave more than the 86400 seconds asked for.
  EXPECT_GT(timegm(&notAfter), std::time(nullptr) + 86400);
  // A null pointer makes i2d_X509 allocate the buffer, which then belongs to the caller.
  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert, &der);
  EXPECT_GT(derLen, 100);
  OPENSSL_free(der);

  X509_STORE* store = X509_STORE_new();
  ASSERT_EQ(X509_STORE_add_cert(store, cert), 1);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  // set1 takes its own reference to the store, so the one held here can be dropped right after.
  SSL_CTX_set1_cert_store(ctx, store);
  X509_STORE_free(store);
  EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  // This list covers TLS 1.2 and below; the TLS 1.3 suites are set separately by the next call.
  EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256"), 1);
  EXPECT_EQ(SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256"), 1);
  EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, "no-such-cipher"), 0);
  // The rejected cipher name left an entry in the error queue.
  ERR_clear_error();
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
  // The certificate goes in first, so the key is checked against it here.
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  int marker = 7;
  // The context stores only the address, so marker has to stay alive while it is read back.
  ASSERT_EQ(SSL_CTX_set_ex_data(ctx, idx, &marker), 1);
  EXPECT_EQ(SSL_CTX_get_ex_data(ctx, idx), &marker);

  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(SSL_get_SSL_CTX(ssl), ctx);
  // Without a handshake there is neither a server name nor a negotiated cipher.
  EXPECT_EQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), nullptr);
  EXPECT_EQ(SSL_get_current_cipher(ssl), nullptr);
  // The suite's two-byte identifier, high byte first: 0x13 and 0x01 make the 0x1301 expected
  // below.
  const unsigned char aes128gcm[] = {0x13, 0x01};
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, aes128gcm);
  ASSERT_NE(cipher, nullptr);
  EXPECT_STREQ(SSL_CIPHER_get_name(cipher), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(SSL_CIPHER_get_protocol_id(cipher), 0x1301);
  EXPECT_GT(SSL_version(ssl), 0);
  SSL_free(ssl);
  SSL_CTX_free(ctx);

  // The extra reference makes two, which is why X509_free is called twice.
  EXPECT_EQ(X509_up_ref(cert), 1);
  X509_free(cert);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}}  // namespace
}  // namespace quorvand::core::lazylib

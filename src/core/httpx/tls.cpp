#include "core/httpx/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/hashx/hashx.h"
#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::core::httpx {

namespace {

log::Logger& logger() {
  static auto& l = log::ForPackage();
  return l;
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

// Every certificate of a PEM text.
std::vector<std::unique_ptr<X509, X509Free>> pemCertificates(std::string_view pem) {
  std::vector<std::unique_ptr<X509, X509Free>> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::string timeRFC3339(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string nameText(const X509_NAME* n) {
  if (n == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, n, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(bio);
  return s;
}

int notesIndex() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<HandshakeNotes>*>(ptr);
      });
  return idx;
}

}  // namespace

struct TLSSetup {
  bool insecure = false;
  int min_version = TLS1_2_VERSION;
  int max_version = 0;
  std::string tls12_suites;
  std::string tls13_suites;
  std::string groups;
  std::unique_ptr<X509_STORE, StoreFree> roots;
  std::unique_ptr<X509, X509Free> client_cert;
  std::vector<std::unique_ptr<X509, X509Free>> client_chain;
  std::unique_ptr<EVP_PKEY, PKeyFree> client_key;
  std::function<std::optional<Error>(const ConnectionState&)> verify_connection;
};

SuiteNames ConvertCipherSuites(const std::vector<uint16_t>& codes) {
  SuiteNames out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  for (uint16_t code : codes) {
    unsigned char b[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xff)};
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl, b);
    if (c == nullptr) {
      logger().Debug().Printf("cipher suite {:#04x} is not known to the TLS library, leaving it out", code);
      continue;
    }
    if ((code >> 8) == 0x13)
      out.tls13.emplace_back(SSL_CIPHER_get_name(c));
    else
      out.tls12.emplace_back(SSL_CIPHER_get_name(c));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

std::vector<std::string> ConvertGroups(const std::vector<uint16_t>& codes) {
  static const std::pair<uint16_t, const char*> kGroups[] = {
      {23, "P-256"},        {24, "P-384"},        {25, "P-521"},        {29, "X25519"},
      {30, "X448"},         {256, "ffdhe2048"},   {257, "ffdhe3072"},   {258, "ffdhe4096"},
      {259, "ffdhe6144"},   {260, "ffdhe8192"},   {4587, "SecP256r1MLKEM768"}, {4588, "X25519MLKEM768"},
      {4589, "SecP384r1MLKEM1024"}};
  std::vector<std::string> out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (uint16_t code : codes) {
    const char* name = nullptr;
    for (const auto& [c, n] : kGroups)
      if (c == code) name = n;
    if (name == nullptr || SSL_CTX_set1_groups_list(ctx, name) != 1) {
      ERR_clear_error();
      logger().Debug().Printf("key-exchange group {} is not known to the TLS library, leaving it out", code);
      continue;
    }
    out.emplace_back(name);
  }
  SSL_CTX_free(ctx);
  return out;
}

Result<std::shared_ptr<const TLSSetup>> BuildTLS(const TLSConfiguration& cfg) {
  auto s = std::make_shared<TLSSetup>();
  s->insecure = cfg.Insecure;
  s->min_version = cfg.MinTLSVersion != 0 ? cfg.MinTLSVersion : TLS1_2_VERSION;
  s->max_version = cfg.MaxTLSVersion;
  std::vector<uint16_t> suites = cfg.TLSCipherSuites;
  std::vector<uint16_t> groups = cfg.TLSCurvePreferences;
  if (hashx::FIPSEnabled()) {
    if (suites.empty()) suites = {0xC030, 0xC02F, 0xC02C, 0xC02B};
    if (groups.empty()) groups = {4587, 23, 24, 25};
  }
  if (!suites.empty()) {
    SuiteNames names = ConvertCipherSuites(suites);
    s->tls12_suites = fmt::format("{}", fmt::join(names.tls12, ":"));
    s->tls13_suites = fmt::format("{}", fmt::join(names.tls13, ":"));
  }
  if (!groups.empty()) s->groups = fmt::format("{}", fmt::join(ConvertGroups(groups), ":"));

  // Roots.
  std::string pem;
  std::string pem_name;
  if (!cfg.CABytes.empty()) {
    pem = cfg.CABytes;
    pem_name = "CABytes";
  } else if (!cfg.CAPath.empty()) {
    auto data = readFile(cfg.CAPath);
    if (!data) return Fail(Error::Wrap(fmt::format("read CA from {}: {}", cfg.CAPath, data.error().Message()), data.error()));
    pem = std::move(*data);
    pem_name = cfg.CAPath;
  }
  if (!pem_name.empty()) {
    auto certs = pemCertificates(pem);
    if (certs.empty()) return Fail(fmt::format("no PEM certificates found in {}", pem_name));
    s->roots.reset(X509_STORE_new());
    for (auto& c : certs) X509_STORE_add_cert(s->roots.get(), c.get());
  }

  // Client certificate.
  std::string cert_pem;
  std::string key_pem;
  bool have_client = false;
  std::string where;
  if (!cfg.ClientCertBytes.empty() || !cfg.ClientKeyBytes.empty()) {
    if (cfg.ClientCertBytes.empty() || cfg.ClientKeyBytes.empty())
      return Fail("httpx: ClientCertBytes and ClientKeyBytes must both be set");
    if (!cfg.ClientCertPath.empty() || !cfg.ClientKeyPath.empty())
      return Fail("httpx: mTLS configured via both *Bytes and *Path; pick one form");
    cert_pem = cfg.ClientCertBytes;
    key_pem = cfg.ClientKeyBytes;
    have_client = true;
    where = "load client cert from bytes: ";
  } else if (!cfg.ClientCertPath.empty() && !cfg.ClientKeyPath.empty()) {
    where = fmt::format("load client cert from cert={}, key={}: ", cfg.ClientCertPath, cfg.ClientKeyPath);
    auto c = readFile(cfg.ClientCertPath);
    if (!c) return Fail(Error::WrapPrefix(where, c.error()));
    auto k = readFile(cfg.ClientKeyPath);
    if (!k) return Fail(Error::WrapPrefix(where, k.error()));
    cert_pem = std::move(*c);
    key_pem = std::move(*k);
    have_client = true;
  }
  if (have_client) {
    auto certs = pemCertificates(cert_pem);
    if (certs.empty()) return Fail(where + "tls: failed to find any PEM data in certificate input");
    BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) return Fail(where + "tls: failed to find any PEM data in key input: " + opensslError());
    s->client_key.reset(key);
    if (X509_check_private_key(certs[0].get(), key) != 1)
      return Fail(where + "tls: private key does not match public key");
    s->client_cert = std::move(certs[0]);
    for (size_t i = 1; i < certs.size(); ++i) s->client_chain.push_back(std::move(certs[i]));
  }
  s->verify_connection = cfg.VerifyConnection;
  return std::shared_ptr<const TLSSetup>(std::move(s));
}

bool TLSInsecure(const TLSSetup& setup) { return setup.insecure; }

namespace {

int verifyCallback(X509_STORE_CTX* x, void* arg) {
  const TLSSetup* s = static_cast<const TLSSetup*>(arg);
  int ok = X509_verify_cert(x);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeNotes* notes = nullptr;
  if (ssl != nullptr) {
    auto* holder = static_cast<std::shared_ptr<HandshakeNotes>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), notesIndex()));
    if (holder != nullptr) notes = holder->get();
  }
  if (ok <= 0) {
    X509* leaf = X509_STORE_CTX_get0_cert(x);
    if (notes != nullptr && leaf != nullptr) {
      notes->cert_failed = true;
      notes->subject = nameText(X509_get_subject_name(leaf));
      notes->issuer = nameText(X509_get_issuer_name(leaf));
      notes->not_after = timeRFC3339(X509_get0_notAfter(leaf));
    }
    if (!s->insecure) return 0;
  }
  if (s->verify_connection && ssl != nullptr) {
    ConnectionState st;
    st.Version = static_cast<uint16_t>(SSL_version(ssl));
    const SSL_CIPHER* c = SSL_get_pending_cipher(ssl);
    if (c == nullptr) c = SSL_get_current_cipher(ssl);
    if (c != nullptr) st.CipherSuite = SSL_CIPHER_get_protocol_id(c);
    if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st.ServerName = sn;
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(x)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        unsigned char* der = nullptr;
        int len = i2d_X509(c, &der);
        if (len > 0) st.PeerCertificates.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
      }
    }
    if (auto err = s->verify_connection(st)) {
      if (notes != nullptr) notes->verify_error = *err;
      X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  X509_STORE_CTX_set_error(x, X509_V_OK);
  return 1;
}

}  // namespace

bool ApplyTLS(const TLSSetup& s, void* ctx_ptr, HandshakeNotes* notes_unused) {
  (void)notes_unused;
  auto* ctx = static_cast<SSL_CTX*>(ctx_ptr);
  if (SSL_CTX_set_min_proto_version(ctx, s.min_version) != 1) return false;
  if (s.max_version != 0 && SSL_CTX_set_max_proto_version(ctx, s.max_version) != 1) return false;
  if (!s.tls12_suites.empty() && SSL_CTX_set_cipher_list(ctx, s.tls12_suites.c_str()) != 1) return false;
  if (!s.tls13_suites.empty() && SSL_CTX_set_ciphersuites(ctx, s.tls13_suites.c_str()) != 1) return false;
  if (!s.groups.empty() && SSL_CTX_set1_groups_list(ctx, s.groups.c_str()) != 1) return false;
  if (s.roots) SSL_CTX_set1_cert_store(ctx, s.roots.get());
  if (s.client_cert) {
    if (SSL_CTX_use_certificate(ctx, s.client_cert.get()) != 1) return false;
    if (SSL_CTX_use_PrivateKey(ctx, s.client_key.get()) != 1) return false;
    for (const auto& c : s.client_chain) {
      X509_up_ref(c.get());
      SSL_CTX_add_extra_chain_cert(ctx, c.get());
    }
  }
  if (s.verify_connection) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, const_cast<TLSSetup*>(&s));
  return true;
}

// Attaches notes to a TLS context so the verification callback can fill
// them; the context keeps them alive.
void AttachNotes(void* ctx_ptr, std::shared_ptr<HandshakeNotes> notes) {
  auto* ctx = static_cast<SSL_CTX*>(ctx_ptr);
  SSL_CTX_set_ex_data(ctx, notesIndex(), new std::shared_ptr<HandshakeNotes>(std::move(notes)));
}

std::string InsecureWarning(std::string_view what) {
  return fmt::format(
      "{} has insecure = true: the certificates of its servers are not verified, neither their chain to a trusted "
      "authority nor their host name; the connection is encrypted but anyone on the way can take the server's place "
      "and read what is sent, tokens included",
      what);
}

}  // namespace quorvand::core::httpx

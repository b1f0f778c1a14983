// The OpenSSL functions that the executable calls, forwarded to
// libcrypto.so.3 and libssl.so.3 opened on first use (see library.h).
//
// libcrypto alone costs the dynamic loader about 4,000 symbol look-ups at
// every exec, a third of what `quorvand version` paid before printing a
// line. This package is linked into the executable only, ahead of the
// shared libraries that the packages name, so that nothing binds to them at
// exec; tests keep calling OpenSSL directly. libcurl, opened later, loads
// the same two libraries, so the HTTP client's TLS callbacks and libcurl
// share one copy. A function added to the code without a forwarder here
// binds to the shared library as before: the executable then names
// libcrypto again, which still works and only costs the start-up time back.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/lazylib/library.h"

namespace quorvand::core::lazylib {
namespace {

// Puts two tables of function pointers, one for libcrypto and one for libssl, behind functions
// that carry OpenSSL's own C names. A call fetches its table from libcrypto() or libssl(), which
// builds it on first use, and passes arguments and result through unchanged. The tables are
// independent, so code that just hashes never opens libssl. Objects still move freely between the
// two groups: a certificate parsed through the first table can be given to an SSL_CTX made through
// the second, because libssl works with the same loaded libcrypto. A new function needs a member
// in the right table and a forwarder in the extern "C" block.
struct Crypto {
  // Declared first because the initializers that follow run in declaration order and use it. If
  // libssl or libcurl has already loaded this library, dlopen returns that copy instead of loading
  // a second one.
  Library lib{"libcrypto.so.3"};
  // Members share the names of the functions they point to, so the :: is essential: without it the
  // name inside decltype would mean the member being declared. The lookup string has to repeat the
  // name exactly, since a wrong but existing name would compile and then be called through the
  // wrong type.
  decltype(&::ASN1_TIME_to_tm) ASN1_TIME_to_tm = lib.Get<decltype(ASN1_TIME_to_tm)>("ASN1_TIME_to_tm");
  decltype(&::BIO_ctrl) BIO_ctrl = lib.Get<decltype(BIO_ctrl)>("BIO_ctrl");
  decltype(&::BIO_free) BIO_free = lib.Get<decltype(BIO_free)>("BIO_free");
  decltype(&::BIO_new) BIO_new = lib.Get<decltype(BIO_new)>("BIO_new");
  decltype(&::BIO_new_mem_buf) BIO_new_mem_buf = lib.Get<decltype(BIO_new_mem_buf)>("BIO_new_mem_buf");
  decltype(&::BIO_s_mem) BIO_s_mem = lib.Get<decltype(BIO_s_mem)>("BIO_s_mem");
  decltype(&::CRYPTO_free) CRYPTO_free = lib.Get<decltype(CRYPTO_free)>("CRYPTO_free");
  // Although this belongs to libcrypto, it also serves libssl's objects: OpenSSL's
  // SSL_get_ex_new_index and SSL_CTX_get_ex_new_index are macros over it.
  decltype(&::CRYPTO_get_ex_new_index) CRYPTO_get_ex_new_index =
      lib.Get<decltype(CRYPTO_get_ex_new_index)>("CRYPTO_get_ex_new_index");
  decltype(&::ERR_clear_error) ERR_clear_error = lib.Get<decltype(ERR_clear_error)>("ERR_clear_error");
  decltype(&::ERR_error_string_n) ERR_error_string_n = lib.Get<decltype(ERR_error_string_n)>("ERR_error_string_n");
  decltype(&::ERR_get_error) ERR_get_error = lib.Get<decltype(ERR_get_error)>("ERR_get_error");
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = lib.Get<decltype(EVP_DigestFinal_ex)>("EVP_DigestFinal_ex");
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = lib.Get<decltype(EVP_DigestInit_ex)>("EVP_DigestInit_ex");
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = lib.Get<decltype(EVP_DigestUpdate)>("EVP_DigestUpdate");
  decltype(&::SHA256) SHA256 = lib.Get<decltype(SHA256)>("SHA256");
  decltype(&::EVP_DecodeBlock) EVP_DecodeBlock = lib.Get<decltype(EVP_DecodeBlock)>("EVP_DecodeBlock");
  decltype(&::EVP_EncodeBlock) EVP_EncodeBlock = lib.Get<decltype(EVP_EncodeBlock)>("EVP_EncodeBlock");
  decltype(&::EVP_MD_CTX_copy_ex) EVP_MD_CTX_copy_ex = lib.Get<decltype(EVP_MD_CTX_copy_ex)>("EVP_MD_CTX_copy_ex");
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = lib.Get<decltype(EVP_MD_CTX_free)>("EVP_MD_CTX_free");
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = lib.Get<decltype(EVP_MD_CTX_new)>("EVP_MD_CTX_new");
  decltype(&::EVP_MD_get_size) EVP_MD_get_size = lib.Get<decltype(EVP_MD_get_size)>("EVP_MD_get_size");
  decltype(&::EVP_PKEY_free) EVP_PKEY_free = lib.Get<decltype(EVP_PKEY_free)>("EVP_PKEY_free");
  decltype(&::EVP_default_properties_is_fips_enabled) EVP_default_properties_is_fips_enabled =
      lib.Get<decltype(EVP_default_properties_is_fips_enabled)>("EVP_default_properties_is_fips_enabled");
  // Holds the address of the getter, not of a digest; the EVP_MD is fetched when the forwarder is
  // called.
  decltype(&::EVP_md5) EVP_md5 = lib.Get<decltype(EVP_md5)>("EVP_md5");
  decltype(&::EVP_sha1) EVP_sha1 = lib.Get<decltype(EVP_sha1)>("EVP_sha1");
  decltype(&::EVP_sha256) EVP_sha256 = lib.Get<decltype(EVP_sha256)>("EVP_sha256");
  decltype(&::EVP_sha384) EVP_sha384 = lib.Get<decltype(EVP_sha384)>("EVP_sha384");
  decltype(&::EVP_sha512) EVP_sha512 = lib.Get<decltype(EVP_sha512)>("EVP_sha512");
  // The typed stack helpers in OpenSSL's headers, such as sk_X509_num and sk_X509_value, are
  // inline wrappers over these two untyped functions, so a caller reaches them without naming
  // them.
  decltype(&::OPENSSL_sk_num) OPENSSL_sk_num = lib.Get<decltype(OPENSSL_sk_num)>("OPENSSL_sk_num");
  decltype(&::OPENSSL_sk_value) OPENSSL_sk_value = lib.Get<decltype(OPENSSL_sk_value)>("OPENSSL_sk_value");
  decltype(&::OSSL_PARAM_construct_end) OSSL_PARAM_construct_end =
      lib.Get<decltype(OSSL_PARAM_construct_end)>("OSSL_PARAM_construct_end");
  decltype(&::OSSL_PARAM_construct_utf8_ptr) OSSL_PARAM_construct_utf8_ptr =
      lib.Get<decltype(OSSL_PARAM_construct_utf8_ptr)>("OSSL_PARAM_construct_utf8_ptr");
  decltype(&::OSSL_PROVIDER_available) OSSL_PROVIDER_available =
      lib.Get<decltype(OSSL_PROVIDER_available)>("OSSL_PROVIDER_available");
  decltype(&::OSSL_PROVIDER_get_params) OSSL_PROVIDER_get_params =
      lib.Get<decltype(OSSL_PROVIDER_get_params)>("OSSL_PROVIDER_get_params");
  decltype(&::OSSL_PROVIDER_load) OSSL_PROVIDER_load = lib.Get<decltype(OSSL_PROVIDER_load)>("OSSL_PROVIDER_load");
  decltype(&::OSSL_PROVIDER_unload) OSSL_PROVIDER_unload =
      lib.Get<decltype(OSSL_PROVIDER_unload)>("OSSL_PROVIDER_unload");
  decltype(&::OpenSSL_version) OpenSSL_version = lib.Get<decltype(OpenSSL_version)>("OpenSSL_version");
  decltype(&::PEM_read_bio_PrivateKey) PEM_read_bio_PrivateKey =
      lib.Get<decltype(PEM_read_bio_PrivateKey)>("PEM_read_bio_PrivateKey");
  decltype(&::PEM_read_bio_X509) PEM_read_bio_X509 = lib.Get<decltype(PEM_read_bio_X509)>("PEM_read_bio_X509");
  decltype(&::RAND_bytes) RAND_bytes = lib.Get<decltype(RAND_bytes)>("RAND_bytes");
  decltype(&::X509_NAME_print_ex) X509_NAME_print_ex = lib.Get<decltype(X509_NAME_print_ex)>("X509_NAME_print_ex");
  decltype(&::X509_STORE_CTX_get0_cert) X509_STORE_CTX_get0_cert =
      lib.Get<decltype(X509_STORE_CTX_get0_cert)>("X509_STORE_CTX_get0_cert");
  decltype(&::X509_STORE_CTX_get0_untrusted) X509_STORE_CTX_get0_untrusted =
      lib.Get<decltype(X509_STORE_CTX_get0_untrusted)>("X509_STORE_CTX_get0_untrusted");
  decltype(&::X509_STORE_CTX_get_ex_data) X509_STORE_CTX_get_ex_data =
      lib.Get<decltype(X509_STORE_CTX_get_ex_data)>("X509_STORE_CTX_get_ex_data");
  decltype(&::X509_STORE_CTX_set_error) X509_STORE_CTX_set_error =
      lib.Get<decltype(X509_STORE_CTX_set_error)>("X509_STORE_CTX_set_error");
  decltype(&::X509_STORE_add_cert) X509_STORE_add_cert = lib.Get<decltype(X509_STORE_add_cert)>("X509_STORE_add_cert");
  decltype(&::X509_STORE_free) X509_STORE_free = lib.Get<decltype(X509_STORE_free)>("X509_STORE_free");
  decltype(&::X509_STORE_new) X509_STORE_new = lib.Get<decltype(X509_STORE_new)>("X509_STORE_new");
  decltype(&::X509_check_private_key) X509_check_private_key =
      lib.Get<decltype(X509_check_private_key)>("X509_check_private_key");
  decltype(&::X509_free) X509_free = lib.Get<decltype(X509_free)>("X509_free");
  decltype(&::X509_get0_notAfter) X509_get0_notAfter = lib.Get<decltype(X509_get0_notAfter)>("X509_get0_notAfter");
  decltype(&::X509_get_issuer_name) X509_get_issuer_name =
      lib.Get<decltype(X509_get_issuer_name)>("X509_get_issuer_name");
  decltype(&::X509_get_subject_name) X509_get_subject_name =
      lib.Get<decltype(X509_get_subject_name)>("X509_get_subject_name");
  decltype(&::X509_up_ref) X509_up_ref = lib.Get<decltype(X509_up_ref)>("X509_up_ref");
  decltype(&::X509_verify_cert) X509_verify_cert = lib.Get<decltype(X509_verify_cert)>("X509_verify_cert");
  decltype(&::i2d_X509) i2d_X509 = lib.Get<decltype(i2d_X509)>("i2d_X509");
};

// libssl's table, filled in one pass like Crypto's. Opening libssl also loads libcrypto as its
// dependency, but the Crypto table is still built separately, on the first call that goes through
// libcrypto().
struct Ssl {
  Library lib{"libssl.so.3"};
  decltype(&::SSL_CIPHER_find) SSL_CIPHER_find = lib.Get<decltype(SSL_CIPHER_find)>("SSL_CIPHER_find");
  decltype(&::SSL_CIPHER_get_name) SSL_CIPHER_get_name = lib.Get<decltype(SSL_CIPHER_get_name)>("SSL_CIPHER_get_name");
  decltype(&::SSL_CIPHER_get_protocol_id) SSL_CIPHER_get_protocol_id =
      lib.Get<decltype(SSL_CIPHER_get_protocol_id)>("SSL_CIPHER_get_protocol_id");
  // Much of the SSL_CTX interface consists of macros over this function, for example
  // SSL_CTX_set_min_proto_version, so it needs an entry even where no caller names it.
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = lib.Get<decltype(SSL_CTX_ctrl)>("SSL_CTX_ctrl");
  decltype(&::SSL_CTX_free) SSL_CTX_free = lib.Get<decltype(SSL_CTX_free)>("SSL_CTX_free");
  decltype(&::SSL_CTX_get_ex_data) SSL_CTX_get_ex_data = lib.Get<decltype(SSL_CTX_get_ex_data)>("SSL_CTX_get_ex_data");
  decltype(&::SSL_CTX_new) SSL_CTX_new = lib.Get<decltype(SSL_CTX_new)>("SSL_CTX_new");
  decltype(&::SSL_CTX_set1_cert_store) SSL_CTX_set1_cert_store =
      lib.Get<decltype(SSL_CTX_set1_cert_store)>("SSL_CTX_set1_cert_store");
  decltype(&::SSL_CTX_set_cert_verify_callback) SSL_CTX_set_cert_verify_callback =
      lib.Get<decltype(SSL_CTX_set_cert_verify_callback)>("SSL_CTX_set_cert_verify_callback");
  decltype(&::SSL_CTX_set_cipher_list) SSL_CTX_set_cipher_list =
      lib.Get<decltype(SSL_CTX_set_cipher_list)>("SSL_CTX_set_cipher_list");
  decltype(&::SSL_CTX_set_ciphersuites) SSL_CTX_set_ciphersuites =
      lib.Get<decltype(SSL_CTX_set_ciphersuites)>("SSL_CTX_set_ciphersuites");
  decltype(&::SSL_CTX_set_ex_data) SSL_CTX_set_ex_data = lib.Get<decltype(SSL_CTX_set_ex_data)>("SSL_CTX_set_ex_data");
  decltype(&::SSL_CTX_set_info_callback) SSL_CTX_set_info_callback =
      lib.Get<decltype(SSL_CTX_set_info_callback)>("SSL_CTX_set_info_callback");
  decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = lib.Get<decltype(SSL_CTX_set_verify)>("SSL_CTX_set_verify");
  decltype(&::SSL_CTX_use_PrivateKey) SSL_CTX_use_PrivateKey =
      lib.Get<decltype(SSL_CTX_use_PrivateKey)>("SSL_CTX_use_PrivateKey");
  decltype(&::SSL_CTX_use_certificate) SSL_CTX_use_certificate =
      lib.Get<decltype(SSL_CTX_use_certificate)>("SSL_CTX_use_certificate");
  decltype(&::SSL_free) SSL_free = lib.Get<decltype(SSL_free)>("SSL_free");
  decltype(&::SSL_get_SSL_CTX) SSL_get_SSL_CTX = lib.Get<decltype(SSL_get_SSL_CTX)>("SSL_get_SSL_CTX");
  decltype(&::SSL_get_current_cipher) SSL_get_current_cipher =
      lib.Get<decltype(SSL_get_current_cipher)>("SSL_get_current_cipher");
  decltype(&::SSL_get_ex_data_X509_STORE_CTX_idx) SSL_get_ex_data_X509_STORE_CTX_idx =
      lib.Get<decltype(SSL_get_ex_data_X509_STORE_CTX_idx)>("SSL_get_ex_data_X509_STORE_CTX_idx");
  decltype(&::SSL_get_pending_cipher) SSL_get_pending_cipher =
      lib.Get<decltype(SSL_get_pending_cipher)>("SSL_get_pending_cipher");
  decltype(&::SSL_get_servername) SSL_get_servername = lib.Get<decltype(SSL_get_servername)>("SSL_get_servername");
  decltype(&::SSL_new) SSL_new = lib.Get<decltype(SSL_new)>("SSL_new");
  decltype(&::SSL_version) SSL_version = lib.Get<decltype(SSL_version)>("SSL_version");
  decltype(&::TLS_client_method) TLS_client_method = lib.Get<decltype(TLS_client_method)>("TLS_client_method");
  decltype(&::TLS_method) TLS_method = lib.Get<decltype(TLS_method)>("TLS_method");
};

// Threads that arrive together during the first call wait for one construction, and later calls
// return the finished table. It is never destroyed in any way that matters, because Library has no
// destructor and the other members are plain pointers, so cleanup code that runs at exit can still
// free OpenSSL objects.
const Crypto &libcrypto() {
  static const Crypto c;
  return c;
}

// Kept separate from libcrypto() so that neither static is initialized from within the other; the
// order in which the two are first used is therefore free.
const Ssl &libssl() {
  static const Ssl s;
  return s;
}

}  // namespace
}  // namespace quorvand::core::lazylib

using quorvand::core::lazylib::libcrypto;
using quorvand::core::lazylib::libssl;

extern "C" {

int ASN1_TIME_to_tm(const ASN1_TIME *s, struct tm *tm) { return libcrypto().ASN1_TIME_to_tm(s, tm); }
// BIO operations such as BIO_get_mem_data and BIO_pending are macros that arrive here with a cmd
// number. What larg and parg mean depends on cmd, so both are passed on untouched.
long BIO_ctrl(BIO *bp, int cmd, long larg, void *parg) { return libcrypto().BIO_ctrl(bp, cmd, larg, parg); }
int BIO_free(BIO *a) { return libcrypto().BIO_free(a); }
BIO *BIO_new(const BIO_METHOD *type) { return libcrypto().BIO_new(type); }
BIO *BIO_new_mem_buf(const void *buf, int len) { return libcrypto().BIO_new_mem_buf(buf, len); }
const BIO_METHOD *BIO_s_mem() { return libcrypto().BIO_s_mem(); }
// OPENSSL_free is a macro over this function that adds the caller's file and line. Memory that
// OpenSSL allocated should be released this way and not with free(), since the library may use
// another allocator.
void CRYPTO_free(void *ptr, const char *file, int line) { libcrypto().CRYPTO_free(ptr, file, line); }
// The returned index is what the get_ex_data and set_ex_data calls take as idx; -1 reports
// failure. The callbacks are stored by libcrypto and must stay valid as long as objects of that
// class exist.
int CRYPTO_get_ex_new_index(int class_index, long argl, void *argp, CRYPTO_EX_new *new_func, CRYPTO_EX_dup *dup_func,
                            CRYPTO_EX_free *free_func) {
  return libcrypto().CRYPTO_get_ex_new_index(class_index, argl, argp, new_func, dup_func, free_func);
}
void ERR_clear_error() { libcrypto().ERR_clear_error(); }
void ERR_error_string_n(unsigned long e, char *buf, size_t len) { libcrypto().ERR_error_string_n(e, buf, len); }
// Removes the oldest error from the calling thread's queue and returns 0 when the queue is empty.
// libssl reports into the same queue, so this also yields TLS errors. ERR_clear_error before an
// operation keeps older entries from being taken for its own.
unsigned long ERR_get_error() { return libcrypto().ERR_get_error(); }
// Last step of a digest: EVP_DigestInit_ex, any number of EVP_DigestUpdate calls, then this. The
// context can't take more data afterwards until it is initialized again; to read an intermediate
// digest, finish a copy made with EVP_MD_CTX_copy_ex.
int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s) {
  return libcrypto().EVP_DigestFinal_ex(ctx, md, s);
}
int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *impl) {
  return libcrypto().EVP_DigestInit_ex(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *d, size_t cnt) { return libcrypto().EVP_DigestUpdate(ctx, d, cnt); }
// One-shot form for data that is already in memory; md receives 32 bytes.
unsigned char *SHA256(const unsigned char *d, size_t n, unsigned char *md) { return libcrypto().SHA256(d, n, md); }
// Returns 3 bytes for each 4 characters and counts padding as data: "QQ==" gives 3 although it
// encodes one byte, so the caller has to subtract the number of = signs. A negative result means
// invalid input.
int EVP_DecodeBlock(unsigned char *t, const unsigned char *f, int n) { return libcrypto().EVP_DecodeBlock(t, f, n); }
// Writes 4 characters for each started group of 3 bytes and a terminating null that the result
// doesn't count: 4 input bytes return 8 and need room for 9.
int EVP_EncodeBlock(unsigned char *t, const unsigned char *f, int n) { return libcrypto().EVP_EncodeBlock(t, f, n); }
int EVP_MD_CTX_copy_ex(EVP_MD_CTX *out, const EVP_MD_CTX *in) { return libcrypto().EVP_MD_CTX_copy_ex(out, in); }
void EVP_MD_CTX_free(EVP_MD_CTX *ctx) { libcrypto().EVP_MD_CTX_free(ctx); }
EVP_MD_CTX *EVP_MD_CTX_new() { return libcrypto().EVP_MD_CTX_new(); }
int EVP_MD_get_size(const EVP_MD *md) { return libcrypto().EVP_MD_get_size(md); }
void EVP_PKEY_free(EVP_PKEY *pkey) { libcrypto().EVP_PKEY_free(pkey); }
int EVP_default_properties_is_fips_enabled(OSSL_LIB_CTX *libctx) {
  return libcrypto().EVP_default_properties_is_fips_enabled(libctx);
}
const EVP_MD *EVP_md5() { return libcrypto().EVP_md5(); }
const EVP_MD *EVP_sha1() { return libcrypto().EVP_sha1(); }
const EVP_MD *EVP_sha256() { return libcrypto().EVP_sha256(); }
const EVP_MD *EVP_sha384() { return libcrypto().EVP_sha384(); }
const EVP_MD *EVP_sha512() { return libcrypto().EVP_sha512(); }
// Returns -1 for a null stack, so a loop that runs while i is less than the result does nothing in
// that case.
int OPENSSL_sk_num(const OPENSSL_STACK *st) { return libcrypto().OPENSSL_sk_num(st); }
void *OPENSSL_sk_value(const OPENSSL_STACK *st, int i) { return libcrypto().OPENSSL_sk_value(st, i); }
// Returned by value. It is the terminator of an OSSL_PARAM array, and OSSL_PROVIDER_get_params
// walks its array until it meets this element.
OSSL_PARAM OSSL_PARAM_construct_end() { return libcrypto().OSSL_PARAM_construct_end(); }
// Describes a char* variable that the provider will point at its own string. That string isn't
// copied, so it must not be freed and shouldn't be used after the provider is unloaded.
OSSL_PARAM OSSL_PARAM_construct_utf8_ptr(const char *key, char **buf, size_t bsize) {
  return libcrypto().OSSL_PARAM_construct_utf8_ptr(key, buf, bsize);
}
int OSSL_PROVIDER_available(OSSL_LIB_CTX *libctx, const char *name) {
  return libcrypto().OSSL_PROVIDER_available(libctx, name);
}
int OSSL_PROVIDER_get_params(const OSSL_PROVIDER *prov, OSSL_PARAM params[]) {
  return libcrypto().OSSL_PROVIDER_get_params(prov, params);
}
// A successful load is balanced by one OSSL_PROVIDER_unload; null reports failure.
OSSL_PROVIDER *OSSL_PROVIDER_load(OSSL_LIB_CTX *libctx, const char *name) {
  return libcrypto().OSSL_PROVIDER_load(libctx, name);
}
int OSSL_PROVIDER_unload(OSSL_PROVIDER *prov) { return libcrypto().OSSL_PROVIDER_unload(prov); }
const char *OpenSSL_version(int type) { return libcrypto().OpenSSL_version(type); }
// Despite its name, out is the BIO that the PEM text is read from. A new key is returned for the
// caller to release with EVP_PKEY_free, and null means that none could be read.
EVP_PKEY *PEM_read_bio_PrivateKey(BIO *out, EVP_PKEY **x, pem_password_cb *cb, void *u) {
  return libcrypto().PEM_read_bio_PrivateKey(out, x, cb, u);
}
// Reads one certificate and leaves the BIO after it, so repeated calls walk through a bundle. The
// end of the bundle also shows as null, with an error left in the queue.
X509 *PEM_read_bio_X509(BIO *out, X509 **x, pem_password_cb *cb, void *u) {
  return libcrypto().PEM_read_bio_X509(out, x, cb, u);
}
// Returns 1 on success. With any other result the contents of buf must not be used as random data,
// so the status is handed back for the caller to test.
int RAND_bytes(unsigned char *buf, int num) { return libcrypto().RAND_bytes(buf, num); }
int X509_NAME_print_ex(BIO *out, const X509_NAME *nm, int indent, unsigned long flags) {
  return libcrypto().X509_NAME_print_ex(out, nm, indent, flags);
}
// The get0 in the name marks a borrowed pointer: the certificate belongs to the context, and a
// caller that wants to keep it longer takes a reference with X509_up_ref.
X509 *X509_STORE_CTX_get0_cert(const X509_STORE_CTX *ctx) { return libcrypto().X509_STORE_CTX_get0_cert(ctx); }
struct stack_st_X509 *X509_STORE_CTX_get0_untrusted(const X509_STORE_CTX *ctx) {
  return libcrypto().X509_STORE_CTX_get0_untrusted(ctx);
}
// During a TLS handshake, the idx from SSL_get_ex_data_X509_STORE_CTX_idx makes this return the
// SSL being verified. The index comes through libssl's table and is used through libcrypto's,
// which works because both share one libcrypto.
void *X509_STORE_CTX_get_ex_data(const X509_STORE_CTX *ctx, int idx) {
  return libcrypto().X509_STORE_CTX_get_ex_data(ctx, idx);
}
void X509_STORE_CTX_set_error(X509_STORE_CTX *ctx, int s) { libcrypto().X509_STORE_CTX_set_error(ctx, s); }
// The store takes its own reference, so the caller still has to release x with X509_free.
int X509_STORE_add_cert(X509_STORE *ctx, X509 *x) { return libcrypto().X509_STORE_add_cert(ctx, x); }
void X509_STORE_free(X509_STORE *v) { libcrypto().X509_STORE_free(v); }
X509_STORE *X509_STORE_new() { return libcrypto().X509_STORE_new(); }
int X509_check_private_key(const X509 *x509, const EVP_PKEY *pkey) {
  return libcrypto().X509_check_private_key(x509, pkey);
}
void X509_free(X509 *a) { libcrypto().X509_free(a); }
// Borrowed from the certificate, so it has to be used, for instance by ASN1_TIME_to_tm, before the
// certificate is freed.
const ASN1_TIME *X509_get0_notAfter(const X509 *x) { return libcrypto().X509_get0_notAfter(x); }
X509_NAME *X509_get_issuer_name(const X509 *a) { return libcrypto().X509_get_issuer_name(a); }
X509_NAME *X509_get_subject_name(const X509 *a) { return libcrypto().X509_get_subject_name(a); }
int X509_up_ref(X509 *x) { return libcrypto().X509_up_ref(x); }
int X509_verify_cert(X509_STORE_CTX *ctx) { return libcrypto().X509_verify_cert(ctx); }
// With a null out it returns just the length of the DER form. When *out points to a buffer, the
// pointer is moved past the bytes written, so callers pass a copy of the buffer's address.
int i2d_X509(const X509 *a, unsigned char **out) { return libcrypto().i2d_X509(a, out); }

// ptr points to the two bytes that identify a cipher suite on the wire. SSL_CIPHER_get_protocol_id
// goes the other way and gives the same id as a number, such as 0x1301 for TLS_AES_128_GCM_SHA256.
const SSL_CIPHER *SSL_CIPHER_find(SSL *ssl, const unsigned char *ptr) { return libssl().SSL_CIPHER_find(ssl, ptr); }
const char *SSL_CIPHER_get_name(const SSL_CIPHER *c) { return libssl().SSL_CIPHER_get_name(c); }
uint16_t SSL_CIPHER_get_protocol_id(const SSL_CIPHER *c) { return libssl().SSL_CIPHER_get_protocol_id(c); }
long SSL_CTX_ctrl(SSL_CTX *ctx, int cmd, long larg, void *parg) { return libssl().SSL_CTX_ctrl(ctx, cmd, larg, parg); }
void SSL_CTX_free(SSL_CTX *ctx) { libssl().SSL_CTX_free(ctx); }
void *SSL_CTX_get_ex_data(const SSL_CTX *ssl, int idx) { return libssl().SSL_CTX_get_ex_data(ssl, idx); }
SSL_CTX *SSL_CTX_new(const SSL_METHOD *meth) { return libssl().SSL_CTX_new(meth); }
// The set1 form takes a reference of its own, so the caller keeps its reference and still frees
// the store.
void SSL_CTX_set1_cert_store(SSL_CTX *ctx, X509_STORE *store) { libssl().SSL_CTX_set1_cert_store(ctx, store); }
// The callback replaces the whole chain verification, and its result decides whether the peer is
// accepted. libssl calls it with arg during the handshake, so arg must live as long as handshakes
// can run on this context. Calls it makes to the X509 functions go back through libcrypto(), whose
// static is separate from the one that led here.
void SSL_CTX_set_cert_verify_callback(SSL_CTX *ctx, int (*cb)(X509_STORE_CTX *, void *), void *arg) {
  libssl().SSL_CTX_set_cert_verify_callback(ctx, cb, arg);
}
// Covers the suites up to TLS 1.2; those of TLS 1.3 are set separately with
// SSL_CTX_set_ciphersuites.
int SSL_CTX_set_cipher_list(SSL_CTX *ctx, const char *str) { return libssl().SSL_CTX_set_cipher_list(ctx, str); }
int SSL_CTX_set_ciphersuites(SSL_CTX *ctx, const char *str) { return libssl().SSL_CTX_set_ciphersuites(ctx, str); }
int SSL_CTX_set_ex_data(SSL_CTX *ssl, int idx, void *data) { return libssl().SSL_CTX_set_ex_data(ssl, idx, data); }
void SSL_CTX_set_info_callback(SSL_CTX *ctx, void (*cb)(const SSL *ssl, int type, int val)) {
  libssl().SSL_CTX_set_info_callback(ctx, cb);
}
void SSL_CTX_set_verify(SSL_CTX *ctx, int mode, SSL_verify_cb callback) {
  libssl().SSL_CTX_set_verify(ctx, mode, callback);
}
// The context takes its own reference to the key, as SSL_CTX_use_certificate does for the
// certificate, so the caller's EVP_PKEY_free and X509_free are still due.
int SSL_CTX_use_PrivateKey(SSL_CTX *ctx, EVP_PKEY *pkey) { return libssl().SSL_CTX_use_PrivateKey(ctx, pkey); }
int SSL_CTX_use_certificate(SSL_CTX *ctx, X509 *x) { return libssl().SSL_CTX_use_certificate(ctx, x); }
void SSL_free(SSL *ssl) { libssl().SSL_free(ssl); }
SSL_CTX *SSL_get_SSL_CTX(const SSL *ssl) { return libssl().SSL_get_SSL_CTX(ssl); }
const SSL_CIPHER *SSL_get_current_cipher(const SSL *s) { return libssl().SSL_get_current_cipher(s); }
int SSL_get_ex_data_X509_STORE_CTX_idx() { return libssl().SSL_get_ex_data_X509_STORE_CTX_idx(); }
// The cipher being negotiated, which may be known before SSL_get_current_cipher reports it as in
// use. Both can return null, and the object belongs to OpenSSL.
const SSL_CIPHER *SSL_get_pending_cipher(const SSL *s) { return libssl().SSL_get_pending_cipher(s); }
const char *SSL_get_servername(const SSL *s, const int type) { return libssl().SSL_get_servername(s, type); }
// The connection holds a reference to ctx, so the caller may release its own with SSL_CTX_free
// while the connection lives.
SSL *SSL_new(SSL_CTX *ctx) { return libssl().SSL_new(ctx); }
int SSL_version(const SSL *ssl) { return libssl().SSL_version(ssl); }
// The method table returned here is static data inside libssl, so there is nothing to free; it is
// meant to be handed to SSL_CTX_new.
const SSL_METHOD *TLS_client_method() { return libssl().TLS_client_method(); }
const SSL_METHOD *TLS_method() { return libssl().TLS_method(); }

}  // extern "C"

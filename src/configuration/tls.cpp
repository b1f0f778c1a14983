/*
 * Checks the TLS and compression texts of the configuration and turns lists of cipher suites and
 * key-exchange groups into numeric codes. Verifying and converting share one list walker and the
 * same name tables, so they agree on what an item is. They differ on unknown names: verifying
 * stops at the first, converting skips it without a word, so a list has to be verified before it
 * is converted.
 */
#include "configuration/tls.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <charconv>
#include <map>
#include <memory>
#include <string>

#include "configuration/util.h"

namespace quorvand::configuration {
namespace {

struct namedCode {
  std::string_view name;
  uint16_t code;
};

// The suites an output may ask for, with their IANA codes: first those
// considered secure, then the older ones kept for servers that need them.
constexpr namedCode kCipherSuites[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
};

// Key-exchange groups with their codes in the IANA Supported Groups registry.
constexpr namedCode kCurvePreferences[] = {
    {"P256", 23},
    {"P384", 24},
    {"P521", 25},
    {"X25519", 29},
    {"SECP256R1MLKEM768", 4587},
    {"X25519MLKEM768", 4588},
    {"SECP384R1MLKEM1024", 4589},
};

using codeMap = std::map<std::string, uint16_t, std::less<>>;

// Changes only a to z, whatever the locale. Lookups pass each item through here, so table keys
// must be in capitals to be found.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The suites of kCipherSuites that the linked TLS library implements.
// Asking the library keeps a suite it no longer offers out of the table, so
// the configuration refuses it instead of the handshake quietly leaving it
// out.
codeMap buildCipherSuiteMap() {
  codeMap m;
  // SSL_CIPHER_find needs an SSL object, so a context and a connection are made just for the
  // questions below and never connected. Both are freed on every return path.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
  // With an empty table every named suite counts as unknown; only the empty list still passes.
  if (!ctx) return m;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl) return m;
  for (const auto& suite : kCipherSuites) {
    // The lookup takes the code as two bytes, high byte first: 0xC02F becomes C0, 2F.
    const unsigned char code[2] = {static_cast<unsigned char>(suite.code >> 8),
                                   static_cast<unsigned char>(suite.code & 0xFF)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl.get(), code);
    if (cipher == nullptr) continue;
    m.emplace(upperASCII(suite.name), suite.code);
  }
  return m;
}

// The static local is initialised once, even when several threads arrive together, and only read
// afterwards.
const codeMap& tlsCipherSuiteMap() {
  static const codeMap m = buildCipherSuiteMap();
  return m;
}

const codeMap& tlsCurvePreferenceMap() {
  static const codeMap m = [] {
    codeMap out;
    // Names go in as written, without upperASCII, so a group added to kCurvePreferences must be
    // spelled in capitals or no lookup will match it.
    for (const auto& curve : kCurvePreferences) out.emplace(std::string(curve.name), curve.code);
    return out;
  }();
  return m;
}

// Calls f(trimmed item, code or nullptr) for every item of a non-empty list;
// stops when f returns false.
template <typename F>
void eachItem(std::string_view list, const codeMap& table, F f) {
  // Without this an empty list would yield one empty item, and verifyList would refuse it.
  if (list.empty()) return;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    // The text after the last comma is an item too, even when empty: "P256, P384," gives P256,
    // P384 and an empty item.
    std::string_view item =
        trimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Only the lookup key is uppercased; f gets the item as written, for use in messages.
    auto it = table.find(upperASCII(item));
    if (!f(item, it == table.end() ? nullptr : &it->second)) return;
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

core::Result<void> verifyList(std::string_view list, const codeMap& table, std::string_view what) {
  std::string bad;
  // A separate flag is needed because the offending item may itself be empty, as in "P256,,P384".
  bool failed = false;
  eachItem(list, table, [&](std::string_view item, const uint16_t* code) {
    if (code != nullptr) return true;
    bad.assign(item);
    failed = true;
    return false;
  });
  if (failed) return core::Fail(fmt::format("invalid {} {}", what, bad));
  return core::Ok();
}

std::vector<uint16_t> convertList(std::string_view list, const codeMap& table) {
  std::vector<uint16_t> codes;
  eachItem(list, table, [&](std::string_view, const uint16_t* code) {
    if (code != nullptr) codes.push_back(*code);
    return true;
  });
  return codes;
}

}  // namespace

core::Result<void> verifyTLSVersionConfiguration(std::string_view text) {
  // Lowercased for the comparison only; the message repeats the text as given.
  std::string v = lowerASCII(text);
  if (v == "tlsv1.2" || v == "tlsv1.3") return core::Ok();
  return core::Fail(fmt::format("invalid TLS version {}, supported are TLSv1.2 and TLSv1.3", text));
}

core::Result<void> verifyTLSCipherSuites(std::string_view list) {
  return verifyList(list, tlsCipherSuiteMap(), "cipher suite");
}

core::Result<void> verifyTLSCurvePreferences(std::string_view list) {
  return verifyList(list, tlsCurvePreferenceMap(), "curve preference");
}

std::vector<uint16_t> ConvertTLSCipherSuites(std::string_view list) { return convertList(list, tlsCipherSuiteMap()); }

std::vector<uint16_t> ConvertTLSCurvePreferences(std::string_view list) {
  return convertList(list, tlsCurvePreferenceMap());
}

// The flag decides, not the level: {0, true} is nocompression, {0, false} a refused text. Words
// are tried before numbers.
std::pair<int, bool> parseCompressionLevel(std::string_view text) {
  std::string word = lowerASCII(text);
  if (word.empty() || word == "default") return {-1, true};
  if (word == "nocompression") return {0, true};
  std::string_view digits = text;
  // std::from_chars accepts a minus sign but no plus, so a leading plus is removed first; a lone
  // "+" then has no digits left and is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {0, false};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The number must use up the whole text, so "5x" and "5 " fail.
  if (ec != std::errc() || end != digits.data() + digits.size()) return {0, false};
  // A plain 0 is refused; level 0 is reached only through the word nocompression. Negative numbers
  // parse and end here.
  if (n < 1 || n > 9) return {0, false};
  return {static_cast<int>(n), true};
}

core::Result<void> verifyCompressionLevel(std::string_view text) {
  if (parseCompressionLevel(text).second) return core::Ok();
  return core::Fail(fmt::format("unexpected compression level: {}", text));
}

}  // namespace quorvand::configuration

/*
 * Turns an algorithm name into a factory, and data into the Base64 text of its digest.
 * GetHashFunction lowercases the name, applies the FIPS rule and copies a factory out of one
 * table. UseHashingFunc hands that factory to digest, which makes a state, writes once and sums
 * once, and then encodes the raw bytes. The state classes put zlib, loops written here and OpenSSL
 * behind the same Hash interface. Besides constant tables, threads share the FIPS query, which a
 * mutex guards.
 */
#include "core/hashx/hashx.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cctype>
#include <map>
#include <mutex>

#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::core::hashx {
namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

// Fills out from its last byte backwards, taking the low eight bits of v each time, so the result
// does not depend on the machine's byte order. 0x091e01de with bytes = 4 becomes 09 1e 01 de.
template <typename T>
void putBigEndian(std::string& out, T v, size_t bytes) {
  out.resize(bytes);
  for (size_t i = bytes; i-- > 0;) {
    out[i] = static_cast<char>(static_cast<uint8_t>(v));
    v >>= 8;
  }
}

// ---- checksums of zlib ----

class adler32Hash final : public Hash {
 public:
  Result<void> Write(std::string_view d) override {
    sum_ = adler32_z(sum_, reinterpret_cast<const Bytef*>(d.data()), d.size());
    return Ok();
  }
  Result<std::string> Sum() override {
    std::string out;
    putBigEndian(out, static_cast<uint32_t>(sum_), 4);
    return out;
  }
  size_t Size() const override { return 4; }

 private:
  // With a null buffer adler32_z returns the required start value, which is 1 and not 0, so the
  // digest of no data is 00000001.
  uLong sum_ = adler32_z(0, nullptr, 0);
};

class crc32IEEEHash final : public Hash {
 public:
  Result<void> Write(std::string_view d) override {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(d.data()), d.size());
    return Ok();
  }
  Result<std::string> Sum() override {
    std::string out;
    putBigEndian(out, static_cast<uint32_t>(crc_), 4);
    return out;
  }
  size_t Size() const override { return 4; }

 private:
  uLong crc_ = crc32_z(0, nullptr, 0);
};

// ---- reflected CRCs that zlib does not offer ----

template <typename T>
struct crcTable {
  std::array<T, 256> entries{};
};

template <typename T>
constexpr crcTable<T> makeCRCTable(T reflected_poly) {
  crcTable<T> t;
  for (unsigned i = 0; i < 256; ++i) {
    T c = static_cast<T>(i);
    // Each step shifts out the low bit and folds the polynomial in when that bit was set. Entry
    // 0x80 reaches 1 after seven steps, and the eighth leaves exactly reflected_poly; entry 0
    // stays 0.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ reflected_poly) : static_cast<T>(c >> 1);
    t.entries[i] = c;
  }
  return t;
}

// The polynomials are written bit-reversed to match the right shifts in makeCRCTable and
// reflectedCRC; the high-bit-first notation of the same polynomial would give different digests.
constexpr auto kCastagnoli = makeCRCTable<uint32_t>(0x82f63b78);
constexpr auto kKoopman = makeCRCTable<uint32_t>(0xeb31d82e);
constexpr auto kISO = makeCRCTable<uint64_t>(0xd800000000000000ull);
constexpr auto kECMA = makeCRCTable<uint64_t>(0xc96c5795d7870f42ull);

// Initial value all ones, final exclusive-or with all ones.
template <typename T>
class reflectedCRC final : public Hash {
 public:
  explicit reflectedCRC(const crcTable<T>& table) : table_(table) {}
  Result<void> Write(std::string_view d) override {
    for (unsigned char b : d) crc_ = table_.entries[(crc_ ^ b) & 0xFF] ^ (crc_ >> 8);
    return Ok();
  }
  Result<std::string> Sum() override {
    std::string out;
    putBigEndian(out, static_cast<T>(~crc_), sizeof(T));
    return out;
  }
  size_t Size() const override { return sizeof(T); }

 private:
  const crcTable<T>& table_;
  T crc_ = static_cast<T>(~T{0});
};

// ---- FNV-1 and FNV-1a ----

template <typename T>
struct fnvParams;
template <>
struct fnvParams<uint32_t> {
  static constexpr uint32_t kOffset = 0x811c9dc5;
  static constexpr uint32_t kPrime = 0x01000193;
};
template <>
struct fnvParams<uint64_t> {
  static constexpr uint64_t kOffset = 0xcbf29ce484222325ull;
  static constexpr uint64_t kPrime = 0x100000001b3ull;
};
using uint128 = unsigned __int128;
template <>
struct fnvParams<uint128> {
  static constexpr uint128 kOffset = (static_cast<uint128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
  static constexpr uint128 kPrime = (static_cast<uint128>(1) << 88) | 0x13b;
};

// kXorFirst picks the order of the two steps, which is all that separates FNV-1a (true) from FNV-1
// (false). The product is meant to wrap at the width of T. In 32-bit FNV-1a the byte "a" first
// turns 0x811c9dc5 into 0x811c9da4, and the multiplication then gives 0xe40c292c.
template <typename T, bool kXorFirst>
class fnvHash final : public Hash {
 public:
  Result<void> Write(std::string_view d) override {
    for (unsigned char b : d) {
      if constexpr (kXorFirst) {
        h_ ^= b;
        h_ *= fnvParams<T>::kPrime;
      } else {
        h_ *= fnvParams<T>::kPrime;
        h_ ^= b;
      }
    }
    return Ok();
  }
  Result<std::string> Sum() override {
    std::string out;
    putBigEndian(out, h_, sizeof(T));
    return out;
  }
  size_t Size() const override { return sizeof(T); }

 private:
  T h_ = fnvParams<T>::kOffset;
};

// ---- OpenSSL digests ----

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Owns one OpenSSL context, so copying is deleted: two owners would free ctx_ twice. A constructor
// cannot return a Result, so a failed set-up is kept in init_error_ for Write and Sum to report.
// opensslError returns at least the text it was given, so an empty init_error_ means that the
// context is ready.
class evpHash final : public Hash {
 public:
  evpHash(const EVP_MD* md, const char* name) : name_(name), ctx_(EVP_MD_CTX_new()), size_(EVP_MD_get_size(md)) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
      init_error_ = opensslError(std::string(name_) + " is not available");
    }
  }
  ~evpHash() override { EVP_MD_CTX_free(ctx_); }
  evpHash(const evpHash&) = delete;
  evpHash& operator=(const evpHash&) = delete;

  Result<void> Write(std::string_view d) override {
    if (!init_error_.empty()) return Fail(init_error_);
    if (EVP_DigestUpdate(ctx_, d.data(), d.size()) != 1) return Fail(opensslError(std::string(name_) + " update failed"));
    return Ok();
  }
  Result<std::string> Sum() override {
    if (!init_error_.empty()) return Fail(init_error_);
    // The buffer has room for OpenSSL's longest digest and is cut to the reported length.
    // Finalising ends the context, so this state cannot be summed twice, unlike the checksum
    // classes, whose Sum leaves them unchanged.
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
      return Fail(opensslError(std::string(name_) + " final failed"));
    }
    out.resize(len);
    return out;
  }
  size_t Size() const override { return size_ > 0 ? static_cast<size_t>(size_) : 0; }

 private:
  const char* name_;
  EVP_MD_CTX* ctx_;
  int size_;
  std::string init_error_;
};

Factory evpFactory(const EVP_MD* (*md)(), const char* name) {
  return [md, name] { return std::unique_ptr<Hash>(new evpHash(md(), name)); };
}

// The arguments are copied into the closure, so the CRC tables are passed with std::cref. Each
// reflectedCRC then refers to the namespace-level constant; without it, table_ would point at a
// copy that dies with the factory.
template <typename H, typename... Args>
Factory make(Args... args) {
  return [=] { return std::unique_ptr<Hash>(new H(args...)); };
}

// std::less<> lets a string_view be looked up without building a string. Keys must be lowercase,
// because GetHashFunction lowercases the name before it searches.
const std::map<std::string, Factory, std::less<>>& hashFactories() {
  static const auto* table = new std::map<std::string, Factory, std::less<>>{
      {"adler-32", make<adler32Hash>()},
      {"crc-32", make<crc32IEEEHash>()},
      {"crc-32-ieee", make<crc32IEEEHash>()},
      {"crc-32-castagnoli", make<reflectedCRC<uint32_t>>(std::cref(kCastagnoli))},
      {"crc-32-koopman", make<reflectedCRC<uint32_t>>(std::cref(kKoopman))},
      {"crc-64", make<reflectedCRC<uint64_t>>(std::cref(kISO))},
      {"crc-64-iso", make<reflectedCRC<uint64_t>>(std::cref(kISO))},
      {"crc-64-ecma", make<reflectedCRC<uint64_t>>(std::cref(kECMA))},
      {"fnv-1", make<fnvHash<uint64_t, false>>()},
      {"fnv-1-64", make<fnvHash<uint64_t, false>>()},
      {"fnv-1-32", make<fnvHash<uint32_t, false>>()},
      {"fnv-1-128", make<fnvHash<uint128, false>>()},
      {"fnv-1a", make<fnvHash<uint64_t, true>>()},
      {"fnv-1a-64", make<fnvHash<uint64_t, true>>()},
      {"fnv-1a-32", make<fnvHash<uint32_t, true>>()},
      {"fnv-1a-128", make<fnvHash<uint128, true>>()},
      {"md5", evpFactory(EVP_md5, "md5")},
      {"sha1", evpFactory(EVP_sha1, "sha1")},
      {"sha256", evpFactory(EVP_sha256, "sha256")},
      {"sha384", evpFactory(EVP_sha384, "sha384")},
      {"sha512", evpFactory(EVP_sha512, "sha512")},
  };
  return *table;
}

bool fipsDisallowed(std::string_view lower) { return lower == "md5" || lower == "sha1"; }

// The lookup result is dereferenced unchecked, so kFallback must be a key of the table.
const Factory& fallbackFactory() { return hashFactories().find(kFallback)->second; }

struct fipsState {
  std::mutex mu;
  std::function<bool()> query;
};
fipsState& fips() {
  static auto* s = new fipsState();
  return *s;
}

Result<std::string> digest(std::string_view data, const Factory& factory) {
  std::unique_ptr<Hash> h = factory();
  if (!h) return Fail("no hash state");
  if (auto w = h->Write(data); !w) return Fail(w.error());
  return h->Sum();
}

}  // namespace

bool FIPSEnabled() {
  std::function<bool()> q;
  {
    std::lock_guard lock(fips().mu);
    // Copied under the lock but called after its release, so a query that itself calls
    // SetFIPSQuery does not deadlock.
    q = fips().query;
  }
  if (q) return q();
  return EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

void SetFIPSQuery(std::function<bool()> query) {
  std::lock_guard lock(fips().mu);
  fips().query = std::move(query);
}

Factory GetHashFunction(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty()) return fallbackFactory();
  // Tested before the lookup, because the table does hold md5 and sha1. The mode matters only
  // here: a factory obtained earlier keeps its algorithm when the mode changes.
  if (fipsDisallowed(lower) && FIPSEnabled()) {
    logger().Warn().Printf("FIPS 140 is enabled, but hash algorithm {} is not FIPS 140 approved, falling back to {}",
                           text::Quote(name), kFallback);
    return fallbackFactory();
  }
  const auto& table = hashFactories();
  if (auto it = table.find(lower); it != table.end()) return it->second;
  logger().Warn().Printf("unknown hash algorithm {}, falling back to {}", text::Quote(name), kFallback);
  return fallbackFactory();
}

std::string UseHashingFunc(std::string_view data, const Factory& factory) {
  auto sum = digest(data, factory);
  if (!sum) {
    logger().Warn().Printf("hash function failed ({}), falling back to {}", sum.error().Message(), kFallback);
    sum = digest(data, fallbackFactory());
    if (!sum) {
      logger().Error().Printf("fallback hash function {} failed: {}", kFallback, sum.error().Message());
      return {};
    }
  }
  return encodeURLBase64(*sum);
}

std::string encodeURLBase64(std::string_view raw) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL, hence the
  // extra byte. A 32-byte digest needs 44 + 1; the resize to n drops the NUL, and removing one "="
  // leaves 43.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace quorvand::core::hashx

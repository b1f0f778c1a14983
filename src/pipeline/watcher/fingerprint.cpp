/*
 * Encodes named values as bytes and hashes them with SHA-256. Each public writer starts with tag,
 * which puts down a kind byte and the name, and then adds its value through text, uvarint or raw
 * bytes. All of these end in write, the one place that feeds both the digest and the test tap. The
 * encoding is part of the result: changing a kind number, a marker or an order changes the sums of
 * otherwise equal input.
 */
#include "pipeline/watcher/fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <variant>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "core/timefmt/timefmt.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline::watcher {

// Owns the OpenSSL context. Construction aborts the process if SHA-256 cannot be set up, so the
// other methods need not check for a missing context.
struct Fingerprint::Digest {
  EVP_MD_CTX* ctx = nullptr;
  Digest() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      core::log::ForName("quorvand/pipeline/watcher").Error().Printf("internal: SHA-256 cannot be set up");
      std::abort();
    }
  }
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

Fingerprint::Fingerprint() : h_(std::make_unique<Digest>()) {}
// Defaulted here because unique_ptr needs the complete Digest to delete it, and the header only
// declares that type.
Fingerprint::~Fingerprint() = default;
// The moved-from object has no Digest left, so it may only be destroyed or assigned to.
Fingerprint::Fingerprint(Fingerprint&&) noexcept = default;
Fingerprint& Fingerprint::operator=(Fingerprint&&) noexcept = default;

void Fingerprint::write(std::string_view bytes) {
  if (bytes.empty()) return;
  EVP_DigestUpdate(h_->ctx, bytes.data(), bytes.size());
  if (tap_) tap_(bytes);
}

void Fingerprint::uvarint(uint64_t x) {
  // Ten bytes are enough for 64 bits at seven bits each.
  char scratch[10];
  size_t n = 0;
  // Lowest seven bits first, with the high bit meaning that more follow: 300 gives 0xac, then
  // 0x02. Zero skips the loop and still writes one byte.
  while (x >= 0x80) {
    scratch[n++] = static_cast<char>((x & 0x7f) | 0x80);
    x >>= 7;
  }
  scratch[n++] = static_cast<char>(x);
  write(std::string_view(scratch, n));
}

void Fingerprint::text(std::string_view s) {
  // Without the length, "ab" then "c" would write the same bytes as "a" then "bc".
  uvarint(s.size());
  write(s);
}

// The kinds in use are 1 to 4, 6, 7 and 9; a new kind needs a number of its own, or equal names
// and values of two types could collide.
void Fingerprint::tag(uint8_t kind, std::string_view name) {
  char k = static_cast<char>(kind);
  write(std::string_view(&k, 1));
  text(name);
}

Fingerprint& Fingerprint::String(std::string_view name, std::string_view value) {
  tag(1, name);
  text(value);
  return *this;
}

Fingerprint& Fingerprint::Bool(std::string_view name, bool value) {
  tag(2, name);
  char b = value ? 1 : 0;
  write(std::string_view(&b, 1));
  return *this;
}

Fingerprint& Fingerprint::Int(std::string_view name, int64_t value) {
  tag(3, name);
  // A negative number wraps to its unsigned form, so -1 takes all ten bytes.
  uvarint(static_cast<uint64_t>(value));
  return *this;
}

Fingerprint& Fingerprint::Float(std::string_view name, double value) {
  tag(4, name);
  // Hashes the bit pattern, so 0.0 and -0.0 differ although they compare equal.
  uvarint(std::bit_cast<uint64_t>(value));
  return *this;
}

Fingerprint& Fingerprint::Map(std::string_view name, const std::map<std::string, std::string>* value) {
  tag(6, name);
  if (value == nullptr) {
    uvarint(0);
    return *this;
  }
  uvarint(value->size());
  // std::map orders its keys by byte already.
  for (const auto& [k, v] : *value) {
    text(k);
    text(v);
  }
  return *this;
}

Fingerprint& Fingerprint::Set(std::string_view name, const std::vector<std::string>& value) {
  tag(7, name);
  // Only views are sorted; they stay valid because `value` outlives the call.
  std::vector<std::string_view> sorted(value.begin(), value.end());
  std::sort(sorted.begin(), sorted.end());
  uvarint(sorted.size());
  for (auto s : sorted) text(s);
  return *this;
}

namespace {

// The default text of a field value that is neither a text nor a list of
// texts: numbers, booleans, times, absent.
std::string defaultText(const FieldValue& v) {
  struct Visit {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    // A null reference reads like an absent value.
    std::string operator()(const TextRef& s) const { return s ? *s : std::string("<nil>"); }
    std::string operator()(const TextList&) const { return {}; }
    // Fields handles lists itself; only a null list reference gets here, and it gives an empty
    // text.
    std::string operator()(const TextListRef&) const { return {}; }
    std::string operator()(const Time& t) const {
      return core::timefmt::Format(t, core::timefmt::UTCZone(), "2006-01-02 15:04:05.999999999 -0700 MST");
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return core::text::FormatFloat(d); }
  };
  return std::visit(Visit{}, v);
}

}  // namespace

Fingerprint& Fingerprint::Fields(std::string_view name, const EventFields* value) {
  tag(9, name);
  if (value == nullptr) {
    uvarint(0);
    return *this;
  }
  uvarint(value->V.size());
  // FieldMap iterates in ascending byte order of the names.
  for (const auto& [field, v] : value->V) {
    text(field);
    const TextList* list = std::get_if<TextList>(&v);
    // A null reference leaves `list` null and falls through to the "v" branch.
    if (const auto* ref = std::get_if<TextListRef>(&v); ref != nullptr && *ref) list = ref->get();
    if (list != nullptr) {
      // The markers "S", "s" and "v" keep a list, a text and other values apart, so the text "5"
      // and the number 5 differ.
      write("S");
      std::vector<std::string_view> sorted(list->begin(), list->end());
      std::sort(sorted.begin(), sorted.end());
      uvarint(sorted.size());
      for (auto s : sorted) text(s);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      write("s");
      text(*s);
    } else if (const auto* r = std::get_if<TextRef>(&v); r != nullptr && *r) {
      write("s");
      text(**r);
    } else {
      write("v");
      text(defaultText(v));
    }
  }
  return *this;
}

std::string Fingerprint::Sum() const {
  // Finalising ends a context, so a copy is finished and h_ can take more input.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, h_->ctx) != 1 || EVP_DigestFinal_ex(copy, digest, &n) != 1) {
    core::log::ForName("quorvand/pipeline/watcher").Error().Printf("internal: SHA-256 cannot be finished");
    std::abort();
  }
  EVP_MD_CTX_free(copy);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace quorvand::pipeline::watcher

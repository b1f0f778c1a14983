/*
 * Makes time-ordered identifiers and random UUIDs. A generator reads its clock, lets sequenceState
 * choose a second and a sequence value, and packs these with the process salt into an ID64 or
 * ID128, whose text is the big-endian bytes in base32. The atomic word in sequenceState is the
 * only state that concurrent New calls change, so they need no lock. The clock and random source
 * are replaceable, and the system's own are filled in where a caller gives none.
 */
#include "core/generator/generator.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/log/logger.h"

namespace quorvand::core::generator {
namespace {

constexpr uint32_t kFNVOffset32 = 0x811c9dc5;
constexpr uint32_t kFNVPrime32 = 0x01000193;
constexpr char kBase32Hex[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

uint32_t fnv1aByte(uint32_t h, uint8_t b) { return (h * kFNVPrime32) ^ b; }

Time systemNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(RealClock().Now()); }

// Floor rounds towards the past even before 1970: half a second before the epoch is second -1, not
// 0.
int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The state of a generator packs the Unix second of the current sequence
// (high 32 bits) and the sequence (low 32 bits) into one atomic word, so a
// change of second and the first sequence value of that second are published
// together: a caller either wins the compare-and-swap that starts the second
// or increments the sequence that the winner started.
class sequenceState {
 public:
  explicit sequenceState(Sources& src, int random_bytes) : src_(src), random_bytes_(random_bytes) {}

  // Returns the second and sequence value to use for `now_sec`. A second
  // older than the current one (another caller read the clock later but
  // stored first, or the clock stepped back) continues the current second,
  // so no identifier is handed out twice.
  std::pair<uint32_t, uint32_t> next(int64_t now_sec) {
    // Only the low 32 bits of the second are kept, which is why the comparison below works on a
    // wrapped difference.
    const auto sec = static_cast<uint32_t>(now_sec);
    uint64_t cur = state_.load(std::memory_order_relaxed);
    for (;;) {
      const auto epoch = static_cast<uint32_t>(cur >> 32);
      uint64_t next;
      // The signed difference finds an older second even across the 32-bit wrap: with epoch
      // 1700000005 and sec 1700000004 it is -1, so the current second goes on. A state of 0 means
      // that nothing has been handed out yet and forces a first start.
      if (cur != 0 && (sec == epoch || static_cast<int32_t>(sec - epoch) < 0)) {
        // Adding within 32 bits keeps the carry out of the second: a sequence of 0xFFFFFFFF is
        // followed by 0 in the same second.
        next = (cur & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(cur + 1);
      } else {
        const auto start = static_cast<uint32_t>(src_.random(random_bytes_));
        next = (static_cast<uint64_t>(sec) << 32) | start;
      }
      // On failure cur is reloaded with the stored word, and the choice is made again from it. A
      // caller that lost the race to start a second then normally increments the winner's
      // sequence, and its own random draw is dropped.
      if (state_.compare_exchange_weak(cur, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return {static_cast<uint32_t>(next >> 32), static_cast<uint32_t>(next)};
      }
    }
  }

 private:
  Sources& src_;
  int random_bytes_;
  std::atomic<uint64_t> state_{0};
};

// Each source is defaulted on its own, so a caller may replace just the clock or just the random
// function.
Sources withDefaults(Sources s) {
  if (!s.now) s.now = systemNow;
  if (!s.random) s.random = cryptoRandomInt64;
  return s;
}

class id64Generator final : public ID64Generator {
 public:
  // seq_ keeps a reference to src_, so src_ must stay declared before it. The salt's low byte is
  // shifted into bits 31..24 once, ready to be joined in New.
  explicit id64Generator(Sources src)
      : src_(withDefaults(std::move(src))),
        hostAndProcessSalt_(static_cast<int64_t>(generator::HostAndProcessSalt() & 0xFF) << 24),
        seq_(src_, 3) {}

  ID64 New() override {
    // The sequence runs on in 32 bits, and the mask below cuts it to 24 so that it can't spill
    // into the salt: 0x1000000 becomes 0.
    auto [sec, seq] = seq_.next(unixSeconds(src_.now()));
    return ID64{static_cast<int64_t>((static_cast<uint64_t>(sec) << 32) |
                                     static_cast<uint64_t>(hostAndProcessSalt_) | (seq & 0xFFFFFF))};
  }

 private:
  Sources src_;
  int64_t hostAndProcessSalt_;
  sequenceState seq_;
};

class id128Generator final : public ID128Generator {
 public:
  // The salt is widened before the shift, as moving a 32-bit value up by 32 bits would be
  // undefined. The sequence starts from 4 random bytes here and fills the whole low half.
  explicit id128Generator(Sources src)
      : src_(withDefaults(std::move(src))),
        hostAndProcessSalt_(static_cast<int64_t>(static_cast<uint64_t>(generator::HostAndProcessSalt()) << 32)),
        seq_(src_, 4) {}

  ID128 New() override {
    Time now = src_.now();
    const int64_t now_sec = unixSeconds(now);
    auto [sec, seq] = seq_.next(now_sec);
    int64_t high = now.time_since_epoch().count();
    // A reading older than the second that the sequence belongs to gets the
    // start of that second: every identifier's time then lies within the
    // second of its sequence, and sequences never repeat within a second.
    if (auto ahead = static_cast<int32_t>(sec - static_cast<uint32_t>(now_sec)); ahead > 0) {
      // A reading of 1700000004.999999999 while the sequence is in second 1700000005 gives ahead =
      // 1 and a High of 1700000005000000000.
      high = (now_sec + ahead) * 1'000'000'000;
    }
    return ID128{high, static_cast<int64_t>(static_cast<uint64_t>(hostAndProcessSalt_) | seq)};
  }

 private:
  Sources src_;
  int64_t hostAndProcessSalt_;
  sequenceState seq_;
};

// Most significant byte first, so that comparing the encoded texts compares the numbers for values
// that are not negative.
void putBigEndian(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

// Without a host name no bytes are added for it, and the salt rests on the process id alone.
uint32_t hostAndProcessSalt(std::optional<std::string_view> hostname, uint32_t pid) {
  uint32_t h = kFNVOffset32;
  if (hostname) {
    for (unsigned char c : *hostname) h = fnv1aByte(h, c);
  }
  // Process id 1234 is 0x000004D2 and is hashed as the bytes 00, 00, 04, D2.
  for (int shift = 24; shift >= 0; shift -= 8) h = fnv1aByte(h, static_cast<uint8_t>(pid >> shift));
  return h;
}

uint32_t HostAndProcessSalt() {
  static const uint32_t salt = [] {
    std::array<char, HOST_NAME_MAX + 1> buf{};
    std::optional<std::string_view> host;
    // The last byte is withheld from the call and stays zero, so the name is terminated even if it
    // was cut short.
    if (gethostname(buf.data(), buf.size() - 1) == 0) {
      host = std::string_view(buf.data());
    } else {
      // Saved first, because logging may itself change errno.
      int err = errno;
      logger().Warn().Printf("failed to get hostname for id-generator salt");
      logger().Debug().Printf("os.Hostname failed: {}", std::strerror(err));
    }
    return hostAndProcessSalt(host, static_cast<uint32_t>(getpid()));
  }();
  return salt;
}

int64_t cryptoRandomInt64(int n) {
  if (n < 1 || n > 8) logger().Fatal().Printf("n should be between 1 and 8");
  uint8_t buf[8] = {};
  size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked for, so the loop continues from
  // what has arrived.
  while (got < static_cast<size_t>(n)) {
    ssize_t r = getrandom(buf + got, static_cast<size_t>(n) - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      logger().Fatal().Printf("internal: the system random source failed: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  uint64_t v = 0;
  // With n = 3 the bytes 56, 34, 12 (hex) give 0x123456. Unfilled high bytes stay zero, so the
  // result can be negative only for n = 8.
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(buf[i]) << (8 * i);
  return static_cast<int64_t>(v);
}

std::string encodeBase32Hex(const uint8_t* data, size_t len) {
  std::string out;
  out.reserve((len * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    // At most 4 bits are left over from the previous byte, so 12 bits are pending at the most;
    // older bits in acc are dropped by the mask.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Hex[(acc >> bits) & 0x1F]);
    }
  }
  // Left-over bits are padded with zeros on the right. Eight bytes make 12 full characters and 4
  // spare bits, hence a 13th character.
  if (bits > 0) out.push_back(kBase32Hex[(acc << (5 - bits)) & 0x1F]);
  return out;
}

Time ID64::Time() const {
  // The unsigned shift keeps seconds from 2^31 upwards positive, although value itself is negative
  // then.
  return generator::Time(std::chrono::seconds(static_cast<uint64_t>(value) >> 32));
}

std::string ID64::String() const {
  uint8_t b[8];
  putBigEndian(b, static_cast<uint64_t>(value));
  return encodeBase32Hex(b, 8);
}

Time ID128::Time() const { return generator::Time(std::chrono::nanoseconds(High)); }

std::string ID128::String() const {
  uint8_t b[16];
  putBigEndian(b, static_cast<uint64_t>(High));
  putBigEndian(b + 8, static_cast<uint64_t>(Low));
  return encodeBase32Hex(b, 16);
}

std::unique_ptr<ID64Generator> NewID64Generator() { return NewID64GeneratorWith({}); }

std::string NextID64Text() {
  static std::mutex mu;
  static std::unique_ptr<ID64Generator> gen;
  // The lock covers the creation on first use as well as the draw.
  std::lock_guard lock(mu);
  if (!gen) gen = NewID64Generator();
  return gen->New().String();
}
std::unique_ptr<ID128Generator> NewID128Generator() { return NewID128GeneratorWith({}); }
std::unique_ptr<ID64Generator> NewID64GeneratorWith(Sources sources) {
  return std::make_unique<id64Generator>(std::move(sources));
}
std::unique_ptr<ID128Generator> NewID128GeneratorWith(Sources sources) {
  return std::make_unique<id128Generator>(std::move(sources));
}

std::string NewUUIDv4() {
  uint8_t b[16];
  for (int half = 0; half < 2; ++half) {
    uint64_t v = static_cast<uint64_t>(cryptoRandomInt64(8));
    for (int i = 0; i < 8; ++i) b[half * 8 + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // The version replaces the high half of the byte: 0xAB becomes 0x4B, so the third group of the
  // text starts with 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace quorvand::core::generator

// Time-ordered identifiers that are unique across hosts and processes.
//
// ID64 (13-character text) and ID128 (26-character text) join a time, a
// per-process salt derived from the host name and the process id, and a
// per-second sequence that starts at a random value. Their texts use the
// extended-hex base32 alphabet, so of two identifiers of one kind the
// smaller value has the smaller text.
//
//   auto gen = generator::NewID128Generator();   // keep it, share it
//   std::string id = gen->New().String();
//
// Generators are safe to share between threads without a lock: concurrent
// calls never hand out the same identifier, not even across the change of a
// second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvand::core::generator {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The 32-bit FNV-1a hash of the host name followed by the process id (four
// bytes, most significant first), computed once per process on first use.
uint32_t HostAndProcessSalt();

// 64-bit identifier: Unix second (bits 63..32), low 8 bits of the salt
// (31..24), sequence within the second (23..0).
struct ID64 {
  int64_t value = 0;

  uint8_t HostAndProcessSalt() const { return static_cast<uint8_t>(static_cast<uint64_t>(value) >> 24); }
  uint32_t SequenceNum() const { return static_cast<uint32_t>(value) & 0xFFFFFF; }
  // The whole second the identifier was made in.
  generator::Time Time() const;
  // 13 characters of 0-9 and A-V.
  std::string String() const;

  auto operator<=>(const ID64&) const = default;
};

// 128-bit identifier: High is the Unix time in nanoseconds; Low holds the
// salt (bits 63..32) and the sequence within the second (31..0).
struct ID128 {
  int64_t High = 0;
  int64_t Low = 0;

  uint32_t HostAndProcessSalt() const { return static_cast<uint32_t>(static_cast<uint64_t>(Low) >> 32); }
  uint32_t SequenceNum() const { return static_cast<uint32_t>(Low); }
  generator::Time Time() const;
  // 26 characters of 0-9 and A-V.
  std::string String() const;

  auto operator<=>(const ID128&) const = default;
};

class ID64Generator {
 public:
  virtual ~ID64Generator() = default;
  // The next identifier; never fails.
  virtual ID64 New() = 0;
};

class ID128Generator {
 public:
  virtual ~ID128Generator() = default;
  virtual ID128 New() = 0;
};

// New generators; each starts its sequence at a fresh random value.
std::unique_ptr<ID64Generator> NewID64Generator();
std::unique_ptr<ID128Generator> NewID128Generator();
// The next identifier of one process-wide generator, in its text form: the
// "seed" that tells the records of one scrape set-up from another's. Safe
// from any task.
std::string NextID64Text();

// What a generator reads from the world; tests replace both.
struct Sources {
  // The current time (the wall time of core's RealClock() by default).
  std::function<generator::Time()> now;
  // n (1..8) random bytes combined least significant first (the system's
  // cryptographic random source by default).
  std::function<int64_t(int n)> random;
};
std::unique_ptr<ID64Generator> NewID64GeneratorWith(Sources sources);
std::unique_ptr<ID128Generator> NewID128GeneratorWith(Sources sources);

// The salt of a host name (nullopt: the host name could not be read) and a
// process id.
uint32_t hostAndProcessSalt(std::optional<std::string_view> hostname, uint32_t pid);

// n bytes (1..8) of the system's cryptographic random source, the first byte
// in bits 0..7. Any other n is a programming error and ends the process.
int64_t cryptoRandomInt64(int n);

// RFC 4648 section 7 base32 ("0-9A-V") without padding.
std::string encodeBase32Hex(const uint8_t* data, size_t len);

// A fresh random (version 4) UUID in its 36-character text form, from the
// system's cryptographic source.
std::string NewUUIDv4();

}  // namespace quorvand::core::generator

// Fingerprint: the digest of everything a unit's build depends on.
//
// Object records and factories write named values into one Fingerprint, in a
// fixed order of calls, and take the Sum. Every value is tagged with its kind
// and name and every text is length-prefixed, so two different sequences of
// named values never produce the same byte stream; unordered collections are
// written sorted (from copies: the caller's lists stay as they are).
//
//   std::string fp = NewFingerprint().String("id", id).Bool("tty", tty).Sum();
//
// Not safe for concurrent use: one task fills and sums one Fingerprint.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvand::pipeline {
class EventFields;
}

namespace quorvand::pipeline::watcher {

class Fingerprint {
 public:
  Fingerprint();
  ~Fingerprint();
  Fingerprint(Fingerprint&&) noexcept;
  Fingerprint& operator=(Fingerprint&&) noexcept;
  Fingerprint(const Fingerprint&) = delete;
  Fingerprint& operator=(const Fingerprint&) = delete;

  Fingerprint& String(std::string_view name, std::string_view value);
  Fingerprint& Bool(std::string_view name, bool value);
  Fingerprint& Int(std::string_view name, int64_t value);
  Fingerprint& Float(std::string_view name, double value);
  // An absent map (nullptr) writes like an empty one.
  Fingerprint& Map(std::string_view name, const std::map<std::string, std::string>* value);
  Fingerprint& Map(std::string_view name, const std::map<std::string, std::string>& value) { return Map(name, &value); }
  // Duplicates count: [a, a] and [a] differ.
  Fingerprint& Set(std::string_view name, const std::vector<std::string>& value);
  // An absent field set (nullptr) writes as no fields.
  Fingerprint& Fields(std::string_view name, const EventFields* value);

  // The SHA-256 of everything written so far, as 64 lowercase hex digits.
  // Finishes a copy of the state: writing may go on afterwards.
  std::string Sum() const;

  // Test seam: every byte that enters the digest is also passed to `tap`.
  void TapForTest(std::function<void(std::string_view)> tap) { tap_ = std::move(tap); }

 private:
  void write(std::string_view bytes);
  void uvarint(uint64_t x);
  void text(std::string_view s);
  void tag(uint8_t kind, std::string_view name);

  struct Digest;
  std::unique_ptr<Digest> h_;
  std::function<void(std::string_view)> tap_;
};

// A Fingerprint over a fresh SHA-256 state.
inline Fingerprint NewFingerprint() { return Fingerprint(); }

}  // namespace quorvand::pipeline::watcher

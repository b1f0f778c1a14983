#include "pipeline/pipes/sampling/sampling.h"

#include <re2/re2.h>

#include <random>
#include <vector>

#include "core/log/logger.h"

namespace quorvand::pipeline::pipes::sampling {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

// A uniform draw from 0 to 99. Each thread has its own generator
// (xoshiro256**, seeded from the system's entropy), so draws are safe from
// any number of read tasks at once and take no lock.
uint64_t draw100() noexcept {
  struct Gen {
    uint64_t s[4];
    Gen() {
      std::random_device rd;
      for (auto& w : s) w = (static_cast<uint64_t>(rd()) << 32) ^ rd();
      if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
      uint64_t result = rotl(s[1] * 5, 7) * 9;
      uint64_t t = s[1] << 17;
      s[2] ^= s[0];
      s[3] ^= s[1];
      s[1] ^= s[2];
      s[0] ^= s[3];
      s[2] ^= t;
      s[3] = rotl(s[3], 45);
      return result;
    }
  };
  thread_local Gen gen;
  // Multiply-shift maps 64 random bits onto 0..99 with a bias of 100/2^64.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(gen.next()) * 100) >> 64);
}

class pipe final : public Pipe, public Closer {
 public:
  pipe(int64_t percent, core::regexpx::Regexp key, std::vector<int> keyGroups)
      : gauge_("sampling"), percent_(percent), key_(std::move(key)), keyGroups_(std::move(keyGroups)) {
    if (!key_.IsNull()) subs_.resize(keyGroups_.empty() ? 1 : keyGroups_.back() + 1);
  }

  std::string Name() const override { return "sampling"; }
  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override {
    auto next = source.Next(ctx);
    if (!next || !*next) return next;
    Event& ev = **next;
    if (ev.Dropped() || ev.ThruputExempt) return next;
    if (keep(ev.Message)) return next;
    ev.Drop();
    return next;
  }
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  bool keep(std::string_view m) {
    if (key_.IsNull()) return static_cast<uint64_t>(percent_) > draw100();
    // Only the groups up to the last "key" group are asked for: fewer
    // submatches, less work for the matcher.
    if (!key_.RE2().Match(m, 0, m.size(), re2::RE2::UNANCHORED, subs_.data(), static_cast<int>(subs_.size())))
      return true;
    return static_cast<uint64_t>(percent_) > fnv1(keyOf()) % 100;
  }

  std::string_view keyOf() const {
    for (auto it = keyGroups_.rbegin(); it != keyGroups_.rend(); ++it) {
      // A group that took part has a position even when its text is empty.
      if (subs_[*it].data() != nullptr) return std::string_view(subs_[*it]);
    }
    return std::string_view(subs_[0]);
  }

  PipeGauge gauge_;
  int64_t percent_;
  core::regexpx::Regexp key_;
  std::vector<int> keyGroups_;
  // Scratch of the submatches; the pipe runs on one read task.
  std::vector<re2::StringPiece> subs_;
};

class pipeBuilder final : public PipeBuilder {
 public:
  pipeBuilder(int64_t percent, core::regexpx::Regexp key) : percent_(percent), key_(std::move(key)) {}
  core::Result<std::shared_ptr<Pipe>> Build() override { return NewPipe(percent_, key_); }

 private:
  int64_t percent_;
  core::regexpx::Regexp key_;
};

}  // namespace

uint64_t fnv1(std::string_view data) noexcept {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h *= 1099511628211ull;
    h ^= c;
  }
  return h;
}

core::Result<std::shared_ptr<Pipe>> NewPipe(int64_t percent, core::regexpx::Regexp key) {
  if (percent < 1 || percent > 99) return core::Fail("sampling percent should be between 0 and 100");
  std::vector<int> keyGroups;
  if (!key.IsNull()) {
    // CapturingGroupNames keeps every group of a repeated name, in group
    // order (NamedCapturingGroups keeps only one per name).
    for (const auto& [index, name] : key.RE2().CapturingGroupNames()) {
      if (name == "key") keyGroups.push_back(index);
    }
    if (keyGroups.empty())
      logger().Warn().Printf("sampling regexp does not have a key submatch - {}", key.String());
  }
  return std::make_shared<pipe>(percent, std::move(key), std::move(keyGroups));
}

std::shared_ptr<PipeBuilder> NewBuilder(int64_t percent, core::regexpx::Regexp key) {
  return std::make_shared<pipeBuilder>(percent, std::move(key));
}

}  // namespace quorvand::pipeline::pipes::sampling

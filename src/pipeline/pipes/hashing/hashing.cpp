/*
 * Replaces regular expression matches, or one named group in each, by a digest of their text,
 * within the event's size limit. The constructor settles what a message needs: the algorithm, its
 * fixed digest length and the group's index. Process then takes the whole-match or the group path.
 * Both build the new text apart from the message and move it in only when it fits; otherwise they
 * hand a version without the texts to the shared strip step, which warns, counts and tags.
 */
#include "pipeline/pipes/hashing/hashing.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/hashx/hashx.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/pipes/replace/matches.h"

namespace quorvand::pipeline::pipes::hashing {

namespace {

using replace::HeldMatches;
using replace::MatchWalker;
using replace::Rewrite;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

class pipe final : public PipeProcessor, public Closer {
 public:
  pipe(core::regexpx::Regexp search, std::string function, std::optional<std::string> field, core::Clock& clock)
      : search_(std::move(search)), field_(std::move(field)), warned_(clock), exprText_(search_.String()) {
    // Compared in lower case, so "MD5" is caught too; the warning and the processor's name keep
    // the spelling that was given.
    std::string name = lower(function);
    if (core::hashx::FIPSEnabled() && (name == "md5" || name == "sha1")) {
      logger().Warn().Printf(
          "FIPS 140 is enabled, but {} is not a FIPS 140 compliant algorithm. Using SHA256 instead.", function);
      function = "sha256";
    }
    algorithm_ = std::move(function);
    gauge_ = PipeGauge("hashing");
    errors_ = PipeErrorFamily().WithLabels({"hashing"});
    newHash_ = core::hashx::GetHashFunction(algorithm_);
    // Hashing an empty text measures the digest, whose length does not depend on the input: 43 for
    // sha256, 22 for md5. Both size checks rely on this.
    hashLen_ = static_cast<int64_t>(core::hashx::UseHashingFunc("", newHash_).size());
    if (!search_.IsNull()) perThread_.emplace(search_.Shared());
    if (field_) {
      if (!field_->empty() && !search_.IsNull()) {
        const auto& named = search_.RE2().NamedCapturingGroups();
        if (auto it = named.find(*field_); it != named.end()) group_ = it->second;
      }
      logger().Debug().Printf("in {} field {} has subexpIndex={}", core::text::Quote(exprText_),
                              core::text::Quote(*field_), group_);
      // An empty field name or a null expression also leaves group_ at -1 and so counts as
      // unknown.
      unknownField_ = group_ == -1;
    }
  }

  std::string Name() const override {
    std::string name = "hashing-" + exprText_ + "-" + algorithm_;
    if (field_) name += "-" + *field_;
    return name;
  }
  core::Result<void> Close() override { return gauge_.Close(); }

  void Process(const Context&, Event& ev) override {
    // Returning here also skips the unknown-field tag, so an empty message is never tagged.
    if (ev.Message.empty() || search_.IsNull()) return;
    int64_t limit = ev.RewriteLimit();
    if (group_ >= 0) {
      replaceGroup(ev, limit);
    } else {
      replaceAll(ev, limit);
    }
    if (unknownField_) ev.ErrorTagOnce("hash");
  }

 private:
  replace::StripSite site() { return replace::StripSite{errors_, &warned_, exprText_, "hash"}; }

  void replaceAll(Event& ev, int64_t limit) {
    std::string_view text = ev.Message;
    MessageBytes out;
    auto r = replace::ReplaceEach(*perThread_, text, limit, hashLen_, out, [&](MessageBytes& o, std::string_view m) {
      o.append(core::hashx::UseHashingFunc(m, newHash_));
    });
    if (r == Rewrite::kNoMatch) return;
    if (r == Rewrite::kDone) {
      ev.Message = std::move(out);
      return;
    }
    // Drops the partial result before the stripped text is built. `text` still views the untouched
    // message, as `out` is moved in only on kDone.
    out = MessageBytes();
    replace::Strip(site(), ev, replace::WithoutMatches(*perThread_, text),
                   fmt::format("hashing them would take it past the {} bytes it may come to", limit));
  }

  void replaceGroup(Event& ev, int64_t limit) {
    const re2::RE2& re = perThread_->Get();
    const int groups = re.NumberOfCapturingGroups();
    // Submatches 0 to group_ are asked for, so group 2 needs three slots; later groups are not
    // extracted.
    const int n = group_ + 1;
    const int64_t maxHold = replace::MaxHeldMatches(limit, groups);
    std::string_view text = ev.Message;

    // Per match: the whole match and the text to hash.
    HeldMatches held(2);
    std::vector<re2::StringPiece> subs(static_cast<size_t>(n));
    bool lacked = false;
    {
      MatchWalker w(*perThread_, text);
      // The <= lets one match more than maxHold be stored, which is how "too many" is told from
      // "exactly as many as allowed" below.
      while (held.size() <= maxHold && w.Next(subs.data(), n)) {
        re2::StringPiece pair[2] = {subs[0], subs[static_cast<size_t>(group_)]};
        // RE2 gives a null pointer for a group that took no part, but a non-null, zero-length
        // piece for one that matched nothing. Only the former falls back to the whole match; the
        // latter stays empty and is skipped later.
        if (pair[1].data() == nullptr) {
          pair[1] = subs[0];
          lacked = true;
        }
        held.Add(pair);
      }
    }
    if (held.size() == 0) return;
    if (held.size() > maxHold) {
      held.clear();
      replace::Strip(site(), ev, replace::WithoutMatches(*perThread_, text),
                     fmt::format("where the group is in more than {} matches would hold more than the {} bytes it may "
                                 "come to",
                                 maxHold, limit));
      return;
    }

    // The exact final size, known before anything is hashed: "user=bob ok" has 11 bytes, and bob's
    // 3 become 43, giving 11 + 43 - 3 = 51.
    int64_t length = static_cast<int64_t>(text.size());
    for (int64_t i = 0; i < held.size(); ++i) {
      const re2::StringPiece& t = held.Match(i)[1];
      if (!t.empty()) length += hashLen_ - static_cast<int64_t>(t.size());
    }
    if (length > limit) {
      // The texts that would have been hashed go; the rest of each match
      // stays.
      MessageBytes rest;
      size_t last = 0;
      for (int64_t i = 0; i < held.size(); ++i) {
        const re2::StringPiece& t = held.Match(i)[1];
        // The pieces point into the message, so pointer difference gives the offset. Matches come
        // in order without overlap, which keeps b at or past `last`.
        size_t b = static_cast<size_t>(t.data() - text.data());
        rest.append(text.substr(last, b - last));
        last = b + t.size();
      }
      rest.append(text.substr(last));
      held.clear();
      replace::Strip(site(), ev, std::move(rest),
                     fmt::format("hashing its groups would take it past the {} bytes it may come to", limit));
      return;
    }

    // rewriteGroups: each non-empty text in place by its hash.
    MessageBytes out;
    // Sized once and filled by raw copies, so the loop below must write exactly `length` bytes: it
    // skips the same empty texts as the sum above, and each hash must be hashLen_ long.
    out.resize(static_cast<size_t>(length));
    char* dst = out.data();
    size_t last = 0;
    for (int64_t i = 0; i < held.size(); ++i) {
      const re2::StringPiece& t = held.Match(i)[1];
      if (t.empty()) continue;
      size_t b = static_cast<size_t>(t.data() - text.data());
      std::memcpy(dst, text.data() + last, b - last);
      dst += b - last;
      std::string h = core::hashx::UseHashingFunc(t, newHash_);
      std::memcpy(dst, h.data(), h.size());
      dst += h.size();
      last = b + t.size();
    }
    std::memcpy(dst, text.data() + last, text.size() - last);
    // The held pieces view the old message, which the next line replaces.
    held.clear();
    ev.Message = std::move(out);
    if (lacked) ev.ErrorTagOnce("hash");
  }

  PipeGauge gauge_;
  core::regexpx::Regexp search_;
  // Empty only for a null expression, for which Process returns before using it.
  std::optional<replace::PerThreadRE2> perThread_;
  std::string algorithm_;
  core::hashx::Factory newHash_;
  std::optional<std::string> field_;
  int group_ = -1;
  bool unknownField_ = false;
  int64_t hashLen_ = 0;
  OncePer warned_;
  core::metrics::Counter* errors_ = nullptr;
  // Initialized from search_, so it must stay declared after it: members are initialized in
  // declaration order.
  std::string exprText_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp search, std::string function,
                                            std::optional<std::string> field, core::Clock& clock) {
  return std::make_shared<pipe>(std::move(search), std::move(function), std::move(field), clock);
}

}  // namespace quorvand::pipeline::pipes::hashing

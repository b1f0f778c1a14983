/*
 * Rewrites the matches of an expression in an event's message within the event's byte limit. A
 * replacement without "$" goes through ReplaceEach; one with "$" is measured first and written
 * second, so a result past the limit is refused before its buffer is made. Both ways build the
 * result beside the message and hand it to take, or leave the message as it was and call strip,
 * which works on the original text. The expression and the parsed template are fixed at
 * construction.
 */
#include "pipeline/pipes/replace/replace.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/text/text.h"
#include "pipeline/pipes/replace/matches.h"
#include "pipeline/pipes/replace/template.h"

namespace quorvand::pipeline::pipes::replace {

namespace {

class pipe final : public PipeProcessor, public Closer {
 public:
  pipe(core::regexpx::Regexp search, std::string repl, core::Clock& clock)
      : gauge_("replace"),
        search_(std::move(search)),
        repl_(std::move(repl)),
        expands_(repl_.find('$') != std::string::npos),
        warned_(clock),
        errors_(PipeErrorFamily().WithLabels({"replace"})),
        exprText_(search_.String()) {
    // Without an expression perThread_ stays empty, so Process has to test IsNull before it
    // dereferences it.
    if (search_.IsNull()) return;
    perThread_.emplace(search_.Shared());
    if (expands_) template_.emplace(repl_, search_.RE2());
  }

  std::string Name() const override { return "replace-" + exprText_ + "-" + repl_; }
  core::Result<void> Close() override { return gauge_.Close(); }

  void Process(const Context&, Event& ev) override {
    // An empty message leaves here, so it does not reach take, which treats an empty result as a
    // removed line.
    if (ev.Message.empty() || search_.IsNull()) return;
    int64_t limit = ev.RewriteLimit();
    if (template_) {
      replaceTemplate(ev, limit);
      return;
    }
    std::string_view text = ev.Message;
    MessageBytes out;
    const int64_t replLen = static_cast<int64_t>(repl_.size());
    switch (ReplaceEach(*perThread_, text, limit, replLen, out,
                        [&](MessageBytes& o, std::string_view) { o.append(repl_); })) {
      case Rewrite::kNoMatch:
        return;
      case Rewrite::kDone:
        take(ev, out);
        return;
      case Rewrite::kTooLarge:
        strip(ev, fmt::format("replacing them with {} would take it past the {} bytes it may come to",
                              core::text::QuoteRunes(repl_, 64), limit));
        return;
    }
  }

 private:
  // `reason` views a string that the callers build within the call itself, so it must not be kept
  // after strip returns.
  void strip(Event& ev, std::string_view reason) {
    MessageBytes rest = WithoutMatches(*perThread_, ev.Message);
    Strip(StripSite{errors_, &warned_, exprText_, "replace"}, ev, std::move(rest), reason);
  }

  void replaceTemplate(Event& ev, int64_t limit) {
    const re2::RE2& re = perThread_->Get();
    const int n = re.NumberOfCapturingGroups() + 1;
    const int64_t maxHold = MaxHeldMatches(limit, n - 1);
    std::string_view text = ev.Message;

    // The positions of at most maxHold + 1 matches.
    // Held in blocks, so that the list never needs a second copy of
    // itself while it grows: at most maxHold + 1 matches, within the limit.
    HeldMatches held(n);
    re2::StringPiece stackSubs[16];
    std::vector<re2::StringPiece> heapSubs;
    re2::StringPiece* subs = stackSubs;
    if (n > 16) {
      heapSubs.resize(static_cast<size_t>(n));
      subs = heapSubs.data();
    }
    int64_t count = 0;
    {
      MatchWalker w(*perThread_, text);
      // Stops one match past maxHold, which is enough to know there are too many: with maxHold 3
      // and five matches, count ends at 4.
      while (count <= maxHold && w.Next(subs, n)) {
        held.Add(subs);
        ++count;
      }
    }
    if (count == 0) return;

    if (count > maxHold) {
      // Too many to hold: bound the result without positions, then expand
      // match by match.
      held.clear();
      int64_t bound = static_cast<int64_t>(text.size());
      {
        MatchWalker w(*perThread_, text);
        re2::StringPiece m;
        while (w.Next(&m, 1)) {
          int64_t mlen = static_cast<int64_t>(m.size());
          // A group lies inside its match, so a reference gives at most mlen bytes. With "$1$1" a
          // one-byte match adds 0 + 2 * 1 - 1 = 1, so 4 MiB of such matches are bounded by 8 MiB.
          // The real result may be shorter, as when a group takes no part.
          bound += template_->literal() + template_->refs() * mlen - mlen;
        }
      }
      if (bound > limit) {
        strip(ev, fmt::format("the groups of more than {} matches would hold more than the {} bytes it may come to",
                              maxHold, limit));
        return;
      }
      MessageBytes out;
      out.reserve(static_cast<size_t>(bound));
      MatchWalker w(*perThread_, text);
      size_t last = 0;
      while (w.Next(subs, n)) {
        size_t b = w.Offset(subs[0]);
        out.append(text.substr(last, b - last));
        template_->Expand(out, subs, n);
        last = b + subs[0].size();
      }
      out.append(text.substr(last));
      take(ev, out);
      return;
    }

    int64_t length = static_cast<int64_t>(text.size());
    for (int64_t i = 0; i < count; ++i) {
      const re2::StringPiece* m = held.Match(i);
      // Exact, unlike the bound above: "$2$1" over "a@b" gives 3 + 2 - 3 = 2 bytes.
      length += template_->Length(m, n) - static_cast<int64_t>(m[0].size());
    }
    if (length > limit) {
      held.clear();
      strip(ev, fmt::format("replacing them with {} would take it past the {} bytes it may come to",
                            core::text::QuoteRunes(repl_, 64), limit));
      return;
    }
    MessageBytes out;
    // ExpandTo writes without a bounds check, so this size has to be the sum of the same pieces
    // that the loop below writes.
    out.resize(static_cast<size_t>(length));
    char* dst = out.data();
    size_t last = 0;
    for (int64_t i = 0; i < count; ++i) {
      const re2::StringPiece* m = held.Match(i);
      // The held pieces point into ev.Message, which therefore must stay unchanged until take.
      size_t b = static_cast<size_t>(m[0].data() - text.data());
      if (b > last) std::memcpy(dst, text.data() + last, b - last);
      dst += b - last;
      dst = template_->ExpandTo(dst, m, n);
      last = b + m[0].size();
    }
    if (last < text.size()) std::memcpy(dst, text.data() + last, text.size() - last);
    held.clear();
    take(ev, out);
  }

  // A rewrite that leaves nothing of the line is a line whose matches were
  // all removed: it gets the marker, the count and the tag of a strip (no
  // warning: nothing was over a limit).
  void take(Event& ev, MessageBytes& out) {
    if (!out.empty()) {
      ev.Message = std::move(out);
      return;
    }
    Strip(StripSite{errors_, &warned_, exprText_, "replace"}, ev, std::move(out), {});
  }

  // Members are initialised in this order: expands_ reads repl_ and exprText_ reads search_, so
  // those two must stay below what they read.
  PipeGauge gauge_;
  core::regexpx::Regexp search_;
  std::string repl_;
  bool expands_;
  std::optional<Template> template_;
  std::optional<PerThreadRE2> perThread_;
  OncePer warned_;
  core::metrics::Counter* errors_;
  std::string exprText_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp search, std::string repl, core::Clock& clock) {
  return std::make_shared<pipe>(std::move(search), std::move(repl), clock);
}

}  // namespace quorvand::pipeline::pipes::replace

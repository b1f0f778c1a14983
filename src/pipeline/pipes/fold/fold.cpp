/*
 * Lets the first lines of a pattern through in a minute of event time and replaces the later ones
 * with one summary. Next() hands out queued summaries first, then a parked event, then whatever
 * the source gives. look() does the counting; when a line of another minute arrives after
 * something was folded, it parks that line and closeMinute() queues the summaries. The counting
 * state belongs to a single open minute and reset() drops it, so summaries have to be moved out
 * before that. Merging, refusal and validation of settings happen earlier, in Settings::Builder().
 */
#include "pipeline/pipes/fold/fold.h"

#include <fmt/format.h>


#include "core/context.h"
#include "core/text/text.h"
#include "pipeline/field_names.h"
#include "pipeline/pipes/internal/fields/fields.h"
#include "pipeline/pipes/internal/pattern/keep.h"
#include "pipeline/pipes/internal/pattern/keyhash.h"
#include "pipeline/pipes/internal/pattern/pattern.h"

namespace quorvand::pipeline::pipes::fold {
namespace {

using namespace std::chrono_literals;

// Slack of the quiet-time rule beyond the rest of the counting minute.
constexpr core::Duration kQuietSlack = 5s;
// Flat charges on top of the measured bytes: a group costs its key plus 96, its summary the
// message and fields plus 256. A 13-byte key is charged 109.
constexpr int64_t kKeyOverhead = 96;
constexpr int64_t kSummaryOverhead = 256;

core::metrics::Counter* linesCounter() {
  static auto* c = core::metrics::GetCounter(
      "pipe_fold_lines", "Log lines the fold pipe dropped and counted into a summary: past the cap of lines per "
                         "pattern a minute.");
  return c;
}
core::metrics::Counter* bytesCounter() {
  static auto* c = core::metrics::GetCounter(
      "pipe_fold_bytes", "Message bytes of the log lines the fold pipe dropped (see pipe_fold_lines).");
  return c;
}
core::metrics::Counter* summariesCounter() {
  static auto* c = core::metrics::GetCounter(
      "pipe_fold_summaries",
      "Summaries the fold pipe sent: one per pattern and minute that folded lines, with their count and an example.");
  return c;
}

// A value that is neither text nor a text list adds just its name and 16, so the result is an
// estimate for the budget.
int64_t fieldsCost(const EventFields* fields) {
  if (fields == nullptr) return 0;
  int64_t cost = 0;
  for (const auto& [name, value] : fields->V) {
    cost += static_cast<int64_t>(name.size()) + 16;
    if (const std::string* s = fields::TextOf(value)) {
      cost += static_cast<int64_t>(s->size());
    } else if (const TextList* l = fields::TextListOf(value)) {
      for (const auto& e : *l) cost += static_cast<int64_t>(e.size()) + 16;
    }
  }
  return cost;
}

// Rounds towards the earlier minute on both sides of the epoch; plain division would merge the two
// minutes around zero. -1 s gives -(60 / 60) = -1, -60 s also gives -1, and -61 s gives -2.
int64_t minuteOf(Time t) {
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs >= 0 ? secs / 60 : -((-secs + 59) / 60);
}

}  // namespace

const core::regexpx::Regexp& DefaultKeep() {
  static const core::regexpx::Regexp re = *core::regexpx::Compile(pattern::kDefaultKeep);
  return re;
}

std::string CountField() { return fields::GroupField("fold", "count"); }
std::string BytesField() { return fields::GroupField("fold", "bytes"); }

bool FormatCounts(std::string_view format) { return fields::FormatNames(format, "fold", "count"); }

core::Result<void> Config::Validate() const {
  std::vector<core::Error> errs;
  if (MaxPerMinute < 0) errs.emplace_back(fmt::format("fold max per minute {} is negative", MaxPerMinute));
  // Zero passes the check because the constructor replaces it with the default.
  if (MaxBytes < 0 || (MaxBytes > 0 && MaxBytes < kMinMaxBytes)) {
    errs.emplace_back(fmt::format("fold max bytes {} is under {}", MaxBytes, kMinMaxBytes));
  }
  return fields::Joined(std::move(errs));
}

std::string Config::Refuse(std::string_view outputType, const std::vector<std::string>& formats) const {
  return fields::RefuseSyslog(outputType, formats, "fold", "count", "a summary would go out as its example line");
}

Settings Settings::For(const DefinitionFold* def) const {
  Settings out = *this;
  if (def == nullptr) return out;
  if (def->Enabled) out.Enabled = *def->Enabled;
  if (def->MaxPerMinute && *def->MaxPerMinute > 0) out.MaxPerMinute = *def->MaxPerMinute;
  if (def->Keep && *def->Keep) out.Keep = *def->Keep;
  return out;
}

std::pair<std::shared_ptr<PipeBuilder>, std::string> Settings::Builder(const DefinitionFold* def,
                                                                       std::string_view outputType,
                                                                       const std::vector<std::string>& formats) const {
  Settings merged = For(def);
  if (!merged.Enabled) return {nullptr, {}};
  if (std::string reason = merged.Refuse(outputType, formats); !reason.empty()) return {nullptr, reason};
  // Has to be set before the conversion below, which copies just the Config part into the builder.
  merged.asWritten = outputType.starts_with("syslog");
  if (auto ok = merged.Validate(); !ok) return {nullptr, ok.error().Message()};
  return {NewBuilder(static_cast<const Config&>(merged)), {}};
}

std::shared_ptr<PipeBuilder> NewBuilder(Config conf) {
  return std::make_shared<fields::CopyBuilder<pipe, Config>>(std::move(conf));
}

pipe::pipe(Config conf) : gauge_(kName), conf_(std::move(conf)), seed_(pattern::NewSeed()) {
  if (conf_.MaxPerMinute == 0) conf_.MaxPerMinute = kDefaultMaxPerMinute;
  if (!conf_.Keep) conf_.Keep = DefaultKeep();
  // Compared by text, so a configured expression spelled exactly like the default takes the
  // dedicated matcher too.
  defaultKeep_ = conf_.Keep.String() == pattern::kDefaultKeep;
  if (conf_.MaxBytes == 0) conf_.MaxBytes = kDefaultMaxBytes;
  // The names are fixed at construction; a separator changed later does not reach this pipe.
  countField_ = CountField();
  bytesField_ = BytesField();
  ownFields_ = {countField_, OtherSpelling(countField_), bytesField_, OtherSpelling(bytesField_)};
}

core::Result<void> pipe::Close() {
  patterns_.clear();
  folded_.clear();
  ready_.clear();
  pending_.reset();
  counting_ = false;
  return gauge_.Close();
}

core::Result<std::unique_ptr<Event>> pipe::Next(const Context& ctx, Source& source) {
  for (;;) {
    if (!ready_.empty()) {
      auto out = std::move(ready_.front());
      ready_.pop_front();
      summariesCounter()->Increment();
      return out;
    }
    const core::WallTime now = ctx.GetClock().Now();
    if (pending_) {
      if (auto out = look(std::move(pending_), now)) return out;
      continue;
    }
    auto next = source.Next(ctx);
    if (!next || !*next) {
      // A successful call without an event counts as no data for the idle check, yet the caller
      // still gets the source's own result.
      const core::Error& err = next ? ErrNoData : next.error();
      if (counting_ && closeOnIdle(ctx, err, now)) {
        closeMinute();
        // The source's result is discarded here. Once the queue is empty the source is asked
        // again, and with counting_ now false its answer goes straight to the caller.
        if (!ready_.empty()) continue;
      }
      return next;
    }
    if (auto out = look(std::move(*next), now)) return out;
  }
}

bool pipe::closeOnIdle(const Context& ctx, const core::Error& err, core::WallTime now) const {
  if (ReleaseHeld(ctx, err)) return true;
  if (!core::Is(err, ErrNoData) && !core::Is(err, ErrWaiting)) return false;
  // Quiet for longer than the rest of the counting minute, as seen from the
  // last line's own time, plus some slack.
  const Time minuteEnd{std::chrono::seconds((minute_ + 1) * 60)};
  // A last line stamped 20 s into its minute leaves 40 s, so the minute closes when more than 45 s
  // of wall time have passed since that line was read.
  return now - lastRead_ > kQuietSlack + (minuteEnd - lastTime_);
}

// closeMinute() overwrites these fields in the example, so a line that already has one, such as a
// summary from another fold pipe, must not become an example.
bool pipe::carriesOwnFields(const Event& ev) const {
  for (const EventFields* set : {ev.EventFields.get(), ev.BaseFields.get()}) {
    if (set == nullptr || set->V.empty()) continue;
    for (const auto& name : ownFields_) {
      if (set->V.contains(name)) return true;
    }
  }
  return false;
}

void pipe::keyOf(const Event& ev) {
  key_.clear();
  pattern::AppendRoute(key_, ev, conf_.asWritten);
  pattern::Mask(key_, ev.Message.view());
}

std::unique_ptr<Event> pipe::summaryOf(const Event& ev) const {
  auto s = std::make_unique<Event>();
  s->Time = ev.Time;
  s->BaseFields = ev.BaseFields;
  s->Annotations = ev.Annotations;
  s->Emitter = ev.Emitter;
  s->Writer = ev.Writer;
  s->Message = ev.Message;
  // The summary needs its own field set because closeMinute() writes into it; the base fields are
  // not written and stay shared.
  s->EventFields = ev.EventFields ? ev.EventFields->CloneWith(2) : std::make_shared<EventFields>();
  if (!ev.AckStream().empty()) s->SetAckStream(ev.AckStream());
  return s;
}

std::unique_ptr<Event> pipe::look(std::unique_ptr<Event> ev, core::WallTime now) {
  const int64_t m = minuteOf(ev->Time);
  // Tests for a different minute, not a later one, so an out-of-order line also ends the count.
  if (counting_ && m != minute_) {
    if (!folded_.empty()) {
      pending_ = std::move(ev);
      closeMinute();
      return nullptr;
    }
    reset();
  }
  // Lines that go uncounted below still push back the quiet rule, but they cannot open a minute.
  if (counting_) {
    lastRead_ = now;
    lastTime_ = ev->Time;
  }
  if (ev->Dropped() || ev->Message.empty() || ev->ThruputExempt || carriesOwnFields(*ev)) return ev;
  if (!counting_) {
    minute_ = m;
    counting_ = true;
    lastRead_ = now;
    lastTime_ = ev->Time;
  }
  keyOf(*ev);
  // With the default budget a key may take 65536 bytes, with the smallest one 1024.
  if (static_cast<int64_t>(key_.size()) > conf_.MaxBytes / 4) {
    // One huge line must not keep a huge buffer.
    std::string().swap(key_);
    return ev;
  }
  const uint64_t h = pattern::KeyHash(seed_, key_);
  auto it = patterns_.find(h);
  if (it != patterns_.end()) {
    if (it->second.key != key_) return ev;  // a collision is never counted
  } else {
    const int64_t cost = static_cast<int64_t>(key_.size()) + kKeyOverhead;
    if (size_ + cost > conf_.MaxBytes) return ev;
    it = patterns_.emplace(h, foldPattern{}).first;
    it->second.key = key_;
    size_ += cost;
  }
  foldPattern& g = it->second;
  // Counted before the keep test, so kept lines use up the cap as well, and the expression runs
  // just on lines beyond it.
  if (++g.lines <= conf_.MaxPerMinute) return ev;
  const std::string_view msg = ev->Message.view();
  if (defaultKeep_ ? pattern::DefaultKeepMatch(msg) : conf_.Keep.Match(msg)) return ev;
  const auto msgLen = static_cast<int64_t>(ev->Message.size());
  if (!g.summary) {
    const int64_t cost = fieldsCost(ev->EventFields.get()) + msgLen + kSummaryOverhead;
    // Nothing is stored when the example does not fit, so the next line over the cap tries again
    // with its own size.
    if (size_ + cost > conf_.MaxBytes) return ev;
    g.summary = summaryOf(*ev);
    // The pointer survives later insertions, since an unordered_map does not move its elements
    // when it rehashes.
    folded_.push_back(&g);
    size_ += cost;
  }
  ++g.count;
  g.bytes += msgLen;
  linesCounter()->Increment();
  bytesCounter()->Add(msgLen);
  ev->IndexMetrics.clear();
  ev->MetricsIndex = false;
  // Drop() empties the message, which is why the example and msgLen are taken earlier.
  ev->Drop();
  return ev;
}

void pipe::closeMinute() {
  for (foldPattern* g : folded_) {
    auto& fields = g->summary->EventFields->V;
    fields.insert_or_assign(countField_, std::to_string(g->count));
    fields.insert_or_assign(bytesField_, std::to_string(g->bytes));
    ready_.push_back(std::move(g->summary));
  }
  // Destroys the groups that folded_ points to, so it must follow the loop.
  reset();
}

void pipe::reset() {
  patterns_.clear();
  folded_.clear();
  size_ = 0;
  counting_ = false;
}

}  // namespace quorvand::pipeline::pipes::fold

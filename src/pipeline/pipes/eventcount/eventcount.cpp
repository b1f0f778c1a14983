/*
 * Counts passing events and their message bytes in two Prometheus counter families, split by the
 * configured labels and event fields. One builder owns both families and the set of label
 * combinations admitted so far, and every pipe it builds shares them. A pipe hands events on
 * unchanged and remembers the values of its last counted event with the two matching counters, so
 * it goes to the builder's locked set only when a value changes. Once the set is full, new
 * combinations share a single overflow series.
 */
#include "pipeline/pipes/eventcount/eventcount.h"

#include <mutex>
#include <unordered_set>
#include <variant>

#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"
#include "core/text/text.h"
#include "pipeline/event_fields.h"
#include "pipeline/pipes/internal/fields/fields.h"

namespace quorvand::pipeline::pipes::eventcount {

namespace {

// Looked up on the first call and kept; C++ makes the initialisation of a local static safe
// between threads.
core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

constexpr std::string_view kEventsHelp =
    "Events that left a pipeline for its output, after every other pipe, labelled as configured in "
    "[pipe.eventcount]. Events a filter dropped are not counted.";
constexpr std::string_view kBytesHelp =
    "Message bytes of the events counted by pipeline_events, after joining, trimming and rewriting. "
    "Metric-valued events contribute no bytes.";

// ASCII ranges are spelled out so that the locale has no say. A digit is refused only in first
// place: http_2xx passes, 2xx does not.
bool validFieldName(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// True for an empty string as well, which count relies on.
bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Which value of an event a label takes.
enum class Kind { kIndex, kSourceType, kSource, kHost, kOutput, kField };

struct extractor {
  Kind kind;
  // Set only for kField; the other kinds leave it empty.
  std::string field;
};

// A field value as a label: lists joined with ",", texts as they are,
// anything else in its plain text form, absent as "".
void fieldText(const FieldValue& v, std::string& out) {
  // The caller's buffer is reused between events, so old text must go first; a value that matches
  // no branch below then reads as "".
  out.clear();
  if (const std::string* s = fields::TextOf(v)) {
    out = *s;
    return;
  }
  if (const TextList* l = fields::TextListOf(v)) {
    for (size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out += ',';
      out += (*l)[i];
    }
    return;
  }
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out = x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out = std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out = core::text::FormatFloat(x);
        } else if constexpr (std::is_same_v<T, Time>) {
          out = core::text::FormatRFC3339Nano(x);
        }
        // A null value or an absent shared text reads as "".
      },
      v);
}

// Declared ahead because each class needs the other: pipe keeps a pointer to its builder, and
// builder creates pipes. The pipe members that call into builder are therefore defined after both.
class builder;

class pipe final : public Pipe, public Closer {
 public:
  pipe(std::shared_ptr<builder> b, std::string output, std::shared_ptr<OutputRouter> router);

  core::Result<void> Initialize(const Context& ctx, const std::shared_ptr<const PipelineConfiguration>&) override {
    // A name given by BuildFor wins; the context's name only fills the gap for a pipe built
    // without one.
    if (output_.empty()) output_ = ctx.OutputName;
    return core::Ok();
  }
  std::string Name() const override { return std::string(kName); }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override {
    auto next = source.Next(ctx);
    // An error or a null event is handed on uncounted.
    if (next && *next) count(**next);
    return next;
  }
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  void count(const Event& ev);

  PipeGauge gauge_{kName};
  // Shared ownership keeps the counter families alive, and with them the raw counter pointers
  // below, for as long as the pipe exists.
  std::shared_ptr<builder> b_;
  std::string output_;
  std::shared_ptr<OutputRouter> router_;
  // The label values that events_ and bytes_ stand for, in the order of the builder's keys.
  std::vector<std::string> last_;
  // Scratch buffer for the value being extracted, a member so that its memory is reused from event
  // to event.
  std::string value_;
  // False until the first resolve; events_ and bytes_ are null up to then.
  bool counting_ = false;
  core::metrics::Counter* events_ = nullptr;
  core::metrics::Counter* bytes_ = nullptr;
};

class builder final : public OutputAwareBuilder, public std::enable_shared_from_this<builder> {
 public:
  // Members are initialised in the order they are declared, so keys_ must stay declared before
  // overflow_, events_ and bytes_, which read it.
  builder(const Config& conf)
      : maxSeries_(conf.MaxSeries == 0 ? kDefaultMaxSeries : conf.MaxSeries),
        keys_(keysOf(conf)),
        overflow_(keys_.size(), std::string(kOverflow)),
        events_(core::metrics::NewCounterVec("pipeline_events", kEventsHelp, keys_)),
        bytes_(core::metrics::NewCounterVec("pipeline_bytes", kBytesHelp, keys_)) {
    for (const auto& l : conf.Labels) {
      // Any name not matched here falls to kOutput, so a name added to LabelNames needs a branch
      // of its own.
      Kind k = l == "index"        ? Kind::kIndex
               : l == "sourcetype" ? Kind::kSourceType
               : l == "source"     ? Kind::kSource
               : l == "host"       ? Kind::kHost
                                   : Kind::kOutput;
      extractors_.push_back(extractor{k, {}});
    }
    for (const auto& f : conf.Fields) extractors_.push_back(extractor{Kind::kField, f});
  }

  core::Result<std::shared_ptr<Pipe>> Build() override { return BuildFor(nullptr); }
  core::Result<std::shared_ptr<Pipe>> BuildFor(const std::shared_ptr<Output>& output) override {
    std::string name = output ? output->Name() : std::string();
    // shared_from_this needs a builder already owned by a shared_ptr, which NewBuilder provides.
    // The cast gives null when the output is no router or is absent, and extract then uses the
    // fixed name.
    return std::shared_ptr<Pipe>(
        std::make_shared<pipe>(shared_from_this(), std::move(name), std::dynamic_pointer_cast<OutputRouter>(output)));
  }

  size_t size() const { return keys_.size(); }

  void extract(size_t i, const Event& ev, const std::string& output, OutputRouter* router, std::string& out) const {
    const extractor& x = extractors_[i];
    switch (x.kind) {
      case Kind::kIndex: out = ev.Annotations.Index; return;
      case Kind::kSourceType: out = ev.Annotations.Type; return;
      case Kind::kSource: out = ev.Annotations.Source; return;
      case Kind::kHost: out = ev.Annotations.Host; return;
      case Kind::kOutput:
        if (router) {
          // A router picks a route for each event, so this label can change from one event to the
          // next within one pipe.
          out = router->RouteName(ev);
        } else {
          out = output;
        }
        return;
      case Kind::kField: {
        const FieldValue* v = LookupField(ev.EventFields.get(), x.field);
        // The event's own fields come first; the base fields are asked only when the name is not
        // found there.
        if (!v) v = LookupField(ev.BaseFields.get(), x.field);
        if (v) {
          fieldText(*v, out);
        } else {
          out.clear();
        }
        return;
      }
    }
  }

  // The counters of `values`, or of the overflow combination once the bound
  // is reached and `values` was never admitted.
  std::pair<core::metrics::Counter*, core::metrics::Counter*> resolve(const std::vector<std::string>& values) {
    std::string key;
    for (size_t i = 0; i < values.size(); ++i) {
      // The separator keeps neighbouring values apart: without it ("a", "bc") and ("ab", "c")
      // would give the same key.
      if (i > 0) key.push_back('\0');
      key += core::metrics::EscapeLabelValue(values[i]);
    }
    const std::vector<std::string>* use = &values;
    {
      // The lock covers the set and the flag only and is released before the counters are looked
      // up.
      std::lock_guard lock(mu_);
      if (!admitted_.contains(key)) {
        // Admission is permanent. With a bound of 2, the first two combinations keep their own
        // series, and a third goes to overflow however often it returns.
        if (static_cast<int64_t>(admitted_.size()) < maxSeries_) {
          admitted_.insert(std::move(key));
        } else {
          use = &overflow_;
          // Makes the notice and the warning happen once for each builder, however many pipes run
          // into the bound.
          if (!capped_) {
            capped_ = true;
            core::metrics::NoteCappedFamily();
            core::metrics::NoteCappedFamily();
            logger().Warn().Printf(
                "pipe.eventcount reached its bound of {} label combinations (labels {}); every combination seen "
                "from now on is counted as {} on every label for the rest of the process lifetime. Totals stay "
                "correct; per-combination detail past the bound is lost.",
                maxSeries_, core::text::FormatList(keys_), core::text::Quote(kOverflow));
          }
        }
      }
    }
    // Both families were created with the same keys, so one list of values fits both.
    return {events_.WithLabels(*use), bytes_.WithLabels(*use)};
  }

 private:
  // Labels first, then fields. The constructor fills extractors_ in the same order, and value i
  // must belong to key i.
  static std::vector<std::string> keysOf(const Config& conf) {
    std::vector<std::string> keys = conf.Labels;
    keys.insert(keys.end(), conf.Fields.begin(), conf.Fields.end());
    return keys;
  }

  const int64_t maxSeries_;
  const std::vector<std::string> keys_;
  const std::vector<std::string> overflow_;
  std::vector<extractor> extractors_;
  core::metrics::CounterVec events_;
  core::metrics::CounterVec bytes_;
  std::mutex mu_;  // guards admitted_ and capped_
  std::unordered_set<std::string> admitted_;
  bool capped_ = false;
};

// last_ is sized through b_, not through the parameter b, which has already been moved from; b_
// must therefore stay declared before last_.
pipe::pipe(std::shared_ptr<builder> b, std::string output, std::shared_ptr<OutputRouter> router)
    : b_(std::move(b)), output_(std::move(output)), router_(std::move(router)), last_(b_->size()) {}

void pipe::count(const Event& ev) {
  // An event with neither metrics nor visible text is not counted and leaves the remembered values
  // as they are.
  if (ev.Metrics.empty() && blank(ev.Message.view())) return;
  // Forces a resolve for the first event even if all its values are empty and so equal to the
  // initial last_.
  bool changed = !counting_;
  for (size_t i = 0; i < last_.size(); ++i) {
    b_->extract(i, ev, output_, router_.get(), value_);
    if (value_ != last_[i]) {
      // Swapping takes the new value without copying and leaves the old buffer in value_ for
      // reuse.
      last_[i].swap(value_);
      changed = true;
    }
  }
  if (changed) {
    std::tie(events_, bytes_) = b_->resolve(last_);
    counting_ = true;
  }
  // With no value changed, the counters found earlier are still right, because neither admission
  // nor overflow is ever undone.
  events_->Increment();
  if (!ev.Message.empty()) bytes_->Add(static_cast<int64_t>(ev.Message.size()));
}

}  // namespace

core::Result<void> Config::Validate() const {
  std::string names;
  for (auto n : LabelNames) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  // Views into Labels and Fields, which do not change during the call. Both loops share the list,
  // so a field "host" is refused when the label "host" is configured.
  std::vector<std::string_view> seen;
  auto wasSeen = [&seen](std::string_view s) {
    for (auto x : seen) {
      if (x == s) return true;
    }
    return false;
  };
  for (const auto& l : Labels) {
    bool known = false;
    for (auto n : LabelNames) known = known || n == l;
    if (!known) return core::Fail("unknown label " + core::text::Quote(l) + " (one of " + names + ")");
    if (wasSeen(l)) return core::Fail("label " + core::text::Quote(l) + " listed twice");
    seen.push_back(l);
  }
  for (const auto& f : Fields) {
    if (!validFieldName(f)) {
      return core::Fail("field " + core::text::Quote(f) +
                        " cannot name a metric label (letters, digits and underscores, not starting with a digit)");
    }
    // Needs its own check, since validFieldName counts the underscore as a letter and would let
    // __name__ through.
    if (f.starts_with("__")) {
      return core::Fail("field " + core::text::Quote(f) +
                        " cannot name a metric label (names starting with __ are reserved by Prometheus)");
    }
    if (wasSeen(f)) return core::Fail("field " + core::text::Quote(f) + " is listed twice or collides with a label");
    seen.push_back(f);
  }
  // Zero is accepted and stands for the default bound, which the builder fills in.
  if (MaxSeries < 0) return core::Fail("maxSeries must not be negative");
  return core::Ok();
}

core::Result<std::shared_ptr<OutputAwareBuilder>> NewBuilder(Config conf) {
  // Checked before the builder exists, so the counter families are created only with names that
  // passed.
  if (auto r = conf.Validate(); !r) return std::unexpected(r.error());
  return std::shared_ptr<OutputAwareBuilder>(std::make_shared<builder>(conf));
}

}  // namespace quorvand::pipeline::pipes::eventcount

/*
 * Counts events under a key of route and masked message, in one table per acknowledgement stream,
 * and turns the heaviest entries into report events. Next drives it: queued reports go out first,
 * then the clock is checked, then one event is pulled, counted and passed on. A table reaches its
 * entries both through a hash map and through the min-heap that owns them, so the two must change
 * together. The members key_ and fields_ carry data from count and exampleFields to insert, which
 * relies on both being filled for the same event.
 */
#include "pipeline/pipes/patterns/patterns.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/context.h"
#include "core/jsonx/string.h"
#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "pipeline/field_names.h"
#include "pipeline/pipes/internal/fields/fields.h"
#include "pipeline/pipes/internal/pattern/keyhash.h"
#include "pipeline/pipes/internal/pattern/pattern.h"

namespace quorvand::pipeline::pipes::patterns {
namespace {

using namespace std::chrono_literals;

constexpr core::Duration kDefaultInterval = 900s;
constexpr core::Duration kMinInterval = 1min;
constexpr core::Duration kMaxInterval = 24h;
constexpr int64_t kDefaultTop = 20;
constexpr int64_t kMaxTop = 100;
constexpr int64_t kDefaultMaxBytes = 262144;
constexpr int64_t kMinMaxBytes = 65536;
// A longer key is not cut; its event is left uncounted.
constexpr size_t kMaxKey = 4096;
constexpr size_t kMaxExample = 1024;
// A limit in bytes of names and values, not a number of fields.
constexpr int64_t kMaxExampleFields = 1024;
// A flat charge per entry on top of its buffers. It also bounds the number of entries: a budget of
// 65536 bytes holds at most 204.
constexpr int64_t kEntryOverhead = 320;
constexpr int64_t kFieldOverhead = 48;
// The reused field list is kept while it stays this small.
constexpr size_t kKeepFields = 64;

core::metrics::Counter* reported() {
  static auto* c = core::metrics::GetCounter(
      "pipe_patterns_reported", "Pattern report events sent: one per pattern of a stream's top ones, each interval.");
  return c;
}

// Text counts its bytes, a list the bytes of its elements ("ab" and "cde" make 5), and any other
// kind a flat 16.
int64_t valueSize(const FieldValue& v) {
  if (const std::string* s = fields::TextOf(v)) return static_cast<int64_t>(s->size());
  const TextList* list = fields::TextListOf(v);
  if (list == nullptr) return 16;
  int64_t n = 0;
  for (const auto& e : *list) n += static_cast<int64_t>(e.size());
  return n;
}

// The longest head of `msg` of at most kMaxExample bytes that does not end
// inside a UTF-8 character.
std::string_view exampleOf(std::string_view msg) {
  if (msg.size() <= kMaxExample) return msg;
  // msg[n] is the first byte left out, and it exists because the message is longer than n. A
  // three-byte character at 1022 to 1024 moves n back to its lead byte, so the head is 1022 bytes.
  size_t n = kMaxExample;
  while (n > 0 && (static_cast<unsigned char>(msg[n]) & 0xC0) == 0x80) --n;
  return msg.substr(0, n);
}

}  // namespace

struct pipe::field {
  std::string name;
  FieldValue value;
  int64_t size = 0;
};

struct pipe::entry {
  uint64_t hash = 0;
  // The key followed by the example.
  std::string buf;
  size_t keyLen = 0;
  // Where the masked pattern starts in the key.
  size_t pattern = 0;
  EventAnnotations annotations;
  // Shared with the counted event, so it must not be changed through this pointer.
  std::shared_ptr<EventFields> base;
  std::vector<field> fields;
  // The bytes charged to the table on insertion; eviction gives back this same number.
  int64_t size = 0;
  // The entry's place in the heap, kept current by swapAt, so that count can restore the order
  // without a search.
  size_t i = 0;
  int64_t seq = 0;
  int64_t lines = 0;
  int64_t bytes = 0;
  // The part of bytes inherited from evicted entries; bytes - floor is what was really counted.
  int64_t floor = 0;

  std::string_view key() const { return std::string_view(buf).substr(0, keyLen); }
  std::string_view example() const { return std::string_view(buf).substr(keyLen); }
};

struct pipe::table {
  size_t cap = 0;
  int64_t maxBytes = 0;
  int64_t size = 0;
  std::unordered_map<uint64_t, entry*> byHash;
  // A min-heap by bytes; it owns the entries.
  std::vector<std::unique_ptr<entry>> heap;
  // The largest byte total evicted since the last reset; each newcomer starts from it.
  int64_t forgotten = 0;
  int64_t seq = 0;
  // The last evicted entry, kept for its buffers.
  std::unique_ptr<entry> spare;

  void swapAt(size_t a, size_t b) {
    std::swap(heap[a], heap[b]);
    heap[a]->i = a;
    heap[b]->i = b;
  }
  void up(size_t k) {
    while (k > 0) {
      size_t parent = (k - 1) / 2;
      if (heap[k]->bytes >= heap[parent]->bytes) return;
      swapAt(k, parent);
      k = parent;
    }
  }
  // Sinks an entry below lighter children, always swapping with the lightest so that it may stand
  // above its sibling.
  void down(size_t k) {
    for (;;) {
      size_t l = 2 * k + 1, r = l + 1, least = k;
      if (l < heap.size() && heap[l]->bytes < heap[least]->bytes) least = l;
      if (r < heap.size() && heap[r]->bytes < heap[least]->bytes) least = r;
      if (least == k) return;
      swapAt(k, least);
      k = least;
    }
  }
  // Needs a heap that is not empty. The caller must still take the entry out of byHash and
  // subtract its size.
  std::unique_ptr<entry> pop() {
    swapAt(0, heap.size() - 1);
    std::unique_ptr<entry> root = std::move(heap.back());
    heap.pop_back();
    if (!heap.empty()) down(0);
    return root;
  }
  // The map goes together with the heap, since its raw pointers would dangle. The counter seq runs
  // on, as only its order matters.
  void reset() {
    byHash.clear();
    heap.clear();
    size = 0;
    forgotten = 0;
  }
};

// Gathers every failed check instead of stopping at the first. Zeros pass, because the pipe's
// constructor replaces them with the defaults.
core::Result<void> Config::Validate() const {
  std::vector<core::Error> errs;
  if (Interval != core::Duration(0) && (Interval < kMinInterval || Interval > kMaxInterval)) {
    errs.emplace_back(fmt::format("patterns interval {} is outside {} to {}", core::text::FormatDuration(Interval),
                                  core::text::FormatDuration(kMinInterval), core::text::FormatDuration(kMaxInterval)));
  }
  if (Top < 0 || Top > kMaxTop) errs.emplace_back(fmt::format("patterns top {} is outside 1 to {}", Top, kMaxTop));
  if (MaxBytes < 0 || (MaxBytes > 0 && MaxBytes < kMinMaxBytes)) {
    errs.emplace_back(fmt::format("patterns max bytes {} is under {}", MaxBytes, kMinMaxBytes));
  }
  if (Type.empty()) errs.emplace_back("patterns type is empty");
  return fields::Joined(std::move(errs));
}

Settings Settings::For(const DefinitionPatterns* def) const {
  Settings out = *this;
  if (def != nullptr && def->Enabled) out.Enabled = *def->Enabled;
  return out;
}

std::pair<std::shared_ptr<PipeBuilder>, std::string> Settings::Builder(const DefinitionPatterns* def,
                                                                       std::string_view outputType) const {
  Settings merged = For(def);
  // Checked before the rest, so that a workload with reports off gets no reason even when its
  // settings are invalid.
  if (!merged.Enabled) return {nullptr, {}};
  if (outputType.starts_with("syslog")) return {nullptr, "a syslog output does not carry a pattern report"};
  if (auto ok = merged.Validate(); !ok) return {nullptr, ok.error().Message()};
  // The cast keeps only the Config part; Enabled has done its work by now.
  return {NewBuilder(static_cast<const Config&>(merged)), {}};
}

std::shared_ptr<PipeBuilder> NewBuilder(Config conf) {
  return std::make_shared<fields::CopyBuilder<pipe, Config>>(std::move(conf));
}

pipe::pipe(Config conf) : gauge_(kName), conf_(std::move(conf)), seed_(pattern::NewSeed()) {
  if (conf_.Interval == core::Duration(0)) conf_.Interval = kDefaultInterval;
  if (conf_.Top == 0) conf_.Top = kDefaultTop;
  if (conf_.MaxBytes == 0) conf_.MaxBytes = kDefaultMaxBytes;
  linesField_ = fields::GroupField("pattern", "lines");
  bytesField_ = fields::GroupField("pattern", "bytes");
  secondsField_ = fields::GroupField("pattern", "seconds");
  const std::string repeatCount = fields::GroupField("repeat", "count");
  const std::string foldCount = fields::GroupField("fold", "count");
  // The order is a priority: linesOf takes the first name that holds a usable count.
  countFields_ = {repeatCount, OtherSpelling(repeatCount), foldCount, OtherSpelling(foldCount)};
  for (std::string_view word : {"count", "span", "offsets"}) {
    std::string name = fields::GroupField("repeat", word);
    countedFields_.push_back(OtherSpelling(name));
    countedFields_.push_back(std::move(name));
  }
  for (std::string_view word : {"count", "bytes"}) {
    std::string name = fields::GroupField("fold", word);
    countedFields_.push_back(OtherSpelling(name));
    countedFields_.push_back(std::move(name));
  }
  countedFields_.push_back("quorvand" + std::string(FieldsSeparator()) + "errors");
  countedFields_.push_back(linesField_);
  countedFields_.push_back(bytesField_);
  countedFields_.push_back(secondsField_);
  // exampleFields looks names up by binary search, which needs this order.
  std::sort(countedFields_.begin(), countedFields_.end());
}

// Defined here because the header only declares table and field, and destroying the members needs
// their full types.
pipe::~pipe() = default;

core::Result<void> pipe::Close() {
  tables_.clear();
  ready_.clear();
  return gauge_.Close();
}

bool pipe::anyEntries() const {
  for (const auto& [name, t] : tables_) {
    if (!t->heap.empty()) return true;
  }
  return false;
}

core::Result<std::unique_ptr<Event>> pipe::Next(const Context& ctx, Source& source) {
  for (;;) {
    if (!ready_.empty()) {
      auto out = std::move(ready_.front());
      ready_.pop_front();
      reported()->Increment();
      return out;
    }
    const core::WallTime now = ctx.GetClock().Now();
    // The first interval starts with the first call, not with construction.
    if (started_ == core::WallTime{}) started_ = now;
    if (now - started_ >= conf_.Interval) {
      // Moves started_ to now, so the next pass does not report again; it returns a queued report
      // or, with nothing counted, pulls from the source.
      report(now);
      continue;
    }
    auto next = source.Next(ctx);
    if (next) {
      if (*next) count(**next);
      return next;
    }
    // With nothing counted there is nothing to flush, and the error goes straight through.
    if (!anyEntries()) return next;
    if (ReleaseHeld(ctx, next.error())) {
      // The reports go out in place of the error. They empty the tables, so once the queue is
      // drained a repeated error from the source passes the check above.
      report(now);
      continue;
    }
    return next;
  }
}

// An event may stand for several lines already: a count field of "42" adds 42. Text such as "4x",
// "0" or "-3" is skipped for the next name, and without a usable count the event is one line.
int64_t pipe::linesOf(const Event& ev) const {
  if (!ev.EventFields) return 1;
  for (const auto& name : countFields_) {
    const FieldValue* v = ev.EventFields->V.get(name);
    const std::string* s = v ? fields::TextOf(*v) : nullptr;
    if (s == nullptr) continue;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n, 10);
    if (ec == std::errc() && end == s->data() + s->size() && n > 0) return n;
  }
  return 1;
}

void pipe::exampleFields(const Event& ev) {
  // clear() keeps the capacity, so storage grown by one event with many fields is given back here.
  if (fields_.capacity() > kKeepFields) {
    std::vector<field>().swap(fields_);
  } else {
    fields_.clear();
  }
  if (!ev.EventFields) return;
  int64_t total = 0;
  for (const auto& [name, value] : ev.EventFields->V) {
    if (std::binary_search(countedFields_.begin(), countedFields_.end(), name)) continue;
    const int64_t size = static_cast<int64_t>(name.size()) + valueSize(value);
    fields_.push_back(field{name, value, size});
    total += size;
  }
  if (total <= kMaxExampleFields) return;
  // Too many: in name order (the order of the set), each that still fits.
  int64_t taken = 0;
  size_t kept = 0;
  for (size_t k = 0; k < fields_.size(); ++k) {
    // Skips the field but goes on: of sizes 600, 500 and 400 the first and third are kept, 1000
    // bytes together.
    if (taken + fields_[k].size > kMaxExampleFields) continue;
    taken += fields_[k].size;
    // Avoids moving a field onto itself while none has been skipped.
    if (kept != k) fields_[kept] = std::move(fields_[k]);
    ++kept;
  }
  fields_.resize(kept);
}

void pipe::count(const Event& ev) {
  if (ev.Dropped() || ev.Message.empty()) return;
  if (!conf_.Streams.empty()) {
    auto it = conf_.Streams.find(ev.AckStream());
    // A stream that is missing from the map is left out just like one set to false.
    if (it == conf_.Streams.end() || !it->second) return;
  }
  const int64_t lines = linesOf(ev);
  key_.clear();
  pattern::AppendRoute(key_, ev, false);
  // Marks where the pattern starts, so that a report can leave the route out.
  const size_t routeLen = key_.size();
  masked_.clear();
  pattern::Mask(masked_, ev.Message.view());
  key_.append(masked_);
  if (key_.size() > kMaxKey) {
    // Swapping frees the storage, which a plain clear would keep at the size of the longest key.
    std::string().swap(key_);
    return;
  }
  auto tit = tables_.find(ev.AckStream());
  if (tit == tables_.end()) {
    auto t = std::make_unique<table>();
    // Top 20 gives 80 candidates, Top 10 the minimum of 64.
    t->cap = static_cast<size_t>(std::max<int64_t>(64, 4 * conf_.Top));
    t->maxBytes = conf_.MaxBytes;
    tit = tables_.emplace(std::string(ev.AckStream()), std::move(t)).first;
  }
  table& t = *tit->second;
  const uint64_t h = pattern::KeyHash(seed_, key_);
  if (auto it = t.byHash.find(h); it != t.byHash.end()) {
    entry& e = *it->second;
    if (e.key() != key_) return;  // a collision is never counted
    e.lines += lines;
    e.bytes += static_cast<int64_t>(ev.Message.size());
    // The byte total only grew, so in a min-heap the entry can only sink.
    t.down(e.i);
    return;
  }
  // Reached for a new pattern only; later events of the pattern add to the numbers but leave the
  // example as it is.
  exampleFields(ev);
  insert(t, h, routeLen, ev, lines);
}

void pipe::insert(table& t, uint64_t h, size_t routeLen, const Event& ev, int64_t lines) {
  const std::string_view example = exampleOf(ev.Message.view());
  int64_t fieldSizes = 0;
  for (const auto& f : fields_) fieldSizes += f.size;
  const int64_t cost = static_cast<int64_t>(key_.size() + example.size()) +
                       kFieldOverhead * static_cast<int64_t>(fields_.size()) + fieldSizes;
  // Too big even for an empty table; returning before the loop spares the other entries a useless
  // eviction.
  if (cost + kEntryOverhead > t.maxBytes) return;
  while (!t.heap.empty() && (t.heap.size() >= t.cap || t.size + cost + kEntryOverhead > t.maxBytes)) {
    std::unique_ptr<entry> gone = t.pop();
    t.byHash.erase(gone->hash);
    t.size -= gone->size;
    // If the evicted entry had 500 bytes and the new line has 80, the newcomer ranks with 580, its
    // floor is 500 and its report says 80.
    t.forgotten = std::max(t.forgotten, gone->bytes);
    t.spare = std::move(gone);
  }
  std::unique_ptr<entry> e;
  if (t.spare) {
    // The evicted entry's buffers serve when they are large enough and
    // their capacity stays within the budget.
    const int64_t reused = kFieldOverhead * static_cast<int64_t>(std::max(t.spare->fields.capacity(), fields_.size())) +
                           static_cast<int64_t>(std::max(t.spare->buf.capacity(), key_.size() + example.size())) +
                           fieldSizes + kEntryOverhead;
    // Old buffers may be larger than needed and are charged at full capacity, so they could break
    // the budget where exact new ones fit.
    if (t.size + reused <= t.maxBytes) e = std::move(t.spare);
    t.spare.reset();
  }
  if (!e) {
    e = std::make_unique<entry>();
    e->buf.reserve(key_.size() + example.size());
    e->fields.reserve(fields_.size());
  }
  // The entry may be a reused one, so every member has to be set again from here on.
  e->hash = h;
  e->buf.assign(key_);
  e->buf.append(example);
  e->keyLen = key_.size();
  e->pattern = routeLen;
  e->annotations = pattern::Resolved(ev);
  e->base = ev.BaseFields;
  e->fields.assign(fields_.begin(), fields_.end());
  // Charges capacity rather than length, since that is the memory the entry holds.
  e->size = kFieldOverhead * static_cast<int64_t>(e->fields.capacity()) + static_cast<int64_t>(e->buf.capacity()) +
            fieldSizes + kEntryOverhead;
  e->seq = ++t.seq;
  e->lines = lines;
  e->floor = t.forgotten;
  e->bytes = static_cast<int64_t>(ev.Message.size()) + t.forgotten;
  t.size += e->size;
  // Taken before the move below empties e; the map keeps this plain pointer.
  entry* raw = e.get();
  t.byHash.emplace(h, raw);
  raw->i = t.heap.size();
  t.heap.push_back(std::move(e));
  t.up(raw->i);
}

std::shared_ptr<EventFields> pipe::reportBase(const std::shared_ptr<EventFields>& base) const {
  if (!base) return base;
  bool carries = false;
  for (const auto& name : countedFields_) carries = carries || base->V.contains(name);
  if (!carries) return base;
  auto copy = base->Clone();
  // Works on a clone because other holders of the base still need these fields. A base without
  // them is returned as it is, with no copy.
  for (const auto& name : countedFields_) copy->V.erase(name);
  return copy;
}

std::unique_ptr<Event> pipe::reportEvent(const std::string& stream, const entry& e, int64_t seconds,
                                         core::WallTime now) {
  auto ev = std::make_unique<Event>();
  ev->Time = Time(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()));
  std::string msg = "{\"pattern\":";
  core::jsonx::AppendQuoted(msg, e.key().substr(e.pattern), core::jsonx::Escaping::kStandard);
  msg += ",\"example\":";
  core::jsonx::AppendQuoted(msg, e.example(), core::jsonx::Escaping::kStandard);
  msg += '}';
  ev->Message = msg;
  auto fields = std::make_shared<EventFields>();
  fields->V.reserve(e.fields.size() + 4);
  for (const auto& f : e.fields) fields->V.insert_or_assign(f.name, f.value);
  // Set after the example's fields, so these values win over fields of the same name.
  if (!stream.empty()) fields->V.insert_or_assign("stream", stream);
  fields->V.insert_or_assign(linesField_, std::to_string(e.lines));
  fields->V.insert_or_assign(bytesField_, std::to_string(e.bytes - e.floor));
  fields->V.insert_or_assign(secondsField_, std::to_string(seconds));
  ev->EventFields = std::move(fields);
  ev->BaseFields = reportBase(e.base);
  ev->Annotations = e.annotations;
  // A source "app" becomes "patterns:app"; an empty one stays empty.
  if (!ev->Annotations.Source.empty()) ev->Annotations.Source = "patterns:" + ev->Annotations.Source;
  ev->Annotations.Type = conf_.Type;
  return ev;
}

void pipe::report(core::WallTime now) {
  // Whole seconds actually elapsed, rounded down: 900.7 s gives 900. The span can exceed the
  // interval when Next was called late, or fall short of it on a flush.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  for (auto& [stream, t] : tables_) {
    std::vector<const entry*> order;
    order.reserve(t->heap.size());
    for (const auto& e : t->heap) order.push_back(e.get());
    std::sort(order.begin(), order.end(), [](const entry* a, const entry* b) {
      // Ranks by the total with the inherited floor, although the report prints it without. Equal
      // totals go in order of insertion, so the result does not depend on the heap's layout.
      return a->bytes != b->bytes ? a->bytes > b->bytes : a->seq < b->seq;
    });
    const size_t top = std::min(order.size(), static_cast<size_t>(conf_.Top));
    for (size_t k = 0; k < top; ++k) ready_.push_back(reportEvent(stream, *order[k], seconds, now));
    // Must follow the loop above, because order points at entries the heap owns.
    t->reset();
  }
  started_ = now;
}

}  // namespace quorvand::pipeline::pipes::patterns

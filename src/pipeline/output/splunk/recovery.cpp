// Recovery of the older HEC writer from answers that reject a batch: too
// large (split in half, or a lone event dropped), an invalid event (skipped,
// the records before it counted as taken) and an incorrect index (the
// batch retried, or the events of that index dropped or sent without it).
// The rejected batch is read back record by record from a decompressed copy
// of its body.
#include <fmt/format.h>

#include "pipeline/loss/loss.h"
#include "pipeline/output/httpout/hec/json_scan.h"
#include "pipeline/output/httpout/hec/metrics.h"
#include "pipeline/output/httpout/hec/record_index.h"
#include "pipeline/output/splunk/worker.h"

namespace quorvand::pipeline::output::splunk {

namespace {

namespace hec = httpout::hec;

// Bytes of a record quoted in a log line; a longer record is cut there.
constexpr size_t kRecordExcerpt = 1024;
// Single oversized events dropped in a row before the writer stops
// dropping them and retries instead.
constexpr int kOversizedLimit = 10;

// The JSON values of a plain batch body, in order.
core::Result<std::vector<std::string_view>> records(std::string_view body) {
  // The views point into body, so the caller must keep that string alive and unchanged while it
  // uses them.
  std::vector<std::string_view> out;
  hec::jsonScan s(body);
  while (!s.atEnd()) {
    s.skipSpace();
    const size_t from = s.pos();
    // skipValue returns an error when it fails and nothing when it succeeds. One broken value
    // fails the whole read, so no caller works on half a list.
    if (auto err = s.skipValue()) return core::Fail(*err);
    out.push_back(body.substr(from, s.pos() - from));
  }
  return out;
}

// Codes that blame the content of a batch, where leaving out or changing a record can help.
// invalidEvent treats the remaining codes as a plain failure and leaves the batch alone.
bool eventCode(int64_t code) {
  return code == hec::kCodeTooLarge || code == hec::kCodeInvalidDataFormat || code == hec::kCodeIncorrectIndex ||
         code == hec::kCodeNoData || code == hec::kCodeInvalidEvent || code == hec::kCodeInvalidField;
}

}  // namespace

// Returns a copy even when the body is not compressed (level 0). Callers depend on that: they
// reset the encoder and write into it again while still reading records from the old body.
core::Result<std::string> worker::openBatch() const {
  if (level_ == 0) return enc_.buf;
  return httpout::Gunzip(enc_.buf);
}

// Counts what the body really holds instead of relying on eventCount_, so a split is based on the
// records that can be read back.
core::Result<int64_t> worker::countRecords() const {
  auto plain = openBatch();
  if (!plain) return core::Fail(plain.error());
  auto recs = records(*plain);
  if (!recs) return core::Fail(recs.error());
  return static_cast<int64_t>(recs->size());
}

// Serves the log messages only, so a body that cannot be read gives an empty text and 0 instead of
// an error. The number is the full length of the record, before the text is cut.
std::pair<std::string, int64_t> worker::firstRecord() const {
  auto plain = openBatch();
  if (!plain) return {"", 0};
  hec::jsonScan s(*plain);
  s.skipSpace();
  const size_t from = s.pos();
  if (s.atEnd() || s.skipValue()) return {"", 0};
  std::string_view rec = std::string_view(*plain).substr(from, s.pos() - from);
  return {truncate(rec, kRecordExcerpt), static_cast<int64_t>(rec.size())};
}

// Leaves the current batch as it is; the caller loads the halves. n must be the number of records
// in the body. With an odd n the extra record goes to the second half: 5 records become 2 and 3.
// The total is the uncompressed size of the records, for the log.
core::Result<worker::splitResult> worker::splitBatch(int64_t n) const {
  auto plain = openBatch();
  if (!plain) return core::Fail(plain.error());
  auto recs = records(*plain);
  if (!recs) return core::Fail(recs.error());
  batchEncoder a, b;
  newBatchEncoder(a);
  newBatchEncoder(b);
  splitResult out;
  for (size_t i = 0; i < recs->size(); ++i) {
    const bool first = static_cast<int64_t>(i) < n / 2;
    if (auto w = (first ? a : b).write((*recs)[i]); !w) return core::Fail(w.error());
    (first ? out.first : out.second).count++;
    out.total += static_cast<int64_t>((*recs)[i].size());
  }
  // Both encoders have to be finished before their buffers are moved out, as only then are the
  // bodies complete.
  if (auto f = a.finish(); !f) return core::Fail(f.error());
  if (auto f = b.finish(); !f) return core::Fail(f.error());
  out.first.payload = std::move(a.buf);
  out.second.payload = std::move(b.buf);
  return out;
}

// Takes a body that is already encoded. What the encoder still held of the previous batch is
// cleared, so that it cannot end up in this one.
void worker::loadBatch(std::string payload, int64_t count) {
  enc_.buf = std::move(payload);
  enc_.pending.clear();
  enc_.held = 0;
  eventCount_ = count;
}

// Takes the half that was put aside last, which keeps the order of the records. If e0 to e7 are
// split and then e0 to e3 again, e4 to e7 lie below e2 and e3, so e2 and e3 are loaded first.
// Returns false, with the current batch unchanged, when nothing waits.
bool worker::popPending() {
  if (pending_.empty()) return false;
  pendingBatch top = std::move(pending_.back());
  pending_.pop_back();
  loadBatch(std::move(top.payload), top.count);
  return true;
}

// Status 413 is a matter of size whatever the body says. A 400 with the too-large code counts as
// one only if it names no event and the batch has several; otherwise invalidEvent deals with the
// single record that is meant.
worker::recovery worker::recover(const splunkResponse& r, int64_t& posted) {
  if (r.statusCode == 413 ||
      (r.statusCode == 400 && r.code() == hec::kCodeTooLarge && !r.body.InvalidEventNumber && eventCount_ > 1)) {
    return tooLarge(r, "");
  }
  return invalidEvent(r, posted);
}

// Splits a batch of several records, or decides about a lone one. An empty why means that the
// collector complained about the size; invalidEvent passes its own reason when it wants a split to
// narrow down a bad record. The result "again" goes with a batch that is loaded and ready to post.
worker::recovery worker::tooLarge(const splunkResponse& r, std::string_view why) {
  auto n = countRecords();
  if (!n) {
    discardBatch("failed to read the rejected batch: " + n.error().Message());
    return recovery::stop;
  }
  const int64_t size = static_cast<int64_t>(enc_.buf.size());
  if (*n > 1) {
    auto parts = splitBatch(*n);
    if (!parts) {
      discardBatch("failed to split the rejected batch: " + parts.error().Message());
      return recovery::stop;
    }
    hec::batchSplitCounter().get()->Increment();
    const std::string diag = batchDiagnostics(r, *n, size, parts->total);
    if (why.empty()) {
      log().Warn().Printf(
          "Failed to post, batch too large for the HEC (statusCode={}, reason={}, code={}){}. Splitting {} events in "
          "half and retrying.",
          r.statusCode, r.reason(), r.code(), diag, *n);
    } else {
      log().Warn().Printf("Failed to post, {} (statusCode={}, reason={}, code={}){}. Splitting {} events in half and "
                          "retrying.",
                          why, r.statusCode, r.reason(), r.code(), diag, *n);
    }
    // The second half is put aside and the first one loaded, so the records go out in their old
    // order.
    pending_.push_back(std::move(parts->second));
    loadBatch(std::move(parts->first.payload), parts->first.count);
    return recovery::again;
  }
  // Lone events one to ten in a row are dropped, with the counter going from 0 to 10 on the way.
  // Halving a batch does not count.
  if (oversizedInARow_ < kOversizedLimit) {
    auto [rec, length] = firstRecord();
    ++oversizedInARow_;
    log().Error().Printf(
        "Dropping a single event the HEC rejects as too large (statusCode={}, reason={}, code={}){}, "
        "value(truncated)={}{}",
        r.statusCode, r.reason(), r.code(), batchDiagnostics(r, *n, size, length), rec, loss::Events("too_large", 1));
    // The dropped event was the whole batch, so the next step is a half left over from an earlier
    // split, or the end if there is none.
    return popPending() ? recovery::again : recovery::finish;
  }
  if (oversizedInARow_ == kOversizedLimit) {
    // Moves the counter to 11 so that the warning is written once: the eleventh refusal gets it,
    // and later ones match neither condition and stay silent.
    oversizedInARow_ = kOversizedLimit + 1;
    auto [rec, length] = firstRecord();
    log().Warn().Printf(
        "Refusing to drop more events as too large: {} in a row were rejected alone (statusCode={}, reason={}, "
        "code={}){}, value(truncated)={}. One oversized event is expected; this many means a body limit in front of "
        "the HEC — check the `client_max_body_size` (or equivalent) of any proxy, load balancer or WAF on the path. "
        "Retrying instead of discarding, and acknowledging nothing, until it is raised.",
        kOversizedLimit, r.statusCode, r.reason(), r.code(), batchDiagnostics(r, *n, size, length), rec);
  }
  // Past the limit: the same event again at every tick, without a message.
  return recovery::atTick;
}

// Handles an answer that blames one record. The records before it are added to posted, as the
// collector has taken them, and the batch is rebuilt from the rest. An answer that names no number
// is read as meaning record 0.
worker::recovery worker::invalidEvent(const splunkResponse& r, int64_t& posted) {
  const int64_t code = r.code();
  int64_t p = r.body.InvalidEventNumber.value_or(0);
  // With an incorrect index the number counts from 1, with the other codes from 0. So 3 means the
  // third record here, at position 2, but the fourth one for an invalid event.
  if (code == hec::kCodeIncorrectIndex && p > 0) p -= 1;
  if (p < 0 || !eventCode(code)) return recovery::failure;
  if (p >= eventCount_) {
    // Only a lone record is surely the one meant; taking the first record
    // of a larger batch would drop an event the collector never named. The
    // halves let the collector name it inside one.
    if (eventCount_ > 1) {
      return tooLarge(r, fmt::format("invalid event number {} is past the {} events of the batch", p, eventCount_));
    }
    p = 0;
  }
  // The records below are views into this copy, so it has to stay in scope until the new batch is
  // written.
  auto plain = openBatch();
  if (!plain) {
    discardBatch("failed to read the rejected batch: " + plain.error().Message());
    return recovery::stop;
  }
  auto recs = records(*plain);
  if (!recs) {
    discardBatch("failed to read the rejected batch: " + recs.error().Message());
    return recovery::stop;
  }
  // p was checked against eventCount_, while this list comes from the body itself. If the body
  // holds fewer records, the access below would run past its end.
  if (static_cast<int64_t>(recs->size()) <= p) return recovery::failure;
  const std::string_view located = (*recs)[static_cast<size_t>(p)];
  log().Warn().Printf("invalid event number {}", p);

  int64_t written = 0;
  // On a failed write the batch is already discarded when this returns false, so the caller has
  // nothing left to do but stop. The number written becomes the new eventCount_.
  auto writeRecord = [&](std::string_view rec) -> bool {
    if (auto w = enc_.write(rec); !w) {
      discardBatch("failed to write a record during retry: " + w.error().Message());
      return false;
    }
    ++written;
    return true;
  };

  if (code != hec::kCodeIncorrectIndex) {
    log().Warn().Printf("Failed to post (statusCode={}, reason={}, code={})", r.statusCode, r.reason(), code);
    if (located.size() > kRecordExcerpt) {
      log().Warn().Printf("Skipping event index={}, value(truncated)={}{}", p, located.substr(0, kRecordExcerpt),
                          loss::Events("unprocessable", 1));
    } else {
      log().Warn().Printf("Skipping event index={}, value={}{}", p, located, loss::Events("unprocessable", 1));
    }
    // With five records and p = 2, records 0 and 1 count as posted, 2 is skipped, and 3 and 4 form
    // the new batch.
    resetBatch();
    for (size_t j = static_cast<size_t>(p) + 1; j < recs->size(); ++j) {
      if (!writeRecord((*recs)[j])) return recovery::stop;
    }
    return rebuilt(written, p, posted);
  }

  // Incorrect index.
  auto rejected = hec::topLevelIndex(located);
  const hec::recordIndex rej = rejected ? *rejected : hec::recordIndex{};
  std::string detail;
  // For the log message only: a record that cannot be decoded just leaves the detail empty.
  if (auto members = hec::decodeMembers(located)) {
    std::vector<std::string> parts;
    for (std::string_view name : {"sourcetype", "source"}) {
      if (auto it = members->find(name); it != members->end() && it->second) {
        parts.push_back(std::string(name) + "=" + *it->second);
      }
    }
    for (size_t i = 0; i < parts.size(); ++i) detail += (i == 0 ? "(" : ", ") + parts[i];
    if (!parts.empty()) detail += ")";
  }
  log().Warn().Printf("Failed to post (statusCode={}, reason={}, code={}), incorrect index {} {}", r.statusCode,
                      r.reason(), code, rej.value, detail);
  // Same kind and same value: both without an index, or both the same text.
  auto matches = [&](std::string_view rec) {
    auto other = hec::topLevelIndex(rec);
    // A record whose index cannot be read does not match, so it stays in the batch unchanged.
    if (!other) return false;
    if (!rej.exists) return !other->exists;
    return rej.isString && other->isString && other->value == rej.value;
  };

  switch (w_.conf_.IncorrectIndex) {
    case IncorrectIndexBehavior::Retry:
      hec::invalidIndexRetryCounter().get()->Increment();
      log().Info().Printf("Retrying the batch {}", rej.value);
      // At the next tick: at once would loop hot against a collector that
      // keeps refusing the index.
      return recovery::atTick;
    case IncorrectIndexBehavior::Drop: {
      // Starts at 1 for the named record itself. For the indexes main, main, bad, main, bad the
      // answer names number 3, so p is 2: two records are dropped, the fourth is written again and
      // posted grows by 2.
      int64_t dropped = 1;
      for (size_t j = static_cast<size_t>(p) + 1; j < recs->size(); ++j) dropped += matches((*recs)[j]) ? 1 : 0;
      resetBatch();
      hec::invalidIndexDropCounter().get()->Increment();
      log().Info().Printf("Dropping messages in batch, that have index {}{}", rej.value,
                          loss::Events("incorrect_index", dropped));
      for (size_t j = static_cast<size_t>(p) + 1; j < recs->size(); ++j) {
        if (matches((*recs)[j])) continue;
        if (!writeRecord((*recs)[j])) return recovery::stop;
      }
      return rebuilt(written, p, posted);
    }
    case IncorrectIndexBehavior::RedirectToDefault:
    default: {
      resetBatch();
      hec::invalidIndexRedirectCounter().get()->Increment();
      log().Info().Printf("Setting target index to default for messages with the index {}", rej.value);
      // Starts at p and not after it, because the named record is kept and only loses its index.
      // For main, bad, other, bad and p = 1, three records are written again, the first and last
      // of them without an index.
      for (size_t j = static_cast<size_t>(p); j < recs->size(); ++j) {
        std::string_view rec = (*recs)[j];
        if (j == static_cast<size_t>(p) || matches(rec)) {
          auto stripped = hec::stripTopLevelIndex(rec);
          // A record that cannot be stripped falls through and is written as it is, so none gets
          // lost on this path.
          if (stripped) {
            if (!writeRecord(stripped->record)) return recovery::stop;
            continue;
          }
        }
        if (!writeRecord(rec)) return recovery::stop;
      }
      return rebuilt(written, p, posted);
    }
  }
}

// Completes the new body after records were left out or changed. The writer is flushed before the
// compressor is closed, since what it still holds has to reach the compressed body. eventCount_
// must match the new body, because the numbers in the next answer refer to it.
worker::recovery worker::rebuilt(int64_t written, int64_t p, int64_t& posted) {
  if (auto f = enc_.flushWriter(); !f) {
    discardBatch("failed to flush writer during retry: " + f.error().Message());
    return recovery::stop;
  }
  if (auto c = enc_.closeCompressor(); !c) {
    discardBatch("failed to close compression writer during retry: " + c.error().Message());
    return recovery::stop;
  }
  eventCount_ = written;
  posted += p;
  // An empty batch is not posted. That happens when the named record was the last one; a waiting
  // half then takes its place, if there is one.
  if (written > 0) return recovery::again;
  return popPending() ? recovery::again : recovery::finish;
}

}  // namespace quorvand::pipeline::output::splunk

// The worker task of an older HEC writer and the batch it owns: the batch
// is built compressed (a gzip stream behind a 4096-byte buffered writer),
// posted and retried here, and recovered from rejecting answers in
// recovery.cpp. Internal to the splunk package; everything here belongs to
// the one worker task of its writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pipeline/ack_chain.h"
#include "pipeline/event.h"
#include "pipeline/template.h"
#include "pipeline/output/hecformat/exclusions.h"
#include "pipeline/output/hecformat/message.h"
#include "pipeline/output/httpout/gzip_stream.h"
#include "pipeline/output/httpout/hec/encoder.h"
#include "pipeline/output/splunk/writer.h"

namespace quorvand::pipeline::output::splunk {

// A batch body being written: records go through a 4096-byte buffer into
// the compressor, whose output is `buf`. At level 0 a record goes straight
// into `buf`, and `held` counts the bytes at its end that the buffer would
// still hold, so that the body's length reads as it would behind the
// buffer without each record being copied twice.
struct batchEncoder {
  static constexpr size_t kBufferSize = 4096;

  batchEncoder() = default;
  // The compressor writes into `buf`: never moved.
  batchEncoder(const batchEncoder&) = delete;
  batchEncoder& operator=(const batchEncoder&) = delete;

  std::string buf;
  std::string pending;  // the buffered writer's bytes (empty at level 0)
  size_t held = 0;      // level 0: the buffered writer's bytes at the end of buf
  httpout::GzipStream z;
  int level = -1;

  // The body's length as the size checks read it: what went through the
  // buffered writer.
  size_t length() const { return buf.size() - held; }

  // A new empty encoder at `level`; false when the compressor refused the
  // level and took the default one.
  bool open(int lvl);
  core::Result<void> write(std::string_view bytes);
  // The same for a record that `encode` appends to the string it is given:
  // written into the buffered writer's own bytes, so that a record is not
  // put together elsewhere and copied in.
  template <typename F>
  core::Result<void> writeRecord(F&& encode);
  // The buffered writer's flush.
  core::Result<void> flushWriter();
  // The compressor's sync flush (nothing at level 0).
  core::Result<void> flushCompressor();
  // The compressor's close (nothing at level 0).
  core::Result<void> closeCompressor();
  // flushWriter, then closeCompressor: the first error.
  core::Result<void> finish();

 private:
  core::Result<void> sink(std::string_view bytes);
  // Level 0: a record of n bytes was appended to buf; what the buffered
  // writer would hold afterwards.
  void hold(size_t n);
};

template <typename F>
core::Result<void> batchEncoder::writeRecord(F&& encode) {
  if (level == 0) {
    const size_t from = buf.size();
    encode(buf);
    hold(buf.size() - from);
    return core::Ok();
  }
  const size_t before = pending.size();
  encode(pending);
  // Taken as write() takes a record: what fits stays buffered; otherwise
  // the bytes before it go first, and a record of a whole buffer or more
  // goes straight through.
  if (pending.size() <= kBufferSize) return core::Ok();
  if (before > 0) {
    if (auto r = sink(std::string_view(pending.data(), before)); !r) return r;
  }
  if (pending.size() - before >= kBufferSize) {
    auto r = sink(std::string_view(pending).substr(before));
    pending.clear();
    return r;
  }
  pending.erase(0, before);
  return core::Ok();
}

// A waiting part of a split batch.
struct pendingBatch {
  std::string payload;
  int64_t count = 0;
};

class worker {
 public:
  explicit worker(writer& w);

  void add(std::unique_ptr<pipeline::Event> ev);
  void tick();
  void postBatch();
  // Set when the queue was found closed: the last post.
  bool closing = false;
  // Gives back what the batch holds, unacknowledged: a post of it failed,
  // or was cut, while the writer closes. Every event taken after that is
  // given back too (givingBack), and nothing is posted again: a peer that
  // did not take one post at the close would make each further one wait
  // out the request time-out.
  void abandon();
  bool givingBack() const { return givingBack_; }

  // ---- batch operations (also used by the recovery) ----
  void resetBatch();
  void discardBatch(std::string_view reason);
  // Gives back (Refuse) every acknowledgement of the batch and empties it
  // but for its body; returns how many records it held.
  int64_t giveBackBatch();

  // The plain body of the current batch (a copy, decompressed).
  core::Result<std::string> openBatch() const;
  core::Result<int64_t> countRecords() const;
  // The first record cut to 1024 bytes, and its full length; "" and 0 when
  // the batch cannot be read.
  std::pair<std::string, int64_t> firstRecord() const;
  struct splitResult {
    pendingBatch first, second;
    int64_t total = 0;  // bytes of all records read
  };
  core::Result<splitResult> splitBatch(int64_t n) const;
  void loadBatch(std::string payload, int64_t count);
  bool popPending();
  // Opens `e` as a new empty encoder at the writer's level (a refused level
  // silently falls back to the default).
  void newBatchEncoder(batchEncoder& e) const;

  enum class recovery {
    again,    // post the (changed or unchanged) batch again at once
    finish,   // the batch is done
    failure,  // post the same batch again at the next tick
    stop,     // the batch was discarded
    atTick,   // post the same batch again at the next tick, not a failure
  };
  // The recovery of an answer that rejects the batch; `posted` grows by the
  // records the collector took.
  recovery recover(const splunkResponse& r, int64_t& posted);

  // For the recovery's tests.
  int64_t eventCount() const { return eventCount_; }
  const std::string& body() const { return enc_.buf; }
  size_t pendingParts() const { return pending_.size(); }

 private:
  recovery tooLarge(const splunkResponse& r, std::string_view why);
  recovery invalidEvent(const splunkResponse& r, int64_t& posted);
  recovery rebuilt(int64_t written, int64_t p, int64_t& posted);

  // One post of the current body.
  std::pair<splunkResponse, std::optional<core::Error>> post();
  enum class ackEnd { acknowledged, timedOut, failed, cancelled };
  std::pair<ackEnd, core::Error> waitAck(int64_t ackID);
  core::Result<bool> waitAckTry(int64_t ackID);
  void acknowledge();
  void logFailure(const splunkResponse& r, const std::optional<core::Error>& err, int64_t attempts);

  const core::log::Logger& log() const { return w_.log_; }

  writer& w_;
  httpout::hec::Encoder encoder_;
  hecformat::Exclusions exclusions_;
  core::httpx::URL postURL_;
  int level_;
  batchEncoder enc_;
  // The message of the event being added, reused so that its texts keep
  // their buffers.
  hecformat::Message msg_;
  int64_t eventCount_ = 0;
  int64_t messageBytes_ = 0;
  // Every acknowledgement of the batch with its key, in the order the
  // events came: a file reader moves its saved position only past lines
  // acknowledged themselves, so none may be replaced by a later one.
  std::vector<pipeline::AckCallback> acks_;
  // The keys of acks_, which only name them in trace lines: kept while
  // trace logging is on (empty for acknowledgements added before that).
  std::vector<std::string> ackKeys_;
  std::vector<pendingBatch> pending_;
  pipeline::AnnotationTemplateCache templates_;
  pipeline::Time minTS_{};
  std::string minSource_, minType_;
  core::SteadyTime lastPost_{};
  int oversizedInARow_ = 0;
  bool givingBack_ = false;
};

}  // namespace quorvand::pipeline::output::splunk

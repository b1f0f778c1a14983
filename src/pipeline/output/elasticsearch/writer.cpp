#include "pipeline/output/elasticsearch/writer.h"

#include "pipeline/output/elasticsearch/bulk_answer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <utility>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/context.h"
#include "core/thread_start.h"
#include "core/text/text.h"
#include "core/timer.h"
#include "pipeline/output/esformat/esformat.h"
#include "pipeline/output/httpout/common/metrics.h"
#include "pipeline/output/httpout/common/post.h"
#include "pipeline/output/httpout/esbulk/response.h"
#include "pipeline/output/httpout/esbulk/transport.h"
#include "pipeline/output/httpout/payload.h"
#include "pipeline/publish_group.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::elasticsearch {

namespace {

using httpout::esbulk::familyMetrics;

constexpr size_t kWriterBuffer = 4096;
// Entries the task handles before it hands their room back to publishers.
constexpr size_t kReleaseEvery = 64;

const core::log::Logger& packageLogger() {
  static const core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/elasticsearch");
  return l;
}

// The request metrics of one writer, found by its identity.
struct writerRequests {
  std::shared_ptr<httpout::esbulk::Metrics> metrics;
  void onRequest(const core::httpx::RequestInfo& info) { metrics->OnRequest(info); }
};

httpout::common::OwnerRouter<writerRequests>& writerRouter() {
  static httpout::common::OwnerRouter<writerRequests> r;
  return r;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

core::Result<std::string> gunzip(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return core::Fail("cannot start inflating the batch");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return core::Fail("the batch does not inflate");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  return out;
}

// The records (action and document line each) of a plain batch body.
std::vector<std::string_view> records(std::string_view body) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t first = body.find('\n', at);
    if (first == std::string_view::npos) break;
    const size_t second = body.find('\n', first + 1);
    const size_t end = second == std::string_view::npos ? body.size() : second + 1;
    out.push_back(body.substr(at, end - at));
    at = end;
  }
  return out;
}

bool retryable(int status) { return status == 429 || status >= 500; }

}  // namespace

void installWriterRequestHook(core::httpx::Client& client) {
  client.SetOnRequest([](const core::httpx::RequestInfo& info) { writerRouter().onRequest(info); });
}

// The batch state, owned by the publisher task alone.
class publisher {
 public:
  explicit publisher(elasticsearch& o) : out_(o), level_(o.config_.GZipCompressionLevel) {
    lastPosted_ = o.started_;
    createWriter();
  }
  ~publisher() { endCompressor(); }

  bool closed = false;

  void add(std::unique_ptr<pipeline::Event> ev);
  void tick();
  void post();
  // Gives back what the batch holds, unacknowledged, once a post of it
  // failed (or was cut) while the writer closes; every event taken after
  // that is given back too, and nothing is posted again: a peer that did
  // not take one post at the close would make each further one wait out
  // the request time-out.
  void abandon();

 private:
  void createWriter();
  void writeEvent(pipeline::Event& e);
  void drain(int flush);
  void flushWriter();
  void endCompressor();
  bool waitTick();
  core::Result<std::string> compress(const std::vector<std::string_view>& parts) const;
  std::optional<bulkAnswer> postBulkWithRetries(const std::string& stream, const familyMetrics& m,
                                                const std::string& body, int64_t count, int64_t plainBytes);
  core::Result<bulkAnswer> postBulk(const std::string& stream, const familyMetrics& m, const std::string& body,
                                    int64_t count, int64_t plainBytes);
  core::Result<std::string> encodeFailedToIndexEvents(const std::vector<std::string_view>& recs,
                                                      const std::vector<size_t>& failed);
  const core::log::Logger& log() const { return out_.log_; }
  const httpout::esbulk::Metrics& metrics() const { return *out_.metrics_; }

  elasticsearch& out_;
  int level_;
  std::string data_;     // the batch body written through
  std::string pending_;  // the writer's buffer in front of the compressor
  z_stream zs_{};
  bool zopen_ = false;
  int64_t plainBytes_ = 0;
  core::SteadyTime lastPosted_{};
  int64_t messageCount_ = 0;
  core::WallTime minTS_{};
  std::string minTSSource_, minTSType_;
  // Every acknowledgement of the batch, in the order the events came: a
  // file reader's position passes only lines acknowledged themselves.
  std::vector<pipeline::AckCallback> ackEvents_;
  bool givingBack_ = false;
};

void publisher::endCompressor() {
  if (zopen_) deflateEnd(&zs_);
  zopen_ = false;
}

void publisher::createWriter() {
  endCompressor();
  data_.clear();
  pending_.clear();
  plainBytes_ = 0;
  if (level_ == 0) return;
  zs_ = z_stream{};
  if (deflateInit2(&zs_, level_, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    log().Warn().Printf("failed to create gzip writer with gzip compression level {}. using default level", level_);
    level_ = -1;
    zs_ = z_stream{};
    deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  }
  zopen_ = true;
}

void publisher::drain(int flush) {
  zs_.next_in = reinterpret_cast<Bytef*>(pending_.data());
  zs_.avail_in = static_cast<uInt>(pending_.size());
  char buf[16384];
  do {
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = sizeof buf;
    deflate(&zs_, flush);
    data_.append(buf, sizeof buf - zs_.avail_out);
  } while (zs_.avail_out == 0 || (flush == Z_FINISH && zs_.avail_in > 0));
  pending_.clear();
}

void publisher::writeEvent(pipeline::Event& e) {
  // Written in place: straight into the body when it is not compressed,
  // else into the buffer in front of the compressor. Writing into memory
  // cannot fail.
  std::string& into = level_ == 0 ? data_ : pending_;
  const size_t before = into.size();
  esformat::EncodeEvent(e, into);
  plainBytes_ += static_cast<int64_t>(into.size() - before);
  if (level_ != 0 && pending_.size() >= kWriterBuffer) drain(Z_NO_FLUSH);
}

void publisher::flushWriter() {
  if (!zopen_) return;
  drain(Z_FINISH);
  endCompressor();
}

bool publisher::waitTick() {
  std::unique_lock q(out_.qmu_);
  const uint64_t seen = out_.ticks_;
  out_.qcv_.wait(q, [&] { return out_.closingSignal_ || out_.ticks_ != seen; });
  return !out_.closingSignal_;
}

void publisher::abandon() {
  givingBack_ = true;
  if (messageCount_ > 0 || !ackEvents_.empty()) {
    log().Info().Printf("closing: giving back a batch of {} events the cluster did not take; they are read again on "
                        "the next run",
                        messageCount_);
  }
  for (const auto& ack : ackEvents_) ack.Refuse();
  ackEvents_.clear();
  messageCount_ = 0;
  minTS_ = core::WallTime{};
  createWriter();
}

void publisher::add(std::unique_ptr<pipeline::Event> ev) {
  if (givingBack_) {
    ev->Refuse();
    return;
  }
  pipeline::Event& e = *ev;
  bool encoded = false;
  if (!e.Dropped()) {
    if (e.Time != core::WallTime{} && (minTS_ == core::WallTime{} || minTS_ > e.Time)) {
      minTS_ = e.Time;
      minTSSource_ = e.Annotations.Source;
      minTSType_ = e.Annotations.Type;
    }
    pipeline::OverrideAnnotationTemplates(e, false);
    if (!e.Metrics.empty()) {
      log().Warn().Printf("Event has metrics, but this output does not support metrics");
    } else if (!blank(e.Message)) {
      writeEvent(e);
      ++messageCount_;
      out_.hasData_.store(1, std::memory_order_release);
      encoded = true;
    }
  }
  if (e.CanAck()) ackEvents_.push_back(e.GetAckFunc());
  if (!encoded) return;
  const auto& c = out_.config_;
  if (c.SendBytes <= static_cast<int64_t>(data_.size()) || (c.SendEvents > 0 && messageCount_ >= c.SendEvents)) {
    if (log().TraceEnabled()) {
      log().Trace().Printf("posting because of {} size or message {} count", data_.size(), messageCount_);
    }
    post();
    out_.hasData_.store(0, std::memory_order_release);
  }
}

void publisher::tick() {
  const bool holds = !data_.empty() || !pending_.empty() || messageCount_ > 0 || !ackEvents_.empty();
  if (!holds || out_.clock_->Steady() <= lastPosted_ + out_.config_.SendFrequency) return;
  if (log().TraceEnabled()) log().Trace().Printf("posting because of ticker");
  post();
  out_.hasData_.store(0, std::memory_order_release);
}

core::Result<std::string> publisher::compress(const std::vector<std::string_view>& parts) const {
  if (level_ == 0) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
  }
  return httpout::Gzip(level_, parts);
}

core::Result<bulkAnswer> publisher::postBulk(const std::string& stream, const familyMetrics& m,
                                             const std::string& body, int64_t count, int64_t plainBytes) {
  if (log().DebugEnabled()) log().Debug().Printf("posting {} events ({} bytes)", count, body.size());
  const bool failedEvents = &m == &metrics().failed;
  httpout::common::PostRequest req;
  if (auto set = req.URL.SetPath(esformat::BulkPath(stream)); !set) return core::Fail(set.error());
  req.Body = body;
  req.Gzip = level_ != 0;
  req.Labels = {{"op", failedEvents ? "post-failedevents" : "post"},
                {"owner", out_.identity_},
                {"datastream", stream}};
  req.ReadBound = httpout::esbulk::responseBodyBound(plainBytes, count);
  // Closing does not cut a request in flight at once: Close cancels it
  // once its grace has passed.
  httpout::Response r = httpout::common::Post(out_.postCtx_, *out_.client_, req, log());
  if (r.TransportErr) return core::Fail(*r.TransportErr);
  // Only for an error: no secret of the request in it.
  auto quoted = [&r] { return httpout::esbulk::truncateReason(httpout::LoggableBody(r)); };
  if (r.StatusCode < 200 || r.StatusCode > 299) {
    if (r.Body.empty()) return core::Fail(fmt::format("request failed, status code {}", r.StatusCode));
    return core::Fail(fmt::format("request failed, status code {}. response:\n{}", r.StatusCode, quoted()));
  }
  auto unreadable = [&] {
    if (r.Body.empty()) {
      return core::Error(fmt::format("status code {}, but failed to read the response as JSON", r.StatusCode));
    }
    return core::Error(
        fmt::format("status code {}, but failed to read the response as JSON:\n{}", r.StatusCode, quoted()));
  };
  if (r.BodyTruncated) return core::Fail(unreadable());
  auto read = readBulkAnswer(r.Body, count);
  if (!read) return core::Fail(read.error());
  if (read->unreadable) return core::Fail(unreadable());
  m.took->Value(static_cast<double>(read->answer.took) / 1000.0);
  return std::move(read->answer);
}

std::optional<bulkAnswer> publisher::postBulkWithRetries(const std::string& stream, const familyMetrics& m,
                                                         const std::string& body, int64_t count, int64_t plainBytes) {
  for (int retry = 0;; ++retry) {
    auto r = postBulk(stream, m, body, count, plainBytes);
    if (r) {
      if (retry == 1) {
        log().Debug().Printf("successfully posted after {} retries to data stream {}", retry, stream);
      } else if (retry > 1) {
        log().Info().Printf("successfully posted after {} retries to data stream {}", retry, stream);
      }
      m.sentBytes->Value(static_cast<double>(body.size()));
      m.sentEvents->Value(static_cast<double>(count));
      return std::move(*r);
    }
    log().Warn().Printf("failed to submit to data stream {}: {}", stream, r.error().Message());
    if (!waitTick()) {
      log().Debug().Printf("closing, not retrying");
      return std::nullopt;
    }
    log().Debug().Printf("retrying to post ({} retry)", retry + 1);
  }
}

core::Result<std::string> publisher::encodeFailedToIndexEvents(const std::vector<std::string_view>& recs,
                                                               const std::vector<size_t>& failed) {
  std::string out;
  httpout::BufferedWriter w;
  w.Reset(&out);
  const core::WallTime now = out_.clock_->Now();
  for (size_t i : failed) {
    auto doc = esformat::ParseRecordDocument(recs[i]);
    if (!doc) {
      log().Warn().Printf("failed to read back a rejected document: {}", doc.error().Message());
      continue;
    }
    (void)w.Flush();
    const size_t mark = out.size();
    if (auto r = esformat::EncodeFailedEvent(*doc, now, w); !r) {
      (void)w.Flush();
      out.resize(mark);
      log().Warn().Printf("failed to encode a rejected document as a failed event: {}", r.error().Message());
    }
  }
  (void)w.Flush();
  return out;
}

void publisher::post() {
  // A post may wait on the network and at ticks: publishers use the room
  // of what the task took in hand so far.
  out_.releaseHandled();
  if (givingBack_) return;
  flushWriter();
  if (messageCount_ > 0) {
    const std::string stream = out_.config_.DataStream;
    // data_ stays as it is until the next batch starts.
    const std::string& body = data_;
    auto answer = postBulkWithRetries(stream, metrics().primary, body, messageCount_, plainBytes_);
    if (!answer) return abandon();  // closing: nothing is acknowledged
    const core::WallTime now = out_.clock_->Now();
    if (minTS_ == core::WallTime{}) {
      if (log().DebugEnabled()) {
        log().Debug().Printf("no event timestamp in a batch of {} events, not recording lag", messageCount_);
      }
    } else {
      const double lag = std::chrono::duration<double>(now - minTS_).count();
      metrics().maxLag->Value(lag);
      if (log().DebugEnabled()) {
        log().Debug().Printf("minTS = {} source={} type={}", core::text::FormatFloatG(lag), minTSSource_,
                             minTSType_);
      }
    }
    if (log().DebugEnabled()) log().Debug().Printf("Posted {} events ({} bytes)", messageCount_, body.size());

    if (answer->errors) {
      // The posted records, read back, for the items refused for now and
      // for good.
      std::string plain;
      if (level_ == 0) {
        plain = body;
      } else if (auto p = gunzip(body); p) {
        plain = std::move(*p);
      } else {
        log().Warn().Printf("failed to read back the posted batch: {}", p.error().Message());
      }
      const std::vector<std::string_view> recs = records(plain);
      std::vector<size_t> failed;
      std::vector<size_t> again;
      int64_t rejected = 0;
      auto judge = [&](const bulkAnswer& a, const std::vector<size_t>& positions) {
        for (size_t k = 0; k < a.statuses.size() && k < positions.size(); ++k) {
          const int status = a.statuses[k];
          if (status < 400) continue;
          if (retryable(status)) {
            again.push_back(positions[k]);
            continue;
          }
          if (++rejected == 1) {
            log().Warn().Printf("first error from bulk insert: item create failed with status {} ({})", status,
                                a.reasons[k]);
          } else if (log().DebugEnabled()) {
            log().Debug().Printf("item create failed with status {} ({})", status, a.reasons[k]);
          }
          metrics().primary.failedEvents->Increment();
          failed.push_back(positions[k]);
        }
      };
      std::vector<size_t> all(static_cast<size_t>(messageCount_));
      for (size_t i = 0; i < all.size(); ++i) all[i] = i;
      judge(*answer, all);
      // Items refused for now go again, alone, at the following ticks; the
      // batch's acknowledgements wait for them.
      while (!again.empty()) {
        if (again.back() >= recs.size()) {
          log().Warn().Printf("cannot read back {} events refused for now; dropping them", again.size());
          break;
        }
        log().Warn().Printf("{} events were refused for now, posting them again to data stream {}", again.size(),
                            stream);
        if (!waitTick()) {
          log().Debug().Printf("closing, not retrying");
          return abandon();
        }
        std::vector<std::string_view> parts;
        int64_t bytes = 0;
        for (size_t i : again) {
          parts.push_back(recs[i]);
          bytes += static_cast<int64_t>(recs[i].size());
        }
        auto resend = compress(parts);
        if (!resend) {
          log().Warn().Printf("failed to compress the events refused for now: {}", resend.error().Message());
          break;
        }
        std::vector<size_t> positions = std::move(again);
        again.clear();
        auto a = postBulkWithRetries(stream, metrics().primary, *resend, static_cast<int64_t>(positions.size()), bytes);
        if (!a) return abandon();
        if (a->errors) judge(*a, positions);
      }
      if (rejected > 0) {
        if (out_.config_.DataStreamForFailedEvents.empty()) {
          log().Warn().Printf(
              "response contains errors, {} events failed to be indexed, data stream for failed events is not "
              "configured, those events will be dropped",
              rejected);
        } else if (recs.size() < static_cast<size_t>(messageCount_)) {
          log().Warn().Printf(
              "bulk response reports errors but carries {} items for {} events; cannot identify the failed events, "
              "skipping the failed-events re-route",
              recs.size(), messageCount_);
        } else {
          const std::string& target = out_.config_.DataStreamForFailedEvents;
          log().Warn().Printf("response contains errors, {} events failed to be indexed, posting to {}", rejected,
                              target);
          std::sort(failed.begin(), failed.end());
          auto failedBody = encodeFailedToIndexEvents(recs, failed);
          std::vector<std::string_view> one{*failedBody};
          auto packed = failedBody ? compress(one) : core::Result<std::string>(core::Fail(failedBody.error()));
          if (packed && !failedBody->empty()) {
            const int64_t n = static_cast<int64_t>(records(*failedBody).size());
            auto fa =
                postBulkWithRetries(target, metrics().failed, *packed, n, static_cast<int64_t>(failedBody->size()));
            // Abandoned while closing: the refused documents are not lost
            // but read again, with the rest of the batch.
            if (!fa) return abandon();
            if (fa->errors) {
              for (size_t k = 0; k < fa->statuses.size(); ++k) {
                if (fa->statuses[k] < 400) continue;
                log().Warn().Printf("failed to submit failed events to data stream {}, item create failed with status "
                                    "{} ({})",
                                    target, fa->statuses[k], fa->reasons[k]);
                metrics().failed.failedEvents->Increment();
              }
            }
          }
        }
      }
    }
  }
  for (const auto& ack : ackEvents_) ack();
  if (log().TraceEnabled()) log().Trace().Printf("acked {} events", ackEvents_.size());
  minTS_ = core::WallTime{};
  minTSSource_.clear();
  minTSType_.clear();
  if (!closed) {
    createWriter();
    messageCount_ = 0;
    ackEvents_.clear();
    lastPosted_ = out_.clock_->Steady();
  }
}

std::shared_ptr<elasticsearch> NewElasticSearchPipelineOutput(std::shared_ptr<core::httpx::Client> client,
                                                              const std::string& identity,
                                                              const std::string& outputName, OutputConfig config,
                                                              core::Clock& clock) {
  std::shared_ptr<elasticsearch> w(new elasticsearch(packageLogger().WithPrefix(identity + " ")));
  w->outputName_ = outputName;
  w->identity_ = identity;
  w->client_ = std::move(client);
  w->capacity_ = config.QueueSize > 0 ? static_cast<size_t>(config.QueueSize) : 1024;
  w->clock_ = &clock;
  w->metrics_ = httpout::esbulk::NewMetrics(identity, config.SendBytes, config.SendEvents);
  w->config_ = std::move(config);
  writerRouter().register_(identity, std::make_shared<writerRequests>(writerRequests{w->metrics_}));
  if (w->client_) installWriterRequestHook(*w->client_);
  return w;
}

void elasticsearch::setLogIdentity(std::string_view identity) {
  log_ = packageLogger().WithPrefix(std::string(identity) + " ");
}

core::Result<void> elasticsearch::Initialize(const pipeline::Context&) {
  // Tried again at the next Initialize when the system gave no thread.
  std::lock_guard initLock(initMu_);
  if (task_.joinable()) return core::Ok();
  {
    // The ticker's ticks are relayed into the queue's wake-ups, so that the
    // task waits for either with one condition. Made here, so that a test
    // that drives the clock after Initialize meets the ticker.
    started_ = clock_->Steady();
    ticker_ = std::make_unique<core::Ticker>(
        config_.SendFrequency > core::Duration{} ? config_.SendFrequency : std::chrono::seconds(5), *clock_);
    relayCtx_ = core::WithCancel(core::Background());
    auto relay = core::StartThread("the Elasticsearch output's ticks", [this] {
      while (ticker_->C().Receive(relayCtx_)) {
        std::lock_guard q(qmu_);
        ++ticks_;
        qcv_.notify_all();
      }
    });
    if (!relay) return std::unexpected(relay.error());
    relay_ = std::move(*relay);
    auto task = core::StartThread("the Elasticsearch output", [this] {
      run();
      taskDone_.Close();
    });
    if (!task) {
      relayCtx_.Cancel();
      relay_.join();
      return std::unexpected(task.error());
    }
    task_ = std::move(*task);
  }
  return core::Ok();
}

void elasticsearch::releaseHandled() {
  if (handled_ == 0) return;
  std::optional<core::Signal> room;
  {
    std::lock_guard q(qmu_);
    held_ -= handled_;
    handled_ = 0;
    if (publishersWaiting_ > 0) qcv_.notify_all();
    if (queue_.size() + held_ < capacity_) room = std::exchange(room_, std::nullopt);
  }
  // Outside the lock: its callbacks run on this task.
  if (room) room->Close();
}

void elasticsearch::run() {
  publisher p(*this);
  // Every tick counts, also one relayed before this task got going.
  uint64_t seen = 0;
  // The task takes every queued entry at once and hands their room back in
  // groups (and before each post), so that a full queue does not wake a
  // publisher, and the publisher the task, for every single entry.
  std::deque<std::unique_ptr<pipeline::Event>> taken;
  for (;;) {
    releaseHandled();
    std::unique_lock q(qmu_);
    taskWaiting_ = true;
    qcv_.wait(q, [&] { return ticks_ != seen || !queue_.empty() || queueClosed_; });
    taskWaiting_ = false;
    if (!queue_.empty()) {
      taken.swap(queue_);
      held_ += taken.size();
      q.unlock();
      for (std::unique_ptr<pipeline::Event>& ev : taken) {
        // Counted off when taken in hand, as a single take would free its
        // place: a post the entry starts already hands its room back.
        ++handled_;
        if (!ev) {
          if (log_.TraceEnabled()) log_.Trace().Printf("Posting because of flush event");
          p.post();
          hasData_.store(0, std::memory_order_release);
        } else {
          p.add(std::move(ev));
        }
        if (handled_ >= kReleaseEvery) releaseHandled();
      }
      taken.clear();
      continue;
    }
    // Queued entries go first: a tick waits until the queue is empty, and
    // a busy queue posts by size or count anyway.
    if (ticks_ != seen) {
      seen = ticks_;
      q.unlock();
      p.tick();
      handledTicks_.fetch_add(1, std::memory_order_acq_rel);
      continue;
    }
    q.unlock();
    p.closed = true;
    p.post();
    return;
  }
}

void elasticsearch::queueWaiting(const core::Context& ctx, std::unique_ptr<pipeline::Event> event) {
  std::shared_lock r(closeMu_);
  if (closing_) {
    event->Refuse();
    return;
  }
  core::Registration wake;
  if (ctx.Cancellable()) {
    wake = ctx.OnCancel([this] {
      std::lock_guard q(qmu_);
      qcv_.notify_all();
    });
  }
  std::unique_lock q(qmu_);
  ++publishersWaiting_;
  qcv_.wait(q, [&] { return queue_.size() + held_ < capacity_ || closingSignal_ || ctx.Done(); });
  --publishersWaiting_;
  if (closingSignal_ || ctx.Done() || queueClosed_) {
    q.unlock();
    wake.Stop();
    event->Refuse();
    return;
  }
  queue_.push_back(std::move(event));
  if (taskWaiting_) qcv_.notify_all();
  q.unlock();
  wake.Stop();
}

bool elasticsearch::tryQueue(std::unique_ptr<pipeline::Event>& ev, std::optional<core::Signal>& room) {
  std::shared_lock r(closeMu_);
  if (!closing_) {
    std::lock_guard q(qmu_);
    if (!closingSignal_ && !queueClosed_) {
      if (queue_.size() + held_ < capacity_) {
        queue_.push_back(std::move(ev));
        if (taskWaiting_) qcv_.notify_all();
        return true;
      }
      // Taken under the lock that hands room back, so that room handed back
      // after this look always closes it.
      if (!room_) room_.emplace();
      room = *room_;
      return false;
    }
  }
  ev->Refuse();
  return true;
}

// An event kept on a task that must not wait for room (see
// pipeline::ParkPublish). It keeps its writer alive; one never handed on is
// refused, so that its input reads it again.
class elasticsearch::parked final : public pipeline::ParkedPublish {
 public:
  parked(std::shared_ptr<elasticsearch> w, core::Context ctx, std::unique_ptr<pipeline::Event> ev)
      : w_(std::move(w)), ctx_(std::move(ctx)), ev_(std::move(ev)) {}
  ~parked() override {
    if (ev_) ev_->Refuse();
  }

  bool TryHandOn(core::Signal& wake) override {
    if (!ev_) return true;
    std::optional<core::Signal> room;
    if (w_->tryQueue(ev_, room)) return true;
    wake = std::move(*room);
    return false;
  }

  void HandOn() override {
    if (ev_) w_->queueWaiting(ctx_, std::move(ev_));
  }

 private:
  std::shared_ptr<elasticsearch> w_;
  core::Context ctx_;
  std::unique_ptr<pipeline::Event> ev_;
};

void elasticsearch::Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) {
  if (!event) return;
  if (!pipeline::PublishMayPark()) [[likely]] {
    queueWaiting(ctx, std::move(event));
    return;
  }
  // A task that must not wait keeps the event instead when the queue is
  // full, and behind what it kept before, so that none overtakes another.
  std::optional<core::Signal> wake;
  if (pipeline::HasParked()) {
    wake = core::ClosedSignal();
  } else if (tryQueue(event, wake)) {
    return;
  }
  pipeline::ParkPublish(std::make_shared<parked>(shared_from_this(), ctx, std::move(event)), std::move(*wake));
}

void elasticsearch::Flush(const pipeline::Context&, bool) {
  std::shared_lock r(closeMu_);
  if (closing_) return;
  std::lock_guard q(qmu_);
  if (queue_.size() + held_ >= capacity_ || queueClosed_) return;
  queue_.push_back(nullptr);
  qcv_.notify_all();
}

core::Result<void> elasticsearch::Close() {
  if (closed_.exchange(true)) return core::Ok();
  log_.Debug().Printf("closing channels");
  std::optional<core::Signal> room;
  {
    std::lock_guard q(qmu_);
    closingSignal_ = true;
    qcv_.notify_all();
    room = std::exchange(room_, std::nullopt);
  }
  // Tasks that parked events try again now and find the writer closing.
  if (room) room->Close();
  {
    std::unique_lock w(closeMu_);
    closing_ = true;
    std::lock_guard q(qmu_);
    queueClosed_ = true;
    qcv_.notify_all();
  }
  log_.Debug().Printf("setting closed flag");
  log_.Debug().Printf("waiting for close");
  if (task_.joinable()) {
    // Requests on the wire get their grace; then they are cancelled, and
    // the task gives back what it holds instead of waiting for answers that
    // may never come.
    const core::Context grace = core::WithClock(core::Background(), *clock_);
    if (core::WaitAny({taskDone_}, grace, config_.CloseGrace) != 0) {
      log_.Info().Printf("closing: cancelling the requests still unanswered after {}",
                         core::text::FormatDuration(config_.CloseGrace));
      postCtx_.Cancel(core::Error("the output is closing"));
    }
    task_.join();
  }
  if (relay_.joinable()) {
    relayCtx_.Cancel();
    relay_.join();
  }
  return core::Ok();
}

elasticsearch::~elasticsearch() { (void)Close(); }

}  // namespace quorvand::pipeline::output::elasticsearch

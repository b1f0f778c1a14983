/*
 * Sends failed records to another data stream as one bulk request and repeats it until it is
 * answered, refused or interrupted by closing. The hook made by NewSecondary builds the body once,
 * then calls postSecondary in a loop; that makes a single attempt and sorts its outcome into
 * success, retry or give up through err and giveUp. The hook returns false only when the wait
 * between attempts is interrupted, which leaves the records unacknowledged; dropped records return
 * true like delivered ones.
 */
#include "pipeline/output/httpout/esbulk/secondary.h"

#include <string_view>
#include <vector>

#include "core/text/text.h"
#include "pipeline/loss/loss.h"
#include "pipeline/output/esformat/esformat.h"
#include "pipeline/output/httpout/deliver_tree.h"
#include "pipeline/output/httpout/payload.h"

namespace quorvand::pipeline::output::httpout::esbulk {

namespace {

// Returns a reference, so a logger set in the config must outlive the hook.
const core::log::Logger& logOf(const SecondaryConfig& conf) {
  return conf.Log != nullptr ? *conf.Log : httpout::packageLogger();
}

}  // namespace

// Payloads are joined with nothing between them, so each must bring its own line breaks.
core::Result<std::string> assembleSecondaryPayload(std::span<const httpout::SecondaryRecord> records, int gzipLevel) {
  if (gzipLevel == 0) {
    size_t n = 0;
    for (const auto& r : records) n += r.Payload.size();
    std::string out;
    out.reserve(n);
    for (const auto& r : records) out += r.Payload;
    return out;
  }
  // Views avoid a joined copy before compression; the records must stay unchanged until Gzip
  // returns.
  std::vector<std::string_view> parts;
  parts.reserve(records.size());
  for (const auto& r : records) parts.emplace_back(r.Payload);
  return httpout::Gzip(gzipLevel, parts);
}

// No err means a 2xx status with a readable answer. An err alone asks for another attempt, and
// giveUp beside it ends them.
secondaryPost postSecondary(const core::Context& ctx, const httpout::Secondary& sec, const std::string& body,
                            const SecondaryConfig& conf) {
  const core::log::Logger& log = logOf(conf);
  secondaryPost out;
  core::httpx::ClientRequest req;
  req.Context = ctx;
  req.Method = "POST";
  core::httpx::URL u;
  // The path depends only on the partition, so another attempt would fail the same way.
  if (auto r = u.SetPath(esformat::BulkPath(sec.Partition)); !r) {
    out.err = r.error();
    out.giveUp = true;
    return out;
  }
  req.URL = std::move(u);
  // Must follow the same GzipLevel that assembleSecondaryPayload was given, or the header would
  // misstate the body.
  if (conf.GzipLevel != 0) req.Headers.Set("Content-Encoding", "gzip");
  // A new reader for each attempt, so a retry starts at the first byte again.
  req.Body = std::make_shared<core::httpx::BytesReader>(body);
  req.Retry = 0;
  req.SkipCheckStatus = true;
  req.Labels = {{"op", "post-failedevents"}, {"origin", sec.Origin}, {"owner", conf.Owner}};
  auto resp = conf.Client->Do(std::move(req));
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  int64_t payloadBytes = 0;
  for (const auto& r : sec.Records) payloadBytes += static_cast<int64_t>(r.Payload.size());
  // Room for the answer grows with the batch: 10 records of 1000 bytes allow 40960 + 20000 + 65536
  // = 126496 bytes.
  const int64_t bound = 4096 * static_cast<int64_t>(sec.Records.size()) + 2 * payloadBytes + 65536;
  std::string answer;
  bool cut = false;
  if (auto read = (*resp)->BodyBytesUpTo(bound); read) {
    answer = std::move(read->first);
    cut = read->second;
  } else {
    // Not final by itself: the status is still judged. With a 2xx the empty answer then fails to
    // parse, and since cut is false the post is retried.
    log.Debug().Printf("failed to read response. {}", read.error().Message());
  }
  if (auto closed = (*resp)->Close(); !closed) log.Warn().Printf("failed to close response. {}", closed.error().Message());
  const int status = (*resp)->Raw().StatusCode;
  if (status >= 200 && status <= 299) {
    bulkParse p = parseBulkResponse(answer, 0);
    if (p.err) {
      out.err = core::Error::Wrap(fmt::format("status code {}, but failed to read the response as JSON, response={}",
                                              status, core::text::Quote(truncateReason(answer))),
                                  *p.err);
      // A cut answer would probably outgrow the bound again; one that is unreadable for another
      // reason may be retried.
      out.giveUp = cut;
      return out;
    }
    out.summary = std::move(p.summary);
    return out;
  }
  out.err = core::Error(
      fmt::format("request failed, status code {}, response={}", status, core::text::Quote(truncateReason(answer))));
  // 413 says the body is too large, and a retry would send the same body. Other statuses are
  // retried.
  out.giveUp = status == 413;
  return out;
}

SecondaryHook NewSecondary(SecondaryConfig conf) {
  // Copies of the hook share this one read-only config.
  auto shared = std::make_shared<const SecondaryConfig>(std::move(conf));
  return [shared](const core::Context& ctx, const core::Signal& closing, const httpout::Secondary& sec) {
    const SecondaryConfig& conf = *shared;
    const core::log::Logger& log = logOf(conf);
    auto body = assembleSecondaryPayload(sec.Records, conf.GzipLevel);
    const auto n = static_cast<int64_t>(sec.Records.size());
    if (!body) {
      log.Warn().Printf("failed to assemble the failed-events payload for data stream {}: {}{}", sec.Partition,
                        body.error().Message(), loss::Events("failed_events_unassembled", n));
      return true;
    }
    // Counts retries, not posts: 0 when the first post succeeds. It also picks the backoff delay.
    int attempt = 0;
    secondaryPost post;
    for (;;) {
      post = postSecondary(ctx, sec, *body, conf);
      if (!post.err) break;
      if (post.giveUp) {
        log.Warn().Printf("giving up the failed-events re-route to data stream {} ({} records dropped): {}{}",
                          sec.Partition, n, post.err->Message(), loss::Events("failed_events_refused", n));
        return true;
      }
      log.Warn().Printf("failed to submit to data stream {}: {}", sec.Partition, post.err->Message());
      if (!httpout::Sleep(ctx, &closing, conf.Backoff.Delay(attempt))) {
        // Nothing is lost: the batch they came from stays unacknowledged.
        log.Debug().Printf(
            "closing, not retrying the failed-events delivery to {} ({} records left unacknowledged for the next run)",
            sec.Partition, n);
        return false;
      }
      ++attempt;
    }
    if (attempt == 1) {
      log.Debug().Printf("successfully posted after {} retries to data stream {}", attempt, sec.Partition);
    } else if (attempt > 1) {
      log.Info().Printf("successfully posted after {} retries to data stream {}", attempt, sec.Partition);
    }
    // Counts the whole batch, including items refused inside the answer; the byte count is the
    // body as sent, after any compression.
    if (conf.OnDelivered) {
      conf.OnDelivered(sec.Origin, attempt, static_cast<int64_t>(body->size()), static_cast<int64_t>(sec.Records.size()));
    }
    // Milliseconds to seconds: 30 becomes 0.03.
    if (conf.OnTook) conf.OnTook(sec.Origin, static_cast<double>(post.summary.Took) / 1000.0);
    // Items refused inside a 2xx answer are reported but not sent again.
    if (post.summary.ItemFailures > 0) {
      log.Warn().Printf(
          "failed to submit {} failed events to data stream {}, first item create failed with status {} ({})",
          post.summary.ItemFailures, sec.Partition, post.summary.FirstFailureStatus,
          core::text::Quote(post.summary.FirstFailureReason));
      if (conf.OnItemFailures) conf.OnItemFailures(sec.Origin, post.summary.ItemFailures);
    }
    return true;
  };
}

}  // namespace quorvand::pipeline::output::httpout::esbulk

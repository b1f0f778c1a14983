#include "pipeline/input/prometheus/scrape_input.h"

#include <algorithm>

#include "core/httpx/response.h"
#include "core/log/logger.h"
#include "pipeline/errors.h"
#include "pipeline/input/prometheus/credentials.h"
#include "pipeline/input/prometheus/cycle_input.h"
#include "pipeline/input/prometheus/parse_metrics.h"

namespace quorvand::pipeline::input::prometheus {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& instance = core::log::ForPackage();
  return instance;
}

constexpr int64_t kMiB = 1 << 20;

// The room a body may take, in MiB: its declared length when it is read as
// sent, else the whole limit (a body without a length, or a compressed one,
// may inflate up to it).
int64_t roomFor(const core::httpx::Response& raw) {
  int64_t bytes = core::httpx::kBodyBufferLimit;
  if (raw.ContentLength >= 0 && raw.ContentLength < bytes && raw.Headers.Get("Content-Encoding").empty()) {
    bytes = raw.ContentLength;
  }
  return std::max<int64_t>(1, (bytes + kMiB - 1) / kMiB);
}

}  // namespace

core::Semaphore& ScrapeBodyBudget() {
  static core::Semaphore budget(kScrapeBodyBudget / kMiB);
  return budget;
}

namespace {

class prometheusInput final : public cycleInput {
 public:
  prometheusInput(std::shared_ptr<core::httpx::ClientBase> client, core::httpx::URL url, std::string endpoint,
                  EventAnnotations annotations, core::Duration interval, std::unique_ptr<sampleEmitter> emitter,
                  core::regexpx::Regexp whitelist, core::regexpx::Regexp blacklist)
      : cycleInput(endpoint, annotations, interval, std::move(emitter), std::move(whitelist), std::move(blacklist)),
        httpClient_(std::move(client)),
        url_(std::move(url)),
        endpoint_(std::move(endpoint)),
        logSource_(WithoutCredentials(annotations.Source)) {}

  // An input dropped in the middle of a reading gives its room back.
  ~prometheusInput() override { closeResponse(false); }

  std::string Name() const override { return "prometheus"; }

 protected:
  core::Result<std::unique_ptr<Parser>> startReading(const Context& ctx) override {
    core::httpx::ClientRequest req;
    req.URL = url_;
    auto resp = httpClient_->Do(std::move(req));
    if (!resp) {
      countError(endpoint_, kReasonFetch);
      return scrapeFailed(resp.error());
    }
    response_ = std::move(*resp);
    // The bodies of every scrape of the process together stay within the
    // budget: this one waits for its room, held until its reading ends.
    const int64_t room = roomFor(response_->Raw());
    if (!ScrapeBodyBudget().Acquire(ctx, room)) {
      closeResponse(false);
      return std::unexpected(ctx.Err().value_or(ErrNoData));
    }
    held_ = room;
    if (auto b = response_->BodyBuffer(); !b) {
      closeResponse(false);
      countError(endpoint_, kReasonBuffer);
      return scrapeFailed(b.error());
    }
    core::httpx::Reader* body = response_->BodyReader();
    if (body == nullptr) {
      closeResponse(false);
      countError(endpoint_, kReasonReader);
      return scrapeFailed(core::Error("response has no body reader"));
    }
    // What the body did not take goes back at once.
    if (auto* bytes = dynamic_cast<core::httpx::BytesReader*>(body)) {
      const int64_t used = static_cast<int64_t>(bytes->Bytes().size()) / kMiB + 1;
      if (used < held_) {
        ScrapeBodyBudget().Release(held_ - used);
        held_ = used;
      }
    }
    return Parser::New(endpoint_, true, *body);
  }

  void endReading() override { closeResponse(true); }
  void readingEnded(const Parser& p) override {
    if (p.unfinishedBytes() > 0) {
      logger().Warn().Printf(
          "{} ({}) - the body ended inside a line: its last {} bytes, without a line feed, were dropped (the target "
          "closed the connection early, or does not end its last line); the {} samples before them were sent",
          endpoint_, logSource_, p.unfinishedBytes(), p.count());
    }
  }
  void readingAnswered() override { scrapeAnswered(); }
  void readingFailed(const core::Error&) override { countError(endpoint_, kReasonParse); }

 private:
  void closeResponse(bool logFailure) {
    if (held_ > 0) {
      ScrapeBodyBudget().Release(held_);
      held_ = 0;
    }
    if (!response_) return;
    auto r = response_->Close();
    if (!r && logFailure) logger().Warn().Printf("failed to close response. {}", errorWithoutCredentials(r.error()).Message());
    response_.reset();
  }

  std::unexpected<core::Error> scrapeFailed(const core::Error& err) {
    const core::Error scrubbed = errorWithoutCredentials(err);
    ++failures_;
    if (failures_ == 1) {
      logger().Debug().Printf("{} ({}) - scrape failed, trying again at the next interval. {}", endpoint_, logSource_,
                         scrubbed.Message());
    } else {
      logger().Warn().Printf("{} ({}) - scrape failed, {} attempts in a row. {}", endpoint_, logSource_, failures_,
                        scrubbed.Message());
    }
    return std::unexpected(ErrNoData);
  }

  void scrapeAnswered() {
    if (failures_ > 1) {
      logger().Info().Printf("{} ({}) - scrape answered again after {} failed attempts in a row", endpoint_, logSource_,
                        failures_);
    }
    failures_ = 0;
  }

  std::shared_ptr<core::httpx::ClientBase> httpClient_;
  core::httpx::URL url_;
  std::string endpoint_;
  std::string logSource_;
  std::unique_ptr<core::httpx::ClientResponse> response_;
  // MiB of the body budget this scrape holds.
  int64_t held_ = 0;
  int64_t failures_ = 0;
};

}  // namespace

std::shared_ptr<Input> NewPrometheusInput(std::shared_ptr<core::httpx::ClientBase> client, core::httpx::URL url,
                                          core::Duration interval, const std::shared_ptr<EventFields>& fields,
                                          bool withHelp, core::regexpx::Regexp whitelist,
                                          core::regexpx::Regexp blacklist, core::regexpx::Regexp skipZero,
                                          EventAnnotations annotations, const MetricsRouting& routing,
                                          core::Clock& clock) {
  auto copied = fields ? fields->Clone() : std::make_shared<EventFields>();
  if (annotations.Type.empty()) annotations.Type = "prometheus";
  std::string endpoint = WithoutCredentials(url.String());
  auto emitter = std::make_unique<sampleEmitter>(endpoint, annotations, copied, withHelp, interval,
                                                 std::move(skipZero), routing, clock);
  return std::make_shared<prometheusInput>(std::move(client), std::move(url), std::move(endpoint),
                                           std::move(annotations), interval, std::move(emitter), std::move(whitelist),
                                           std::move(blacklist));
}

}  // namespace quorvand::pipeline::input::prometheus

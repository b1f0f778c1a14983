#include "pipeline/input/prometheus/scrape_input.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/httpx/response.h"
#include "core/log/logger.h"
#include "pipeline/errors.h"
#include "pipeline/loss/loss.h"
#include "pipeline/report_limiter.h"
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

// Scrapes that waited for room past their interval, and scrapes dropped as
// their output stalled while others waited: told a few a minute for the
// process, the rest summed up. Never destroyed: scrapes end on read tasks
// up to the process's exit.
pipeline::ReportLimiter& waitReports() {
  static auto* limiter = new pipeline::ReportLimiter(
      logger(), core::RealClock(), "scrapes that waited past their interval for room to read their bodies in");
  return *limiter;
}
pipeline::ReportLimiter& stallReports() {
  static auto* limiter = [] {
    auto* l = new pipeline::ReportLimiter(logger(), core::RealClock(),
                                          "scrapes dropped as their output took nothing while others waited for "
                                          "room");
    l->TagSummary(pipeline::loss::tag("output_stalled", "", ""));
    return l;
  }();
  return *limiter;
}

std::string mib(int64_t bytes) { return fmt::format("{} MiB", bytes / kMiB); }

class prometheusInput final : public cycleInput,
                              public BodyBudget::Stallable,
                              public std::enable_shared_from_this<prometheusInput> {
 public:
  prometheusInput(std::shared_ptr<core::httpx::ClientBase> client, core::httpx::URL url, std::string endpoint,
                  EventAnnotations annotations, core::Duration interval, std::unique_ptr<sampleEmitter> emitter,
                  core::regexpx::Regexp whitelist, core::regexpx::Regexp blacklist, core::Clock& clock,
                  BodyBudget& budget)
      : cycleInput(endpoint, annotations, interval, std::move(emitter), std::move(whitelist), std::move(blacklist)),
        httpClient_(std::move(client)),
        url_(std::move(url)),
        endpoint_(std::move(endpoint)),
        logSource_(WithoutCredentials(annotations.Source)),
        interval_(interval),
        clock_(clock),
        budget_(budget) {}

  // An input dropped in the middle of a reading gives its room back.
  ~prometheusInput() override { closeResponse(false); }

  std::string Name() const override { return "prometheus"; }

  // Held for the whole call, so that a scrape waiting for room finds the
  // reading idle only while its task is away (in the pipeline and its
  // output) and may drop it then.
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    std::lock_guard lock(readMu_);
    auto r = cycleInput::Next(ctx);
    awaySince_ = clock_.Steady();
    return r;
  }

  bool GiveBackStalled() override {
    std::unique_lock lock(readMu_, std::try_to_lock);
    if (!lock.owns_lock() || !reading() || !room_) return false;
    const core::Duration away = clock_.Steady() - awaySince_;
    if (away < BodyBudget::kHandOnStall) return false;
    const int64_t held = room_->Held();
    const int64_t size = bodySize_;
    const int64_t sent = parser()->count();
    const int64_t unread = size - parser()->totalRead();
    dropReading();
    if (stallReports().Admit(endpoint_, "")) {
      logger().Warn().Printf(
          "{} ({}) - its output has taken nothing for {} s while other scrapes wait for room to read their bodies "
          "in: the rest of this scrape is dropped and its {} of body room given back (the {} samples before "
          "went on); the next scrape comes at its interval{}",
          endpoint_, logSource_, std::chrono::duration_cast<std::chrono::seconds>(away).count(), mib(held), sent,
          pipeline::loss::Bytes("output_stalled", std::max<int64_t>(unread, 0)));
    }
    return true;
  }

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
    // The body takes room in the process's budget as it comes, a step
    // before each step's bytes.
    room_.emplace(budget_, std::weak_ptr<BodyBudget::Stallable>(weak_from_this()));
    bool stopped = false;
    waited_ = core::Duration{};
    waitTold_ = false;
    auto b = response_->BodyBuffer([&](int64_t have) -> core::Result<int64_t> {
      // The byte that tells the limit was passed takes no step.
      if (have >= core::httpx::kBodyBufferLimit) return have + 1;
      const core::SteadyTime from = clock_.Steady();
      bool waited = false;
      const bool ok = room_->Grow(ctx, have + 1, [&] {
        waited = true;
        tellWait(clock_.Steady() - from);
      });
      if (waited) waited_ += clock_.Steady() - from;
      if (!ok) {
        stopped = true;
        return std::unexpected(ctx.Err().value_or(ErrNoData));
      }
      return room_->Held();
    });
    if (!b) {
      closeResponse(false);
      if (stopped) return std::unexpected(b.error());
      countError(endpoint_, kReasonBuffer);
      return scrapeFailed(b.error());
    }
    core::httpx::Reader* body = response_->BodyReader();
    if (body == nullptr) {
      closeResponse(false);
      countError(endpoint_, kReasonReader);
      return scrapeFailed(core::Error("response has no body reader"));
    }
    bodySize_ = 0;
    if (auto* bytes = dynamic_cast<core::httpx::BytesReader*>(body)) {
      bodySize_ = static_cast<int64_t>(bytes->Bytes().size());
      // The step asked for the read that found the end holds nothing.
      room_->Filled(bodySize_);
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
    room_.reset();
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

  // Told once a scrape, when its wait for room passes its interval.
  void tellWait(core::Duration now) {
    const core::Duration waited = waited_ + now;
    if (waitTold_ || waited < interval_) return;
    waitTold_ = true;
    if (!waitReports().Admit(endpoint_, "")) return;
    logger().Warn().Printf(
        "{} ({}) - the scrape has waited {} s for room to read its body in, past its interval of {} s: the bodies "
        "of other scrapes hold the {} of the process; it is read once room is free",
        endpoint_, logSource_, std::chrono::duration_cast<std::chrono::seconds>(waited).count(),
        std::chrono::duration_cast<std::chrono::seconds>(interval_).count(), mib(budget_.limits().total));
  }

  std::shared_ptr<core::httpx::ClientBase> httpClient_;
  core::httpx::URL url_;
  std::string endpoint_;
  std::string logSource_;
  core::Duration interval_;
  core::Clock& clock_;
  BodyBudget& budget_;
  std::unique_ptr<core::httpx::ClientResponse> response_;
  // The body's room, while a reading holds it.
  std::optional<BodyBudget::Room> room_;
  int64_t bodySize_ = 0;
  // What the scrape waited for room so far, and whether that was told.
  core::Duration waited_{};
  bool waitTold_ = false;
  int64_t failures_ = 0;
  // Held by Next; when its task last left it.
  std::mutex readMu_;
  core::SteadyTime awaySince_{};
};

}  // namespace

std::shared_ptr<Input> NewPrometheusInput(std::shared_ptr<core::httpx::ClientBase> client, core::httpx::URL url,
                                          core::Duration interval, const std::shared_ptr<EventFields>& fields,
                                          bool withHelp, core::regexpx::Regexp whitelist,
                                          core::regexpx::Regexp blacklist, core::regexpx::Regexp skipZero,
                                          EventAnnotations annotations, const MetricsRouting& routing,
                                          core::Clock& clock, BodyBudget& budget) {
  auto copied = fields ? fields->Clone() : std::make_shared<EventFields>();
  if (annotations.Type.empty()) annotations.Type = "prometheus";
  std::string endpoint = WithoutCredentials(url.String());
  auto emitter = std::make_unique<sampleEmitter>(endpoint, annotations, copied, withHelp, interval,
                                                 std::move(skipZero), routing, clock);
  return std::make_shared<prometheusInput>(std::move(client), std::move(url), std::move(endpoint),
                                           std::move(annotations), interval, std::move(emitter), std::move(whitelist),
                                           std::move(blacklist), clock, budget);
}

}  // namespace quorvand::pipeline::input::prometheus

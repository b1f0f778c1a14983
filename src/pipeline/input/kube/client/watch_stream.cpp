/*
 * Turns a series of watches into one stream that a consumer pulls from with Next. Next opens a
 * watch when there is none, reads and converts its items, and drops it on an error, so that a
 * later call opens another. Close may come from another thread while Next is blocked: it sets
 * closeFired_, cancels the context and closes the watch, after which Next ends with ErrEOF. mu_
 * guards the current watch and is not held during a read.
 */
#include "pipeline/input/kube/client/watch_stream.h"

#include <atomic>
#include <mutex>

#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/client.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/log.h"

namespace quorvand::pipeline::input::kube::client {

// Neither of these ends the stream: the consumer calls Next again. Continue follows a watch that
// ended normally or was just reopened, Retry one that failed.
const core::Error ErrStreamContinue = core::Error::Sentinel("continue");
const core::Error ErrStreamRetry = core::Error::Sentinel("retry");

namespace {

namespace api = core::kubernetes::api;
using namespace std::chrono_literals;

class stream final : public WatchStream {
 public:
  // The context starts from Background, not from a caller's, so only Close cancels it.
  // encodedQuery_ is built from query_, which must stay declared before it.
  stream(std::shared_ptr<api::ReadClient> client, std::string ns, std::string kind, std::string apiVersion,
         api::QueryValues query, std::string accept, ConvertFunc convert, core::Duration relistInterval,
         const StreamOptions& opts, core::Clock& clock)
      : kClient_(std::move(client)),
        namespace_(std::move(ns)),
        kind_(std::move(kind)),
        apiVersion_(std::move(apiVersion)),
        query_(std::move(query)),
        accept_(std::move(accept)),
        relistInterval_(relistInterval),
        listBoundaries_(opts.listBoundaries),
        convert_(std::move(convert)),
        ctx_(core::WithCancel(core::WithClock(core::Background(), clock))),
        encodedQuery_(api::encodeQuery(query_)),
        backoff_(opts.backoff ? opts.backoff : std::make_shared<api::RelistBackoff>()),
        listMaxBytes_(opts.listMaxBytes),
        listParts_(opts.listParts) {}

  ~stream() override {
    (void)Close();
  }

  core::Result<void> Close() override {
    auto& log = kubeLogger();
    if (log.DebugEnabled()) log.Debug().Printf("closing stream {}/{}/{}", namespace_, apiVersion_, kind_);
    // Only the first call goes on; later ones, the destructor's included, return at once.
    if (closeFired_.exchange(true)) return core::Ok();
    // Comes after the flag is set, so that a read ended by the cancel finds closeFired_ and is
    // reported as ErrEOF, not as a retry. It comes before the lock because Next holds that lock
    // while it opens a watch with this context.
    ctx_.Cancel();
    if (log.DebugEnabled()) log.Debug().Printf("closing: acquiring lock {}/{}/{}", namespace_, apiVersion_, kind_);
    std::lock_guard lock(mu_);
    if (log.DebugEnabled()) log.Debug().Printf("closing: under lock {}/{}/{}", namespace_, apiVersion_, kind_);
    if (watch_ && log.DebugEnabled())
      log.Debug().Printf("closing: watch is not nil {}/{}/{}", namespace_, apiVersion_, kind_);
    closeWatchLocked();
    return core::Ok();
  }

  // For one consumer at a time, since closed_ is read and written here without a lock. After a
  // failed watch the calls give ErrStreamRetry, then ErrStreamContinue once a new watch is open,
  // then items.
  core::Result<std::any> Next() override {
    auto& log = kubeLogger();
    std::optional<core::Error> readErr;
    while (true) {
      if (closeFired_.load() || closed_) {
        if (!closed_) {
          std::lock_guard lock(mu_);
          // Close may have run between Next's check of the flag and its opening of a watch, and so
          // found nothing to close. That late watch is closed here.
          closeWatchLocked();
          closed_ = true;
        }
        return core::Fail(core::jsonx::ErrEOF);
      }
      // Handled at the top of the loop, after the check for a close, so an error caused by closing
      // ends the stream instead of asking for a retry.
      if (readErr) {
        if (log.DebugEnabled())
          log.Debug().Printf("next failed for {}/{} - {}. {}", apiVersion_, kind_, encodedQuery_, readErr->Message());
        {
          std::lock_guard lock(mu_);
          closeWatchLocked();
        }
        if (core::Is(*readErr, core::jsonx::ErrEOF)) return core::Fail(ErrStreamContinue);
        // The watch task waited out the back-off before it ended.
        return core::Fail(ErrStreamRetry);
      }
      std::shared_ptr<api::WatchResponse> w;
      {
        std::lock_guard lock(mu_);
        w = watch_;
      }
      if (!w) {
        if (closeFired_.load()) continue;
        bool hadWatch = false;
        {
          std::lock_guard lock(mu_);
          hadWatch = hadWatch_;
          openWatchLocked();
        }
        // The very first watch opens silently and is read at once. A later one is announced first,
        // so the consumer learns that the items to come are from a new watch.
        if (hadWatch) return core::Fail(ErrStreamContinue);
        continue;
      }
      // Read outside the lock: Close takes it to close this response, which
      // stays alive through w until the read returns.
      auto item = w->Next();
      if (!item) {
        // Marks in the list, not failures: they are passed on while the watch stays open, and the
        // next call reads on from there.
        if (core::Is(item.error(), api::ErrListStarted) || core::Is(item.error(), api::ErrListComplete))
          return core::Fail(item.error());
        if (closeFired_.load()) continue;
        // Warned by the watch task, at most once a minute.
        if (!core::Is(item.error(), core::jsonx::ErrEOF) && log.DebugEnabled())
          log.Debug().Printf("error when waiting for the next item in the list for {}/{} - {}. {}", apiVersion_, kind_,
                            encodedQuery_, item.error().Message());
        readErr = item.error();
        continue;
      }
      if (!convert_) {
        // Without a converter the consumer gets the item just as the watch gave it.
        return std::any(std::move(*item));
      }
      auto obj = convert_(ctx_, *item);
      if (!obj) {
        if (log.DebugEnabled())
          log.Debug().Printf("failed to convert item {}/{} - {}. {}", apiVersion_, kind_, encodedQuery_,
                             obj.error().Message());
        // An item that can't be converted is skipped and the next one read; the consumer sees no
        // error for it.
        continue;
      }
      return std::move(*obj);
    }
  }

 private:
  // The caller holds mu_. The query and options are the same for each watch, and the shared
  // backoff_ carries the delay from one to the next.
  void openWatchLocked() {
    watchTime_ = ctx_.GetClock().Steady();
    std::unique_ptr<api::WatchResponse> w =
        kClient_->Watch(ctx_, {.Namespace = namespace_,
                               .Kind = kind_,
                               .APIVersion = apiVersion_,
                               .Query = query_,
                               .RelistInterval = relistInterval_,
                               .Accept = accept_,
                               .ListBoundaries = listBoundaries_,
                               .Backoff = backoff_,
                               .ListMaxBytes = listMaxBytes_,
                               .ListParts = listParts_});
    // Shared, because Next keeps its own reference while it reads and Close may drop this one
    // meanwhile.
    watch_ = std::shared_ptr<api::WatchResponse>(std::move(w));
    // Not reset when the watch closes: it tells a reopening from the first opening.
    hadWatch_ = true;
  }

  // The caller holds mu_. Does nothing without a watch, so Close and Next may both call it. A
  // failing close is only logged, and the watch is dropped either way.
  void closeWatchLocked() {
    if (!watch_) return;
    auto& log = kubeLogger();
    if (log.DebugEnabled()) log.Debug().Printf("closing watch");
    if (auto r = watch_->Close(); !r && log.DebugEnabled())
      log.Debug().Printf("failed to close watch response. {}", r.error().Message());
    watch_.reset();
  }

  const std::shared_ptr<api::ReadClient> kClient_;
  const std::string namespace_, kind_, apiVersion_;
  const api::QueryValues query_;
  const std::string accept_;
  const core::Duration relistInterval_;
  const bool listBoundaries_;
  const ConvertFunc convert_;
  core::Context ctx_;
  const std::string encodedQuery_;
  // Lives across the watches this stream opens (and, when the consumer
  // gave it, across its streams): their back-off.
  const std::shared_ptr<api::RelistBackoff> backoff_;
  const int64_t listMaxBytes_;
  const std::vector<std::string> listParts_;

  std::mutex mu_;  // guards watch_, hadWatch_ and watchTime_
  std::shared_ptr<api::WatchResponse> watch_;
  bool hadWatch_ = false;
  core::SteadyTime watchTime_{};

  // Atomic because Next reads it without mu_ while another thread may be in Close.
  std::atomic<bool> closeFired_{false};
  bool closed_ = false;  // the consumer's: it saw the close and closed the watch
};

}  // namespace

StreamOption WithListBoundaries() {
  return [](StreamOptions& o) { o.listBoundaries = true; };
}

StreamOption WithListKeepingNothing() {
  return [](StreamOptions& o) { o.listMaxBytes = -1; };
}

StreamOption WithListParts(std::vector<std::string> parts) {
  // Copies the parts on each use, so one option can serve several streams.
  return [parts = std::move(parts)](StreamOptions& o) { o.listParts = parts; };
}

// Streams given the same object share their delays; a null one makes the stream create its own.
StreamOption WithBackoff(std::shared_ptr<api::RelistBackoff> backoff) {
  return [backoff = std::move(backoff)](StreamOptions& o) { o.backoff = backoff; };
}

std::unique_ptr<WatchStream> NewStream(std::shared_ptr<api::ReadClient> kClient, std::string ns, std::string kind,
                                       std::string apiVersion, std::map<std::string, std::vector<std::string>> query,
                                       std::string accept, ConvertFunc convert, core::Duration relistInterval,
                                       std::vector<StreamOption> options, core::Clock& clock) {
  StreamOptions opts;
  // Applied in order, so of two options that set the same field the later wins; empty ones are
  // skipped. No request is made until the first Next.
  for (const auto& o : options)
    if (o) o(opts);
  return std::make_unique<stream>(std::move(kClient), std::move(ns), std::move(kind), std::move(apiVersion),
                                  std::move(query), std::move(accept), std::move(convert), relistInterval, opts, clock);
}

}  // namespace quorvand::pipeline::input::kube::client

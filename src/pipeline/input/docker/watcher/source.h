// The discovery source of the Docker backend's object watcher: reports the
// containers of the primary engine and of rootless Podman engines as
// client::ContainerInfo records.
//
//   auto src = NewMultiSource(engines, vet, 24s, {WithRootlessMaxContainers(500)});
//   if (!src) return Fail(src.error());
//   watcher::Config cfg{.Name = "docker_watcher", .Source = *src, ...};
//
// One Run is one listing cycle: every engine's events stream is opened
// first, the engines are listed inside one enumeration of the sink (the
// rootless ones in parallel, each within its uid's admission), then events
// are applied until the relisting interval has passed after the primary
// listing, the engine closes the primary stream, the engine set changes or
// something fails. The watcher then calls Run again. Every task a cycle
// starts is cancelled and joined before Run returns; all waits (grace,
// stream open, the event bucket) use the clock of Run's context.
//
// Log lines go to the component logger "quorvand/pipeline/input/docker".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/httpx/body.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/endpoints/endpoints.h"
#include "pipeline/input/docker/watcher/admission.h"
#include "pipeline/watcher/contracts.h"
#include "pipeline/watcher/metrics.h"

namespace quorvand::pipeline::input::docker::watcher {

// The engines a source follows (an endpoints::Set behind an adapter, or one
// fixed engine).
class Endpoints {
 public:
  virtual ~Endpoints() = default;
  virtual void MarkGone(const endpoints::Endpoint& e) = 0;
  virtual endpoints::Snapshot Snapshot() = 0;
};

// Checks a rootless engine's container before it is reported; an error
// rejects it.
using Vet = std::function<core::Result<void>(const endpoints::Endpoint&, const client::ContainerInfo&)>;

class Source;
using SourceOption = std::function<void(Source&)>;

// The object handed to DeleteFinal for a container that is gone: its key,
// and a final state that is the previous record marked removed.
class removal final : public pipeline::watcher::FinalObject {
 public:
  explicit removal(std::string key) : key_(std::move(key)) {}
  std::string Key() const override { return key_; }
  FinalState Final(std::shared_ptr<const pipeline::watcher::Object> previous) const override;

 private:
  std::string key_;
};

class Source final : public pipeline::watcher::Source {
 public:
  // Use NewSource or NewMultiSource.
  Source(std::shared_ptr<Endpoints> engines, Vet vet, core::Duration interval);

  core::Result<void> Run(const core::Context& ctx, pipeline::watcher::Sink& sink) override;

  // ---- Settings, exposed for tests (set before the first Run) ------------
  std::shared_ptr<Endpoints> endpoints;
  Vet vet;
  core::Duration interval;
  core::Duration grace = std::chrono::seconds(300);
  int64_t eventLimit = 1048576;
  int maxContainers = 500;
  std::function<bool(const std::string&)> names;
  double eventBurst = 200;
  double eventRate = 20;
  core::Duration listingTimeout;
  core::Duration openWait = std::chrono::seconds(2);
  // The gate size of rootless engines.
  int rootlessGate = 256;

  // The admission of a uid, or null (for tests).
  std::shared_ptr<admission> admissionOf(int uid);

 private:
  struct cycle;
  class follower;
  friend class follower;

  std::shared_ptr<follower> follow(cycle& c, const core::Context& ctx, const endpoints::Endpoint& ep,
                                   pipeline::watcher::Sink& sink, std::shared_ptr<admission> adm, int gateSize);
  core::Result<void> stream(const core::Context& ctx, pipeline::watcher::Sink& sink,
                            const std::shared_ptr<admission>& adm, eventGate& gate,
                            const std::function<void()>& opened, const endpoints::Endpoint& ep);
  void applyEvent(pipeline::watcher::Sink& sink, admission* adm, const std::string& id,
                  const client::ContainerInfoRef& info, bool gone, bool replayed, const endpoints::Endpoint& ep);
  void rootlessListing(cycle& c, const core::Context& ctx, size_t i, pipeline::watcher::Sink& sink);
  bool rootlessListed(const endpoints::Endpoint& ep, const std::optional<core::Error>& err, core::Clock& clock);
  void endEnumeration(cycle& c, pipeline::watcher::Sink& sink, bool sweeping);
  pipeline::watcher::LogLimiter& warned(core::Clock& clock);

  std::map<std::string, core::SteadyTime> failingSince_;
  std::map<int, std::shared_ptr<admission>> admissions_;
  std::mutex admissionsMu_;  // guards admissions_ against admissionOf
  std::once_flag warnedOnce_;
  std::unique_ptr<pipeline::watcher::LogLimiter> warned_;
};

core::Result<std::shared_ptr<Source>> NewSource(std::shared_ptr<client::Client> c, core::Duration interval);
core::Result<std::shared_ptr<Source>> NewMultiSource(std::shared_ptr<Endpoints> engines, Vet vet,
                                                     core::Duration interval,
                                                     const std::vector<SourceOption>& options = {});
SourceOption WithRootlessNameFilter(std::function<bool(const std::string&)> names);
// n of 0 or less keeps 500.
SourceOption WithRootlessMaxContainers(int n);

// ---- Internals, exposed for tests -------------------------------------------

// The container events the stream asks for; a Podman engine also for
// "died".
const client::Filters& eventsFilter(bool podman);
// Whether an endpoint's engine is Podman: every rootless engine, and a
// primary whose client has seen it answer as Podman.
bool podmanEngine(const endpoints::Endpoint& ep);
// The bound of one events line: rootlessLimit for a rootless engine, the
// client's own (client::EngineTraits) for the primary, else none.
int64_t eventLimitOf(const endpoints::Endpoint& ep, int64_t rootlessLimit);

// A buffered reader of event lines over a response body.
class lineReader {
 public:
  explicit lineReader(core::httpx::Reader& r, size_t bufferSize = 65536) : r_(r), buf_(bufferSize) {}
  // The next line, newline included. limit > 0 bounds it ("an event longer
  // than %d bytes", which wraps ErrEventTooLong; the reader then stands in
  // that line, and skipLine passes what is left of it). At the end of the
  // stream: ErrEndOfStream (a partial last line is dropped).
  core::Result<std::string> readLine(int64_t limit);
  // Reads on past the next newline, keeping nothing.
  core::Result<void> skipLine();

 private:
  // Reads more into the buffer once it is used up; ErrEndOfStream at the end.
  core::Result<void> fill();

  core::httpx::Reader& r_;
  std::vector<char> buf_;
  size_t at_ = 0, end_ = 0;
};
extern const core::Error ErrEndOfStream;
extern const core::Error ErrEventTooLong;

// What the follower reads of one event line; member names match without
// regard to case, other members are ignored.
struct eventLine {
  std::string id;
  std::string type;
  int64_t time = 0;
};
// Fails on a line that is not a JSON object or whose "id", "Type",
// "status" or "time" has the wrong type.
core::Result<eventLine> decodeEvent(std::string_view line);

// The deletion key of a container of an endpoint.
std::string deletionKey(const endpoints::Endpoint& ep, const std::string& id);

// Runs fn; for a rootless endpoint an exception thrown by it (reading what
// the engine answered) becomes "rootless podman of uid %d at %s answered
// what quorvand cannot read: %v".
template <typename T>
core::Result<T> untrusted(const endpoints::Endpoint& ep, const std::function<core::Result<T>()>& fn);

core::Result<client::ContainerInfoRef> inspectContainer(const core::Context& ctx, client::Client& c,
                                                        const std::string& id);
// GetContainersContext when the client is a client::ContextLister, else
// GetContainers.
core::Result<client::ContainerList> listContainers(const core::Context& ctx, client::Client& c);

}  // namespace quorvand::pipeline::input::docker::watcher

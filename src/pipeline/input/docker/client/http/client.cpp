/*
 * Talks to a Docker or Podman engine over its HTTP API and turns the answers into container
 * records, daemon descriptions and event streams. Calls go through get, which picks the API
 * version and may send a refused request once more at a version learned from /_ping; send builds
 * the URL. A listing fetches the rows, lets the caller pick among them, reuses remembered records
 * whose row shows no change and inspects the others in turn. Bodies are read under byte caps
 * before decoding. NewClient checks the URL and options and builds the engineClient, whose
 * changing state is guarded for concurrent callers.
 */
#include "pipeline/input/docker/client/http/client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/httpx/client.h"
#include "core/httpx/url.h"
#include "core/jsonx/string.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"
#include "core/semaphore.h"
#include "core/syserr.h"
#include "core/text/text.h"

namespace quorvand::pipeline::input::docker::client::http {

namespace {

using namespace std::chrono_literals;
using Response = std::unique_ptr<core::httpx::ClientResponse>;

constexpr std::string_view kDefaultAPIVersion = "v1.44";
// Written without the "v", unlike the default above, because compareVersions takes bare numbers
// and gives no result for "v1.24".
constexpr std::string_view kOldestAPIVersion = "1.24";
// Shortest time between two /_ping checks after version refusals.
constexpr core::Duration kRecheckAfter = 30s;
// How long an ingress answer guessed from the network's name is kept. An answer the engine gave
// itself has no end.
constexpr core::Duration kNameAnswerFor = 10min;
constexpr size_t kIngressCacheSize = 1024;
constexpr std::string_view kSwarmTaskLabel = "com.docker.swarm.task.id";
constexpr std::string_view kLibpodHeader = "Libpod-Api-Version";

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

struct Metrics {
  core::metrics::TimerVec seconds;
  core::metrics::CounterVec errors;
  core::metrics::Counter* streams;
};

// The function-local static registers the families once, on whichever call comes first, so a
// caller during static initialization of another source file is served too.
const Metrics& metrics() {
  static const Metrics m{
      core::metrics::NewTimerVec("docker_http_client_request_seconds",
                                 "Wall-clock duration of one Docker daemon HTTP API request, labelled by op.", {"op"}),
      core::metrics::NewCounterVec(
          "docker_http_client_request_error",
          "Docker daemon HTTP request failures, labelled by op and reason: transport (http.Do() returned an error, no "
          "response), decode (response body JSON decode failed).",
          {"op", "reason"}),
      core::metrics::GetCounter("docker_http_client_stream_events_counter",
                                "Number of StreamEvents calls issued against the Docker daemon (/events) by the HTTP "
                                "client; one increment per call, regardless of how many events the stream then "
                                "yields."),
  };
  return m;
}
// Registered when the program starts, as the other families are.
[[maybe_unused]] const Metrics& registered = metrics();

// Both arguments become label values, so they must be fixed words; a container id here would
// create a new series per container.
void countError(std::string_view op, std::string_view reason) {
  metrics().errors.WithLabels({op, reason})->Increment();
}

// Records the time of one request when it goes out of scope.
class timed {
 public:
  explicit timed(std::string_view op) : d_(metrics().seconds.WithLabels({op})->Start()) {}
  ~timed() { d_.Done(); }

 private:
  core::metrics::Deferred d_;
};

std::string trimmedText(std::string_view s) { return std::string(core::httpx::TrimSpace(s)); }

// The casts keep std::tolower defined for bytes above 0x7F, which are negative where char is
// signed. The size test comes first because std::equal reads as much of b as a is long.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A path cleaned as a file path is: doubled and trailing slashes and dot
// segments go, ".." takes the segment before it.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // After a trailing slash i equals p.size(): the search finds nothing, the segment is empty and i
  // moves past the end, which stops the loop. "/v1.44//containers/../info/" leaves the segments
  // "v1.44" and "info".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing before it is dropped, so the result never climbs above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// The escaping of a query value in a form: unreserved bytes as they are,
// blanks as "+", everything else as %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Works on bytes, not characters: "{" is 0x7B and becomes "%7B", and a two-byte UTF-8 letter
      // becomes two escapes.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A run of white space is only noted, and written as one blank when another character follows.
// Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string_view trimLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// A transport failure carries no ResponseError and gives false, so only an engine that answered
// 404 counts as saying "gone".
bool isNotFound(const core::Error& err) {
  const auto* re = core::As<core::httpx::ResponseError>(err);
  return re != nullptr && re->StatusCode == 404;
}

// An answer past the cap of what is read of it.
const core::Error errPastLimit = core::Error::Sentinel("past the limit");

// Marks an error of a partial listing with the records that were described.
core::Error partial(std::string message, std::vector<core::Error> causes, ContainerList described) {
  // Callers test the causes with core::Is and take the records out with core::As<PartialList>, so
  // both must be attached.
  return core::Error::WithDetail(std::move(message), PartialList{std::move(described)}, std::move(causes));
}

// Reads the uid of the process at the other end of a unix socket.
core::Result<uid_t> peerUIDOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return core::Fail(core::SysError("getsockname", "", errno));
  // The family is checked first, since the peer credentials asked for below have a meaning on unix
  // sockets only.
  if (addr.ss_family != AF_UNIX) return core::Fail("not a unix socket connection");
  ucred cred{};
  socklen_t clen = sizeof cred;
  // The credentials come from the kernel, recorded when the peer called listen. They name the user
  // who opened the listening socket, even if another process has taken it over since.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0)
    return core::Fail(core::Error::WrapPrefix("read the peer of the connection: ", core::SysError("getsockopt", "SO_PEERCRED", errno)));
  return cred.uid;
}

class engineClient;

// One inspection per container id at a time.
class inspections {
 public:
  // The semaphore has one permit, so one caller inspects a container while others wait. refs
  // counts the holder and the waiters, changes under mu_, and the entry leaves the map when it
  // reaches zero.
  struct entry {
    core::Semaphore turn{1};
    int refs = 0;
  };
  class release {
   public:
    release(inspections* owner, std::string id, std::shared_ptr<entry> e)
        : owner_(owner), id_(std::move(id)), e_(std::move(e)) {}
    // Moving clears the old owner, so of all the objects a turn passes through only the last one
    // gives it back.
    release(release&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)), e_(std::move(o.e_)) {}
    release(const release&) = delete;
    ~release() {
      if (owner_ == nullptr) return;
      // The turn is given back before the count drops. e_ keeps the entry alive even when leave
      // erases it from the map.
      e_->turn.Release();
      owner_->leave(id_);
    }

   private:
    inspections* owner_;
    std::string id_;
    std::shared_ptr<entry> e_;
  };

  // The count goes up under the lock before the wait, so an entry cannot be erased while somebody
  // waits on it. With one holder and one waiter refs is 2; the first to leave makes it 1 and the
  // entry stays. The wait itself is outside the lock, so other ids are not held up.
  core::Result<release> acquire(const core::Context& ctx, std::string_view id) {
    std::shared_ptr<entry> e;
    {
      std::lock_guard lock(mu_);
      auto& slot = byID_[std::string(id)];
      if (!slot) slot = std::make_shared<entry>();
      ++slot->refs;
      e = slot;
    }
    if (!e->turn.Acquire(ctx)) {
      // A caller that gives up never had the turn, so it takes back its count and leaves the
      // permit alone.
      leave(std::string(id));
      return core::Fail(ctx.Err().value_or(core::ErrCanceled));
    }
    return release(this, std::string(id), std::move(e));
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return byID_.size();
  }

 private:
  void leave(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = byID_.find(id);
    if (it != byID_.end() && --it->second->refs <= 0) byID_.erase(it);
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<entry>> byID_;
};

// Roles beyond Client are separate bases, so a caller can find them by dynamic_cast. State that
// changes after construction is either atomic, under its own mutex, under checkTurn_, or inside a
// member that locks itself; the rest is set once and read freely.
class engineClient final : public Client,
                           public ContextLister,
                           public PickingLister,
                           public ContextInspector,
                           public EngineTraits,
                           public VersionReporter,
                           public ClientInternals {
 public:
  // Members are initialized in declaration order. asked_ is declared before apiVersion_, so it
  // copies the argument before apiVersion_ moves it away; swapping the two declarations would
  // leave asked_ empty.
  engineClient(std::unique_ptr<core::httpx::Client> http, core::Duration timeout, std::string prefix,
               std::string separator, std::string subdomain, std::string endpoint, std::string setting,
               std::string asked, bool negotiate, const Settings& s)
      : http_(std::move(http)),
        timeout_(timeout),
        prefix_(std::move(prefix)),
        fieldSeparator_(std::move(separator)),
        annotationsSubdomain_(std::move(subdomain)),
        endpoint_(std::move(endpoint)),
        setting_(std::move(setting)),
        asked_(asked),
        negotiate_(negotiate),
        apiVersion_(std::move(asked)),
        rootlessUID_(s.rootlessUID),
        peerUID_(s.peerUID),
        responseLimit_(s.responseLimit),
        inspectLimit_(s.inspectLimit),
        listingLimit_(s.listingLimit),
        eventLimit_(s.eventLimit) {}

  // ---- EngineTraits ----
  bool AnsweredAsPodman() const override { return podman_.load(std::memory_order_relaxed); }
  int64_t EventLimit() const override { return eventLimit_; }

  core::Result<Response> GetAPIRequest(std::string_view apiVersion, std::string_view path,
                                       std::string_view query) override {
    // The timer stops when this method returns, so what the caller later does with the body is not
    // measured.
    timed t("apirequest");
    auto r = get(core::Background(), apiVersion, path, query, false);
    if (!r) countError("apirequest", "transport");
    return r;
  }

  core::Result<ContainerInfoRef> GetContainer(std::string_view id) override {
    return GetContainerContext(core::Background(), id);
  }
  core::Result<ContainerInfoRef> GetContainerContext(const core::Context& ctx, std::string_view id) override {
    // Asked for one container (an event of it): whatever changed, the next
    // listing describes it afresh.
    forgetDescribed(id);
    // The result is not remembered: there is no listing row here with which a later listing could
    // compare.
    auto info = getContainer(ctx, id, nullptr);
    return info;
  }
  core::Result<ContainerList> GetContainers() override { return GetContainersPicked(core::Background(), nullptr); }
  core::Result<ContainerList> GetContainersContext(const core::Context& ctx) override {
    return GetContainersPicked(ctx, nullptr);
  }

  // Fails without records when the listing request or its decoding fails. After that, trouble with
  // single containers, a cut listing or a cancelled context gives a partial error that carries
  // what was described so far.
  core::Result<ContainerList> GetContainersPicked(const core::Context& ctx, const PickFunc& pick) override {
    timed t("getcontainers");
    // Taken before the request, while listedAt is taken after the answer. The ages in the status
    // lines were true at some moment between the two, and RunWindow works with both bounds.
    const core::SteadyTime asked = ctx.GetClock().Steady();
    auto r = get(ctx, "", "/containers/json", "all=true", false);
    if (!r) {
      countError("getcontainers", "transport");
      return core::Fail(r.error());
    }
    auto listing = readListing(**r);
    // Closed before the result is looked at, so a listing that fails to decode releases its
    // response as well.
    closeLogged(**r);
    if (!listing) {
      countError("getcontainers", "decode");
      return core::Fail(listing.error());
    }
    std::vector<ListedRow> rows;
    std::set<std::string, std::less<>> listedIDs;
    // The first row of an id wins. listedIDs is filled before the caller picks, so containers that
    // are listed but not picked keep their remembered records.
    for (auto& row : listing->Rows)
      if (listedIDs.insert(row.Id).second) rows.push_back(std::move(row));
    if (pick) {
      std::vector<Listed> listed;
      listed.reserve(rows.size());
      for (const auto& row : rows) {
        std::string state = row.State;
        std::transform(state.begin(), state.end(), state.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The picker sees the name without its slashes and a flag for containers that have ended:
        // a state of "Exited" is lowered to "exited" and sets it.
        listed.push_back(Listed{row.Id, std::string(trimLeadingSlashes(row.FirstName.value_or(""))),
                                state == "dead" || state == "exited" || state == "stopped"});
      }
      auto chosen = pick(listed);
      std::map<std::string, ListedRow*> byID;
      // The map points into rows, which must not change until the picked rows have been moved out.
      for (auto& row : rows) byID.emplace(row.Id, &row);
      std::vector<ListedRow> kept;
      for (const auto& id : chosen) {
        auto it = byID.find(id);
        // Ids that were not listed, and ids picked twice, are skipped. The null set below marks a
        // row as already moved.
        if (it == byID.end() || it->second == nullptr) continue;
        kept.push_back(std::move(*it->second));
        it->second = nullptr;
      }
      rows = std::move(kept);
    }
    ContainerList out;
    int failed = 0;
    const int total = static_cast<int>(rows.size());
    std::vector<std::string> cut;
    // The destructor reports the oversized answers on every way out, including cancellation. The
    // guard is declared after cut, so it runs while the list still exists.
    struct tellCuts {
      engineClient& c;
      std::vector<std::string>& ids;
      ~tellCuts() { c.tellInspectCuts(ids); }
    } tellAtEnd{*this, cut};
    const core::SteadyTime listedAt = ctx.GetClock().Steady();
    forgetDescribedBut(listedIDs);
    for (int i = 0; i < total; ++i) {
      // Checked before each container, so a cancelled context stops the loop at the next one. With
      // 10 rows, a stop at index 6 and one earlier failure, the message says 10 - 6 + 1 = 5 of 10
      // were not described.
      if (auto err = ctx.Err()) {
        return core::Fail(partial(fmt::format("{}: {} of {} not described: {}", ErrPartialListing.Message(),
                                              total - i + failed, total, err->Message()),
                                  {ErrPartialListing, *err}, std::move(out)));
      }
      const RunWindow run = RunWindow::Of(rows[i].Status, asked, listedAt);
      if (auto known = described(rows[i], run, listedAt)) {
        out.push_back(std::move(known));
        continue;
      }
      auto info = getContainer(ctx, rows[i].Id, &cut);
      if (info) {
        // Stored before the result is moved into out, since the move would leave an empty
        // reference to remember.
        remember(rows[i], *info, run, listedAt);
        out.push_back(std::move(*info));
      } else if (isNotFound(info.error())) {
        // Removal between the listing and the inspection is normal, so it does not make the
        // listing partial.
        logger().Debug().Printf("container {} is gone since the listing", rows[i].Id);
      } else {
        logger().Debug().Printf("failed to get container {}. {}", rows[i].Id, info.error().Message());
        ++failed;
      }
    }
    // A cut listing is reported ahead of single failures, whose details are then in the debug log
    // only.
    if (listing->Cut) {
      return core::Fail(partial(
          fmt::format("{}: the listing names more than {} containers", ErrPartialListing.Message(), listingLimit_),
          {ErrPartialListing}, std::move(out)));
    }
    if (failed > 0) {
      return core::Fail(partial(fmt::format("{}: {} of {}", ErrPartialListing.Message(), failed, total),
                                {ErrPartialListing}, std::move(out)));
    }
    return out;
  }

  core::Result<std::shared_ptr<DaemonInfo>> GetDaemonInfo() override {
    timed t("getdaemoninfo");
    auto r = get(core::Background(), "", "/info", "", false);
    if (!r) {
      countError("getdaemoninfo", "transport");
      return core::Fail(r.error());
    }
    auto body = readWithin(**r, responseLimit_);
    core::Result<DaemonInfo> info = body ? decodeDaemonInfo(*body) : core::Result<DaemonInfo>(std::unexpected(body.error()));
    // The Libpod version comes in a header and not in the body, so it is copied out before the
    // response is closed and added once decoding has succeeded.
    std::string libpod = (*r)->Raw().Headers.Get(kLibpodHeader);
    closeLogged(**r);
    if (!info) {
      countError("getdaemoninfo", "decode");
      return core::Fail(info.error());
    }
    info->LibpodAPIVersion = libpod;
    return std::make_shared<DaemonInfo>(std::move(*info));
  }

  // Hands over the open response; the caller reads the events from it and closes it.
  core::Result<Response> StreamEvents(const core::Context& ctx, Time since, Time until,
                                      const Filters& filters) override {
    metrics().streams->Increment();
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(ctx.GetClock().Now());
    // A stream with an end time is sent under the client timeout, which may cut it short. With a
    // timeout of 30 s, an end 60 s away is warned about and still requested.
    if (timeout_.count() > 0 && until != kZeroTime && until - now > timeout_)
      logger().Warn().Printf("required to stream events for duration longer than default timeout for the client");
    std::string query;
    auto add = [&](std::string_view key, std::string_view value) {
      if (!query.empty()) query += '&';
      query += key;
      query += '=';
      query += queryEscape(value);
    };
    // The API takes filters as a JSON object of lists. One filter gives {"type":["container"]},
    // which goes out escaped as filters=%7B%22type%22%3A%5B%22container%22%5D%7D.
    if (!filters.empty()) {
      std::string encoded = "{";
      for (const auto& [name, values] : filters) {
        if (encoded.size() > 1) encoded += ',';
        core::jsonx::AppendQuoted(encoded, name, core::jsonx::Escaping::kHTMLSafe);
        encoded += ":[";
        for (size_t i = 0; i < values.size(); ++i) {
          if (i > 0) encoded += ',';
          core::jsonx::AppendQuoted(encoded, values[i], core::jsonx::Escaping::kHTMLSafe);
        }
        encoded += ']';
      }
      encoded += '}';
      add("filters", encoded);
    }
    auto seconds = [](Time t) {
      auto d = t.time_since_epoch();
      // Rounds down to whole seconds, so a start of 100.9 s asks from 100 and may bring events
      // from just before the wanted moment.
      auto s = std::chrono::floor<std::chrono::seconds>(d);
      return std::to_string(s.count());
    };
    if (since != kZeroTime) add("since", seconds(since));
    if (until != kZeroTime) add("until", seconds(until));
    // Without an end time the stream may run forever, so the last argument lifts the client
    // timeout for it.
    auto r = get(ctx, "", "/events", query, until == kZeroTime);
    if (!r) {
      countError("getevents", "transport");
      return core::Fail(r.error());
    }
    return r;
  }

  // Never fails as a call: trouble with the daemon goes into DaemonErr, and the configured and
  // used versions are reported anyway.
  http::VersionReport VersionReport(const core::Context& ctx) override {
    http::VersionReport report;
    report.Setting = setting_;
    report.Asked = asked_;
    auto r = get(ctx, "", "/version", "", false);
    // Read after the request, because the request itself may have moved the client to another
    // version.
    report.Used = version();
    if (!r) {
      report.DaemonErr = r.error();
      return report;
    }
    auto body = readWithin(**r, responseLimit_);
    if (!body) {
      report.DaemonErr = body.error();
    } else if (auto v = decodeDaemonVersion(*body)) {
      report.Daemon = std::move(*v);
    } else {
      report.DaemonErr = v.error();
    }
    if (auto err = (*r)->Close(); !err)
      logger().Debug().Printf("failed to close the /version response. {}", err.error().Message());
    return report;
  }

  // ---- ClientInternals ----
  std::string CurrentVersion() const override { return version(); }
  size_t InspectionEntries() const override { return inspections_.size(); }
  bool IsIngress(const core::Context& ctx, const std::string& name, const NetworkEndpoint& ep) override {
    return isIngress(ctx, name, ep);
  }
  size_t IngressEntries() const override { return ingressNetworks_.size(); }

 private:
  std::string version() const {
    // The string is returned as a copy, since a reference would be read after the lock is gone.
    std::lock_guard lock(versionMu_);
    return apiVersion_;
  }
  void setVersion(std::string v) {
    std::lock_guard lock(versionMu_);
    apiVersion_ = std::move(v);
  }

  core::Result<Response> send(const core::Context& ctx, std::string_view version, std::string_view path,
                              std::string_view query, bool open) {
    core::httpx::ClientRequest req;
    req.Context = ctx;
    core::httpx::URL u;
    // An empty version gives the unversioned path that /_ping needs. "v1.44" and "/info" join to
    // "/v1.44//info", and the cleaning removes the doubled slash.
    std::string cleaned = cleanPath(version.empty() ? std::string(path) : fmt::format("/{}/{}", version, path));
    if (cleaned.find('%') != std::string::npos) {
      // A path with escapes is sent as written, so that an escaped "/" or
      // "?" stays inside its segment.
      if (auto r = u.SetPath(cleaned); !r) return core::Fail(r.error());
    } else {
      u.path = std::move(cleaned);
    }
    u.raw_query = std::string(query);
    req.URL = std::move(u);
    req.NoClientTimeout = open;
    auto r = http_->Do(std::move(req));
    // The flag is only ever set, from the header of a successful answer. Relaxed order is enough
    // because no other data is published with it.
    if (r && !(*r)->Raw().Headers.Get(kLibpodHeader).empty()) podman_.store(true, std::memory_order_relaxed);
    return r;
  }

  // A version given by the caller is used as it is and never negotiated. Blank or "auto" means the
  // client's current version, with at most one second attempt.
  core::Result<Response> get(const core::Context& ctx, std::string_view version, std::string_view path,
                             std::string_view query, bool open) {
    std::string pinned = trimmedText(version);
    if (equalFoldASCII(pinned, "auto")) pinned.clear();
    if (!pinned.empty()) {
      // Engines serve versioned paths with the "v" only, however the
      // version was configured.
      if (pinned[0] != 'v') pinned = "v" + pinned;
      return send(ctx, pinned, path, query, open);
    }
    // The version is kept in a local so that retryVersion can tell whether another request has
    // changed it since this one was sent.
    std::string used = this->version();
    auto r = send(ctx, used, path, query, open);
    if (r) return r;
    auto [next, retry] = retryVersion(ctx, used, r.error());
    // Without a better version the caller gets the first error, which names the real refusal. The
    // second attempt is not negotiated again, so there can be no loop.
    if (!retry) return r;
    return send(ctx, next, path, query, open);
  }

  // The version the engine serves, from /_ping.
  core::Result<std::string> servedVersion(const core::Context& ctx) {
    // Sent without a version, since a versioned path could be refused just like the request that
    // led here.
    auto r = send(ctx, "", "/_ping", "", false);
    if (!r) return core::Fail(r.error());
    std::string v = (*r)->Raw().Headers.Get("Api-Version");
    if (auto err = (*r)->Close(); !err) logger().Debug().Printf("failed to close the /_ping response. {}", err.error().Message());
    // Comparing the value with itself is a test that it parses: a missing or malformed header
    // gives no result.
    if (!compareVersions(v, v)) return core::Fail("no API version in the /_ping answer's Api-Version header");
    return v;
  }

  // Returns the version to use and whether sending again is worthwhile. Runs one caller at a time,
  // so a burst of refused requests leads to one /_ping and the others pick up its outcome.
  std::pair<std::string, bool> retryVersion(const core::Context& ctx, const std::string& used,
                                            const core::Error& err) {
    if (!negotiate_ || !versionRefused(err)) return {"", false};
    if (!checkTurn_.Acquire(ctx)) return {"", false};
    struct give {
      core::Semaphore& s;
      ~give() { s.Release(); }
    } back{checkTurn_};
    std::string current = version();
    // Another caller changed the version while this one waited for the turn or for its answer, so
    // that version is tried without asking again.
    if (current != used) return {current, true};
    core::SteadyTime now = ctx.GetClock().Steady();
    if (checkedAt_ && now - *checkedAt_ < kRecheckAfter) return {"", false};
    // Set before the question goes out, so an engine that fails to answer /_ping is also left
    // alone for kRecheckAfter.
    checkedAt_ = now;
    auto served = servedVersion(ctx);
    if (!served) {
      logger().Debug().Printf("cannot tell which API version the Docker daemon at {} serves: {}", endpoint_,
                              served.error().Message());
      return {"", false};
    }
    // Dropping the first character is right because resolveAPIVersion gives the asked version a
    // leading "v" in every case.
    std::string askedNumber = asked_.substr(1);
    auto cmp = compareVersions(*served, askedNumber);
    // Takes the lower of the two: served "1.41" against asked "v1.44" gives "v1.41", while served
    // "1.47" gives "v1.44".
    std::string next = cmp && *cmp < 0 ? "v" + *served : asked_;
    auto old = compareVersions(*served, kOldestAPIVersion);
    if (old && *old < 0) {
      logger().Warn().Printf(
          "the Docker daemon at {} serves API versions up to v{}, older than the oldest quorvand can use (v{})",
          endpoint_, *served, kOldestAPIVersion);
      return {"", false};
    }
    // Repeating the refused version would be refused again, so the first error stands.
    if (next == used) {
      logger().Warn().Printf("the Docker daemon at {} refuses API version {}, and says it serves versions up to v{}",
                             endpoint_, used, *served);
      return {"", false};
    }
    // Reached when the client had moved to a lower version and the engine has since begun to serve
    // the asked one.
    if (next == asked_) {
      logger().Info().Printf("the Docker daemon at {} serves API version {} again: asking at {}", endpoint_, next,
                             next);
    } else {
      logger().Warn().Printf(
          "the Docker daemon at {} serves API versions up to v{}, older than the {} quorvand asks for (Docker Engine "
          "25.0 and later serve it): asking at v{}",
          endpoint_, *served, asked_, *served);
    }
    setVersion(next);
    return {next, true};
  }

  // The body, at most limit bytes (0 or less: all of it). The buffer is
  // reserved for the cap at once and filled in place: memory is taken as
  // the body comes (the pages of the reservation only once written), and a
  // body over the cap costs the cap once, where a buffer grown by doubling
  // is copied on the way and leaves its smaller steps behind in the heap.
  core::Result<std::string> readWithin(core::httpx::ClientResponse& r, int64_t limit) {
    if (limit <= 0) return r.BodyBytes();
    core::httpx::Reader* body = r.BodyReader();
    if (body == nullptr) return std::string();
    // One byte more than allowed is read, to tell a body of exactly the limit from a longer one.
    // With a limit of 10, ten bytes pass and an eleventh fails.
    const size_t most = static_cast<size_t>(limit) + 1;
    constexpr size_t kPiece = 65536;
    std::string out;
    out.reserve(most);
    while (out.size() < most) {
      const size_t at = out.size();
      const size_t want = std::min(kPiece, most - at);
      // The string grows by a piece, then shrinks to what was read. Both stay within the reserved
      // capacity, so nothing is copied to a new buffer.
      out.resize(at + want);
      auto n = body->Read(out.data() + at, want);
      if (!n) return core::Fail(n.error());
      out.resize(at + *n);
      if (*n == 0) break;
    }
    if (out.size() > static_cast<size_t>(limit))
      return core::Fail(core::Error::Wrap(fmt::format("the response is larger than {} bytes", limit), errPastLimit));
    return out;
  }

  core::Result<Listing> readListing(core::httpx::ClientResponse& r) {
    auto body = readWithin(r, responseLimit_);
    if (!body) {
      if (responseLimit_ > 0 && core::Is(body.error(), errPastLimit)) tellListingCut();
      return core::Fail(body.error());
    }
    // Switching off the byte cap switches off the cap on rows too, by passing 0.
    return decodeListing(*body, responseLimit_ > 0 ? listingLimit_ : 0);
  }

  // A listing past the cap lists nothing: said at WARN, naming the cap, at
  // most once in ten minutes (the listing is asked again every cycle).
  void tellListingCut() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = listingCutSaid_.load();
    constexpr int64_t kEvery = int64_t{600} * 1000 * 1000 * 1000;
    if (last != 0 && now - last < kEvery) return;
    // Several listings may pass the time check together. The exchange succeeds for one of them,
    // and the others return without logging.
    if (!listingCutSaid_.compare_exchange_strong(last, now)) return;
    logger().Warn().Printf(
        "the container listing of the Docker daemon at {} is larger than {} bytes, the most quorvand reads of one; "
        "its containers are not listed until it is smaller",
        endpoint_, responseLimit_);
  }

  // An inspect answer past the cap leaves its container undescribed, and
  // so unread: said at WARN, naming the container (or how many, and a
  // few of them) and the cap; a listing tells its cuts in one line, and
  // such lines come at most once in ten minutes, the later ones counting
  // the cuts since the last (a listing that cuts the same containers every
  // cycle is not told every cycle).
  void tellInspectCuts(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    constexpr int64_t kEvery = int64_t{600} * 1000 * 1000 * 1000;
    int64_t cuts = 0;
    {
      // The lock covers the counters alone; building and writing the log line happens outside it.
      std::lock_guard lock(inspectCutMu_);
      inspectCutsSince_ += static_cast<int64_t>(ids.size());
      if (inspectCutSaid_ != 0 && now - inspectCutSaid_ < kEvery) return;
      inspectCutSaid_ = now;
      // Takes the sum and starts again at zero. If the same two containers are cut in three
      // listings since the last warning, the next line says 6, while the ids it names come from
      // the current listing.
      cuts = std::exchange(inspectCutsSince_, 0);
    }
    const int64_t limit = inspectLimit_ > 0 ? inspectLimit_ : responseLimit_;
    // Uses the largest unit that divides evenly: 8388608 gives "8 MiB", 2048 gives "2 KiB" and
    // 1536 gives "1536 bytes".
    const std::string cap = limit % (1 << 20) == 0   ? fmt::format("{} MiB", limit >> 20)
                            : limit % (1 << 10) == 0 ? fmt::format("{} KiB", limit >> 10)
                                                     : fmt::format("{} bytes", limit);
    // The sum includes the ids of this call, and there is at least one, so a sum of 1 means that
    // ids.front() is the container meant.
    if (cuts == 1) {
      logger().Warn().Printf(
          "container {} of the Docker daemon at {} is not described: its inspect answer is over {}, the most "
          "quorvand reads of one; its logs and metrics are not collected until the answer is smaller",
          core::text::QuoteRunes(ids.front(), 128), endpoint_, cap);
      return;
    }
    std::string named;
    for (size_t i = 0; i < ids.size() && i < 3; ++i) {
      if (i > 0) named += ", ";
      named += core::text::QuoteRunes(ids[i], 128);
    }
    if (ids.size() > 3) named += ", ...";
    logger().Warn().Printf(
        "{} inspect answers of the Docker daemon at {} were over {}, the most quorvand reads of one, since the last "
        "such warning ({}): those containers are not described, and their logs and metrics are not collected until "
        "their answers are smaller",
        cuts, endpoint_, cap, named);
  }

  // What a listing row says of its container, and the record made from
  // the inspection under that row: a container whose row tells the same
  // state, name and run is not inspected again at the next listing (events
  // of it are inspected as they come, and forget the record); a restart
  // that no event told shows in the row's status line, whose age starts
  // again, or whose start may lie after the record was made (a restart
  // within a second or two of the start the record saw: the one-second
  // ages cannot tell the two runs apart otherwise, and such a container is
  // inspected once more, never more than once a listing); every record is
  // inspected afresh at least once per kDescribedRefresh.
  struct describedEntry {
    std::string state, name;
    RunWindow run;
    ContainerInfoRef info;
    // When the listing arrived, which is before the inspection. A start between the two thus
    // counts as possibly later than the record, and the container is inspected again.
    core::SteadyTime at{};
  };
  static constexpr core::Duration kDescribedRefresh = std::chrono::minutes(10);

  ContainerInfoRef described(const ListedRow& row, const RunWindow& run, core::SteadyTime now) {
    std::lock_guard lock(describedMu_);
    auto it = described_.find(row.Id);
    if (it == described_.end()) return nullptr;
    auto& e = it->second;
    if (e.state != row.State || e.name != row.FirstName.value_or("") || run.MayHaveBegunAfter(e.at) ||
        !e.run.SameRun(run) || now - e.at >= kDescribedRefresh) {
      // Erased at once, so that if the new inspection fails the outdated record cannot come back
      // at a later listing.
      described_.erase(it);
      return nullptr;
    }
    return e.info;
  }
  void remember(const ListedRow& row, const ContainerInfoRef& info, const RunWindow& run, core::SteadyTime at) {
    std::lock_guard lock(describedMu_);
    described_.insert_or_assign(row.Id, describedEntry{row.State, row.FirstName.value_or(""), run, info, at});
  }
  void forgetDescribed(std::string_view id) {
    std::lock_guard lock(describedMu_);
    described_.erase(std::string(id));
  }
  // Containers the engine no longer lists are forgotten.
  void forgetDescribedBut(const std::set<std::string, std::less<>>& listed) {
    std::lock_guard lock(describedMu_);
    std::erase_if(described_, [&](const auto& e) { return !listed.contains(e.first); });
  }

  // Closes a response; a failing close is only logged.
  void closeLogged(core::httpx::ClientResponse& r) {
    if (auto err = r.Close(); !err) logger().Warn().Printf("failed to close response. {}", err.error().Message());
  }

  // cut: where a listing collects the containers whose answer was over the
  // cap (told once for the listing); null: told at once.
  core::Result<ContainerInfoRef> getContainer(const core::Context& ctx, std::string_view id,
                                              std::vector<std::string>* cut) {
    // Held until the method returns, so requests for one container run in turn. It comes before
    // the timer, which keeps the wait out of the measured time.
    auto turn = inspections_.acquire(ctx, id);
    if (!turn) return core::Fail(turn.error());
    timed t("getcontainer");
    auto r = get(ctx, "", fmt::format("/containers/{}/json", id), "", false);
    if (!r) {
      countError("getcontainer", "transport");
      return core::Fail(r.error());
    }
    const int64_t limit = inspectLimit_ > 0 ? inspectLimit_ : responseLimit_;
    auto body = readWithin(**r, limit);
    core::Result<ContainerResponse> c =
        body ? decodeContainer(*body) : core::Result<ContainerResponse>(std::unexpected(body.error()));
    // Taken from this very answer, so the record tells which engine described it whatever the
    // client saw earlier.
    bool podman = !(*r)->Raw().Headers.Get(kLibpodHeader).empty();
    closeLogged(**r);
    if (!c) {
      countError("getcontainer", "decode");
      // An answer over the cap counts as a decode error like a malformed one, but is also told to
      // the user, because the container stays undescribed until its answer shrinks.
      if (!body && core::Is(body.error(), errPastLimit)) {
        if (cut != nullptr) cut->emplace_back(id);
        else tellInspectCuts({std::string(id)});
      }
      return core::Fail(c.error());
    }
    // Wall time after the body has been read, so the container's state is at least as old as this
    // stamp says.
    auto inspectedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(ctx.GetClock().Now());
    // Checked first so that the long line is not formatted when tracing is off. It gives the
    // number of labels, not their contents.
    if (logger().TraceEnabled()) {
      logger().Trace().Printf(
          "{{Id:{} Created:{} Name:{} Image:{} Config:{{Image:{} Labels:{}}} State:{{Pid:{} Running:{} StartedAt:{}}} "
          "HostConfig:{{NanoCpus:{} CpuPercent:{} CpuShares:{} CpuPeriod:{} CpuRealtimePeriod:{} "
          "CpuRealtimeRuntime:{} CpuQuota:{} CpusetCpus:{} CpusetMems:{} MemoryReservation:{} Memory:{} "
          "LogConfig:{{Type:{}}}}}}}",
          c->Id, c->Created, c->Name, c->Image, c->ConfigImage, c->Labels.size(), c->Pid, c->Running, c->StartedAt,
          c->NanoCpus, c->CpuPercent, c->CpuShares, c->CpuPeriod, c->CpuRealtimePeriod, c->CpuRealtimeRuntime,
          c->CpuQuota, c->CpusetCpus, c->CpusetMems, c->MemoryReservation, c->Memory, c->LogType);
    }
    std::pair<std::vector<std::string>, std::vector<std::string>> addresses;
    // Only Swarm task containers have their networks checked for ingress. The others pass no test
    // function, which spares them the /networks requests.
    if (c->Labels.contains(std::string(kSwarmTaskLabel))) {
      addresses = Addresses(c->Networks, [&](const std::string& name, const NetworkEndpoint& ep) {
        return isIngress(ctx, name, ep);
      });
    } else {
      addresses = Addresses(c->Networks, nullptr);
    }
    std::vector<MountInfo> mounts;
    for (const auto& m : c->Mounts)
      if (m.Driver == "local") mounts.push_back(MountInfo{m.Name, m.Source, m.Destination});
    auto info = NewContainerInfo(c->Created, c->StartedAt, prefix_, fieldSeparator_, c->Labels, c->Id, c->Image,
                                 c->ConfigImage, trimLeadingSlashes(c->Name), std::move(mounts), c->Pid, c->Running,
                                 std::move(addresses.first), annotationsSubdomain_, c->Memory, c->MemoryReservation,
                                 c->NanoCpus, c->CpuShares, c->CpuPeriod);
    info->InspectedAt = inspectedAt;
    info->IngressIP = std::move(addresses.second);
    info->LogDriver = c->LogType;
    info->LogPath = c->LogPath;
    info->Podman = podman;
    // Zero or less means that no rootless user is set. With an empty prefix and "_" as separator
    // the field is named "container_rootless_uid".
    if (rootlessUID_ > 0) {
      info->RootlessUID = rootlessUID_;
      info->Fields->V.insert_or_assign(
          fmt::format("{}container{}rootless{}uid", prefix_, fieldSeparator_, fieldSeparator_),
          std::to_string(rootlessUID_));
    }
    return info;
  }

  // Has three outcomes: an error, an empty value when the answer does not say, and the engine's
  // yes or no. isIngress keeps each of them for a different time.
  core::Result<std::optional<bool>> getNetworkIngress(const core::Context& ctx, const std::string& id) {
    timed t("getnetwork");
    auto r = get(ctx, "", "/networks/" + id, "", false);
    if (!r) {
      countError("getnetwork", "transport");
      return core::Fail(r.error());
    }
    auto body = readWithin(**r, responseLimit_);
    auto v = body ? decodeNetworkIngress(*body) : core::Result<std::optional<bool>>(std::unexpected(body.error()));
    closeLogged(**r);
    if (!v) countError("getnetwork", "decode");
    return v;
  }

  // Asks the cache first, then the engine, and falls back on the name "ingress". It always gives
  // an answer, so a failed lookup does not fail the inspection.
  bool isIngress(const core::Context& ctx, const std::string& name, const NetworkEndpoint& ep) {
    const bool byName = name == "ingress";
    const std::string& id = ep.NetworkID;
    // The id becomes part of a request path, so anything but 1 to 64 ASCII letters and digits is
    // judged by name without a request.
    if (id.empty() || id.size() > 64 ||
        !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }))
      return byName;
    core::WallTime now = ctx.GetClock().Now();
    if (auto cached = ingressNetworks_.get(id, now)) return *cached;
    auto answer = getNetworkIngress(ctx, id);
    if (answer && answer->has_value()) {
      // The empty time means no end: the engine's own answer is kept until the cache is cleared.
      ingressNetworks_.set(id, **answer, core::WallTime{});
      return **answer;
    }
    if (answer) {
      logger().Debug().Printf(
          "the engine does not say whether network {} ({}) is an ingress network, taking it for one by its name", name,
          id);
      ingressNetworks_.set(id, byName, now + kNameAnswerFor);
      return byName;
    }
    if (refused(answer.error())) {
      logger().Debug().Printf(
          "the engine refused to describe network {} ({}), taking it for an ingress network by its name: {}", name, id,
          answer.error().Message());
      ingressNetworks_.set(id, byName, now + kNameAnswerFor);
      return byName;
    }
    logger().Debug().Printf("failed to describe network {} ({}), taking it for an ingress network by its name: {}",
                            name, id, answer.error().Message());
    // Not cached, because a failure of this kind may pass; the next inspection asks again.
    return byName;
  }

  std::unique_ptr<core::httpx::Client> http_;
  core::Duration timeout_;
  std::string prefix_;
  std::string fieldSeparator_;
  std::string annotationsSubdomain_;
  // The URL in the form meant for log lines, not the one requests use.
  std::string endpoint_;
  // Steady time (ns) the cut listing was last told; 0: never.
  std::atomic<int64_t> listingCutSaid_{0};
  std::mutex inspectCutMu_;  // guards the two below
  int64_t inspectCutSaid_ = 0;  // steady time (ns) of the last warning; 0: never
  int64_t inspectCutsSince_ = 0;
  std::mutex describedMu_;  // guards described_
  std::unordered_map<std::string, describedEntry> described_;
  std::string setting_;
  // Fixed at construction, while apiVersion_ may fall below it and return to it as the engine
  // changes.
  std::string asked_;
  bool negotiate_;
  mutable std::mutex versionMu_;
  std::string apiVersion_;
  // A semaphore and not a mutex, so that a caller whose context is cancelled can stop waiting for
  // the turn.
  core::Semaphore checkTurn_{1};
  std::optional<core::SteadyTime> checkedAt_;  // under checkTurn_
  int rootlessUID_;
  std::optional<int> peerUID_;
  int64_t responseLimit_;
  int64_t inspectLimit_;
  int listingLimit_;
  int64_t eventLimit_;
  std::atomic<bool> podman_{false};
  inspections inspections_;
  IngressNetworks ingressNetworks_;
};

}  // namespace

Option WithRootlessUID(int uid) {
  return [uid](Settings& s) { s.rootlessUID = uid; };
}
// Zero or less makes inspections use the response limit.
Option WithInspectLimit(int64_t bytes) {
  return [bytes](Settings& s) { s.inspectLimit = bytes; };
}
Option WithListingLimit(int containers) {
  return [containers](Settings& s) { s.listingLimit = containers; };
}
// Zero or less reads bodies whole and also switches off the listing limit.
Option WithResponseLimit(int64_t bytes) {
  return [bytes](Settings& s) { s.responseLimit = bytes; };
}
Option WithEventLimit(int64_t bytes) {
  return [bytes](Settings& s) { s.eventLimit = bytes; };
}
Option WithPeerUID(int uid) {
  return [uid](Settings& s) { s.peerUID = uid; };
}

// Fails on a URL that does not parse, on a peer check without a unix socket, and when the HTTP
// client cannot be built. Options are applied in order, so a later one of the same kind wins.
core::Result<std::shared_ptr<Client>> NewClient(std::string_view url, std::string_view fieldsPrefix,
                                                std::string_view fieldsSeparator, core::Duration timeout,
                                                std::string_view annotationsSubdomain, std::string_view apiVersion,
                                                const std::vector<Option>& options) {
  (void)metrics();
  auto parsed = core::httpx::ParseURL(url);
  if (!parsed) return core::Fail(parsed.error());
  std::string setting = trimmedText(apiVersion);
  if (setting.empty()) setting = "auto";
  auto [asked, negotiate] = resolveAPIVersion(apiVersion);
  Settings s;
  for (const auto& o : options)
    if (o) o(s);
  std::vector<core::httpx::Option> httpOptions = {core::httpx::WithURL(*parsed), core::httpx::WithTimeout(timeout)};
  if (s.peerUID) {
    if (parsed->scheme != "unix")
      return core::Fail(fmt::format("{}: the user answering can be checked on a unix socket only", url));
    // Every connection goes to the socket of the URL (the HTTP client sends
    // unix:// requests there whatever host they name); the check runs on
    // the very socket each connection uses.
    std::string path = parsed->Hostname().empty() ? parsed->path : parsed->Hostname() + parsed->path;
    int want = *s.peerUID;
    // The check runs for connections made after this function has returned, so it holds copies.
    // The path is there for the message only.
    httpOptions.push_back(core::httpx::WithPeerCheck([path, want](int fd) -> std::optional<core::Error> {
      auto uid = peerUIDOf(fd);
      if (!uid) return uid.error();
      // Compared as 64-bit numbers: a wanted uid of -1 must not match the unsigned uid 4294967295.
      if (static_cast<int64_t>(*uid) != want)
        return core::Error::Wrap(
            fmt::format("{}: {} answers as uid {}, not {}", ErrWrongPeer.Message(), path, *uid, want), ErrWrongPeer);
      return std::nullopt;
    }));
  }
  auto http = core::httpx::New(httpOptions);
  if (!http) return core::Fail(http.error());
  // The 30 s put in for a zero timeout serve the warning in StreamEvents; the HTTP client was
  // given the timeout unchanged.
  return std::shared_ptr<Client>(std::make_shared<engineClient>(
      std::move(*http), timeout.count() == 0 ? core::Duration(30s) : timeout, std::string(fieldsPrefix),
      std::string(fieldsSeparator), std::string(annotationsSubdomain), core::httpx::RawURLForLog(url),
      std::move(setting), std::move(asked), negotiate, s));
}

// Gives the version with a leading "v", and whether it may be negotiated. Empty or "auto" gives
// "v1.44" and true; "1.41" and "v1.41" both give "v1.41" and false, so a configured version is
// kept even when refused.
std::pair<std::string, bool> resolveAPIVersion(std::string_view setting) {
  std::string s = trimmedText(setting);
  if (s.empty() || equalFoldASCII(s, "auto")) return {std::string(kDefaultAPIVersion), true};
  if (s[0] == 'v') return {s, false};
  return {"v" + s, false};
}

// A 400 also answers other bad requests, so the body must read like "client version 1.44 is too
// new" before a version check is started.
bool versionRefused(const core::Error& err) {
  const auto* re = core::As<core::httpx::ResponseError>(err);
  if (re == nullptr || re->StatusCode != 400) return false;
  const std::string& b = re->RawBody;
  return b.find("client version ") != std::string::npos &&
         (b.find(" is too new") != std::string::npos || b.find(" is too old") != std::string::npos);
}

// A 4xx answer is taken as the engine's settled word, except 408 and 429, which ask the client to
// try later. 403 and 404 therefore count, and server errors do not.
bool refused(const core::Error& err) {
  const auto* re = core::As<core::httpx::ResponseError>(err);
  return re != nullptr && re->StatusCode >= 400 && re->StatusCode < 500 && re->StatusCode != 408 &&
         re->StatusCode != 429;
}

// Compares major and minor as numbers, so 1.9 is below 1.24, which a text comparison would
// reverse. Gives nothing when either side does not parse.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto parse = [](std::string_view v) -> std::optional<std::pair<int64_t, int64_t>> {
    size_t dot = v.find('.');
    // "1" has no dot and fails here; "1.2.3" fails below, because "2.3" is not a number.
    if (dot == std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view d) -> std::optional<int64_t> {
      // At most 18 characters, so the value fits in 64 bits and the multiplication below cannot
      // overflow.
      if (d.empty() || d.size() > 18) return std::nullopt;
      size_t i = (d[0] == '+' || d[0] == '-') ? 1 : 0;
      if (i == d.size()) return std::nullopt;
      int64_t n = 0;
      for (; i < d.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(d[i]))) return std::nullopt;
        n = n * 10 + (d[i] - '0');
      }
      return d[0] == '-' ? -n : n;
    };
    auto major = num(v.substr(0, dot)), minor = num(v.substr(dot + 1));
    if (!major || !minor) return std::nullopt;
    return std::pair{*major, *minor};
  };
  auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  if (*x < *y) return -1;
  if (*y < *x) return 1;
  return 0;
}

std::vector<std::string> VersionReport::Lines() const {
  std::vector<std::string> lines = {"api_version.setting = " + Setting, "api_version.asked = " + Asked,
                                    "api_version.used = " + Used};
  if (DaemonErr) {
    // An error message may span several lines; collapsing its blanks keeps the report at one line
    // per value.
    lines.push_back("daemon.version = (not read: " + collapseSpace(DaemonErr->Message()) + ")");
    return lines;
  }
  lines.push_back("daemon.version = " + Daemon.Version);
  lines.push_back("daemon.api_version = " + Daemon.APIVersion);
  lines.push_back("daemon.min_api_version = " + Daemon.MinAPIVersion);
  lines.push_back("daemon.os = " + Daemon.Os + "/" + Daemon.Arch);
  return lines;
}

std::optional<bool> IngressNetworks::get(const std::string& id, core::WallTime now) {
  std::lock_guard lock(mu_);
  auto it = v_.find(id);
  if (it == v_.end()) return std::nullopt;
  // An entry whose end has come is dropped here, so the next question goes to the engine again.
  if (it->second.until != core::WallTime{} && it->second.until <= now) {
    v_.erase(it);
    return std::nullopt;
  }
  return it->second.ingress;
}

void IngressNetworks::set(const std::string& id, bool ingress, core::WallTime until) {
  std::lock_guard lock(mu_);
  auto it = v_.find(id);
  // A guess with an end time never replaces the engine's own answer, which another caller may have
  // stored in the meantime.
  if (it != v_.end() && it->second.until == core::WallTime{} && until != core::WallTime{}) return;
  // A full cache is emptied in one go when a new id arrives, which keeps it at 1024 entries or
  // fewer. Updating a known id does not clear it.
  if (v_.size() >= kIngressCacheSize && it == v_.end()) v_.clear();
  v_[id] = Answer{ingress, until};
}

size_t IngressNetworks::size() const {
  std::lock_guard lock(mu_);
  return v_.size();
}

}  // namespace quorvand::pipeline::input::docker::client::http

// The verify report: one run of `quorvand verify` over a loaded
// configuration, written block by block into memory and printed once at
// the end (nothing reaches standard output before the last block ran).
//
//   verifyReport r(conf);
//   r.run(stdout);          // header, every block, "Errors: N" when N > 0
//
// Every block writes through out() in one line grammar, which the error
// count relies on:
//   " \n"                          opens a block, then "  <Title>:\n"
//   "  <mark> <label>: <status>\n" a check: + passed, x failed, - not
//                                  applicable / not there yet, ! warning
//   "    <detail>\n"               explains the check line above it
// A failed check writes exactly one x line holding ": FAILED", so the
// count of such lines is the count of failed checks; an x line with
// another status is not counted. A value that holds line feeds goes on in
// continuation lines indented like a detail, so that text from a peer
// never reads as a check line. Error texts of requests reach the report
// only through errForReport, which withholds credentials in URLs and cuts
// an answer's body short.
//
// Blocks are operations of the report, each in the file of its subject
// (report.cpp: header and General; dns.cpp; splunk.cpp and
// elasticsearch.cpp with indexes.cpp). A block that needs a field of an
// earlier one reads it from the report. One task runs the report; nothing
// in it is shared between threads except the look-up tasks that dns.cpp
// starts and that the destructor joins.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/verify/macos.h"
#include "core/context.h"
#include "core/database/handle.h"
#include "core/error.h"
#include "core/httpx/url.h"
#include "core/kubernetes/labels/labels.h"
#include "internal/fips/fips.h"

namespace quorvand::configuration {
struct Configuration;
struct OutputSplunkConfig;
struct OutputElasticSearchConfig;
}  // namespace quorvand::configuration
namespace quorvand::settings {
class Store;
}
namespace quorvand::core::log {
class Logger;
}
namespace quorvand::core::httpx {
class Client;
}
namespace quorvand::core::kubernetes::api {
class Client;
}
namespace quorvand::configuration {
struct PrometheusConfig;
}
namespace quorvand::pipeline::input::kube::client {
class PodInfo;
}
namespace quorvand::pipeline::input::kube::client::http {
class PodResolver;
}
namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery {
struct Target;
}

namespace quorvand::cmd::verify {

// The command's logger: the default one (empty component name), so that
// the default level applies.
core::log::Logger& commandLogger();

// The resolver of the DNS block: the addresses of host, or the error.
using LookupHostFunc =
    std::function<core::Result<std::vector<std::string>>(const core::Context& ctx, const std::string& host)>;

// The access test of a directory for write and search by the real user.
using WritableDirFunc = std::function<core::Result<void>(const std::string& dir)>;

// The system's access(2) test for W_OK|X_OK.
core::Result<void> accessWritable(const std::string& dir);

class systemResolver;  // resolver.h

// An output is checked (and its names looked up) when its address, or one
// of its address-map values, is not empty.
bool hasAddress(const std::optional<std::string>& url, const std::map<std::string, std::string>& urls);

// A name that outputs dial, with the configuration keys that use it.
struct lookupTarget {
  std::string host;
  std::vector<std::string> keys;
  bool needed = false;
  core::Duration limit{};
  std::string limitKey;
};

// One output section's names, as the DNS block collects them.
struct lookupSource {
  std::string label;     // "[output.splunk]", "[output.elasticsearch::x]", ...
  std::string urlKey;    // "url" or "host"
  std::string proxyKey;  // "proxyUrl"
  std::optional<std::string> url;
  std::optional<std::string> proxyURL;
  const std::map<std::string, std::string>* urls = nullptr;  // urls. or hosts.
  bool needed = true;
  std::optional<core::Duration> timeout;
};

struct lookupTargets {
  std::vector<lookupTarget> list;
  std::map<std::string, size_t> byHost;  // lower-cased host -> index in list

  void endpoint(const lookupSource& src);
  void add(const std::string& rawURL, const std::string& key, const lookupSource& src);
};

// Rounded for the report: under 1 ms to the microsecond, else to the
// millisecond (halves away from zero).
core::Duration roundDuration(core::Duration d);

// What errForReport finds along an error's chain.
using urlError = core::httpx::URLError;
std::vector<urlError> urlErrors(const core::Error& err);
urlError urlErrorForReport(const urlError& e);
// True for a URL text already in a withheld log form.
bool withheldURL(std::string_view url);
// The error's text with every URL of its chain in its log form and the
// body of a refused answer cut to its first kReportBodyBytes bytes, with
// the count of bytes left out; empty for no error.
std::string errForReport(const std::optional<core::Error>& err);
inline constexpr size_t kReportBodyBytes = 512;
// An answer's body as the report shows it: its first kReportBodyBytes
// bytes (ending on a character boundary, and at most its first ten lines)
// followed by a line "[... N more bytes]", or the whole body when it is
// not longer.
std::string bodyForReport(std::string_view body);

class verifyReport {
 public:
  explicit verifyReport(std::shared_ptr<const configuration::Configuration> conf);
  ~verifyReport();
  verifyReport(const verifyReport&) = delete;
  verifyReport& operator=(const verifyReport&) = delete;

  // Writes the header and every block, then prints the report and, when
  // checks failed, "\nErrors: N\n" to `to`.
  void run(std::FILE* to);
  // The same text, returned instead of printed.
  std::string render();
  // Failed checks so far: the check lines ("  x <label>: ...") that hold
  // ": FAILED". Details and continuation lines are indented further, so
  // no text they carry is counted.
  int errorCount() const;

  // Appends one formatted line to the report. A line feed that a value
  // brings with it (an answer's body in an error text) starts a
  // continuation line, indented like a detail, so that no text from a peer
  // begins a line of its own.
  template <typename... Args>
  void out(fmt::format_string<Args...> f, Args&&... args) {
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), f, std::forward<Args>(args)...);
    appendLine(std::string_view(line.data(), line.size()));
  }
  const std::string& text() const { return buf_; }

  // ---- header and General (report.cpp) ----
  void writeHeader();
  void verifyGeneral();
  // The state database under dataPath, read-only, or none; notCreatedYet
  // is set only when the file is absent and the daemon will create it.
  std::optional<core::database::Handle> openStateDatabase(const std::string& dataPath, bool addon,
                                                          bool& notCreatedYet);
  std::string verifyInstanceID(const core::Context& ctx, settings::Store* store, bool notCreatedYet);

  // ---- DNS (dns.cpp) ----
  void verifyDNS();
  lookupTargets collectLookupTargets() const;
  void verifyLookup(const lookupTarget& target);

  // ---- index sets of a Splunk output (indexes.cpp) ----
  std::set<std::string> eventsIndexes(const std::string& name, const std::string& reference) const;
  std::set<std::string> metricsIndexes(const std::string& name, const std::string& reference,
                                       const std::string& defaultMetricsIndex) const;

  // ---- Splunk outputs (splunk.cpp) ----
  void verifySplunk(const std::string& name, const configuration::OutputSplunkConfig& s);
  void verifySplunkURLWithOptions(const std::string& url, const configuration::OutputSplunkConfig& s);
  void verifySplunkURLWithPost(const std::string& url, const std::string& index,
                               const configuration::OutputSplunkConfig& s);
  void verifySplunkURLWithMetricsPost(const std::string& url, const std::string& index,
                                      const configuration::OutputSplunkConfig& s);
  bool verifySplunkPost(const std::string& url, const std::string& label, const std::string& value,
                        const std::string& body, const configuration::OutputSplunkConfig& s);

  // ---- Elasticsearch outputs (elasticsearch.cpp) ----
  void verifyElasticSearch(const std::string& name, const configuration::OutputElasticSearchConfig& s);
  void verifyElasticSearchHostWithOptions(const std::string& host, const configuration::OutputElasticSearchConfig& s);

  // ---- runtimes (kubernetes.cpp, docker.cpp, crio.cpp) ----
  // Blocks 7 to 10: the Kubernetes block finds this node's runtime
  // (nodeRuntime), which tells the Docker, CRI-O and containerd blocks
  // whether their checks apply.
  void verifyRuntimes();
  // Block 7; this node's containerRuntimeVersion, lower-cased; empty when
  // the block does not apply or the node was not read.
  std::string verifyKubernetesConfiguration();
  std::string verifyKubernetesAPI();
  void verifyKubernetesPodCgroups();
  void verifyKubernetesContainerCgroups();
  void verifyKubernetesVolumeRootDir();
  void verifyCgroupMemoryConfiguration();
  // What the connection check learnt of the engine's logging.
  struct dockerLogging {
    // Lower case, empty when not told.
    std::string driver;
    // A Podman engine writes a file driver's log where each container's
    // LogPath names, not in its root folder nor in [input.files] path.
    bool podman = false;
  };
  // Block 8 and its checks.
  void verifyDockerConfiguration(const std::string& runtime);
  dockerLogging verifyDockerClient();
  void verifyDockerRootless();
  void verifyDockerPath(const dockerLogging& logging);
  void verifyDockerContainerFiles(const dockerLogging& logging);
  void verifyDockerCgroup(const std::string& runtime);
  // Blocks 9 and 10.
  void verifyCRIOConfiguration(const std::string& runtime);
  void verifyCRIOClient();
  void verifyCRIOContainerLogs();
  void verifyContainerdConfiguration(const std::string& runtime);
  void verifyContainerdClient();
  void verifyContainerdContainerLogs();
  // This node's runtime as the Kubernetes block read it.
  std::string nodeRuntime;
  // The mount table the rootless check reads.
  std::string mountInfoPath = "/proc/self/mountinfo";

  // ---- host inputs and scripts (inputs.cpp, journald.cpp, scripts.cpp) ----
  // Blocks 11 to 16: what each [input.files::<name>] finds, the cgroup and
  // proc paths of the statistics inputs, the mounts the mount statistics
  // measure.
  void verifyInputFiles();
  void verifyInputSystem();
  void verifyNetworkPathProc();
  void verifyNetworkSocketTablePathProc();
  void verifyInputProc();
  void verifyInputMount();
  // Block 18: the journal directory the journald input would read.
  void verifyJournald();
  // One open (and close) of a journal directory.
  core::Result<void> tryJournald(const std::string& dir);
  // The try the journal block repeats; tryJournald when empty.
  std::function<core::Result<void>(const std::string& dir)> journalTry;
  // Block 19: the checks a scripted input makes before each run.
  void verifyScripts();

  // ---- Prometheus inputs (prometheus.cpp) ----
  // The "Prometheus input:" block: one verdict per section, in name order.
  void verifyPrometheusURL();
  // The scrape client of a section: its TLS files, token and headers, a
  // request timeout of half its interval; redirects refused when asked.
  core::Result<std::unique_ptr<core::httpx::Client>> prometheusClient(const configuration::PrometheusConfig& s,
                                                                      bool refuseRedirects) const;
  // Scrapes the section's fixed endpoints; suffix follows "input(<name>)"
  // in the check line, fallback reports silence as "not answering".
  void verifyPrometheusEndpoints(const std::string& name, const configuration::PrometheusConfig& s,
                                 core::httpx::Client& client, std::string_view suffix, bool fallback);
  // Scrapes the pods of this node that the section's pod selectors pick.
  void verifyPrometheusPods(const std::string& name, const configuration::PrometheusConfig& s,
                            core::httpx::Client& client, bool nodeMatched);
  // The running pods of this node that the target selects, each once.
  core::Result<std::vector<std::shared_ptr<pipeline::input::kube::client::PodInfo>>> nodePods(
      const pipeline::input::kube::watcher::factories::prometheusdiscovery::Target& target);
  // The first candidate that answers with Prometheus text: its sample
  // count (up to a malformed line) and its URL in log form. A body that
  // fails before its first sample is no answer.
  struct scrapeAnswer {
    int64_t count = 0;
    std::string url;
    bool answered = false;
  };
  static scrapeAnswer scrapeFirst(core::httpx::Client& client, const std::vector<core::httpx::URL>& candidates);
  // Pod look-ups of the Prometheus block, set by it when the API answered.
  std::shared_ptr<pipeline::input::kube::client::http::PodResolver> podResolver;

  // ---- macOS (macos.cpp) ----
  void verifyMacOS();

  // ---- this node (node.cpp) ----
  // Whether this node's labels satisfy a nodeSelector text (variables
  // expanded first); an empty selector matches anywhere. Fails when the
  // selector does not parse or the labels are not known.
  core::Result<bool> nodeMatches(const std::string& selector) const;

  // ---- fields every block may read or replace ----
  std::shared_ptr<const configuration::Configuration> conf;
  // The DNS block's resolver; the process's when empty.
  LookupHostFunc lookupHost;
  WritableDirFunc writableDir = accessWritable;
  // The FIPS state the header shows.
  std::function<internal::fips::State()> fipsState = internal::fips::Query;
  // The macOS block's readers.
  macosReaders macos = macosReaders::Platform();
  // Set by the Kubernetes block when the API answered; read by the later
  // blocks that select nodes and pods.
  std::shared_ptr<core::kubernetes::api::Client> kubeClient;
  std::optional<core::kubernetes::labels::LabelSet> nodeLabels;

 private:
  // Appends text that ends with a line feed; the line feeds before that
  // one become continuation lines.
  void appendLine(std::string_view text);
  // The OPTIONS request of an output check to the client's address (shown
  // in its log form): the FAILED line and an error log line, or true.
  // With insecure, the OK line says the check was made without certificate
  // verification.
  bool sendOptions(core::httpx::Client& client, const std::string& shown, bool insecure);
  // The FAILED line of an OPTIONS check, with its detail.
  void optionsFailed(const std::string& shown, const core::Error& err);

  core::Result<std::vector<std::string>> resolve(const core::Context& ctx, const std::string& host);

  std::string buf_;
  std::unique_ptr<systemResolver> resolver_;
};

}  // namespace quorvand::cmd::verify

// The real daemon in Docker mode against the loopback engine
// (tests/support/docker_engine), with containers that each write an
// application log into a volume, and a HEC peer that never answers (an
// outage from the start); then a restart of the daemon with the peer healed.
//
//   build/bench/docker_applogs_bench containers stop|delete|delete-kept [lines]
//   # e.g. 40 stop, 200 delete; lines per volume default 200
//
// "stop" sends SIGTERM 20 s after every volume's unit was built. "delete"
// removes every container from the engine's listing (and tells the daemon
// on its events stream, as `docker rm` does) 20 s after that, removes their
// volume folders 3 s later (`docker rm -v`; "delete-kept" leaves them),
// adds a new container with a volume 10 s after the deletions (the time
// until its volume is watched is printed), then sends SIGTERM after another
// 10 s. Then the daemon is started again over the same data path with the
// peer answering: every line still on disk of a container the engine still
// lists must arrive. Printed beside their targets: exit status and
// SIGTERM-to-exit time, the most threads (sampled every 100 ms) during each
// run, the loss lines written (by tag) and the lines that say what they
// leave is "read again" (a deleted container's lines never are), and the
// lines delivered after the restart.
// DOCKER_APPLOGS_LOG=FILE keeps both runs' output; DOCKER_APPLOGS_LOG_LEVEL
// sets the daemon's log level (info by default).
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/sampler.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace {

using namespace quorvand;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Container number n's name.
std::string nameOf(int n) {
  std::string name = "c";
  name += std::to_string(n);
  return name;
}

std::string containerID(int n) {
  char id[65];
  std::snprintf(id, sizeof id, "%064x", n);
  return id;
}

// A running container `name` whose volume "data" is the folder /volumes/<name>
// below the daemon's application-log root, holding app.log of `lines`
// lines, and whose label asks for that volume's logs.
testsupport::FakeContainer volumeContainer(const fs::path& root, int n, const std::string& name, int lines) {
  const fs::path v = root / "volumes" / name;
  fs::create_directories(v);
  std::ofstream out(v / "app.log");
  for (int l = 0; l < lines; l++) out << name << " line " << l << "\n";
  testsupport::FakeContainer c;
  c.ID = containerID(n);
  c.Name = name;
  c.Labels = {{"quorvand.example/volume.1-logs-name", "data"}};
  c.Mounts = {testsupport::FakeMount{.Name = "data", .Source = "/volumes/" + name, .Destination = "/data",
                                     .Driver = "local"}};
  return c;
}

// Tells the daemon of a container event on the engine's latest events
// stream (one the daemon has closed drops it: its next listing sees the
// change then).
void containerEvent(testsupport::FakeEngine& engine, const std::string& status, const std::string& id) {
  const size_t n = engine.EventsRequests().size();
  if (n == 0) return;
  if (auto s = engine.WaitEvents(static_cast<int>(n)))
    s->Write(nlohmann::json{{"status", status},
                            {"id", id},
                            {"Type", "container"},
                            {"Action", status},
                            {"time", std::time(nullptr)},
                            {"timeNano", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()}}
                 .dump() +
             "\n");
}

double handlers(int port) {
  return testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "docker_handlers{name=\"app_logs\"}");
}

// The loss lines of a run's output, by tag, and the lines that promise a
// read that cannot come.
void printLoss(const std::string& out) {
  std::map<std::string, size_t> tags;
  const std::string open = "[loss=";
  for (size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
    const size_t from = at + open.size();
    const size_t end = out.find_first_of(" ]", from);
    tags[out.substr(from, end == std::string::npos ? std::string::npos : end - from)]++;
  }
  std::string list;
  for (const auto& [t, n] : tags) list += " " + t + " " + std::to_string(n) + ";";
  if (list.empty()) list = " none;";
  std::printf("  loss lines:%s lines saying \"read again\" %zu\n", list.c_str(),
              bench::CountOf(out, "read again") - bench::CountOf(out, "not read again"));
  // Tails given up beyond the first few are summed up in one line.
  if (const size_t summed = bench::SummedBefore(out, bench::kTailsSummedUp); summed > 0)
    std::printf("  tails given up and summed up past the first few: %zu (with the tail_unread lines: %zu)\n", summed,
                summed + tags["tail_unread"]);
}

struct run {
  std::optional<int> status;
  double stopSeconds = 0;
  bench::Sampler::Figures figures;
  std::string out;
};

run stopAndWait(testsupport::Process& p, bench::Sampler& s) {
  run r;
  const auto sent = Clock::now();
  p.Signal(SIGTERM);
  r.status = p.Wait(300s);
  r.stopSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
  r.figures = s.Take();
  r.out = p.Out() + p.Err();
  return r;
}

void printRun(const char* what, const run& r) {
  std::printf("  %s: SIGTERM to exit %.1f s, status %s (target exit 0 within 20 s); threads max %ld over %d samples, "
              "%d above 64 (target <= 64 throughout)\n",
              what, r.stopSeconds, r.status ? std::to_string(*r.status).c_str() : "still running",
              r.figures.maxThreads, r.figures.samples, r.figures.over);
  printLoss(r.out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s containers stop|delete|delete-kept [lines]\n", argv[0]);
    return 2;
  }
  const int containers = std::atoi(argv[1]);
  const std::string mode = argv[2];
  const int lines = argc > 3 ? std::atoi(argv[3]) : 200;
  const bool deleting = mode == "delete" || mode == "delete-kept";
  if (!deleting && mode != "stop") {
    std::fprintf(stderr, "mode: stop, delete or delete-kept\n");
    return 2;
  }

  testsupport::TempDir dir;
  const fs::path root = dir.path() / "root";
  testsupport::FakeEngine engine(dir.path() / "docker.sock", false);
  for (int i = 1; i <= containers; i++)
    engine.AddContainer(volumeContainer(root, i, nameOf(i), lines));
  auto hec = std::make_unique<testsupport::HECCollector>();
  // The outage: every request waits for an answer that does not come.
  hec->SetScript([](int, const std::string&) -> std::optional<testsupport::HECFault> {
    testsupport::HECFault f;
    f.delay = std::chrono::hours(1);
    return f;
  });
  const int port = testsupport::FreePort();
  const char* level = std::getenv("DOCKER_APPLOGS_LOG_LEVEL");
  const std::string logLevel = level != nullptr && *level != '\0' ? level : "info";
  auto configure = [&] {
    dir.Write("conf/quorvand.conf",
              "[general]\nenvironment = docker\nlogLevel = " + logLevel + "\ndataPath = " + (dir.path() / "data").string() +
                  "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                  "\nhttpServerEndpoints.metrics = true\n"
                  "\n[general.docker]\nurl = " + engine.URL() + "\n"
                  "\n[input.files]\ndisabled = true\n"
                  "\n[input.app_logs]\nroot = " + root.string() + "\nglob = *.log\n\n" +
                  testsupport::SplunkOutputSection(hec->URL(), hec->Token()));
  };
  configure();
  const std::vector<std::string> monitor = {testsupport::Binary(), "monitor", "--conf",
                                            (dir.path() / "conf").string()};
  testsupport::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(30 * 60 * 1000);

  std::printf("%d containers with an application-log volume of %d lines each, HEC peer never answering, %s\n",
              containers, lines,
              mode == "stop" ? "SIGTERM during the outage"
                             : (mode == "delete" ? "containers and their volumes deleted during the outage"
                                                 : "containers deleted during the outage, volumes kept"));
  std::string why;
  run first;
  int expected = containers * lines;
  {
    testsupport::Process p(monitor, opts);
    if (!testsupport::WaitFor(p, [&] { return handlers(port) >= 0; }, 60s, &why)) {
      std::fprintf(stderr, "the daemon did not come up: %s\n", why.c_str());
      return 1;
    }
    bench::Sampler s(p.pid());
    if (!testsupport::WaitFor(p, [&] { return handlers(port) >= containers; }, 300s, &why)) {
      std::fprintf(stderr, "the volumes' units were not all built: %s\n", why.substr(0, 2000).c_str());
      return 1;
    }
    std::this_thread::sleep_for(20s);
    if (deleting) {
      for (int i = 1; i <= containers; i++) {
        engine.RemoveContainer(containerID(i));
        containerEvent(engine, "destroy", containerID(i));
      }
      std::jthread remover;
      if (mode == "delete")
        remover = std::jthread([&] {
          std::this_thread::sleep_for(3s);
          std::error_code ec;
          for (int i = 1; i <= containers; i++) fs::remove_all(root / "volumes" / nameOf(i), ec);
        });
      std::this_thread::sleep_for(10s);
      const int late = containers + 1;
      const auto added = Clock::now();
      engine.AddContainer(volumeContainer(root, late, "late", lines));
      containerEvent(engine, "start", containerID(late));
      // Built once its directory watcher says what it watches.
      const std::string watching = "watching " + (root / "volumes" / "late").string() + " (glob";
      double lateWatched = -1;
      if (testsupport::WaitFor(
              p, [&] { return (p.Out() + p.Err()).find(watching) != std::string::npos; }, 200s, &why))
        lateWatched = std::chrono::duration<double>(Clock::now() - added).count();
      if (lateWatched >= 0)
        std::printf("  a container added 10 s after the deletions: its volume watched %.1f s after its addition "
                    "(target at once)\n",
                    lateWatched);
      else
        std::printf("  a container added 10 s after the deletions: its volume not watched within 200 s (target at "
                    "once)\n");
      std::this_thread::sleep_for(10s);
      // Only the new container is still listed: the others' lines are given up.
      expected = lines;
    }
    first = stopAndWait(p, s);
  }
  printRun("first run", first);

  // The restart, with the peer answering again: a collector of its own, so
  // that nothing the first run posted is counted.
  hec.reset();
  hec = std::make_unique<testsupport::HECCollector>();
  configure();
  run second;
  std::set<std::string> distinct;
  size_t events = 0;
  double arrivedAfter = -1;
  {
    testsupport::Process p(monitor, opts);
    bench::Sampler s(p.pid());
    const auto started = Clock::now();
    if (testsupport::WaitFor(p, [&] { return hec->EventCount() >= expected; }, 180s, &why))
      arrivedAfter = std::chrono::duration<double>(Clock::now() - started).count();
    // Anything beyond what is expected (lines delivered twice, or lines of
    // deleted containers) gets a moment to show.
    std::this_thread::sleep_for(3s);
    second = stopAndWait(p, s);
  }
  hec->ForEachEvent([&](const testsupport::HECEvent& e) {
    events++;
    distinct.insert(e.Member("event"));
  });
  if (arrivedAfter >= 0)
    std::printf("  restart with the peer healed: %zu of %d lines still on disk of listed containers arrived "
                "(%zu events), all %.1f s after the start (target all)\n",
                distinct.size(), expected, events, arrivedAfter);
  else
    std::printf("  restart with the peer healed: %zu of %d lines still on disk of listed containers arrived (%zu "
                "events) within 180 s (target all)\n",
                distinct.size(), expected, events);
  printRun("restart", second);
  if (const char* keep = std::getenv("DOCKER_APPLOGS_LOG"); keep != nullptr && *keep != '\0')
    std::ofstream(keep) << "==== first run\n" << first.out << "\n==== restart\n" << second.out;
  return 0;
}

// Throughput of one HEC output thread: workload lines published through
// hec::Output (encoding, one engine, its batches and posts) over keep-alive
// connections on 127.0.0.1 to a process of its own: the sink, which reads
// bodies without decoding them (the output's own rate), and the loopback
// collector in counting mode, whose own capacity for the same bodies is
// measured first.
//
// With indexer acknowledgement the collector process confirms each ackId
// 250 ms after it issued it, and the output keeps 64 batches in flight.
//
// Each iteration publishes 65536 events of one source and then waits until
// the collector accepted the events of the iteration before (their last
// acknowledgement arrived): deliveries overlap the next publishes, as in a
// steady stream, and a confirmation delay is paid once rather than once per
// iteration. BM_OutputPublish makes the iteration's events at once, so that
// each is cold in memory when published; BM_OutputPublishWarm makes and
// publishes them 1024 at a time, warm as the file reader's pooled events
// are; BM_OutputPublishPooled also recycles them as the reader does, so
// that Publish hands each back to a pool instead of freeing it. items/s
// is delivered events per second; post_ms and events_per_post are the
// mean time of a post at the client and the mean number of events it
// carried (over the last 100 posts of the last 10 minutes). Where an event's time goes: publish_ns_per_event is the
// publishing thread's CPU in Publish (the rest of publish_ms it waited),
// engine_ns_per_event the CPU of the output's own threads (batcher,
// sender, HTTP I/O, compression) and receiver_ns_per_event that of the
// receiving process, each per delivered event: CPU figures that a busy
// machine disturbs far less than the rate. The "defaults" runs use
// the output's default batch sizes (4 MiB raw batches, 768 KiB bodies); the
// others 256 KiB raw batches and 1 MiB bodies. Lines come from QUORVAND_BENCH_LOG
// (containers.plain.log of shared/bench/gen_logs.py) when set, else built-in
// lines of the same shape.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "allocator_conf.h"
#include "bench/support/workload.h"
#include "core/context.h"
#include "core/httpx/client.h"
#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "pipeline/output/httpout/hec/encoder.h"
#include "pipeline/output/httpout/hec/output.h"
#include "pipeline/output/httpout/payload.h"

#include <httplib.h>

// The daemon's allocator settings, so that a payload's allocation and free
// cost here what they cost in the daemon.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = quorvand::kMallocConf;
}

namespace quorvand::pipeline::output::httpout::hec {
namespace {

constexpr int kEventsPerIteration = 65536;

// A helper process that prints "listening on HOST:PORT" first and stops
// when its standard input closes: the collector (tests/hec_collector
// --count --stdin) or the sink beside this program (bench/hec_sink), which
// answers success without decoding bodies.
class helperProcess {
 public:
  explicit helperProcess(bool sink, bool ack = false) {
    const std::filesystem::path build =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    const std::filesystem::path bin = sink ? build / "bench" / "hec_sink" : build / "tests" / "hec_collector";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (sink) {
        execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      } else {
        if (ack) {
          execl(bin.c_str(), bin.c_str(), "--count", "--stdin", "--token", "tok", "--ack", "--ack-delay-ms", "250",
                static_cast<char*>(nullptr));
        }
        execl(bin.c_str(), bin.c_str(), "--count", "--stdin", "--token", "tok", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    char line[256];
    if (out_ && fgets(line, sizeof line, out_)) {
      std::string l(line);
      auto colon = l.rfind(':');
      if (l.rfind("listening on ", 0) == 0 && colon != std::string::npos) port_ = std::atoi(l.c_str() + colon + 1);
    }
  }
  ~helperProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (out_) fclose(out_);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

helperProcess& collector() {
  static helperProcess* p = new helperProcess(false);  // lives until exit
  return *p;
}

helperProcess& ackCollector() {
  static helperProcess* p = new helperProcess(false, true);  // lives until exit
  return *p;
}

helperProcess& sink() {
  static helperProcess* p = new helperProcess(true);  // lives until exit
  return *p;
}

std::chrono::nanoseconds threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// CPU time the threads of a process have run (the first field of each
// thread's schedstat, in nanoseconds), leaving out one thread (0: none).
// Threads that ended meanwhile are not counted.
std::chrono::nanoseconds processCPU(pid_t pid, pid_t except = 0) {
  std::chrono::nanoseconds sum{};
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    if (t.path().filename() == std::to_string(except)) continue;
    if (FILE* f = std::fopen((t.path() / "schedstat").c_str(), "r")) {
      unsigned long long ns = 0;
      if (std::fscanf(f, "%llu", &ns) == 1) sum += std::chrono::nanoseconds(ns);
      std::fclose(f);
    }
  }
  return sum;
}

std::atomic<int64_t> lastAcked{-1};
void onAck(const pipeline::AckValue& v) {
  int64_t cur = lastAcked.load();
  while (v.Number > cur && !lastAcked.compare_exchange_weak(cur, v.Number)) {
  }
}

// Writes line i of the workload into ev, as the file reader's makeEvent
// fills its events: what the event already holds (a recycled event keeps
// its annotations, AckID and base fields) is not written again.
void fillWorkload(pipeline::Event& ev, int64_t i, const std::shared_ptr<pipeline::EventFields>& base) {
  const auto& lines = bench::WorkloadLines();
  ev.Message.assign(lines[static_cast<size_t>(i) % lines.size()]);
  ev.Time = pipeline::Time(std::chrono::nanoseconds(1700000000123456789LL + i * 1000));
  if (ev.Annotations.Index != "main") {
    ev.Annotations.Index = "main";
    ev.Annotations.Source = "/var/log/containers/checkout.log";
    ev.Annotations.Type = "kube:container:checkout";
    ev.Annotations.Host = "node-1";
  }
  if (ev.BaseFields != base) ev.BaseFields = base;
  if (ev.AckID != "file-42") ev.AckID = "file-42";
  ev.SetAckFunc(&onAck, pipeline::AckValue{{}, i});
}

std::unique_ptr<pipeline::Event> workloadEvent(int64_t i, const std::shared_ptr<pipeline::EventFields>& base) {
  auto ev = std::make_unique<pipeline::Event>();
  fillWorkload(*ev, i, base);
  return ev;
}

// Events recycled as the file reader recycles its own: an event deleted by
// Publish comes back cleared (ClearForReuse keeps its annotations, AckID
// and base fields, which the next line shares), and the next line is
// written into it. Deletes on the publishing thread go onto its own list;
// any other thread's (an event the engine gives back) onto a locked one.
class workloadPool final : public pipeline::EventPool {
 public:
  explicit workloadPool(std::thread::id owner) : owner_(owner) {}
  ~workloadPool() {
    for (auto* list : {&local_, &shared_}) {
      for (pipeline::Event* ev : *list) {
        ev->SetPool(nullptr);
        delete ev;
      }
    }
  }
  void Recycle(pipeline::Event* ev) noexcept override {
    ev->ClearForReuse();
    if (std::this_thread::get_id() == owner_) {
      local_.push_back(ev);
      return;
    }
    std::lock_guard lock(mu_);
    shared_.push_back(ev);
  }
  // Line i of the workload in a recycled event, or a new one.
  std::unique_ptr<pipeline::Event> make(int64_t i, const std::shared_ptr<pipeline::EventFields>& base) {
    if (local_.empty()) {
      std::lock_guard lock(mu_);
      local_.swap(shared_);
    }
    pipeline::Event* ev;
    if (!local_.empty()) {
      ev = local_.back();
      local_.pop_back();
    } else {
      ev = std::make_unique<pipeline::Event>().release();
      ev->SetPool(this);
    }
    std::unique_ptr<pipeline::Event> owned(ev);
    fillWorkload(*owned, i, base);
    return owned;
  }

 private:
  std::thread::id owner_;
  std::vector<pipeline::Event*> local_;
  std::mutex mu_;
  std::vector<pipeline::Event*> shared_;
};

std::shared_ptr<pipeline::EventFields> baseFields() {
  return std::make_shared<pipeline::EventFields>(pipeline::FieldMap{
      {"kubernetes_namespace", std::string("payments")},
      {"kubernetes_pod_name", std::string("checkout-7d9f8b6c5d-x2x7q")},
      {"kubernetes_container_name", std::string("checkout")},
  });
}

// The collector process's own capacity: bodies of 1000 encoded workload
// records, plain or gzip level 1, on one keep-alive connection per thread.
void BM_CollectorProcessCapacity(benchmark::State& state) {
  constexpr int kRecords = 1000;
  static std::string plain, zipped;
  if (state.thread_index() == 0 && plain.empty()) {
    auto base = baseFields();
    Encoder enc;
    std::vector<std::string> records;
    for (int i = 0; i < kRecords; ++i) {
      auto ev = workloadEvent(i, base);
      records.push_back(enc.Encode(*ev).Record.Payload);
    }
    std::vector<std::string_view> parts(records.begin(), records.end());
    for (auto p : parts) plain += p;
    zipped = *httpout::Gzip(1, parts);
  }
  const bool gzip = state.range(0) != 0;
  httplib::Client client("127.0.0.1", collector().port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers h{{"Authorization", "Splunk tok"}};
  if (gzip) h.emplace("Content-Encoding", "gzip");
  int64_t posted = 0;
  for (auto _ : state) {
    auto r = client.Post("/services/collector/event", h, gzip ? zipped : plain, "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("the collector did not accept a batch");
      break;
    }
    posted += kRecords;
  }
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_CollectorProcessCapacity)->Arg(0)->Arg(1)->ArgName("gzip")->Threads(1)->Threads(4)->UseRealTime();

// One output thread at a gzip level: Publish of workload events, delivery
// to the sink (which only reads bodies: the output's own rate) or to the
// collector process (which decodes and counts them). The events of an
// iteration are made (outside the measured time) `chunk` at a time, each
// chunk published before the next is made.
void publishRun(benchmark::State& state, size_t chunk, bool pooled = false) {
  const int level = static_cast<int>(state.range(0));
  const bool toSink = state.range(1) != 0;
  const bool ack = state.range(2) != 0;
  const bool defaults = state.range(3) != 0;
  helperProcess& receiver = toSink ? sink() : ack ? ackCollector() : collector();
  const int port = receiver.port();
  if (port == 0) {
    state.SkipWithError("the receiving process did not start");
    return;
  }
  core::httpx::Header h;
  h.Set("Authorization", "Splunk tok");
  h.Set("X-Splunk-Request-Channel", "11111111-2222-4333-8444-555555555555");
  auto c = core::httpx::New(
      {core::httpx::WithURL(*core::httpx::ParseURL("http://127.0.0.1:" + std::to_string(port))),
       core::httpx::WithURLAsBase(), core::httpx::WithHeaders(h)});
  if (!c) {
    state.SkipWithError("no client");
    return;
  }
  Config conf;
  conf.OutputName = "splunk";
  // The size limits shape the histograms' buckets, so runs with other
  // limits need series of their own.
  conf.ID = "bench=" + std::to_string(level) + (ack ? " ack=1" : "") + (defaults ? " defaults=1" : "") + " thread=0 ";
  const std::string id = conf.ID;
  conf.ClientID = "client=bench ";
  conf.Client = std::shared_ptr<core::httpx::Client>(std::move(*c));
  conf.PostPath = "/services/collector/event";
  conf.AckPath = "/services/collector/ack";
  conf.AckEnabled = ack;
  conf.AckTimeout = std::chrono::seconds(30);
  conf.InstallRequestHook = true;
  conf.Engine.GzipLevel = level;
  conf.Engine.RawBatchSize = defaults ? 4 << 20 : 256 << 10;
  conf.Engine.MaxCompressed = defaults ? 768 << 10 : 1 << 20;
  conf.Engine.MaxEvents = 0;
  conf.Engine.Frequency = std::chrono::seconds(1);
  conf.Engine.MemoryBudget = 64 << 20;
  conf.Engine.MaxActivePartitions = 64;
  conf.Engine.MaxPartitions = 256;
  // Declared before the output, so that it outlives every event the
  // output may still hold when it closes.
  workloadPool pool(std::this_thread::get_id());
  auto out = New(core::Background(), std::move(conf));
  (void)out->Initialize(pipeline::Context());

  auto base = baseFields();
  std::vector<std::unique_ptr<pipeline::Event>> events(kEventsPerIteration);
  int64_t next = 0, delivered = 0;
  // Numbers start again with every run of this function (the output of the
  // run before was closed, so none of its acknowledgements comes later).
  lastAcked.store(-1);
  const pipeline::Context ctx;
  // Where the measured time goes: publishing (encoding and handing records
  // to the engine, waiting where the engine holds the publisher back) and
  // waiting for the iteration before to be delivered.
  std::chrono::steady_clock::duration publishing{}, waiting{};
  std::chrono::nanoseconds publishCPU{};
  // And what delivering the events cost: the CPU of the output's own
  // threads (batcher, sender, completion, HTTP I/O, compression: every
  // thread of this process but the publisher's) and of the receiving
  // process, from the first event until the last was delivered.
  const pid_t self = getpid(), publisher = static_cast<pid_t>(gettid());
  const std::chrono::nanoseconds engine0 = processCPU(self, publisher), receiver0 = processCPU(receiver.pid());
  for (auto _ : state) {
    const int64_t before = next;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t from = 0; from < events.size(); from += chunk) {
      const size_t to = std::min(events.size(), from + chunk);
      state.PauseTiming();
      publishing += std::chrono::steady_clock::now() - t0;
      for (size_t k = from; k < to; ++k) events[k] = pooled ? pool.make(next++, base) : workloadEvent(next++, base);
      state.ResumeTiming();
      t0 = std::chrono::steady_clock::now();
      const auto c0 = threadCPU();
      for (size_t k = from; k < to; ++k) out->Publish(ctx, std::move(events[k]));
      publishCPU += threadCPU() - c0;
    }
    out->Flush(ctx, false);
    const auto t1 = std::chrono::steady_clock::now();
    while (lastAcked.load() < before - 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    waiting += std::chrono::steady_clock::now() - t1;
    publishing += t1 - t0;
    delivered += kEventsPerIteration;
  }
  const double iterations = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["publish_ms"] = std::chrono::duration<double, std::milli>(publishing).count() / iterations;
  state.counters["wait_ms"] = std::chrono::duration<double, std::milli>(waiting).count() / iterations;
  // The last iteration's events, outside the measured time.
  while (lastAcked.load() < next - 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
  const double all = static_cast<double>(next > 0 ? next : 1);
  state.counters["publish_ns_per_event"] = static_cast<double>(publishCPU.count()) / all;
  state.counters["engine_ns_per_event"] = static_cast<double>((processCPU(self, publisher) - engine0).count()) / all;
  state.counters["receiver_ns_per_event"] = static_cast<double>((processCPU(receiver.pid()) - receiver0).count()) / all;
  state.SetItemsProcessed(delivered);
  // What one post costs at the client: the partition's sender posts one
  // batch at a time (without acknowledgement), so the events of a post over
  // its mean time bound the rate whatever the publisher does.
  for (const auto* m : core::metrics::defaultRegistry().snapshot()) {
    if (m->name == "splunk_post_requests_seconds(" + id + ")") {
      state.counters["post_ms"] = 1000 * std::get<core::metrics::HistogramReport>(m->metric->Read()).Avg;
    } else if (m->name == "splunk_post_events_count(" + id + ")") {
      state.counters["events_per_post"] = std::get<core::metrics::HistogramReport>(m->metric->Read()).Avg;
    }
  }
  (void)out->Close();
}
// All 65536 events of an iteration made at once: each is published cold,
// from memory beyond the caches.
void BM_OutputPublish(benchmark::State& state) { publishRun(state, kEventsPerIteration); }
// 1024 at a time: published warm, as an input hands over the events it has
// just made (the file reader's pooled events).
void BM_OutputPublishWarm(benchmark::State& state) { publishRun(state, 1024); }
BENCHMARK(BM_OutputPublishWarm)
    ->ArgsProduct({{0, 1}, {1, 0}, {0}, {0}})
    ->Args({0, 0, 0, 1})
    ->Args({1, 0, 0, 1})
    ->ArgNames({"gzip", "sink", "ack", "defaults"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// 1024 at a time, recycled as the file reader recycles its events: Publish
// hands each back to the pool rather than freeing it, as in the daemon.
void BM_OutputPublishPooled(benchmark::State& state) { publishRun(state, 1024, true); }
BENCHMARK(BM_OutputPublishPooled)
    ->Args({0, 0, 0, 1})
    ->Args({1, 0, 0, 1})
    ->ArgNames({"gzip", "sink", "ack", "defaults"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputPublish)
    ->ArgsProduct({{0, 1}, {1, 0}, {0}, {0}})
    ->Args({1, 0, 1, 0})
    ->Args({0, 0, 0, 1})
    ->Args({0, 0, 1, 1})
    ->ArgNames({"gzip", "sink", "ack", "defaults"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec

BENCHMARK_MAIN();

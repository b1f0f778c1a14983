// Per-event costs of the pipeline core: making an event from a line and
// acknowledging it (new, or recycled through a pool as the file reader
// does), merging events, snapshots of the acknowledgement chain,
// and encoding a 20-field set (uncached and cached).
//
// Lines come from QUORVAND_BENCH_LOG (a file of the reference workload, for
// example containers.plain.log of shared/bench/gen_logs.py) when it is set,
// otherwise from a few built-in lines of the same shape.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/ack_run.h"
#include "pipeline/event.h"
#include "pipeline/event_fields.h"
#include "pipeline/handover_book.h"

#include "bench/support/workload.h"

namespace quorvand::pipeline {
namespace {

const std::vector<std::string>& lines() { return bench::WorkloadLines(); }

// Stands in for a file reader: its shared state is the payload of every
// event it makes, and the callback advances its acknowledged position.
class FakeReader : public AckPayload {
 public:
  static void OnAck(const AckValue& v) {
    auto* r = v.Object.As<FakeReader>();
    int64_t pos = v.Number;
    int64_t cur = r->acked.load(std::memory_order_relaxed);
    while (pos > cur && !r->acked.compare_exchange_weak(cur, pos, std::memory_order_relaxed)) {
    }
  }
  std::atomic<int64_t> acked{0};
  std::string fileId = "/var/log/containers/checkout-7d9f8c6b5-x2lmq_shop_checkout-0123456789abcdef.log";
  std::shared_ptr<EventFields> base = std::make_shared<EventFields>(
      FieldMap{{"kubernetes_pod_name", "checkout-7d9f8c6b5-x2lmq"}, {"kubernetes_namespace", "shop"}});
};

class NullBook : public HandoverBook {
 public:
  void ack(std::string_view, uint64_t seq) override { last = seq; }
  void withdraw(std::string_view, uint64_t, uint64_t) override {}
  uint64_t last = 0;
};

// Fills a recycled event as the reader does: the strings it shares with
// the previous line are compared before they are copied.
void refill(Event& ev, FakeReader* reader, const AckPayloadRef& ref, std::string_view line, int64_t pos) {
  ev.Time = Time(std::chrono::nanoseconds(1765620000000000000 + pos));
  ev.Message = line;
  if (ev.BaseFields != reader->base) ev.BaseFields = reader->base;
  if (ev.AckID != reader->fileId) ev.AckID = reader->fileId;
  ev.FileInfo = {2049, 1234567, pos};
  ev.SetAckFunc(&FakeReader::OnAck, AckValue{ref, pos + static_cast<int64_t>(line.size()) + 1});
}

std::unique_ptr<Event> makeEvent(FakeReader* reader, const AckPayloadRef& ref, std::string_view line, int64_t pos) {
  auto ev = std::make_unique<Event>();
  ev->Time = Time(std::chrono::nanoseconds(1765620000000000000 + pos));
  ev->Message = line;
  ev->BaseFields = reader->base;
  ev->AckID = reader->fileId;
  ev->FileInfo = {2049, 1234567, pos};
  ev->SetAckFunc(&FakeReader::OnAck, AckValue{ref, pos + static_cast<int64_t>(line.size()) + 1});
  return ev;
}

// An input makes an event from a line view (make(line, pos)) and
// the output acknowledges it.
template <typename Make>
void makeAndAck(benchmark::State& state, Make make) {
  const auto& ls = lines();
  size_t i = 0;
  int64_t pos = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& line = ls[i];
    if (++i == ls.size()) i = 0;
    auto ev = make(line, pos);
    pos += static_cast<int64_t>(line.size()) + 1;
    bytes += static_cast<int64_t>(line.size());
    ev->Ack();
    benchmark::DoNotOptimize(ev.get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void BM_MakeAndAckEvent(benchmark::State& state) {
  auto* reader = new FakeReader();
  AckPayloadRef ref(reader);
  makeAndAck(state, [&](std::string_view line, int64_t pos) { return makeEvent(reader, ref, line, pos); });
}
BENCHMARK(BM_MakeAndAckEvent);

// The same with events recycled as the file reader does: delete gives the
// event back to its pool, and a reused event keeps its base fields and
// AckID, so making it copies and counts nothing when they are unchanged.
class FreeListPool : public EventPool {
 public:
  ~FreeListPool() {
    for (Event* ev : free_) {
      ev->SetPool(nullptr);
      delete ev;
    }
  }
  void Recycle(Event* ev) noexcept override {
    ev->ClearForReuse();
    free_.push_back(ev);
  }
  std::unique_ptr<Event> Take() {
    if (free_.empty()) {
      auto ev = std::make_unique<Event>();
      ev->SetPool(this);
      return ev;
    }
    Event* ev = free_.back();
    free_.pop_back();
    return std::unique_ptr<Event>(ev);
  }

 private:
  std::vector<Event*> free_;
};

void BM_MakeAndAckPooledEvent(benchmark::State& state) {
  auto* reader = new FakeReader();
  AckPayloadRef ref(reader);
  FreeListPool pool;
  makeAndAck(state, [&](std::string_view line, int64_t pos) {
    auto ev = pool.Take();
    refill(*ev, reader, ref, line, pos);
    return ev;
  });
}
BENCHMARK(BM_MakeAndAckPooledEvent);

// The same with the pipeline's hand-over: the key is recorded and the book
// is told on acknowledgement. The book shares one key per source with its
// events, as the pipeline's book does.
void BM_MakeHandAndAckEvent(benchmark::State& state) {
  auto* reader = new FakeReader();
  AckPayloadRef ref(reader);
  auto book = std::make_shared<NullBook>();
  HandoverKeyRef key;
  const auto& ls = lines();
  size_t i = 0;
  int64_t pos = 0;
  uint64_t seq = 0;
  for (auto _ : state) {
    const std::string& line = ls[i];
    if (++i == ls.size()) i = 0;
    auto ev = makeEvent(reader, ref, line, pos);
    pos += static_cast<int64_t>(line.size()) + 1;
    ++seq;
    if (!key || key->Key() != ev->AckKey()) key = HandoverKeyRef(new HandoverKey(book, std::string(ev->AckKey())));
    ev->SetHandover(key, seq, seq - 1);
    ev->Ack();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeHandAndAckEvent);

// A join pipe folds the lines of one stream into a multi-line event: each
// fold appends the message and collapses to the later callback.
void BM_MergeSameStream(benchmark::State& state) {
  auto* reader = new FakeReader();
  AckPayloadRef ref(reader);
  const auto& ls = lines();
  const int64_t group = state.range(0);
  int64_t pos = 0;
  for (auto _ : state) {
    auto head = makeEvent(reader, ref, ls[0], pos);
    for (int64_t k = 1; k < group; ++k) {
      const std::string& line = ls[static_cast<size_t>(k) % ls.size()];
      auto next = makeEvent(reader, ref, line, pos);
      head->Message.push_back('\n');
      head->Message.append(next->Message);
      head->AckFrom(*next);
      pos += static_cast<int64_t>(line.size()) + 1;
    }
    head->Ack();
  }
  state.SetItemsProcessed(state.iterations() * group);
}
BENCHMARK(BM_MergeSameStream)->Arg(2)->Arg(8);

// Merging events of two streams joins an acknowledgement and keys the event.
void BM_MergeTwoStreams(benchmark::State& state) {
  auto* a = new FakeReader();
  auto* b = new FakeReader();
  b->fileId += ".other";
  AckPayloadRef ra(a), rb(b);
  const auto& ls = lines();
  for (auto _ : state) {
    auto head = makeEvent(a, ra, ls[0], 0);
    auto next = makeEvent(b, rb, ls[1 % ls.size()], 0);
    head->AckFrom(*next);
    head->Ack();
    benchmark::DoNotOptimize(head->AckKey().data());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_MergeTwoStreams);

// An output that acknowledges later takes a snapshot of the chain.
void BM_GetAckFuncAndRun(benchmark::State& state) {
  auto* reader = new FakeReader();
  AckPayloadRef ref(reader);
  auto ev = makeEvent(reader, ref, lines()[0], 0);
  for (auto _ : state) {
    AckCallback cb = ev->GetAckFunc();
    cb();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAckFuncAndRun);

// The read task of a pipeline whose output acknowledges from a task of its
// own, as the HEC engine's sender does: each pooled event is handed to the
// pipeline's book, the output takes a snapshot of its chain within Publish,
// the event is recycled, and the other task runs the snapshots a batch at a
// time within an acknowledgement run, while the read task goes on. The
// time is the read task's (the benchmark's thread); what the two tasks
// share (counts of the book and key, the book's window) costs it where
// the other task touched the same lines.
void BM_HandSnapshotAckElsewhere(benchmark::State& state) {
  constexpr size_t kBatch = 4096;
  auto* reader = new FakeReader();
  AckPayloadRef ref(reader);
  auto book = std::make_shared<Handover>();
  HandoverKeySpares spares;
  FreeListPool pool;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<AckCallback>> sent;
  bool done = false;
  std::thread sender([&] {
    for (;;) {
      std::vector<AckCallback> b;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done || !sent.empty(); });
        if (sent.empty()) return;
        b = std::move(sent.front());
        sent.pop_front();
      }
      cv.notify_all();
      AckRun run;
      for (const AckCallback& cb : b) cb();
    }
  });
  const auto& ls = lines();
  size_t i = 0;
  int64_t pos = 0;
  std::vector<AckCallback> batch;
  batch.reserve(kBatch);
  for (auto _ : state) {
    const std::string& line = ls[i];
    if (++i == ls.size()) i = 0;
    auto ev = pool.Take();
    refill(*ev, reader, ref, line, pos);
    pos += static_cast<int64_t>(line.size()) + 1;
    book->handing(*ev, book, spares);
    batch.push_back(ev->GetAckFunc());
    book->handed();
    ev.reset();
    if (batch.size() == kBatch) {
      std::unique_lock lock(mu);
      // At most a few batches in flight, as the engine's budget allows.
      cv.wait(lock, [&] { return sent.size() < 4; });
      sent.push_back(std::move(batch));
      cv.notify_all();
      batch = {};
      batch.reserve(kBatch);
    }
  }
  {
    std::lock_guard lock(mu);
    sent.push_back(std::move(batch));
    done = true;
  }
  cv.notify_all();
  sender.join();
  if (!book->settled()) state.SkipWithError("events left outstanding");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandSnapshotAckElsewhere);

std::shared_ptr<EventFields> twentyFields() {
  FieldMap m;
  const char* names[] = {"kubernetes.pod.name",       "kubernetes.namespace",     "kubernetes.container.name",
                         "kubernetes.container.id",   "kubernetes.node.name",     "kubernetes.pod.uid",
                         "kubernetes.container.image", "kubernetes.pod.ip",       "kubernetes.labels.app",
                         "kubernetes.owner.name",     "stream",                   "cluster",
                         "region",                    "env",                      "team",
                         "service",                   "version",                  "trace_id"};
  for (const char* n : names) m.insert_or_assign(n, std::string(n) + "-value-1234");
  m.insert_or_assign("tags", TextList{"web", "checkout", "prod"});
  m.insert_or_assign("linux.boot_time", Time(std::chrono::seconds(1765620000)));
  return std::make_shared<EventFields>(std::move(m));
}

void BM_EncodeFields20(benchmark::State& state) {
  auto f = twentyFields();
  FieldsEncoding e;
  e.UnderscoreTwins = state.range(0) != 0;
  std::string out;
  out.reserve(8192);
  int64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    bytes += f->EncodeFields(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeFields20)->ArgName("twins")->Arg(0)->Arg(1);

void BM_EncodeFields20Cached(benchmark::State& state) {
  auto f = twentyFields();
  FieldsEncoding e;
  e.UnderscoreTwins = state.range(0) != 0;
  std::string out;
  out.reserve(8192);
  int64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    bytes += f->EncodeFieldsWithCache(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeFields20Cached)->ArgName("twins")->Arg(0)->Arg(1);

// Many output threads reading one shared base set's cached encoding.
void BM_EncodeFields20CachedShared(benchmark::State& state) {
  static std::shared_ptr<EventFields> shared = twentyFields();
  FieldsEncoding e;
  std::string out;
  out.reserve(8192);
  for (auto _ : state) {
    out.clear();
    shared->EncodeFieldsWithCache(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFields20CachedShared)->Threads(1)->Threads(4);

}  // namespace
}  // namespace quorvand::pipeline
BENCHMARK_MAIN();

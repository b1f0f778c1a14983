// Costs of the acknowledgement database on a real state database file
// (write-ahead log, synchronous NORMAL, one connection):
//   - SavePosForOutput from 1, 8 and 64 threads at once, each thread saving
//     its own files (the readers of many files acknowledging in parallel);
//   - GetPosForOutput over a table of 100,000 file rows, the look-up every
//     reader makes when it opens a file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "core/database/configuration.h"
#include "core/database/handle.h"
#include "database/database.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvand;
namespace db = pipeline::input::file::db;

// A fresh state database and a store over it, removed afterwards.
class Fixture {
 public:
  explicit Fixture(const std::string& name) : name_(name) {
    char tmpl[] = "/tmp/quorvand-bench-ackdb-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto h = database::New(false, (dir_ / "db").string(), name_);
    if (!h) std::abort();
    handle_ = *h;
    auto s = db::NewAckDB(handle_, {.TTL = std::chrono::hours(24), .Completeness = true});
    if (!s) std::abort();
    store_ = std::move(*s);
  }
  ~Fixture() {
    (void)store_->Close();
    (void)handle_.Close();
    core::database::RemoveConfiguration(name_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  db::SQLiteAckDB& store() { return *store_; }
  core::database::Handle& handle() { return handle_; }

 private:
  std::string name_;
  fs::path dir_;
  core::database::Handle handle_;
  std::unique_ptr<db::SQLiteAckDB> store_;
};

// The store shared by the threads of one run; made by the first thread to
// arrive and dropped by the setup of the next run.
std::mutex gMu;
std::unique_ptr<Fixture> gSave;

void BM_SavePosForOutput(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(gMu);
    gSave.reset();
    gSave = std::make_unique<Fixture>("bench-ackdb-save");
  }
  // Google Benchmark starts the timed loop of all threads together, after
  // thread 0's setup above.
  db::SQLiteAckDB* store = nullptr;
  std::int64_t pos = 0;
  const std::uint64_t base = static_cast<std::uint64_t>(state.thread_index()) * 1000;
  for (auto _ : state) {
    if (store == nullptr) {
      std::lock_guard lock(gMu);
      store = &gSave->store();
    }
    const db::FileID id{2049, base + static_cast<std::uint64_t>(pos % 100), 77};
    pos += 4096;
    if (!store->SavePosForOutput(id, "splunk", {.Pos = pos, .CheckSum = 12345, .State = db::RowState::kOpen}))
      state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SavePosForOutput)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

constexpr std::int64_t kRows = 100000;

// The table of 100,000 rows, filled once for every run of the look-up.
Fixture& hundredThousandRows() {
  static std::unique_ptr<Fixture> f = [] {
    auto f = std::make_unique<Fixture>("bench-ackdb-get");
    // Filled in one transaction: 100,000 files of 100 directories, half of
    // them with a second row of another output.
    core::Context ctx = core::Background();
    auto tx = f->handle().Begin(ctx);
    if (!tx) std::abort();
    auto st = tx->Prepare(ctx,
                          "INSERT INTO ack(dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum) "
                          "VALUES(?, ?, ?, '', ?, ?, ?, ?)");
    if (!st) std::abort();
    for (std::int64_t i = 0; i < kRows; ++i) {
      if (!st->Exec(ctx, 2049, i, i % 100, "splunk", i * 10, 1700000000 + i, 777)) std::abort();
      if (i % 2 == 0 && !st->Exec(ctx, 2049, i, i % 100, "devnull", i, 1700000000, 777)) std::abort();
    }
    if (!tx->Commit()) std::abort();
    return f;
  }();
  return *f;
}

void BM_GetPosForOutput(benchmark::State& state) {
  Fixture& f = hundredThousandRows();
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> pick(0, kRows - 1);
  for (auto _ : state) {
    const std::int64_t i = pick(rng);
    auto p = f.store().GetPosForOutput({2049, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i % 100)},
                                       "splunk");
    if (!p || !p->Found || p->Pos != i * 10) state.SkipWithError("look-up failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPosForOutput);

// The same look-up for a file without a row (a new file).
void BM_GetPosForOutputMissing(benchmark::State& state) {
  Fixture f("bench-ackdb-miss");
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto p = f.store().GetPosForOutput({2049, ++i, 3}, "splunk");
    if (!p || p->Found) state.SkipWithError("look-up failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPosForOutputMissing);

}  // namespace

BENCHMARK_MAIN();

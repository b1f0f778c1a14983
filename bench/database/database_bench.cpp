// Costs of the state database's frequent writes: saving one setting (one
// REPLACE statement compiled, run and finalized per call, as the settings
// store does) and a prepared acknowledgement-row insert, both on a real file
// in write-ahead-log mode with synchronous NORMAL.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/database/configuration.h"
#include "core/database/handle.h"
#include "database/database.h"
#include "settings/store.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvand;

// A fresh state database in a temporary directory, removed afterwards.
class TempDatabase {
 public:
  TempDatabase() {
    char tmpl[] = "/tmp/quorvand-bench-db-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto db = database::New(false, (dir_ / "db").string(), "bench");
    if (!db) std::abort();
    db_ = *db;
  }
  ~TempDatabase() {
    (void)db_.Close();
    core::database::RemoveConfiguration("bench");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  core::database::Handle& db() { return db_; }

 private:
  fs::path dir_;
  core::database::Handle db_;
};

void BM_SaveSetting(benchmark::State& state) {
  TempDatabase t;
  settings::Store store(t.db());
  core::Context ctx = core::Background();
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!store.SaveInt64(ctx, "rotated.compressed.alive", ++i)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveSetting);

void BM_GetSetting(benchmark::State& state) {
  TempDatabase t;
  settings::Store store(t.db());
  core::Context ctx = core::Background();
  (void)store.SaveInt64(ctx, "rotated.compressed.alive", 1);
  for (auto _ : state) {
    auto v = store.GetInt64(ctx, "rotated.compressed.alive");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSetting);

constexpr const char* kInsertAck =
    "REPLACE INTO ack(dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// One prepared insert per row, each its own (autocommit) transaction.
void BM_PreparedInsert(benchmark::State& state) {
  TempDatabase t;
  core::Context ctx = core::Background();
  auto st = t.db().Prepare(ctx, kInsertAck);
  if (!st) std::abort();
  std::int64_t inode = 0;
  for (auto _ : state) {
    if (!st->Exec(ctx, 2049, ++inode, 0, "", "splunk", 4096, 1700000000, 12345))
      state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparedInsert);

// The same insert inside one transaction per 100 rows.
void BM_PreparedInsertInTransaction(benchmark::State& state) {
  TempDatabase t;
  core::Context ctx = core::Background();
  std::int64_t inode = 0;
  while (state.KeepRunningBatch(100)) {
    auto tx = t.db().Begin(ctx);
    if (!tx) std::abort();
    auto st = tx->Prepare(ctx, kInsertAck);
    if (!st) std::abort();
    for (int i = 0; i < 100; ++i)
      if (!st->Exec(ctx, 2049, ++inode, 0, "", "splunk", 4096, 1700000000, 12345)) state.SkipWithError("insert failed");
    if (!tx->Commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparedInsertInTransaction);

}  // namespace

BENCHMARK_MAIN();

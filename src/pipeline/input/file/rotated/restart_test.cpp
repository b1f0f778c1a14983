// A rotated input killed in the middle of a generation resumes, in a new
// process on the same store, exactly at the rows its acknowledgements wrote:
// every line is delivered, and only lines read but not acknowledged are
// delivered twice.
//
// The same holds in the middle of a gzip-compressed generation read from an
// inflated copy: the next process resumes from the copy's own row.
//
// The child is this test program started again (fork and exec) to run only
// RotatedChildProcess.DISABLED_ReadAckAndWait: it reads a number of lines
// through the input, acknowledges a prefix of them, waits until the store
// holds the rows of that prefix, reports what it read and waits to be
// killed.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/context.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPerGeneration = 300;
constexpr int kLive = 100;
const char* const kNames[] = {"c-json.log.3", "c-json.log.2", "c-json.log.1", "c-json.log"};
// The compressed layout: one gzip generation of 600 lines and the live file.
const char* const kGzipNames[] = {"0.log.20300101-000000.gz", "0.log"};
constexpr int kGzipLines = 600;

std::string line(int i) { return fmt::format("line {:05}\n", i); }
// CRI lines whose time (after every completeness mark) lets a compressed
// generation without a checkpoint be read.
std::string criLine(int i) { return fmt::format("2030-01-01T00:00:00.{:09d}Z stdout F line {:05}\n", i, i); }
int numberOf(std::string_view msg) { return std::stoi(std::string(msg.substr(msg.size() - 6, 5))); }

using Store = testing::DirStore;

std::shared_ptr<Input> makeInput(const std::string& logs, db::FileAckDB* store, bool gzip,
                                 std::shared_ptr<Inflater> inflater) {
  if (gzip) {
    auto in = New(Config{.Path = logs + "/0.log",
                         .Pattern = KubeletLogPattern(logs),
                         .CompressedPattern = KubeletCompressedLogPattern(logs),
                         .ReadCompressed = true,
                         .Inflater = std::move(inflater),
                         .AscendingOrder = true,
                         .EarlierLiveFiles = true,
                         .Polling = 5ms,
                         .MinFreeSpacePercent = -1,
                         .AckDB = store,
                         .Reader = {.Polling = 5ms}});
    return in ? *in : nullptr;
  }
  const std::string live = logs + "/c-json.log";
  auto in = New(Config{.Path = live,
                       .Pattern = DockerJSONLogPattern(live),
                       .AscendingOrder = true,
                       .NumericSuffixCounter = true,
                       .Polling = 5ms,
                       .AckDB = store,
                       .Reader = {.Polling = 5ms}});
  return in ? *in : nullptr;
}

// Where each line ends: file name and offset just past it, in the plain
// content of each file (kept under ref/ for a compressed one).
std::map<std::string, std::pair<std::string, int64_t>> lineEnds(const std::string& dir, bool gzip) {
  std::map<std::string, std::pair<std::string, int64_t>> ends;
  std::vector<std::string> names;
  if (gzip) {
    names.assign(std::begin(kGzipNames), std::end(kGzipNames));
  } else {
    names.assign(std::begin(kNames), std::end(kNames));
  }
  for (const auto& name : names) {
    std::ifstream in(dir + (gzip ? "/ref/" : "/logs/") + name, std::ios::binary);
    std::string l;
    int64_t off = 0;
    while (std::getline(in, l)) {
      off += static_cast<int64_t>(l.size()) + 1;
      ends[l + "\n"] = {name, off};
    }
  }
  return ends;
}

// Runs in the child only (see the file comment).
TEST(RotatedChildProcess, DISABLED_ReadAckAndWait) {
  const char* dir = std::getenv("QUORVAND_ROTATED_CHILD_DIR");
  const char* reads = std::getenv("QUORVAND_ROTATED_CHILD_READS");
  const char* acks = std::getenv("QUORVAND_ROTATED_CHILD_ACKS");
  if (dir == nullptr || reads == nullptr || acks == nullptr) GTEST_SKIP() << "runs as a child only";
  const bool gzip = std::getenv("QUORVAND_ROTATED_CHILD_GZIP") != nullptr;
  Store s(dir, "rotated-child", gzip);
  ASSERT_TRUE(s.store) << s.err;
  const std::string logs = std::string(dir) + "/logs";
  std::shared_ptr<Inflater> inflater;
  if (gzip) {
    auto inf = NewInflater(std::string(dir) + "/data", 0, -1, nullptr);
    ASSERT_TRUE(inf) << inf.error().Message();
    inflater = *inf;
  }
  auto in = makeInput(logs, s.store.get(), gzip, inflater);
  ASSERT_TRUE(in);
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  std::vector<std::unique_ptr<pipeline::Event>> events;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (static_cast<int>(events.size()) < std::atoi(reads) && std::chrono::steady_clock::now() < deadline) {
    auto ev = in->Next(ctx);
    if (!ev) {
      ASSERT_TRUE(core::Is(ev.error(), pipeline::ErrNoData)) << ev.error().Message();
      continue;
    }
    if (*ev) events.push_back(std::move(*ev));
  }
  ASSERT_EQ(static_cast<int>(events.size()), std::atoi(reads));
  const int n = std::atoi(acks);
  for (int i = 0; i < n; i++) events[static_cast<size_t>(i)]->Ack();
  // The rows the acknowledgements write: each generation's row at the end
  // of its last acknowledged line.
  const auto ends = lineEnds(dir, gzip);
  std::map<std::string, int64_t> want;
  for (int i = 0; i < n; i++) {
    const auto& e = ends.at(events[static_cast<size_t>(i)]->Message.str());
    want[e.first] = std::max(want[e.first], e.second);
  }
  for (const auto& [name, pos] : want) {
    auto st = file::Stat(logs + "/" + name);
    ASSERT_TRUE(st);
    int64_t row = -1;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      auto got = s.store->GetPosForOutput(st->ID, "splunk");
      if (got && got->Pos == pos) {
        row = got->Pos;
        break;
      }
    }
    ASSERT_EQ(row, pos) << name;
  }
  std::ostringstream out;
  for (const auto& e : events) out << numberOf(e->Message.view()) << ',';
  std::cout << "read=" << out.str() << " ready" << std::endl;
  // What was read and not acknowledged stays outstanding until the kill.
  for (;;) ::pause();
}

// Starts the child, waits for its report, kills it; the line numbers it read.
std::vector<int> runChild(const std::string& dir, int reads, int acks, bool gzip = false) {
  testsupport::RunOptions opts;
  opts.env = {{"QUORVAND_ROTATED_CHILD_DIR", dir},
              {"QUORVAND_ROTATED_CHILD_READS", std::to_string(reads)},
              {"QUORVAND_ROTATED_CHILD_ACKS", std::to_string(acks)}};
  if (gzip) opts.env.emplace("QUORVAND_ROTATED_CHILD_GZIP", "1");
  // A sharded run of this program must not shard the child's one test away.
  opts.unset_env = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"};
  testsupport::Process child(
      {testing::SelfPath(), "--gtest_filter=RotatedChildProcess.DISABLED_ReadAckAndWait", "--gtest_also_run_disabled_tests"},
      opts);
  EXPECT_TRUE(child.WaitForOutput(" ready", 60s)) << child.Out() << child.Err();
  child.Signal(SIGKILL);
  EXPECT_EQ(child.Wait(30s), 128 + SIGKILL);
  const std::string out = child.Out();
  std::vector<int> got;
  const size_t at = out.find("read=");
  if (at == std::string::npos) return got;
  std::istringstream list(out.substr(at + 5, out.find(' ', at) - at - 5));
  for (std::string n; std::getline(list, n, ',');) got.push_back(std::stoi(n));
  return got;
}

// Reads and acknowledges until `want` lines came (bounded); their numbers.
std::vector<int> readRest(Input& in, const pipeline::Context& ctx, int want) {
  std::vector<int> got;
  for (int i = 0; i < 10 * want && static_cast<int>(got.size()) < want; i++) {
    auto ev = in.Next(ctx);
    if (!ev) {
      EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrNoData)) << ev.error().Message();
      continue;
    }
    if (!*ev) continue;
    got.push_back(numberOf((*ev)->Message.view()));
    (*ev)->Ack();
  }
  // Nothing more than that.
  for (int i = 0; i < 5; i++) {
    auto ev = in.Next(ctx);
    if (ev && *ev) got.push_back(numberOf((*ev)->Message.view()));
  }
  return got;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; i++) v.push_back(i);
  return v;
}

TEST(RotatedRestartTest, KilledTwiceInTheSecondGenerationResumesAtEachAcknowledgedRow) {
  testsupport::TempDir tmp;
  const std::string d = tmp.path().string();
  const std::string logs = d + "/logs";
  fs::create_directories(logs);
  int next = 0;
  for (const char* name : kNames) {
    std::ofstream out(logs + "/" + name, std::ios::binary);
    const int n = std::string(name) == "c-json.log" ? kLive : kPerGeneration;
    for (int i = 0; i < n; i++) out << line(next++);
  }
  const int total = next;

  // First process: all of .3 and half of .2 read, 100 lines of .2
  // acknowledged, killed.
  EXPECT_EQ(runChild(d, 450, 400), range(0, 450));
  // Second process: resumes at the first unacknowledged line, still in .2;
  // 150 read, 100 acknowledged, killed.
  EXPECT_EQ(runChild(d, 150, 100), range(400, 550));

  // This process reads the rest, each line once.
  reader::WatermarkStore().clearForTest();
  Store s(d, "rotated-parent");
  ASSERT_TRUE(s.store) << s.err;
  auto in = makeInput(logs, s.store.get(), false, nullptr);
  ASSERT_TRUE(in);
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  EXPECT_EQ(readRest(*in, ctx, total - 500), range(500, total));
  in->PersistAckState();
  ASSERT_TRUE(in->Close());
  // Every generation's row stands at its end.
  for (const char* name : kNames) {
    auto st = file::Stat(logs + "/" + name);
    ASSERT_TRUE(st);
    auto row = s.store->GetPosForOutput(st->ID, "splunk");
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->Pos, st->Info.st_size) << name;
  }
}

TEST(RotatedRestartTest, KilledTwiceInACompressedGenerationResumesFromTheCopysOwnRow) {
  testsupport::TempDir tmp;
  const std::string d = tmp.path().string();
  const std::string logs = d + "/logs";
  fs::create_directories(logs);
  fs::create_directories(d + "/ref");
  std::string gen;
  for (int i = 0; i < kGzipLines; i++) gen += criLine(i);
  std::string live;
  for (int i = kGzipLines; i < kGzipLines + kLive; i++) live += criLine(i);
  std::ofstream(d + "/ref/" + kGzipNames[0], std::ios::binary) << gen;
  std::ofstream(d + "/ref/0.log", std::ios::binary) << live;
  std::ofstream(logs + "/0.log", std::ios::binary) << live;
  testing::Gzip(logs + "/" + kGzipNames[0], gen);
  const int total = kGzipLines + kLive;

  // First process: the copy read to line 450, 400 acknowledged, killed.
  EXPECT_EQ(runChild(d, 450, 400, true), range(0, 450));
  // Second process: resumes in the copy at its first unacknowledged line.
  EXPECT_EQ(runChild(d, 150, 100, true), range(400, 550));

  // This process, on the same store and data path, reads the rest once.
  reader::WatermarkStore().clearForTest();
  Store s(d, "rotated-parent", true);
  ASSERT_TRUE(s.store) << s.err;
  auto inflater = NewInflater(d + "/data", 0, -1, nullptr);
  ASSERT_TRUE(inflater);
  auto in = makeInput(logs, s.store.get(), true, *inflater);
  ASSERT_TRUE(in);
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  EXPECT_EQ(readRest(*in, ctx, total - 500), range(500, total));
  in->PersistAckState();
  ASSERT_TRUE(in->Close());
  auto c = readCompressed(logs + "/" + kGzipNames[0], 128);
  ASSERT_TRUE(c);
  auto row = s.store->GetPosForOutput(c->id, "splunk");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Pos, static_cast<int64_t>(gen.size()));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated

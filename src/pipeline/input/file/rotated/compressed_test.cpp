// Compressed generations over real gzip files (written by the gzip program)
// and the real SQLite store: the look at a gzip file, the evidence each
// compressed generation is decided on, in reading and counting modes, and
// the life of the copies read from inflated files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/saver.h"
#include "pipeline/input/file/rotated/copy_tables.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/input_test_peer.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "tests/support/log_capture.h"
#include "tests/support/write_gate.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

core::WallTime at(const char* rfc3339) {
  auto t = core::text::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t);
  return std::chrono::time_point_cast<core::WallTime::duration>(*t);
}

// Bytes of the first n lines of s.
int64_t bytesOf(const std::string& s, int n) {
  size_t at = 0;
  for (int i = 0; i < n; i++) at = s.find('\n', at) + 1;
  return static_cast<int64_t>(at);
}

struct counts {
  int64_t read, readBytes, undelivered, undeliveredBytes, unverified, unverifiedBytes;
  static counts now() {
    const auto& c = counters();
    return {c.compressedRead->Get().Value,        c.compressedReadBytes->Get().Value,
            c.compressedUndelivered->Get().Value, c.compressedUndeliveredBytes->Get().Value,
            c.compressedUnverified->Get().Value,  c.compressedUnverifiedBytes->Get().Value};
  }
  counts since(const counts& b) const {
    return {read - b.read,
            readBytes - b.readBytes,
            undelivered - b.undelivered,
            undeliveredBytes - b.undeliveredBytes,
            unverified - b.unverified,
            unverifiedBytes - b.unverifiedBytes};
  }
  bool operator==(const counts&) const = default;
};

void PrintTo(const counts& c, std::ostream* os) {
  *os << fmt::format("read {}/{}B undelivered {}/{}B unverified {}/{}B", c.read, c.readBytes, c.undelivered,
                     c.undeliveredBytes, c.unverified, c.unverifiedBytes);
}

// Sets a file's modification time.
void touchAt(const std::string& path, core::WallTime t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  struct timeval tv[2] = {{us / 1000000, us % 1000000}, {us / 1000000, us % 1000000}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

class CompressedTest : public ::testing::Test {
 protected:
  // By default the store is complete from 2024-04-01, before the lines'
  // times.
  void SetUp() override { open(startAt()); }
  virtual core::WallTime startAt() const { return at("2024-04-01T00:00:00Z"); }

  void open(core::WallTime clockAt) {
    store_.clock.Set(clockAt);
    ackdb_ = store_.Open(db::Options{.Completeness = true});
    auto inf = NewInflater(store_.dir.path().string() + "/data", 0, -1, nullptr);
    ASSERT_TRUE(inf) << inf.error().Message();
    inflater_ = *inf;
  }

  std::string dir() const { return store_.dir.path().string() + "/logs"; }
  std::string live() const { return dir() + "/0.log"; }
  std::string write(const std::string& name, const std::string& content) {
    fs::create_directories(dir());
    std::ofstream(dir() + "/" + name, std::ios::binary) << content;
    return dir() + "/" + name;
  }
  std::string gzip(const std::string& name, const std::string& content) {
    fs::create_directories(dir());
    testing::Gzip(dir() + "/" + name, content);
    return dir() + "/" + name;
  }

  Config config(bool reading = true) {
    return Config{.Path = live(),
                  .Pattern = KubeletLogPattern(dir()),
                  .CompressedPattern = KubeletCompressedLogPattern(dir()),
                  .ReadCompressed = reading,
                  .Inflater = reading ? inflater_ : nullptr,
                  .AscendingOrder = true,
                  .EarlierLiveFiles = true,
                  .Polling = 5ms,
                  .MinFreeSpacePercent = -1,
                  .AckDB = ackdb_.get(),
                  .Reader = {.Polling = 5ms, .AckWait = 30s}};
  }

  std::shared_ptr<Input> make(Config cfg) { return testing::Started(std::move(cfg), ctx_); }

  // Reads until no data; acknowledges what it reads unless keep is given.
  // `flush`: then waits for the rows handed to the store's saver.
  std::vector<std::string> readAll(Input& in, std::vector<std::unique_ptr<pipeline::Event>>* keep = nullptr,
                                   bool flush = true) {
    std::vector<std::string> got;
    for (int i = 0; i < 100000; i++) {
      auto ev = in.Next(ctx_);
      if (!ev) break;
      if (!*ev) continue;
      got.push_back((*ev)->Message.str());
      if (keep != nullptr) {
        keep->push_back(std::move(*ev));
      } else {
        (*ev)->Ack();
      }
    }
    // The rows the pass handed to the store's saver are written (or
    // failed) before the test looks.
    if (flush) {
      EXPECT_TRUE(reader::saver::Flush(std::chrono::seconds(30)));
    }
    return got;
  }

  db::FileAckPoint row(const std::string& path) {
    EXPECT_TRUE(reader::saver::Flush(std::chrono::seconds(30)));
    auto st = file::Stat(path);
    EXPECT_TRUE(st) << path;
    if (!st) return {};
    auto r = ackdb_->GetPosForOutput(st->ID, "splunk");
    EXPECT_TRUE(r);
    return r ? *r : db::FileAckPoint{};
  }

  testing::SQLiteStore store_;
  std::unique_ptr<db::SQLiteAckDB> ackdb_;
  std::shared_ptr<Inflater> inflater_;
  pipeline::Context ctx_{core::Background(), "splunk"};
};

// ---- the look at a gzip file ---------------------------------------------------------------

TEST_F(CompressedTest, ReadCompressedTakesTheTrailerTheSumAndTheFirstLinesTime) {
  const std::string content = testing::Lines(50);
  const std::string gz = gzip("0.log.20240501-101010.gz", content);
  auto c = readCompressed(gz, 128);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->size, content.size());
  EXPECT_EQ(c->sum, reader::Checksum(std::string_view(content).substr(0, 128)));
  EXPECT_EQ(c->began, at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(c->id, file::Stat(gz)->ID);
  EXPECT_EQ(c->path, gz);
  // 0 takes the default size.
  auto d = readCompressed(gz, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sum, c->sum);
}

TEST_F(CompressedTest, ReadCompressedRefusals) {
  const std::string tiny = write("tiny.gz", "0123456789");
  const std::string plain = write("plain.gz", testing::Lines(3));
  const std::string small = gzip("small.gz", "short\n");
  auto a = readCompressed(tiny, 128);
  ASSERT_FALSE(a);
  EXPECT_TRUE(core::Is(a.error(), errNotGzip));
  EXPECT_EQ(a.error().Message(), "not gzip: " + tiny + ": 10 bytes are too few");
  auto b = readCompressed(plain, 128);
  ASSERT_FALSE(b);
  EXPECT_TRUE(core::Is(b.error(), errNotGzip)) << b.error().Message();
  auto c = readCompressed(small, 128);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->sum, 0u) << "shorter than the checksum size";
  EXPECT_EQ(c->size, 6u);
  EXPECT_EQ(c->began, core::WallTime{}) << "no time before the first blank";
  auto d = readCompressed(dir() + "/missing.gz", 128);
  ASSERT_FALSE(d);
  EXPECT_TRUE(core::IsNotExist(d.error()));
  EXPECT_FALSE(core::Is(d.error(), errNotGzip));
}

// ---- evidence ------------------------------------------------------------------------------

// No checkpoint, and the content began after the store was complete: read
// from 0 before the live file.
TEST_F(CompressedTest, E3ReadsAGenerationThatBeganAfterTheStoreWasComplete) {
  const std::string content = testing::Lines(40);
  const std::string gz = gzip("0.log.20240501-101010.gz", content);
  write("0.log", testing::Lines(5, 1000));
  testsupport::LogCapture logs;
  const counts before = counts::now();
  auto in = make(config());
  auto got = readAll(*in);
  auto want = testing::LinesOf(content);
  auto l = testing::LinesOf(testing::Lines(5, 1000));
  want.insert(want.end(), l.begin(), l.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(logs.Count("INFO", "(splunk) reading " + gz +
                                   " from 0 (E3: no checkpoint, and it began at 2024-05-01T10:00:00Z, after the ack "
                                   "database was complete from 2024-04-01T00:00:00Z)"),
            1)
      << logs.Text();
  EXPECT_EQ(counts::now().since(before), (counts{1, static_cast<int64_t>(content.size()), 0, 0, 0, 0}));
  in->PersistAckState();
  EXPECT_EQ(row(gz).Pos, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(in->Close());
}

// A checkpoint of its own at ISIZE: nothing to read or count. One short of
// it: read from there (E1).
TEST_F(CompressedTest, E1OwnFrontier) {
  const std::string content = testing::Lines(40);
  const std::string done = gzip("0.log.20240501-101010.gz", content);
  const std::string half = gzip("0.log.20240502-101010.gz", testing::Lines(40, 100));
  write("0.log", "");
  auto c = readCompressed(done, 128);
  auto h = readCompressed(half, 128);
  ASSERT_TRUE(c && h);
  ASSERT_TRUE(ackdb_->SavePosForOutput(c->id, "splunk", {.Pos = c->size, .CheckSum = c->sum}));
  const int64_t from = bytesOf(testing::Lines(40, 100), 30);
  ASSERT_TRUE(ackdb_->SavePosForOutput(h->id, "splunk", {.Pos = from, .CheckSum = h->sum}));
  testsupport::LogCapture logs;
  const counts before = counts::now();
  auto in = make(config());
  auto got = readAll(*in);
  auto all = testing::LinesOf(testing::Lines(40, 100));
  EXPECT_EQ(got, std::vector<std::string>(all.begin() + 30, all.end()));
  EXPECT_EQ(logs.Count("INFO", fmt::format("(splunk) reading {} from {} (E1: its own frontier)", half, from)), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("INFO", "(splunk) reading " + done), 0);
  EXPECT_EQ(counts::now().since(before), (counts{1, static_cast<int64_t>(h->size) - from, 0, 0, 0, 0}));
  ASSERT_TRUE(in->Close());
}

// The generation it was made of was read and acknowledged to its end under
// another identity: recorded, not read (E2 at ISIZE); read to 30 lines:
// read from there.
TEST_F(CompressedTest, E2TheGenerationItWasMadeOf) {
  const std::string content = testing::Lines(40);
  const std::string plain = write("0.log.20240501-101010", content);
  const std::string plain2 = write("0.log.20240502-101010", testing::Lines(40, 100));
  write("0.log", "");
  {
    auto in = make(config());
    readAll(*in);
    in->PersistAckState();
    ASSERT_TRUE(in->Close());
  }
  // Half of the second one is taken back as if only 30 lines were
  // acknowledged.
  const int64_t at30 = bytesOf(testing::Lines(40, 100), 30);
  {
    auto st = file::Stat(plain2);
    auto r = row(plain2);
    ASSERT_TRUE(ackdb_->SavePosForOutput(st->ID, "splunk", {.Pos = at30, .CheckSum = r.CheckSum}));
  }
  const std::string gz = gzip("0.log.20240501-101010.gz", content);
  const std::string gz2 = gzip("0.log.20240502-101010.gz", testing::Lines(40, 100));
  fs::remove(plain);
  fs::remove(plain2);
  testsupport::LogCapture logs;
  const counts before = counts::now();
  auto in = make(config());
  auto got = readAll(*in);
  auto all = testing::LinesOf(testing::Lines(40, 100));
  EXPECT_EQ(got, std::vector<std::string>(all.begin() + 30, all.end()));
  EXPECT_EQ(logs.Count("INFO", fmt::format("(splunk) reading {} from {} (E2: the checkpoint of the generation it was "
                                           "made of)",
                                           gz2, at30)),
            1)
      << logs.Text();
  EXPECT_EQ(row(gz).Pos, static_cast<int64_t>(content.size())) << "recorded as accounted";
  EXPECT_EQ(counts::now().since(before).undelivered, 0);
  EXPECT_EQ(counts::now().since(before).unverified, 0);
  ASSERT_TRUE(in->Close());
}

// No checkpoint, begun before the store was complete, not present at the
// first listing: unverified, told at INFO once per input, DEBUG after.
class CompressedLateStoreTest : public CompressedTest {
 protected:
  core::WallTime startAt() const override { return at("2024-06-01T00:00:00Z"); }
};

TEST_F(CompressedLateStoreTest, UnverifiedWhenNothingSaysWhetherItWasDelivered) {
  write("0.log", "");
  // The first listing is complete: the directory stood still.
  touchAt(dir(), at("2024-06-01T00:00:00Z"));
  auto in = make(config());
  readAll(*in);
  const std::string a = gzip("0.log.20240501-101010.gz", testing::Lines(10));
  const std::string b = gzip("0.log.20240502-101010.gz", testing::Lines(12));
  testsupport::LogCapture logs("quorvand/pipeline/input/file", "debug");
  const counts before = counts::now();
  EXPECT_TRUE(readAll(*in).empty());
  const int64_t bytes = static_cast<int64_t>(testing::Lines(10).size() + testing::Lines(12).size());
  EXPECT_EQ(counts::now().since(before), (counts{0, 0, 0, 0, 2, bytes}));
  EXPECT_EQ(logs.Count("INFO", a + " is not read: nothing says whether it was delivered before this agent ran — an "
                                   "older agent's rows, or none, where it began before the ack database was complete "
                                   "(file_input_compressed_unverified); the others in " +
                                   dir() + " are counted without saying so"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", b + " is not read: nothing says whether it was delivered"), 1) << logs.Text();
  EXPECT_EQ(row(a).Pos, static_cast<int64_t>(testing::Lines(10).size()));
  EXPECT_EQ(row(b).Pos, static_cast<int64_t>(testing::Lines(12).size()));
  // Recorded: a later pass counts nothing again.
  write("other", "x");
  EXPECT_TRUE(readAll(*in).empty());
  EXPECT_EQ(counts::now().since(before).unverified, 2);
  ASSERT_TRUE(in->Close());
}

struct BaselineCase {
  std::string name;
  // The store last heard of the directory this long after the copy's time.
  core::Duration heardAfter;
  int64_t unverified;
};

class CompressedBaselineTest : public CompressedTest, public ::testing::WithParamInterface<BaselineCase> {
 protected:
  static core::WallTime copyTime() { return at("2024-06-01T00:00:00Z"); }
  core::WallTime startAt() const override { return copyTime() + GetParam().heardAfter; }
};

// Present at the first listing, no checkpoint, begun before the store was
// complete: when the store heard of the directory after the copy was made,
// the agent ran then and it is recorded without a count; otherwise it is
// unverified.
TEST_P(CompressedBaselineTest, FirstListingIsJudgedByWhenTheStoreLastHeardOfTheDirectory) {
  // A generation long gone, saved at the store's time. It goes only once
  // the others exist: a file made after it went could be given its inode,
  // and so its row, which would make it a file the store knows.
  const std::string gone = write("0.log.20240430-000000", "gone\n");
  ASSERT_TRUE(ackdb_->SavePosForOutput(file::Stat(gone)->ID, "splunk", {.Pos = 5, .CheckSum = 0}));
  store_.clock.Set(at("2024-07-01T00:00:00Z"));
  const std::string gz = gzip("0.log.20240501-101010.gz", testing::Lines(10));
  touchAt(gz, copyTime());
  write("0.log", "");
  fs::remove(gone);
  const counts before = counts::now();
  auto in = make(config());
  EXPECT_TRUE(readAll(*in).empty());
  EXPECT_EQ(counts::now().since(before).unverified, GetParam().unverified);
  EXPECT_EQ(counts::now().since(before).read, 0);
  EXPECT_EQ(row(gz).Pos, static_cast<int64_t>(testing::Lines(10).size()));
  ASSERT_TRUE(in->Close());
}

INSTANTIATE_TEST_SUITE_P(Baseline, CompressedBaselineTest,
                         ::testing::Values(BaselineCase{"HeardAfter", std::chrono::hours(1), 0},
                                           BaselineCase{"HeardBefore", -std::chrono::hours(1), 1}),
                         [](const auto& info) { return info.param.name; });

// While the plain generation is listed beside its compressed copy nothing is
// decided; once it is gone, its reader's rows decide.
TEST_F(CompressedTest, PlainAndCompressedBothListedWaitsForThePlainToGo) {
  const std::string content = testing::Lines(20);
  const std::string plain = write("0.log.20240501-101010", content);
  write("0.log", "");
  auto in = make(config());
  EXPECT_EQ(readAll(*in), testing::LinesOf(content));
  const counts before = counts::now();
  const std::string gz = gzip("0.log.20240501-101010.gz", content);
  EXPECT_TRUE(readAll(*in).empty());
  fs::remove(plain);
  EXPECT_TRUE(readAll(*in).empty());
  EXPECT_EQ(counts::now().since(before), (counts{}));
  in->PersistAckState();
  EXPECT_EQ(row(gz).Pos, static_cast<int64_t>(content.size())) << "recorded from the reader that read it";
  ASSERT_TRUE(in->Close());
}

// A file that does not read as gzip is never looked at again, and content
// shorter than the checksum size is neither read nor counted.
TEST_F(CompressedTest, NotGzipAndTooShortAreLeftAlone) {
  const std::string bad = write("0.log.20240501-101010.gz", testing::Lines(3));
  const std::string tiny = gzip("0.log.20240502-101010.gz", "2024-05-01T10:00:00Z stdout F x\n");
  write("0.log", testing::Lines(1, 7));
  testsupport::LogCapture logs("quorvand/pipeline/input/file", "debug");
  const counts before = counts::now();
  auto in = make(config());
  EXPECT_EQ(readAll(*in), testing::LinesOf(testing::Lines(1, 7)));
  write("other", "x");
  EXPECT_TRUE(readAll(*in).empty());
  EXPECT_EQ(logs.Count("DEBUG", "(splunk) " + bad +
                                    " does not read as gzip, and is not looked at again. not gzip: incorrect header check"),
            1)
      << logs.Text();
  EXPECT_EQ(counts::now().since(before), (counts{}));
  // Nothing keeps a drain waiting.
  pipeline::Context drain = ctx_;
  drain.Closing = drain.Draining = true;
  core::Result<std::unique_ptr<pipeline::Event>> end;
  // A drain waits while the directory changed within its clock's tick.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    end = in->Next(drain);
    if (end || !core::Is(end.error(), pipeline::ErrWaiting)) break;
  }
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), pipeline::ErrExhausted)) << end.error().Message();
  (void)tiny;
  ASSERT_TRUE(in->Close());
}

// ---- copies ------------------------------------------------------------------------------

// Reads n events and keeps them unacknowledged.
std::vector<std::unique_ptr<pipeline::Event>> take(Input& in, const pipeline::Context& ctx, int n) {
  std::vector<std::unique_ptr<pipeline::Event>> evs;
  for (int i = 0; i < 1000 && static_cast<int>(evs.size()) < n; i++) {
    auto ev = in.Next(ctx);
    if (ev && *ev) evs.push_back(std::move(*ev));
  }
  return evs;
}

struct LetGoCase {
  std::string name;
  bool reading;
  // The close comes before the last acknowledgements.
  bool closeFirst;
};

class CompressedLetGoTest : public CompressedTest, public ::testing::WithParamInterface<LetGoCase> {};

// A retained generation read to line 30 with 20 acknowledged is let go of
// (the floor) while the runtime compressed it. Reading mode: its copy waits
// for the events in flight, then starts where the output acknowledged; the
// rest arrives once and nothing is lost. Counting mode: the 10 in flight are
// lost only when the close comes first.
TEST_P(CompressedLetGoTest, RetainedGenerationLetGoOntoItsCopy) {
  const std::string content = testing::Lines(50);
  const std::string plain = write("0.log.20240501-101010", content);
  write("0.log", "");
  std::atomic<uint64_t> free{50};
  auto cfg = config(GetParam().reading);
  cfg.MinFreeSpacePercent = 10;
  cfg.FreeSpace = [&](int, const std::string&) -> core::Result<Space> { return Space{.Free = free.load(), .Total = 100}; };
  auto in = make(cfg);
  auto evs = take(*in, ctx_, 30);
  ASSERT_EQ(evs.size(), 30u);
  for (int i = 0; i < 20; i++) evs[static_cast<size_t>(i)]->Ack();
  // The runtime compresses it and removes the plain file; the pass keeps it
  // open and attaches the copy.
  const std::string gz = gzip("0.log.20240501-101010.gz", content);
  fs::remove(plain);
  InputTestPeer::sync(*in, ctx_);
  const counts before = counts::now();
  testsupport::LogCapture logs;
  free = 5;
  InputTestPeer::shed(*in);
  const int64_t s = static_cast<int64_t>(content.size());
  if (GetParam().reading) {
    EXPECT_EQ(logs.Count("INFO", plain + " is let go of; what it has left is read from " + gz +
                                     ", the copy the runtime compressed it into"),
              1)
        << logs.Text();
    EXPECT_EQ(logs.Count("INFO", fmt::format("(splunk) reading {} from {} (the rest of a retained generation let go "
                                             "of)",
                                             gz, bytesOf(content, 20))),
              1);
    // Waits for the events in flight.
    auto r = in->Next(ctx_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), pipeline::ErrNoData)) << r.error().Message();
    pipeline::Context closing = ctx_;
    closing.Closing = closing.Draining = true;
    auto w = in->Next(closing);
    ASSERT_FALSE(w);
    EXPECT_TRUE(core::Is(w.error(), pipeline::ErrWaiting)) << w.error().Message();
    for (int i = 20; i < 30; i++) evs[static_cast<size_t>(i)]->Ack();
    auto rest = readAll(*in);
    auto all = testing::LinesOf(content);
    EXPECT_EQ(rest, std::vector<std::string>(all.begin() + 30, all.end()));
    EXPECT_EQ(counts::now().since(before), (counts{1, s - bytesOf(content, 30), 0, 0, 0, 0}));
    in->PersistAckState();
    EXPECT_EQ(row(gz).Pos, s);
  } else {
    if (!GetParam().closeFirst) {
      for (int i = 20; i < 30; i++) evs[static_cast<size_t>(i)]->Ack();
      write("other", "x");
      readAll(*in);
    }
    in->PersistAckState();
    ASSERT_TRUE(in->Close());
    const int64_t inFlight = bytesOf(content, 30) - bytesOf(content, 20);
    if (GetParam().closeFirst) {
      EXPECT_EQ(counts::now().since(before), (counts{0, 0, 1, inFlight, 0, 0}));
      EXPECT_EQ(logs.Count("WARN", fmt::format("{}: {} bytes of it read and not acknowledged by the output by the close "
                                               "are lost; the runtime compressed it, and compressed generations are "
                                               "counted, not read (readCompressed = false) [loss="
                                               "compressed_undelivered bytes={}]",
                                               gz, inFlight, inFlight)),
                1)
          << logs.Text();
    } else {
      EXPECT_EQ(counts::now().since(before), (counts{}));
    }
    EXPECT_EQ(row(gz).Pos, s) << "recorded as accounted";
  }
  ASSERT_TRUE(in->Close());
}

INSTANTIATE_TEST_SUITE_P(Modes, CompressedLetGoTest,
                         ::testing::Values(LetGoCase{"Reading", true, false},
                                           LetGoCase{"CountingCloseFirst", false, true},
                                           LetGoCase{"CountingAcknowledgedFirst", false, false}),
                         [](const auto& info) { return info.param.name; });

// A copy deleted by the runtime before its turn counts what it held past
// its frontier; one whose row reached its end before its turn is inflated,
// found complete and skipped.
TEST_F(CompressedTest, CopyGoneOrCompleteBeforeItsTurn) {
  const std::string first = write("0.log.20240430-101010", testing::Lines(5, 500));
  const std::string goneContent = testing::Lines(20);
  const std::string doneContent = testing::Lines(20, 100);
  const std::string gone = gzip("0.log.20240501-101010.gz", goneContent);
  const std::string done = gzip("0.log.20240502-101010.gz", doneContent);
  write("0.log", "");
  auto in = make(config());
  // The plain generation, the oldest, is read first; the copies wait.
  auto evs = take(*in, ctx_, 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Message.str(), testing::LinesOf(testing::Lines(5, 500))[0]);
  for (auto& e : evs) e->Ack();
  fs::remove(gone);
  auto c = readCompressed(done, 128);
  ASSERT_TRUE(c);
  // The rows the pass that planned the copies handed to the saver reach
  // the store first: the row written here stands for one written since.
  ASSERT_TRUE(reader::saver::Flush(std::chrono::seconds(30)));
  ASSERT_TRUE(ackdb_->SavePosForOutput(c->id, "splunk", {.Pos = c->size, .CheckSum = c->sum}));
  testsupport::LogCapture logs;
  const counts before = counts::now();
  auto got = readAll(*in);
  EXPECT_EQ(got.size(), 3u) << "the rest of the plain generation only";
  const int64_t lost = static_cast<int64_t>(goneContent.size());
  EXPECT_EQ(counts::now().since(before), (counts{0, 0, 1, lost, 0, 0}));
  // Told by the pass that finds it gone, or by its turn when that comes
  // first.
  EXPECT_EQ(logs.Count(fmt::format("{} bytes of it past 0 were never delivered [loss=compressed_undelivered bytes={}]",
                                   lost, lost)),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count(gone + " was deleted by the runtime before its turn to be read came: ") +
                logs.Count(gone + " cannot be read (the runtime deleted it before its turn came): "),
            1)
      << logs.Text();
  ASSERT_TRUE(in->Close());
  (void)first;
}

// A damaged gzip file gives its complete lines, a WARN when inflated and the
// loss of the rest when settled.
TEST_F(CompressedTest, DamagedCopyGivesItsCompleteLinesAndCountsTheRest) {
  const std::string content = testing::Lines(3000);
  const std::string gz = gzip("0.log.20240501-101010.gz", content);
  {
    // Garbles the middle of the stream; the trailer stays.
    std::fstream f(gz, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(gz) / 2));
    const std::string junk(64, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  write("0.log", "");
  testsupport::LogCapture logs;
  const counts before = counts::now();
  auto in = make(config());
  auto got = readAll(*in);
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), 3000u);
  auto all = testing::LinesOf(content);
  EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(got.size())));
  const int64_t inflated = bytesOf(content, static_cast<int>(got.size()));
  EXPECT_EQ(logs.Count(fmt::format("{} does not inflate past {} of its {} bytes: what inflated is read, and the rest is "
                                   "lost.",
                                   gz, inflated, content.size())),
            1)
      << logs.Text();
  // Settled by a later pass once its position is written.
  in->PersistAckState();
  write("other", "x");
  readAll(*in);
  const int64_t lost = static_cast<int64_t>(content.size()) - inflated;
  EXPECT_EQ(counts::now().since(before), (counts{1, inflated, 1, lost, 0, 0}));
  EXPECT_EQ(logs.Count("WARN", fmt::format("{} was compressed by the runtime before it was read, and its copy is "
                                           "corrupt: {} bytes of it past {} are lost [loss=compressed_undelivered "
                                           "bytes={}]",
                                           gz, lost, inflated, lost)),
            1)
      << logs.Text();
  EXPECT_EQ(row(gz).Pos, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(in->Close());
}

// An identity that holds another content under another name while the old
// content lives on compressed: the copy is read from where the old content's
// row stood, the new content from its start, and nothing twice.
TEST_F(CompressedTest, ReusedIdentityLeavesTheOldPositionToTheCopy) {
  const std::string oldContent = testing::Lines(20);
  const std::string g = write("0.log.20240501-101010", oldContent);
  write("0.log", "");
  const int64_t pos = bytesOf(oldContent, 12);
  {
    auto in = make(config());
    auto evs = take(*in, ctx_, 12);
    for (auto& e : evs) e->Ack();
    in->PersistAckState();
    ASSERT_EQ(row(g).Pos, pos);
    ASSERT_TRUE(in->Close());
  }
  const std::string gz = gzip("0.log.20240501-101010.gz", oldContent);
  // The same inode, under a later stamp, now holds another content.
  const std::string g2 = dir() + "/0.log.20240502-101010";
  fs::rename(g, g2);
  std::ofstream(g2, std::ios::trunc) << testing::Lines(20, 900);
  auto again = make(config());
  auto got = readAll(*again);
  auto old = testing::LinesOf(oldContent);
  std::vector<std::string> want(old.begin() + 12, old.end());
  auto fresh = testing::LinesOf(testing::Lines(20, 900));
  want.insert(want.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(got, want);
  auto c = readCompressed(gz, 128);
  ASSERT_TRUE(c);
  again->PersistAckState();
  EXPECT_EQ(row(gz).Pos, static_cast<int64_t>(oldContent.size()));
  EXPECT_EQ(row(gz).CheckSum, c->sum);
  ASSERT_TRUE(again->Close());
}

// ---- rows ----------------------------------------------------------------------------------

// The real store, refusing the writes of one identity while told to, or
// holding them (as a disk that hangs) until let go.
class RefusingStore : public db::FileAckDB, public db::ContentLookup {
 public:
  explicit RefusingStore(db::SQLiteAckDB* real) : real_(real) {}
  ~RefusingStore() override { letGo(); }
  std::atomic<bool> refuse{false};
  db::FileID refused{};

  void hold() { gate_.Hold(); }
  void letGo() { gate_.LetGo(); }
  // Writes of the refused identity begun so far.
  int writes() { return gate_.Reached(); }

  core::Result<db::FileAckPoint> GetPosForOutput(const db::FileID& id, std::string_view output) override {
    return real_->GetPosForOutput(id, output);
  }
  void Hold(const db::FileID& id) override { real_->Hold(id); }
  void Keep(const db::FileID& id, const std::vector<std::string>& names, db::GoneFunc gone) override {
    real_->Keep(id, names, std::move(gone));
  }
  void Release(const db::FileID& id) override { real_->Release(id); }
  core::Result<void> SavePosForOutput(const db::FileID& id, std::string_view output,
                                      const db::FileAckPoint& point) override {
    if (refuse && id == refused) return core::Fail("disk I/O error");
    if (id == refused) gate_.Pass();
    return real_->SavePosForOutput(id, output, point);
  }
  core::Result<void> Touch(const db::FileID& id) override { return real_->Touch(id); }
  std::optional<core::WallTime> CompleteSince() override { return real_->CompleteSince(); }
  core::Result<db::FileAckPoint> FindByContent(const db::FileID& id, std::string_view output,
                                               std::uint64_t checksum) override {
    return real_->FindByContent(id, output, checksum);
  }
  void Incomplete(std::string_view reason) override { real_->Incomplete(reason); }
  bool KeepsDirectories() override { return real_->KeepsDirectories(); }
  core::Result<std::optional<core::WallTime>> LastSaved(const db::FileID& id, std::string_view output,
                                                        const std::unordered_set<db::FileID>& known) override {
    return real_->LastSaved(id, output, known);
  }

 private:
  db::SQLiteAckDB* real_;
  testsupport::WriteGate gate_;
};

// Runs f on a task of its own while `held` holds the writes: false, with
// the writes let go, when it does not return within a generous bound (as a
// pass that waited for the disk would not).
bool returnsWhileHeld(RefusingStore& held, const std::function<void()>& f) {
  auto task = std::async(std::launch::async, f);
  const bool returned = task.wait_for(30s) == std::future_status::ready;
  if (!returned) held.letGo();
  return returned;
}

// The end of a drain does not wait for the disk on the read path: the
// rows of what it read are handed to the saver, and the close that follows
// (PersistAckState) is what waits for them. A reading on of a deleted
// container's log thereby ends, everything it read acknowledged, while its
// last row waits for a disk that hangs.
TEST_F(CompressedTest, ADrainsEndDoesNotWaitForItsRowsWhileTheDiskHangs) {
  const std::string content = testing::Lines(5);
  const std::string live = write("0.log", content);
  RefusingStore held(ackdb_.get());
  held.refused = file::Stat(live)->ID;
  auto cfg = config();
  cfg.AckDB = &held;
  auto in = make(cfg);
  for (auto& e : take(*in, ctx_, 5)) e->Ack();
  held.hold();
  pipeline::Context drain = ctx_;
  drain.Closing = drain.Draining = true;
  core::Result<std::unique_ptr<pipeline::Event>> end;
  ASSERT_TRUE(returnsWhileHeld(held, [&] {
    // A drain waits while the directory changed within its clock's tick.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      end = in->Next(drain);
      if (end || !core::Is(end.error(), pipeline::ErrWaiting)) break;
    }
  })) << "the drain's end waited for the held write";
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), pipeline::ErrExhausted)) << end.error().Message();
  EXPECT_TRUE(in->IsFullyAcked());
  // Once the disk answers, the close's persist finds the row written.
  held.letGo();
  in->PersistAckState();
  EXPECT_EQ(row(live).Pos, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(in->Close());
}

// A write of the store that hangs holds neither the pass nor the reader of
// a generation the runtime compressed: the frontier of the copy is handed
// to its reader, which reads on from it while the row waits for the disk,
// and the passes meanwhile queue no second write of the row. A start
// before the disk answered (after a crash) finds the checkpoint the copy
// was read from, and reads it again from there: a bounded duplicate, no
// loss.
TEST_F(CompressedTest, AWriteThatHangsHoldsNeitherThePassNorTheCopysReader) {
  const std::string content = testing::Lines(20);
  const std::string plain = write("0.log.20240501-101010", content);
  write("0.log", "");
  const int64_t at12 = bytesOf(content, 12);
  {
    auto in = make(config());
    auto evs = take(*in, ctx_, 12);
    for (auto& e : evs) e->Ack();
    in->PersistAckState();
    ASSERT_EQ(row(plain).Pos, at12);
    ASSERT_TRUE(in->Close());
  }
  const std::string gz = gzip("0.log.20240501-101010.gz", content);
  fs::remove(plain);
  const auto all = testing::LinesOf(content);
  const std::vector<std::string> rest(all.begin() + 12, all.end());

  RefusingStore held(ackdb_.get());
  held.refused = file::Stat(gz)->ID;
  held.hold();
  auto cfg = config();
  cfg.AckDB = &held;
  auto in = make(cfg);
  std::vector<std::string> got;
  ASSERT_TRUE(returnsWhileHeld(held, [&] {
    for (int pass = 0; pass < 5; pass++) {
      auto more = readAll(*in, nullptr, /*flush=*/false);
      got.insert(got.end(), more.begin(), more.end());
    }
  })) << "a pass or a reader waited for the held write";
  EXPECT_EQ(got, rest);

  // What a start after a crash now finds: no row of the copy, and the
  // checkpoint of the generation it was made of, from which the copy is
  // read again.
  auto c = readCompressed(gz, 128);
  ASSERT_TRUE(c);
  auto own = ackdb_->GetPosForOutput(c->id, "splunk");
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->Found);
  auto original = ackdb_->FindByContent(c->id, "splunk", c->sum);
  ASSERT_TRUE(original);
  EXPECT_TRUE(original->Found);
  EXPECT_EQ(original->Pos, at12);
  EXPECT_EQ(held.writes(), 1) << "the first write hangs, the others wait behind it";

  held.letGo();
  ASSERT_TRUE(reader::saver::Flush(30s));
  EXPECT_EQ(row(gz).Pos, static_cast<int64_t>(content.size()));
  // The frontier and the reader's rows, each row queued once whatever the
  // passes did meanwhile.
  EXPECT_LE(held.writes(), 3);
  ASSERT_TRUE(in->Close());
}

// A loss record whose write hangs is queued once, however many passes
// look at the generation meanwhile (each finds it pending and hands it over
// again): it replaces the row waiting for the saver. It stays pending (a
// drain waits for it) until the disk answers and it is written.
TEST_F(CompressedLateStoreTest, ARecordWhoseWriteHangsIsQueuedOnceWhateverThePasses) {
  const core::WallTime old = at("2024-06-01T00:00:00Z");
  write("0.log", "");
  touchAt(dir(), old);
  RefusingStore held(ackdb_.get());
  auto cfg = config();
  cfg.AckDB = &held;
  auto in = make(cfg);
  readAll(*in);
  const std::string a = gzip("0.log.20240501-101010.gz", testing::Lines(10));
  const std::string other = gzip("0.log.20240502-101010.gz", testing::Lines(12));
  held.refused = file::Stat(a)->ID;
  held.hold();
  ASSERT_TRUE(returnsWhileHeld(held, [&] {
    for (int pass = 0; pass < 6; pass++) {
      // The directory changes: every pass lists it and decides again.
      touchAt(dir(), old + std::chrono::seconds(pass + 1));
      readAll(*in, nullptr, /*flush=*/false);
    }
  })) << "a pass waited for the held write";
  EXPECT_EQ(pendingRecords().owedIn(dir(), "splunk"), pending::owed::kWriting);
  // A drain waits for it, rather than giving up on a record on its way.
  pipeline::Context drain = ctx_;
  drain.Closing = drain.Draining = true;
  auto waiting = in->Next(drain);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(core::Is(waiting.error(), pipeline::ErrWaiting)) << waiting.error().Message();

  held.letGo();
  ASSERT_TRUE(reader::saver::Flush(30s));
  EXPECT_EQ(row(a).Pos, static_cast<int64_t>(testing::Lines(10).size()));
  EXPECT_EQ(row(other).Pos, static_cast<int64_t>(testing::Lines(12).size()));
  // The held write and at most the one queued behind it.
  EXPECT_LE(held.writes(), 2);
  readAll(*in);
  EXPECT_EQ(pendingRecords().owedIn(dir(), "splunk"), pending::owed::kNone);
  // The drain ends (after a listing of its own of the directory the passes
  // changed).
  auto end = in->Next(drain);
  for (int i = 0; i < 20 && !end && core::Is(end.error(), pipeline::ErrNoData); ++i) end = in->Next(drain);
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), pipeline::ErrExhausted)) << end.error().Message();
  ASSERT_TRUE(in->Close());
}

// A loss record the store refuses stays pending: the drain does not call
// itself complete, and the next look writes it; a pending record whose file
// is gone is forgotten.
TEST_F(CompressedLateStoreTest, RefusedRecordIsWrittenAgainAndHoldsTheDrain) {
  const core::WallTime old = at("2024-06-01T00:00:00Z");
  write("0.log", "");
  touchAt(dir(), old);
  RefusingStore refusing(ackdb_.get());
  auto cfg = config();
  cfg.AckDB = &refusing;
  auto in = make(cfg);
  readAll(*in);
  const std::string a = gzip("0.log.20240501-101010.gz", testing::Lines(10));
  const std::string b = gzip("0.log.20240502-101010.gz", testing::Lines(10, 50));
  touchAt(dir(), old + 1s);
  refusing.refused = file::Stat(a)->ID;
  refusing.refuse = true;
  testsupport::LogCapture logs;
  const counts before = counts::now();
  readAll(*in);
  EXPECT_EQ(logs.Count("WARN", a + ": its loss is counted, and the record that says so could not be written to the "
                                   "ack database; written again on the next look. disk I/O error"),
            1)
      << logs.Text();
  EXPECT_EQ(pendingRecords().owedIn(dir(), "splunk"), pending::owed::kFailed);
  // The next look writes it, and counts nothing again.
  refusing.refuse = false;
  readAll(*in);
  EXPECT_EQ(row(a).Pos, static_cast<int64_t>(testing::Lines(10).size()));
  EXPECT_EQ(pendingRecords().owedIn(dir(), "splunk"), pending::owed::kNone);
  EXPECT_EQ(counts::now().since(before).unverified, 2);
  pipeline::Context drain = ctx_;
  drain.Closing = drain.Draining = true;
  auto end = in->Next(drain);
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), pipeline::ErrExhausted)) << end.error().Message();
  (void)b;
}

TEST_F(CompressedLateStoreTest, PendingRecordOfAGoneFileIsForgotten) {
  const core::WallTime old = at("2024-06-01T00:00:00Z");
  write("0.log", "");
  touchAt(dir(), old);
  RefusingStore refusing(ackdb_.get());
  auto cfg = config();
  cfg.AckDB = &refusing;
  auto in = make(cfg);
  readAll(*in);
  const std::string a = gzip("0.log.20240501-101010.gz", testing::Lines(10));
  touchAt(dir(), old + 1s);
  refusing.refused = file::Stat(a)->ID;
  refusing.refuse = true;
  readAll(*in);
  EXPECT_EQ(pendingRecords().owedIn(dir(), "splunk"), pending::owed::kFailed);
  // While its write has failed the drain is not complete.
  pipeline::Context drain = ctx_;
  drain.Closing = drain.Draining = true;
  auto held = in->Next(drain);
  ASSERT_FALSE(held);
  EXPECT_TRUE(core::Is(held.error(), pipeline::ErrReadFailed));
  EXPECT_EQ(held.error().Message(), pipeline::ErrReadFailed.Message() +
                                        ": a compressed generation's loss is counted, and its record in the ack "
                                        "database is not written yet");
  // Gone from the directory: the next input's complete listing forgets it.
  fs::remove(a);
  touchAt(dir(), old + 2s);
  auto next = make(cfg);
  readAll(*next);
  EXPECT_EQ(pendingRecords().owedIn(dir(), "splunk"), pending::owed::kNone);
  auto end = next->Next(drain);
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), pipeline::ErrExhausted)) << end.error().Message();
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated


// The journald input over real journal files: events, positions kept in a
// real SQLite settings store, reopening on a driven clock, re-picks, the
// acknowledgement checkpoint, and bad journals.
#include "pipeline/input/journald/input.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "core/database/errors.h"
#include "database/database.h"
#include "pipeline/errors.h"
#include "pipeline/stop.h"
#include "pipeline/input/file/reader/saver.h"
#include "pipeline/field_names.h"
#include "pipeline/input/journald/checkpoint.h"
#include "pipeline/input/journald/child_reader.h"
#include "pipeline/input/journald/journal_testutil.h"
#include "pipeline/input/journald/stores.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/write_gate.h"

namespace quorvand::pipeline::input::journald {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testutil::kBoot;
using testutil::TestEntry;
using testutil::WriteJournal;
namespace saver = file::reader::saver;

// Test entries are stamped relative to this base, in microseconds since the epoch; the first test
// checks an event's Time against it. The builders below subtract it, so entry times must not lie
// before it.
constexpr uint64_t kT0 = 1700000000000000;

// An in-memory host store whose reads can be made to fail.
class memStore final : public HostJournaldStore {
 public:
  // Saves arrive on the saver's task while the test thread reads, so the maps and counters are
  // guarded.
  std::mutex mu;
  std::map<std::string, std::string> strings;
  std::map<std::string, uint64_t> numbers;
  // Counts down string reads only. GetUInt64 doesn't look at it, so a failed load shows up at the
  // boot id.
  int failReads = 0;
  int failSaves = 0;
  // Counts the string saves that succeeded. A position has one string key, the boot id, so this is
  // the number of positions that got past that save.
  int saves = 0;
  testsupport::WriteGate gate;

  core::Result<std::string> GetString(const core::Context&, const std::string& key) override {
    std::lock_guard lk(mu);
    // The counter falls only while it is positive, so a value of 2 fails exactly two reads and the
    // third finds the stored value.
    if (failReads > 0 && failReads--) return core::Fail("database is locked");
    auto it = strings.find(key);
    if (it == strings.end()) return core::Fail(core::database::EndOfData);
    return it->second;
  }
  core::Result<uint64_t> GetUInt64(const core::Context&, const std::string& key) override {
    std::lock_guard lk(mu);
    auto it = numbers.find(key);
    if (it == numbers.end()) return core::Fail(core::database::EndOfData);
    return it->second;
  }
  core::Result<void> SaveString(const core::Context&, const std::string& key, const std::string& v) override {
    // The gate is passed before the lock is taken. A held save therefore doesn't own mu, and
    // realtime() and the reads can still run in the meantime.
    gate.Pass();
    std::lock_guard lk(mu);
    // A failure returns before the count and the map change, so the store keeps its old boot id
    // and the attempt is missing from saves.
    if (failSaves > 0 && failSaves--) return core::Fail("disk full");
    saves++;
    strings[key] = v;
    return core::Ok();
  }
  core::Result<void> SaveUInt64(const core::Context&, const std::string& key, uint64_t v) override {
    std::lock_guard lk(mu);
    numbers[key] = v;
    return core::Ok();
  }
  uint64_t realtime() {
    std::lock_guard lk(mu);
    // Gives 0 when no position has been saved, because the lookup creates the key.
    return numbers["journald_realtimeusec"];
  }
};

class memAckDB final : public ContainerJournaldAckDB {
 public:
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, SavedPos> rows;
  core::Result<SavedPos> GetJournaldPosForOutput(const std::string& name, const std::string& output) override {
    std::lock_guard lk(mu);
    // An unknown pair yields a default SavedPos, the contract's way of saying that no position was
    // ever saved, so this store needs no EndOfData.
    return rows[{name, output}];
  }
  testsupport::WriteGate gate;
  int saves = 0;

  core::Result<void> SaveJournaldPosForOutput(const std::string& name, const std::string& output,
                                              const std::string& boot, uint64_t mono, uint64_t real) override {
    // As in the host store, waiting comes before locking, so a held save leaves the rows readable.
    gate.Pass();
    std::lock_guard lk(mu);
    saves++;
    rows[{name, output}] = {boot, mono, real};
    return core::Ok();
  }
};

std::string text(const Event& e, const std::string& name) {
  if (!e.EventFields) return "<none>";
  auto* v = e.EventFields->V.get(name);
  if (!v) return "<absent>";
  return std::get<std::string>(*v);
}

// Builds an entry without a container id, which is what makes it a host entry. The monotonic time
// is derived from the offset and starts at 1: an entry at kT0 + 20 gets 21, the number the restart
// test expects in the store.
TestEntry host(uint64_t t, const std::string& msg, std::vector<std::pair<std::string, std::string>> more = {}) {
  more.insert(more.begin(), {"MESSAGE", msg});
  return {t, t - kT0 + 1, std::move(more)};
}

// As host(), with the container id added. MESSAGE is inserted last at the front, so it still comes
// first in the entry.
TestEntry ctr(uint64_t t, const std::string& id, const std::string& msg,
              std::vector<std::pair<std::string, std::string>> more = {}) {
  more.insert(more.begin(), {"CONTAINER_ID_FULL", id});
  more.insert(more.begin(), {"MESSAGE", msg});
  return {t, t - kT0 + 1, std::move(more)};
}

// Gives each test its own temporary directory, store and clock. The journal sits in a
// subdirectory, which leaves room beside it for a second journal directory or a database that the
// reader won't pick up.
struct InputTest : ::testing::Test {
  testsupport::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "journal";
  // Reopen and write intervals are measured on this clock, so they pass when a test advances it
  // and not while a slow test runs.
  core::FakeClock clock;
  std::shared_ptr<memStore> store = std::make_shared<memStore>();
  void SetUp() override { std::filesystem::create_directories(dir); }

  // The baseline is the host journal read in process, with no saved position, start time or
  // re-pick. The reopen interval stays 0, meaning one hour, so without a clock advance the reader
  // stays open.
  InputOptions opts() {
    InputOptions o;
    o.Path = dir.string();
    o.Factory = [](const std::string& d) { return OpenJournal(d); };
    o.Store = store;
    o.Clock = &clock;
    return o;
  }

  // Initialize is expected to succeed even where the journal cannot be opened; the missing
  // directory test depends on that, and sees the failure from Next instead.
  std::shared_ptr<Input> open(InputOptions o) {
    auto in = NewInput(std::move(o));
    auto conf = in->Initialize(Context());
    EXPECT_TRUE(conf);
    return in;
  }

  // Reads until the end (a closing context does not wait there).
  static std::vector<std::unique_ptr<Event>> drain(Input& in, const std::string& output = "out", size_t max = SIZE_MAX) {
    // The output's name goes into the context because it decides how the fields are named, as the
    // elasticsearch test shows.
    Context ctx(core::Background(), output);
    ctx.Closing = true;
    std::vector<std::unique_ptr<Event>> out;
    // The limit is checked before Next is called, so the entry after the last one returned has not
    // been asked for. Tests that stop at 2 or 3 events rely on this to continue at a known entry.
    while (out.size() < max) {
      auto ev = in.Next(ctx);
      if (!ev) {
        // Running out of entries is the one ending accepted here. Another error also stops the
        // loop, but fails the test with its message.
        EXPECT_TRUE(core::Is(ev.error(), ErrNoData)) << ev.error().Message();
        break;
      }
      out.push_back(std::move(*ev));
    }
    return out;
  }

  static std::vector<std::string> messages(const std::vector<std::unique_ptr<Event>>& evs) {
    std::vector<std::string> out;
    for (auto& e : evs) out.emplace_back(e->Message.view());
    return out;
  }
};

TEST_F(InputTest, HostEventsCarryTheirFieldsEmitterAndWriter) {
  WriteJournal(dir / "x.journal",
               {host(kT0, "one",
                     {{"_SYSTEMD_UNIT", "a"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"_PID", "12"}, {"PRIORITY", "6"},
                      {"_TRANSPORT", "syslog"}, {"_UID", ""}}),
                ctr(kT0 + 1, "c1", "container line"),
                host(kT0 + 2, "two", {{"_TRANSPORT", "kernel"}, {"_UID", "0"}, {"_COMM", "sshd"}}),
                host(kT0 + 3, "three",
                     {{"_TRANSPORT", "stdout"}, {"_STREAM_ID", "s1"}, {"_PID", "7"}, {"SYSLOG_IDENTIFIER", "app"}})});
  auto in = open(opts());
  auto evs = drain(*in);
  // The entry with a container id is missing here: the host journal leaves such entries out,
  // although they lie in the same file.
  ASSERT_EQ(messages(evs), (std::vector<std::string>{"one", "two", "three"}));
  const Event& e = *evs[0];
  // The key joins length-prefixed values, here "1:a", "0:", "4:sshd", "0:", "2:12", "0:", "1:6",
  // "0:" and "6:syslog". The prefixes keep different sets of values from running together into the
  // same string, and a missing value still takes its place as "0:".
  EXPECT_EQ(e.Writer, "1:a0:4:sshd0:2:120:1:60:6:syslog");
  std::string sep(FieldsSeparator());
  EXPECT_EQ(text(e, "priority"), "6");
  EXPECT_EQ(text(e, "syslog" + sep + "component"), "sshd");
  // The facility and pid of syslog are present but empty when the entry lacks them; _PID is not
  // used in their place. The comm field, by contrast, is left out altogether, as checked below.
  EXPECT_EQ(text(e, "syslog" + sep + "facility"), "");
  EXPECT_EQ(text(e, "syslog" + sep + "pid"), "");
  EXPECT_EQ(text(e, "systemd_unit"), "a");
  EXPECT_EQ(text(e, "syslog" + sep + "comm"), "<absent>");
  EXPECT_EQ(text(*evs[1], "syslog" + sep + "comm"), "sshd");
  // The entry carries _UID with an empty value, which comes out as "-" so that it can't be
  // mistaken for a real uid such as the "0" of the second entry.
  EXPECT_EQ(text(e, "syslog" + sep + "uid"), "-");
  EXPECT_NE(e.Emitter.find("s="), std::string::npos);  // the entry's cursor
  EXPECT_EQ(e.Time, pipeline::Time(std::chrono::microseconds(kT0)));
  EXPECT_EQ(e.Annotations.Source, dir.string());  // no source given: the directory
  EXPECT_TRUE(e.AckID.starts_with("journald/#"));
  EXPECT_EQ(text(*evs[1], "syslog" + sep + "uid"), "0");
  EXPECT_EQ(text(*evs[1], "systemd_unit"), "<absent>");
  // The emitter depends on the transport. Kernel entries of one boot share one, while stdout
  // entries are told apart further by pid, stream id and identifier, giving
  // "stdout/<boot>/7/s1/app" below.
  EXPECT_EQ(evs[1]->Emitter, std::string("kernel/") + kBoot);
  EXPECT_EQ(evs[2]->Emitter, std::string("stdout/") + kBoot + "/7/s1/app");
}

TEST_F(InputTest, ElasticsearchOutputsGetDottedNamesWithoutEmptyValues) {
  WriteJournal(dir / "x.journal", {host(kT0, "one", {{"PRIORITY", "3"}, {"SYSLOG_IDENTIFIER", ""}, {"_COMM", "c"}})});
  auto in = open(opts());
  auto evs = drain(*in, "elasticsearch-x");
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_TRUE(evs[0]->EventFields);
  // Three fields were written besides the message. The empty SYSLOG_IDENTIFIER is dropped, which
  // leaves the priority and the process name.
  EXPECT_EQ(evs[0]->EventFields->V.size(), 2u);
  EXPECT_EQ(text(*evs[0], "log.syslog.priority"), "3");
  EXPECT_EQ(text(*evs[0], "process.name"), "c");
}

TEST_F(InputTest, ContainerEntriesStreamsPartsAndForeignWriters) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "info");
  WriteJournal(dir / "x.journal",
               {ctr(kT0, "c1", "err", {{"PRIORITY", "3"}, {"_UID", "1000"}}),
                ctr(kT0 + 1, "c1", "out", {{"PRIORITY", "03"}, {"_UID", "1000"}}),
                ctr(kT0 + 2, "c1", "part", {{"CONTAINER_PARTIAL_MESSAGE", "true"}, {"_UID", "1000"}}),
                ctr(kT0 + 3, "c1", "notpart", {{"CONTAINER_PARTIAL_MESSAGE", "TRUE"}, {"_UID", "1000"}}),
                ctr(kT0 + 4, "c1", "one", {{"CONTAINER_PARTIAL_MESSAGE", "1"}, {"_UID", "1000"}}),
                ctr(kT0 + 5, "c1", "foreign", {{"_UID", "0"}}), ctr(kT0 + 6, "c1", "foreign2", {{"_UID", "0"}}),
                ctr(kT0 + 7, "c2", "other", {{"_UID", "1000"}}), host(kT0 + 8, "host"),
                ctr(kT0 + 9, "c1", "nl\n", {{"_UID", "1000"}})});
  auto o = opts();
  o.ContainerID = "c1";
  o.WriterUID = 1000;
  o.AckDB = std::make_shared<memAckDB>();
  o.Output = "out";
  auto in = open(std::move(o));
  auto evs = drain(*in);
  // A newline is added unless the entry is partial or already ends in one. Partial means exactly
  // the text "true": "TRUE" and "1" count as whole messages. The two entries of uid 0, the entry
  // of c2 and the host entry are all left out.
  ASSERT_EQ(messages(evs), (std::vector<std::string>{"err\n", "out\n", "part", "notpart\n", "one\n", "nl\n"}));
  EXPECT_EQ(text(*evs[0], "stream"), "stderr");
  EXPECT_TRUE(evs[0]->AckID.ends_with("/stderr"));
  // The priority is compared as text: "3" means stderr, while "03" is no match and falls to
  // stdout, although both are the same number.
  EXPECT_EQ(text(*evs[1], "stream"), "stdout");
  EXPECT_TRUE(evs[1]->AckID.ends_with("/stdout"));
  EXPECT_EQ(evs[0]->Annotations.Source, "journald");
  EXPECT_EQ(evs[0]->Writer, "");
  // Two entries came from the foreign uid but one warning is expected, so a container with many
  // such entries doesn't flood the log.
  EXPECT_EQ(logs.Count("WARN",
                       "skipping journal entries of container c1 written by uid \"0\", its engine writes as uid 1000"),
            1);
}

// The host position in a real SQLite settings store.
struct SqliteInputTest : InputTest {
  std::optional<core::database::Handle> db;
  std::shared_ptr<settings::Store> settings;
  // The base SetUp runs first because it makes the journal directory. The database goes beside
  // that directory, not into it.
  void SetUp() override {
    InputTest::SetUp();
    auto h = database::New(false, (tmp.path() / "db").string(), "journald-test");
    ASSERT_TRUE(h) << h.error().Message();
    db = *h;
    settings = std::make_shared<settings::Store>(*db);
  }
  void TearDown() override { (void)db->Close(); }
  InputOptions sqlOpts() {
    auto o = opts();
    o.Store = HostStoreOf(settings);
    return o;
  }
};

TEST_F(SqliteInputTest, RestartResumesAfterTheSavedEntry) {
  std::vector<TestEntry> entries;
  for (int i = 0; i < 6; i++) entries.push_back(host(kT0 + i * 10, "m" + std::to_string(i)));
  WriteJournal(dir / "x.journal", entries);
  {
    auto in = open(sqlOpts());
    // Three of the six entries are read and acknowledged, so the position to be saved is that of
    // m2: realtime kT0 + 20 and monotonic 21.
    auto evs = drain(*in, "out", 3);
    for (auto& e : evs) e->Ack();
    ASSERT_TRUE(dynamic_cast<Closer&>(*in).Close());
    // Positions are written by a background task. Without waiting for it, the checks below and the
    // second input could still see an older position.
    ASSERT_TRUE(saver::Flush(60s));
  }
  EXPECT_EQ(*settings->GetUInt64(core::Background(), "journald_realtimeusec"), kT0 + 20);
  EXPECT_EQ(*settings->GetString(core::Background(), "journald_bootid"), kBoot);
  EXPECT_EQ(*settings->GetUInt64(core::Background(), "journald_monotonicusec"), 21u);
  // The second input shares nothing with the first but the settings store and the journal, as
  // after a restart.
  auto in = open(sqlOpts());
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"m3", "m4", "m5"}));
}

TEST_F(SqliteInputTest, SavedEntryGoneResumesAtTheFirstAtOrAfterItsTime) {
  // Saved: an entry at kT0 + 15 that this journal no longer holds.
  ASSERT_TRUE(settings->SaveString(core::Background(), "journald_bootid", kBoot));
  // The saved time falls between two entries. The next one, at kT0 + 20, is not the saved entry
  // and must be delivered; skipping one entry after every seek would lose it.
  ASSERT_TRUE(settings->SaveUInt64(core::Background(), "journald_realtimeusec", kT0 + 15));
  WriteJournal(dir / "x.journal", {host(kT0 + 10, "before"), host(kT0 + 20, "after"), host(kT0 + 30, "later")});
  auto in = open(sqlOpts());
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"after", "later"}));
}

TEST_F(SqliteInputTest, EntryAtTheSavedTimeCountsAsDelivered) {
  // No boot id is saved here, so the time alone must identify the entry. Equal times mean it was
  // delivered, unlike the test above, where the first entry found is newer than the saved time.
  ASSERT_TRUE(settings->SaveUInt64(core::Background(), "journald_realtimeusec", kT0 + 20));
  WriteJournal(dir / "x.journal", {host(kT0 + 10, "before"), host(kT0 + 20, "saved"), host(kT0 + 30, "later")});
  auto in = open(sqlOpts());
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"later"}));
}

TEST_F(InputTest, WithoutPositionOrStartTimeTheOldestEntryComesFirst) {
  WriteJournal(dir / "x.journal", {host(kT0, "a"), host(kT0 + 10, "b")});
  auto in = open(opts());
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(InputTest, StartTimeWithoutPositionSeeksThere) {
  WriteJournal(dir / "x.journal", {host(kT0, "a"), host(kT0 + 10, "b"), host(kT0 + 20, "c")});
  auto o = opts();
  // The start time need not match an entry: kT0 + 5 lies between a and b, and reading begins at b.
  o.StartFrom = core::WallTime(std::chrono::microseconds(kT0 + 5));
  auto in = open(std::move(o));
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"b", "c"}));
}

TEST_F(InputTest, StoreFailingOnceGivesNoEventUntilThePositionLoads) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "info");
  store->strings["journald_bootid"] = kBoot;
  store->numbers["journald_realtimeusec"] = kT0 + 10;
  store->failReads = 2;  // Initialize's opening and the first Next's
  WriteJournal(dir / "x.journal", {host(kT0, "a"), host(kT0 + 10, "b"), host(kT0 + 20, "c")});
  auto in = open(opts());
  Context ctx;
  // While the position is unknown, Next reports no data. Starting at the oldest entry instead
  // would deliver a and b a second time.
  auto first = in->Next(ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(core::Is(first.error(), ErrNoData));
  EXPECT_EQ(logs.Count("WARN", "failed to read boot id from ack db. database is locked"), 2);
  // The third attempt loads kT0 + 10. The entry b is at that time and counts as delivered, which
  // leaves c.
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"c"}));
}

TEST_F(InputTest, ReopenAfterTheIntervalContinuesAfterTheLastEntryRead) {
  WriteJournal(dir / "x.journal", {host(kT0, "a"), host(kT0 + 10, "b"), host(kT0 + 20, "c")});
  int opened = 0;
  auto o = opts();
  o.ReopenInterval = 10min;
  o.Factory = [&](const std::string& d) {
    opened++;
    return OpenJournal(d);
  };
  auto in = open(std::move(o));
  // The events stay unacknowledged, so no position is saved. The new reader can continue only from
  // what the input itself remembers having read.
  auto first = drain(*in, "out", 2);  // read, not acknowledged
  ASSERT_EQ(opened, 1);
  // Just past the ten minute interval, so the following Next opens a second reader. Were the place
  // lost, a and b would come again.
  clock.Advance(11min);
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"c"}));
  EXPECT_EQ(opened, 2);
}

TEST_F(InputTest, RepickReadsTheRestOfTheOldDirectoryFirst) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "debug");
  auto other = tmp.path() / "other";
  std::filesystem::create_directories(other);
  WriteJournal(dir / "x.journal", {host(kT0, "old1"), host(kT0 + 10, "old2"), host(kT0 + 20, "old3")});
  WriteJournal(other / "x.journal", {host(kT0 + 5, "new-before"), host(kT0 + 30, "new1")});
  std::string target = dir.string();
  auto o = opts();
  o.ReopenInterval = 10min;
  // The lambda reads target by reference, so assigning to it later plays the journal moving to
  // another directory.
  o.Repick = [&](const std::string&) -> core::Result<std::string> { return target; };
  auto in = open(std::move(o));
  EXPECT_EQ(messages(drain(*in, "out", 1)), (std::vector<std::string>{"old1"}));
  target = other.string();
  clock.Advance(11min);
  // The re-pick already names the new directory, yet the old one is read to its end first.
  // Switching at once would lose old2 and old3.
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"old2", "old3"}));
  EXPECT_EQ(logs.Count("DEBUG", "journald writes to " + other.string() + " now, reading what is left in " +
                                    dir.string() + " first"),
            1);
  // Once the old directory is exhausted, the move happens at the next reopening, so a second
  // interval must pass.
  clock.Advance(11min);
  auto evs = drain(*in);
  // The new directory is entered after the last entry read, at kT0 + 20. Its entry at kT0 + 5 is
  // older and is passed over; the one at kT0 + 30 follows.
  EXPECT_EQ(messages(evs), (std::vector<std::string>{"new1"}));
  EXPECT_EQ(logs.Count("INFO", "journald moved: reading the journal at " + other.string() + " instead of " +
                                   dir.string() + ", from the last entry read"),
            1);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0]->Annotations.Source, other.string());
}

TEST_F(InputTest, RepickThatFailsKeepsTheDirectoryAndIsNotAskedAgainSoon) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "debug");
  WriteJournal(dir / "x.journal", {host(kT0, "a")});
  int asked = 0;
  auto o = opts();
  o.ReopenInterval = 10min;
  o.Repick = [&](const std::string&) -> core::Result<std::string> {
    asked++;
    return core::Fail("could not locate journald path");
  };
  auto in = open(std::move(o));
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"a"}));
  // The failed answer stands until the next interval: reading on with the clock still doesn't ask
  // again.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(logs.Count("DEBUG", "keeping the journal at " + dir.string() + ": could not locate journald path"), 1);
}

// Every interleaving of two streams' acknowledgements (each stream in its
// own order): `last` is always the newest position before which all were
// acknowledged.
TEST(CheckpointTest, TwoStreamsInShuffledOrderSaveTheNewestFullyAcknowledged) {
  // The seed alone fixes a run, so the seed printed with a failure is enough to repeat it.
  for (unsigned seed = 1; seed <= 200; seed++) {
    std::mt19937 rng(seed);
    const int n = 1 + static_cast<int>(rng() % 40);
    checkpoint cp;
    std::vector<ackData> read;
    std::vector<int> byStream[2];
    for (int i = 0; i < n; i++) {
      int s = static_cast<int>(rng() % 2);
      // The sequence number is the read index plus one, so the first entry has 1. Both streams
      // draw from this one numbering, which is what lets their acknowledgements be put in order.
      ackData d{kBoot, kT0 + i, static_cast<uint64_t>(i), static_cast<uint64_t>(i + 1), s ? "stderr" : "stdout"};
      read.push_back(d);
      byStream[s].push_back(i);
      // At most 40 entries are read, far below the pending limit, so no read may report an
      // overflow.
      EXPECT_FALSE(cp.read(d));
    }
    std::vector<bool> acked(n, false);
    size_t next[2] = {0, 0};
    while (next[0] < byStream[0].size() || next[1] < byStream[1].size()) {
      int s = static_cast<int>(rng() % 2);
      // When the drawn stream has nothing left, the other one is taken; the loop's condition
      // guarantees that it still has entries.
      if (next[s] == byStream[s].size()) s = 1 - s;
      int i = byStream[s][next[s]++];
      // Sometimes a stream acknowledges several at once (its latest only).
      while (next[s] < byStream[s].size() && rng() % 3 == 0) {
        // Marked in the model without a call to the checkpoint, because an acknowledgement covers
        // the earlier entries of its own stream. If stdout holds 0, 2 and 3, acknowledging 3 alone
        // must also settle 0 and 2.
        acked[i] = true;
        i = byStream[s][next[s]++];
      }
      acked[i] = true;
      cp.acknowledge(read[i]);
      // Works out the expected answer independently, as the end of the unbroken run of
      // acknowledged entries from the start. With 0, 1 and 3 acknowledged it stops at 1, so the
      // checkpoint must show sequence number 2.
      int want = -1;
      while (want + 1 < n && acked[want + 1]) want++;
      // As long as the very first entry is open there is no position to save, however many later
      // ones are acknowledged.
      if (want < 0) {
        EXPECT_FALSE(cp.last()) << "seed " << seed;
      } else {
        ASSERT_TRUE(cp.last()) << "seed " << seed;
        EXPECT_EQ(cp.last()->seq, read[want].seq) << "seed " << seed;
      }
    }
    EXPECT_EQ(cp.pending(), 0u);
  }
}

TEST(CheckpointTest, OverflowGivesUpTheOldest) {
  checkpoint cp;
  // Filling up to the limit is not yet an overflow; the entry after that is the first to push one
  // out.
  for (uint64_t i = 1; i <= checkpoint::kMaxPending; i++) EXPECT_FALSE(cp.read({kBoot, i, i, i, ""}));
  EXPECT_TRUE(cp.read({kBoot, 0, 0, checkpoint::kMaxPending + 1, ""}));
  // The new entry took the place of the oldest, so the number pending stays at the limit.
  EXPECT_EQ(cp.pending(), checkpoint::kMaxPending);
  // Acknowledging the second passes the first, which is no longer waited for.
  EXPECT_TRUE(cp.acknowledge({kBoot, 2, 2, 2, ""}));
  EXPECT_EQ(cp.last()->seq, 2u);
}

TEST_F(InputTest, MoreThanTheBoundUnacknowledgedTellsOnceBeforeAndWarnsOnceAfterTheEnd) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "info");
  std::vector<TestEntry> entries;
  // Two entries above the limit make two overflows in the first pass, which shows that the message
  // is given once and not per overflow.
  for (size_t i = 0; i < checkpoint::kMaxPending + 2; i++) entries.push_back(host(kT0 + i, "m"));
  WriteJournal(dir / "x.journal", entries);
  auto o = opts();
  o.ReopenInterval = 10min;
  auto in = open(std::move(o));
  auto evs = drain(*in);
  EXPECT_EQ(evs.size(), checkpoint::kMaxPending + 2);
  // An overflow while catching up with existing entries is only worth an INFO. After the end has
  // been reached once, the same condition becomes a WARN.
  EXPECT_EQ(logs.CountLevel("INFO"), 1);
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
  // Past the end: a fresh file read by the next reader overflows again.
  WriteJournal(dir / "y.journal", {host(kT0 + 1000000, "a"), host(kT0 + 1000001, "b")});
  clock.Advance(11min);
  // These two entries are later than the whole first file, so the reopened reader returns them
  // alone. Nothing has been acknowledged, so each overflows again.
  EXPECT_EQ(drain(*in).size(), 2u);
  EXPECT_EQ(logs.CountLevel("INFO"), 1);
  EXPECT_EQ(logs.CountLevel("WARN"), 1);
  std::string id = evs[0]->AckID;
  EXPECT_EQ(logs.Count("WARN", "journal checkpoint of \"" + id +
                                   "\" waits on more than 65536 unacknowledged entries, no longer waiting on the oldest"),
            1);
}

TEST_F(InputTest, AfterCloseNextIsExhaustedAndAcknowledgementsStillSave) {
  WriteJournal(dir / "x.journal", {host(kT0, "a"), host(kT0 + 10, "b")});
  auto o = opts();
  // Longer than the test lets pass on its clock, so after the first save another one would be held
  // back if the input were still open.
  o.AckWriteInterval = 1h;
  auto in = open(std::move(o));
  auto evs = drain(*in);
  ASSERT_EQ(evs.size(), 2u);
  evs[0]->Ack();  // the first save happens at once
  ASSERT_TRUE(saver::Flush(60s));
  EXPECT_EQ(store->realtime(), kT0);
  ASSERT_TRUE(dynamic_cast<Closer&>(*in).Close());
  auto n = in->Next(Context());
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::Is(n.error(), ErrExhausted));
  // Close gives up reading, not the events already handed out: the second is still waited for.
  EXPECT_FALSE(dynamic_cast<AckWaiter&>(*in).IsFullyAcked());
  evs[1]->Ack();  // within the write interval, but closed: saved
  ASSERT_TRUE(saver::Flush(60s));
  EXPECT_EQ(store->realtime(), kT0 + 10);
  EXPECT_TRUE(dynamic_cast<AckWaiter&>(*in).IsFullyAcked());
}

TEST_F(InputTest, FailedSaveIsLoggedAndTheNextAdvanceSavesAgain) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "info");
  WriteJournal(dir / "x.journal", {host(kT0, "a"), host(kT0 + 10, "b")});
  auto in = open(opts());
  auto evs = drain(*in);
  ASSERT_EQ(evs.size(), 2u);
  store->failSaves = 1;
  evs[0]->Ack();
  ASSERT_TRUE(saver::Flush(60s));
  // The failure is logged with the position that was lost. It is not fatal, because the next
  // position replaces it.
  EXPECT_EQ(logs.Count("WARN", std::string("Failed to save pos={") + kBoot + " " + std::to_string(kT0) +
                                   " 1 1 } to ack database. disk full"),
            1);
  evs[1]->Ack();
  ASSERT_TRUE(saver::Flush(60s));
  EXPECT_EQ(store->realtime(), kT0 + 10);
  // PersistAckState saves the last position again.
  dynamic_cast<AckPersister&>(*in).PersistAckState();
  // The failed attempt isn't counted, which leaves the save after the second acknowledgement and
  // the one from PersistAckState. The count is read without a flush, so PersistAckState must have
  // finished its save before returning.
  EXPECT_EQ(store->saves, 2);
}

// The output's task hands out every acknowledgement: a save that hangs (a
// disk that stopped answering) holds none of them up, nor a stop past its
// deadline; the latest position is written once the disk answers.
struct heldCase {
  const char* name;
  bool container;
  // Lets GoogleTest print the case by name in its messages instead of dumping the bytes of the
  // struct.
  friend void PrintTo(const heldCase& c, std::ostream* os) { *os << c.name; }
};

class HeldSaveTest : public InputTest, public ::testing::WithParamInterface<heldCase> {};

TEST_P(HeldSaveTest, AcknowledgementsAndTheStopGoOnWhileASaveHangs) {
  const bool container = GetParam().container;
  auto ackDB = std::make_shared<memAckDB>();
  // Bound to the store this case uses, so the rest of the test is the same for host and container
  // positions.
  testsupport::WriteGate& gate = container ? ackDB->gate : store->gate;
  std::vector<TestEntry> entries;
  for (int i = 0; i < 3; i++)
    entries.push_back(container ? ctr(kT0 + i * 10, "c1", "m" + std::to_string(i)) : host(kT0 + i * 10, "m"));
  WriteJournal(dir / "x.journal", entries);
  auto o = opts();
  if (container) {
    o.ContainerID = "c1";
    o.Output = "out";
    o.AckDB = ackDB;
  }
  auto in = open(std::move(o));
  auto evs = drain(*in);
  ASSERT_EQ(evs.size(), 3u);
  gate.Hold();
  // Run on another thread so that an acknowledgement that blocks fails the test after 30 seconds
  // and doesn't hang it.
  auto acks = std::async(std::launch::async, [&] {
    for (auto& e : evs) e->Ack();
  });
  if (acks.wait_for(30s) != std::future_status::ready) {
    // The gate must open before the early return: the destructor of a future from std::async waits
    // for its task, which would otherwise be stuck for good.
    gate.LetGo();
    FAIL() << "an acknowledgement waited for the held save";
  }
  // Proves that a save really is hanging. Without this the test would also pass if no save had
  // been attempted.
  ASSERT_TRUE(gate.WaitsHeld(30s)) << "no save reached the store";
  // Being fully acknowledged depends on the acknowledgements alone, not on the position having
  // reached the store.
  EXPECT_TRUE(dynamic_cast<AckWaiter&>(*in).IsFullyAcked());

  // A stop past its deadline: the position is handed over, not waited for.
  pipeline::BeginStop(core::RealClock().Now());
  auto persisted = std::async(std::launch::async, [&] { dynamic_cast<AckPersister&>(*in).PersistAckState(); });
  // The outcome is kept and asserted after EndStop and LetGo, so that a failure doesn't return
  // with the stop still in force or the gate still closed.
  const bool stopped = persisted.wait_for(30s) == std::future_status::ready;
  pipeline::EndStop();
  gate.LetGo();
  ASSERT_TRUE(stopped) << "the stop waited for the held save";
  // Only now, with the gate open, can the writes finish; the stored position is looked at after
  // that.
  ASSERT_TRUE(saver::Flush(60s));
  const uint64_t last = kT0 + 20;
  if (container) {
    std::lock_guard lk(ackDB->mu);
    EXPECT_EQ((ackDB->rows[{"c1", "out"}].RealtimeUsec), last);
    // The held save, then one for every position acknowledged meanwhile.
    EXPECT_EQ(ackDB->saves, 2);
  } else {
    EXPECT_EQ(store->realtime(), last);
    EXPECT_EQ(store->saves, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, HeldSaveTest,
                         ::testing::Values(heldCase{"Host", false}, heldCase{"Container", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputTest, MissingDirectoryWarnsOnTheFirstOpeningOnly) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "debug");
  auto o = opts();
  o.Path = (tmp.path() / "gone").string();
  auto in = open(std::move(o));
  EXPECT_EQ(logs.Count("WARN", "cannot get stat of the path " + (tmp.path() / "gone").string()), 1);
  Context closing;
  closing.Closing = true;
  auto n = in->Next(closing);
  ASSERT_FALSE(n);
  // A closing context gets a failed read, not the end of the data, so a journal that couldn't be
  // opened isn't taken for one read to its end. With an ordinary context a vanished directory
  // gives ErrNoData, as the damaged journals test shows.
  EXPECT_TRUE(core::Is(n.error(), ErrReadFailed));
  EXPECT_EQ(n.error().Message(), "read failed before the end of the source: cannot open the journal at " +
                                     (tmp.path() / "gone").string());
  // The closing Next tried the directory again, and the repeated failure is told at DEBUG only.
  EXPECT_EQ(logs.Count("DEBUG", "cannot get stat of the path " + (tmp.path() / "gone").string()), 1);
}

// A damaged journal file beside good ones, and the directory removed and
// made again while reading: the good entries, then the new ones.
class BadJournals : public InputTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BadJournals, DamagedFilesAndARecreatedDirectory) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "info");
  WriteJournal(dir / "a.journal", {host(kT0, "a1"), host(kT0 + 10, "a2")});
  WriteJournal(dir / "b.journal", {host(kT0 + 20, "b1")});
  WriteJournal(dir / "c.journal", {host(kT0 + 30, "c1")});
  WriteJournal(dir / "e.journal", {host(kT0 + 35, "e1", {{"EXTRA", "overwritten"}})});
  {  // b: header overwritten; c: cut short; e: a field's name and "=" overwritten
    // Opened with "r+" so that the first 16 bytes are replaced in place and the rest of the file
    // keeps its size and content.
    FILE* f = std::fopen((dir / "b.journal").c_str(), "r+");
    std::fwrite("garbage!garbage!", 1, 16, f);
    std::fclose(f);
    std::filesystem::resize_file(dir / "c.journal", 300);
    std::fstream e(dir / "e.journal", std::ios::in | std::ios::out | std::ios::binary);
    // The stream buffer iterators read the whole file without setting the stream's end-of-file
    // state, so the same stream can be positioned and written below.
    std::string bytes((std::istreambuf_iterator<char>(e)), {});
    const size_t at = bytes.find("EXTRA=overwritten");
    ASSERT_NE(at, std::string::npos);
    e.seekp(static_cast<std::streamoff>(at));
    // Six bytes cover "EXTRA=" exactly. What remains is "######overwritten", which has no "=" and
    // so can't be split into a name and a value.
    e.write("######", 6);
  }
  auto o = opts();
  o.ReopenInterval = 10min;
  if (GetParam()) {
    o.Factory = [](const std::string& d) {
      ChildReaderOptions c;
      // The project's own binary serves as the child, so this mode covers the hand-over between
      // processes as well as the reading.
      c.Program = QUORVAND_BINARY;
      return OpenJournalAsChildReader(d, c);
    };
  }
  auto in = open(std::move(o));
  auto evs = drain(*in);
  // The unreadable files cost only their own entries: b1 and c1 are missing, and the rest come in
  // time order across the files.
  EXPECT_EQ(messages(evs), (std::vector<std::string>{"a1", "a2", "e1"}));
  // The damaged field is left out, the rest of its entry stands.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(text(*evs[2], "EXTRA"), "<absent>");
  // Said once each, the reasons included.
  EXPECT_EQ(logs.Count("WARN", "left out 1 unreadable fields of the journal entries in " + dir.string() + " (damaged files)"), 1) << logs.Text();
  // The endings "bad message" and "no data available" are the C library's texts for EBADMSG and
  // ENODATA, which tell the overwritten header from the truncated file.
  EXPECT_EQ(logs.Count("WARN", "cannot open the journal file " + (dir / "b.journal").string() + ", its entries are not read. bad message"), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "cannot open the journal file " + (dir / "c.journal").string() + ", its entries are not read. no data available"), 1)
      << logs.Text();
  std::filesystem::remove_all(dir);
  Context plain;
  clock.Advance(11min);
  auto n = in->Next(plain);
  ASSERT_FALSE(n);
  // The reopening finds no directory, but with a context that isn't closing this counts as nothing
  // to read for now, and the input stays usable.
  EXPECT_TRUE(core::Is(n.error(), ErrNoData));
  std::filesystem::create_directories(dir);
  WriteJournal(dir / "d.journal", {host(kT0 + 40, "d1")});
  // The clock isn't advanced again, so a failed reopening must be retried without waiting for
  // another interval. The new entry lies after the last one read, at kT0 + 35, and is therefore
  // delivered.
  EXPECT_EQ(messages(drain(*in)), (std::vector<std::string>{"d1"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, BadJournals, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Child" : "InProcess"; });

// A writer that logs a huge buffer as one field: the event carries the
// field cut at the maximum, the cut is warned with the unit and the field,
// and the next entry is read as it was written. Read in process and through
// the child, which cuts before it encodes.
class LargeFields : public InputTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Options that cut fields at max, read in process or through the child
  // as the parameter says.
  template <size_t max>
  auto cutAt() {
    auto o = opts();
    // This value only feeds the warning's text. The cutting is done by the reader, so the
    // factories below must be given the same maximum or the warning would name the wrong limit.
    o.MaxFieldBytes = max;
    if (GetParam()) {
      o.Factory = [](const std::string& d) {
        ChildReaderOptions c;
        c.Program = QUORVAND_BINARY;
        c.MaxFieldBytes = max;
        return OpenJournalAsChildReader(d, c);
      };
    } else {
      o.Factory = [](const std::string& d) {
        JournalOptions j;
        j.MaxFieldBytes = max;
        return OpenJournal(d, j);
      };
    }
    return o;
  }
};

TEST_P(LargeFields, AFieldLongerThanTheMaximumIsCutThereAndWarned) {
  constexpr size_t kMax = 64 << 10;
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "info");
  std::string big(8 << 20, 'x');
  // Marks each 4096-byte block with its own letter. The 65536 bytes that are kept span 16 blocks,
  // "a" to "p", so a block lost, repeated or out of place shows up in the comparison.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  WriteJournal(dir / "x.journal", {host(kT0, big, {{"_SYSTEMD_UNIT", "dump.service"}, {"PRIORITY", "6"}}),
                                   host(kT0 + 1, "small", {{"_SYSTEMD_UNIT", "dump.service"}})});
  auto o = cutAt<kMax>();
  auto in = open(std::move(o));
  auto evs = drain(*in);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Message.size(), kMax);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two 64 KiB strings.
  EXPECT_TRUE(evs[0]->Message.view() == std::string_view(big).substr(0, kMax)) << "the first bytes, as written";
  EXPECT_EQ(text(*evs[0], "systemd_unit"), "dump.service");
  EXPECT_EQ(text(*evs[0], "priority"), "6");
  EXPECT_EQ(evs[1]->Message, "small");
  EXPECT_EQ(logs.Count("WARN", "journal entry of \"dump.service\": field MESSAGE is longer than 65536 bytes "
                               "(fileInputLineMaxSize), cut there"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
}

// Fields each within the maximum but past what the entry may hold: each
// cut is told as what it is, apart from a cut at the maximum, and so are
// their sums.
TEST_P(LargeFields, FieldsCutToTheEntrysBudgetAreToldAsSuch) {
  constexpr size_t kMax = 64 << 10;
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "info");
  // Three of them fill what the fields besides the message may hold (3 x
  // kMax) but for less than 256 bytes; the seven after them keep 256.
  std::vector<std::pair<std::string, std::string>> fields{{"_SYSTEMD_UNIT", "dump.service"}};
  // Each value has 65472 bytes, below the maximum of 65536. Three take 196416 of the 196608 bytes
  // allowed and leave at most 192, so the remaining seven fall back to the 256 bytes each field
  // keeps.
  for (int i = 0; i < 10; ++i) fields.emplace_back("FIELD_" + std::to_string(i), std::string(kMax - 64, 'a' + i));
  WriteJournal(dir / "x.journal", {host(kT0, std::string(kMax + 1, 'm'), fields)});
  auto o = cutAt<kMax>();
  auto in = open(std::move(o));
  auto evs = drain(*in);
  ASSERT_EQ(evs.size(), 1u);
  // The message is one byte too long and is cut at the maximum. It has its own allowance and takes
  // nothing from the other fields' budget.
  EXPECT_EQ(evs[0]->Message.size(), kMax);
  EXPECT_EQ(logs.Count("WARN", "journal entry of \"dump.service\": field MESSAGE is longer than 65536 bytes "
                               "(fileInputLineMaxSize), cut there"),
            1)
      << logs.Text();
  const std::string budget = "196608 bytes of fields besides the message (3 x fileInputLineMaxSize)";
  // Seven fields are cut but five are reported singly; the other two go into the sum checked at
  // the end.
  EXPECT_EQ(logs.Count("field FIELD_"), 5) << "five told one by one\n" << logs.Text();
  EXPECT_EQ(logs.Count(" cut to 256 bytes, what its entry's " + budget + " had left for it (other fields took the rest)"),
            5)
      << logs.Text();
  // One warning for the message and five for the fields.
  EXPECT_EQ(logs.CountLevel("WARN"), 6) << logs.Text();
  // The sums are expected once the input is dropped, so it is released here and not at the end of
  // the test.
  in.reset();
  // The sums, each in its own words.
  EXPECT_EQ(logs.Count("2 more journal fields cut to their share of their entry's " + budget + " in " + dir.string()),
            1)
      << logs.Text();
  // The single cut at the maximum was already told on its own, so no sum of that kind may appear,
  // nor may the budget cuts be counted under it.
  EXPECT_EQ(logs.Count("more journal fields cut at "), 0) << logs.Text();
}

INSTANTIATE_TEST_SUITE_P(Modes, LargeFields, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Child" : "InProcess"; });

}}  // namespace
}  // namespace quorvand::pipeline::input::journald

/*
 * Exercises the daemon's start-up steps against real SQLite files in temporary folders: choosing
 * backends, opening or awaiting the state database, reading or creating the instance identity, and
 * saving positions through the acknowledgement database. Tests of the addon waits run the call on
 * a second thread and drive a fake clock from the test thread, so thirty seconds of retries pass
 * quickly. Damage tests first build a healthy database, then spoil its bytes on disk, open it
 * again and compare the files and log lines left behind. Lock tests start a separate sqlite3
 * process, because the error under test has to name another process. Handles are closed
 * explicitly, and several checks depend on whether the write-ahead log exists at that moment.
 */
#include "internal/daemon/startup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/database/configuration.h"
#include "core/database/errors.h"
#include "database/database.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "environment/context.h"
#include "pipeline/contracts.h"
#include "pipeline/output/factory.h"
#include "settings/store.h"
#include "tests/support/damage.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/read_file.h"

namespace quorvand::internal::daemon {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Runs f(ctx) with a context on a fake clock, advancing the clock by 100 ms
// whenever f waits on it. Returns f's result and the fake time that passed
// (at least the time f waited; a wake-up that is slow to leave its wait may
// add more).
template <typename F>
auto onFakeClock(F f) {
  // The call has to run on its own thread, since it blocks on the clock that this thread moves.
  // The lambda captures f and ctx by reference, which holds because fut.get() below finishes the
  // call before either goes out of scope.
  core::FakeClock clock;
  const core::WallTime start = clock.Now();
  core::Context ctx = core::WithClock(core::Background(), clock);
  auto fut = std::async(std::launch::async, [&] { return f(ctx); });
  while (fut.wait_for(0ms) != std::future_status::ready) {
    // The clock moves only when a waiter is seen, so a call that never waits reports 0 ms, and 300
    // tries with 299 waits report at least 29.9 s. The 20 ms limit lets the loop go back and
    // notice that f has returned without waiting again.
    if (clock.BlockUntilWaiters(1, 20ms)) clock.Advance(100ms);
  }
  auto result = fut.get();
  return std::make_pair(std::move(result), clock.Now() - start);
}

// With nullopt the GeneralDocker section stays null, which is a different input from a section
// that says false. The backend table tests both, and both must leave the docker backend out for
// kubernetes.
configuration::Configuration confWith(const std::string& environment, std::optional<bool> ownDockerWatcher) {
  configuration::Configuration c;
  c.General = std::make_shared<configuration::GeneralConfig>();
  c.General->Environment = environment;
  if (ownDockerWatcher) {
    c.GeneralDocker = std::make_shared<configuration::GeneralDockerConfig>();
    c.GeneralDocker->EnableOwnWatcher = *ownDockerWatcher;
  }
  return c;
}

TEST(BackendChoiceTest, EnvironmentNamePicksTheBackends) {
  struct Case {
    std::string env;
    std::optional<bool> ownWatcher;
    std::vector<std::string> want;
  };
  // Rows to keep when adding names: docker with its own watcher on still gives one docker entry,
  // openshift maps to the kubernetes backend, and "Linux" gives nothing because the match is
  // case-sensitive. Order matters too, as docker comes before kubernetes when both are chosen.
  const Case cases[] = {
      {"linux", std::nullopt, {"linux"}},
      {"macos", std::nullopt, {"macos"}},
      {"docker", true, {"docker"}},
      {"kubernetes", true, {"docker", "kubernetes"}},
      {"kubernetes", false, {"kubernetes"}},
      {"kubernetes", std::nullopt, {"kubernetes"}},
      {"openshift", true, {"docker", "kubernetes"}},
      {"openshift", std::nullopt, {"kubernetes"}},
      {"Linux", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"bsd", std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(backendNames(confWith(c.env, c.ownWatcher)), c.want) << c.env;
}

TEST(BackendChoiceTest, EachEnvironmentBuildsItsBackends) {
  LogCapture logs;
  auto linux = chooseBackends(confWith("linux", std::nullopt));
  ASSERT_EQ(linux.size(), 1u);
  EXPECT_EQ(linux[0]->Name(), "linux");
  EXPECT_EQ(logs.CountLevel("WARN"), 0);

  // The order of the result is checked through the indexes: docker sits at 0 and kubernetes at 1,
  // as backendNames lists them. The backends are created without being probed, so no cluster or
  // docker daemon is needed here.
  auto kube = chooseBackends(confWith("kubernetes", true));
  ASSERT_EQ(kube.size(), 2u);
  EXPECT_EQ(kube[0]->Name(), "docker");
  EXPECT_EQ(kube[1]->Name(), "kubernetes");
  auto docker = chooseBackends(confWith("docker", std::nullopt));
  ASSERT_EQ(docker.size(), 1u);
  EXPECT_EQ(docker[0]->Name(), "docker");
  auto mac = chooseBackends(confWith("macos", std::nullopt));
  ASSERT_EQ(mac.size(), 1u);
  EXPECT_EQ(mac[0]->Name(), "macos");
  EXPECT_EQ(logs.Count("runtime backend is not part of this build"), 0) << logs.Text();
  EXPECT_EQ(logs.Count("the kubernetes runtime backend is not part of this build"), 0);

  EXPECT_TRUE(chooseBackends(confWith("", std::nullopt)).empty());
}

// The Kubernetes backend the daemon makes hands out the user-defined
// Splunk outputs when [output.splunk] is configured: a splunkoutput
// resource of the cluster resolves, with the section's settings beneath.
TEST(BackendChoiceTest, KubernetesBackendResolvesUserDefinedSplunkOutputs) {
  testsupport::kubeapi::FakeAPIServer api;
  api.AddResource(testsupport::kubeapi::Nodes());
  testsupport::kubeapi::ResourceType outputs;
  outputs.group = "quorvand.example";
  outputs.kind = "SplunkOutput";
  outputs.plural = "splunkoutputs";
  outputs.singular = "splunkoutput";
  api.AddResource(outputs);
  // The node's name has to equal the NodeName set in the configuration below, and the token file
  // and CA file must come from this same fake server, or the probe would have nothing matching to
  // talk to.
  api.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1"}})");
  // The resource sets just the metrics index. The URL and token are left out on purpose, so
  // resolving it works only if the [output.splunk] section's values are laid beneath the
  // resource's own.
  api.Apply(R"({"apiVersion":"quorvand.example/v1","kind":"SplunkOutput",
    "metadata":{"name":"hec","namespace":"team-a"},"spec":{"defaultMetricsIndex":"team-m"}})");
  TempDir dir;
  auto conf = std::make_shared<configuration::Configuration>(confWith("kubernetes", std::nullopt));
  conf->General->FieldsSeparator = "_";
  conf->GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
  conf->GeneralKubernetes->ServiceURL = api.URL();
  conf->GeneralKubernetes->TokenPath = dir.Write("token", api.Token()).string();
  conf->GeneralKubernetes->CertPath = api.CAFile();
  conf->GeneralKubernetes->NodeName = "node-1";
  conf->GeneralKubernetes->Timeout = 10s;
  conf->OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
  conf->OutputSplunk->URL = "http://127.0.0.1:8088/services/collector/event/1.0";
  conf->OutputSplunk->Token = "section-token";
  auto backends = chooseBackends(*conf);
  ASSERT_EQ(backends.size(), 1u);
  environment::IdentityContext id;
  id.Configuration = conf;
  id.InfoTags = std::make_shared<pipeline::EventFields>();
  id.BaseFields = std::make_shared<pipeline::EventFields>();
  auto probe = backends[0]->Probe(id);
  ASSERT_TRUE(probe) << probe.error().Message();
  ASSERT_NE(probe->UserOutputFactory, nullptr);
  auto out = probe->UserOutputFactory->FindOutput("team-a", "hec", "splunk::user/team-a/hec");
  ASSERT_TRUE(out) << out.error().Message();
  // The factory returns the output through a general interface, and extra abilities are found by
  // dynamic_cast. Reading "team-m" back shows that the value came from the cluster resource, as
  // the section sets no metrics index.
  auto* defaulter = dynamic_cast<pipeline::MetricsIndexDefaulter*>(out->get());
  ASSERT_NE(defaulter, nullptr);
  EXPECT_EQ(defaulter->DefaultMetricsIndex(), "team-m");
  auto* closer = dynamic_cast<pipeline::Closer*>(out->get());
  ASSERT_NE(closer, nullptr);
  EXPECT_TRUE(closer->Close());
  EXPECT_FALSE(probe->UserOutputFactory->FindOutput("team-a", "missing", "splunk::user/team-a/missing"));
}

TEST(AckDBOptionsTest, FollowTheGeneralSettings) {
  struct Case {
    std::string name;
    bool addon;
    std::optional<core::Duration> cleanup;
    std::optional<bool> parentDirHash;
    core::Duration ttl;
    bool withoutParentDirHash;
    bool completeness;
  };
  // The addon row sets a clean-up of 2h and still expects a TTL of 0 and no completeness, so the
  // addon flag wins over the setting. For the parent directory hash, an unset value counts as on;
  // an explicit false is what sets WithoutParentDirHash.
  const Case cases[] = {
      {"defaults", false, std::nullopt, std::nullopt, kDefaultDBCleanup, false, true},
      {"cleanup set", false, 2h, std::nullopt, 2h, false, true},
      {"addon", true, 2h, std::nullopt, 0s, false, false},
      {"parent hash off", false, std::nullopt, false, kDefaultDBCleanup, true, true},
      {"parent hash on", false, std::nullopt, true, kDefaultDBCleanup, false, true},
  };
  EXPECT_EQ(kDefaultDBCleanup, 168h);
  for (const auto& c : cases) {
    configuration::GeneralConfig g;
    g.Addon = c.addon;
    // Assigned only when the case gives a value, so that the "defaults" row sees the field as
    // GeneralConfig creates it and the fallback of 168h is really what is measured.
    if (c.cleanup) g.DBCleanup = *c.cleanup;
    g.FileInputUseParentDirHash = c.parentDirHash;
    auto o = ackDBOptions(g);
    EXPECT_EQ(o.TTL, c.ttl) << c.name;
    EXPECT_EQ(o.WithoutParentDirHash, c.withoutParentDirHash) << c.name;
    EXPECT_EQ(o.Completeness, c.completeness) << c.name;
    EXPECT_FALSE(o.WithoutDevID) << c.name;
    EXPECT_FALSE(o.Shared) << c.name;
    EXPECT_TRUE(o.FirstHeartbeatInBackground) << c.name;
  }
}

// The data folder as the daemon holds it.
std::shared_ptr<const core::confined::DataFolder> held(const fs::path& dir) {
  // EXPECT is used since ASSERT can't appear in a function that returns a value. On failure the
  // caller gets a null folder, with the reason already recorded in the test output.
  auto folder = core::confined::DataFolder::Open(dir.string());
  EXPECT_TRUE(folder) << folder.error().Message();
  return folder ? *folder : nullptr;
}

TEST(OpenDatabaseTest, NormalInstanceCreatesAndMigrates) {
  TempDir dir;
  auto db = openDatabase(core::Background(), false, held(dir.path()));
  ASSERT_TRUE(db) << db.error().Message();
  settings::Store store(*db);
  // The version is read through the settings store, over the same handle: the migration keeps
  // db_version there, so one read shows that the tables exist and that the migration ran to its
  // end.
  EXPECT_EQ(store.GetInt64(core::Background(), "db_version"), database::kCurrentVersion);
  db->Close();
}

// Uses lstat, so a link would show its own mode and not its target's. A missing file gives 0,
// which makes a comparison with 0600 fail instead of passing unnoticed. The mask drops the file
// type and keeps the setuid, setgid and sticky bits.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The database, its write-ahead log and shared-memory file hold positions
// and the instance's identity: this account's alone, whatever the umask and
// whatever mode an older run left them with.
TEST(OpenDatabaseTest, TheDatabaseFilesAreReadableByTheDaemonAlone) {
  TempDir dir;
  // The umask belongs to the whole process. With 0 nothing is masked off at creation, so the 0600
  // seen later must come from the code and not from the environment. The old value is put back
  // right after the open, before an ASSERT can leave the test.
  const mode_t old = ::umask(0);
  {
    auto db = openDatabase(core::Background(), false, held(dir.path()));
    ::umask(old);
    ASSERT_TRUE(db) << db.error().Message();
    settings::Store store(*db);
    // A write is needed before the modes are read: the write-ahead log and the shared-memory file
    // are there while a connection is using the database, and closing the last connection normally
    // removes them.
    ASSERT_TRUE(store.SaveString(core::Background(), "instanceID", "x"));
    for (const char* f : {"db", "db-wal", "db-shm"}) EXPECT_EQ(modeOf(dir.path() / f), 0600u) << f;
    db->Close();
  }
  ::umask(old);
  // Plays the older run that left wider modes behind. The companions may be gone after the close,
  // hence the existence test; those still present get 0644, and the next open has to narrow them
  // again.
  for (const char* f : {"db", "db-wal", "db-shm"}) {
    if (fs::exists(dir.path() / f)) fs::permissions(dir.path() / f, fs::perms(0644));
  }
  auto again = openDatabase(core::Background(), false, held(dir.path()));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(modeOf(dir.path() / "db"), 0600u);
  settings::Store store(*again);
  ASSERT_TRUE(store.SaveString(core::Background(), "instanceID", "y"));
  for (const char* f : {"db", "db-wal", "db-shm"}) EXPECT_EQ(modeOf(dir.path() / f), 0600u) << f;
  again->Close();
}

// A link planted in place of the database, or of its write-ahead log, is
// refused; nothing is created or changed where it points.
TEST(OpenDatabaseTest, ALinkInPlaceOfADatabaseFileIsRefused) {
  for (const char* planted : {"db", "db-wal", "db-shm", "db-journal"}) {
    SCOPED_TRACE(planted);
    // Both kinds of target are needed. A dangling link that was followed would create the target,
    // while an existing target could have its mode or content changed without any new file showing
    // up.
    for (bool targetExists : {false, true}) {
      TempDir dir;
      auto data = dir.path() / "data";
      fs::create_directory(data);
      auto target = dir.path() / "elsewhere";
      if (targetExists) dir.Write("elsewhere", "");
      if (targetExists) fs::permissions(target, fs::perms(0644));
      fs::create_symlink(target, data / planted);
      auto db = openDatabase(core::Background(), false, held(data));
      EXPECT_FALSE(db);
      if (db) db->Close();
      EXPECT_EQ(fs::exists(target), targetExists);
      if (targetExists) {
        EXPECT_EQ(fs::file_size(target), 0u);
        EXPECT_EQ(modeOf(target), 0644u);
      }
      // SQLite forms companion names from the path it opens. Had the link been resolved first,
      // these files would appear beside the target, even if the target itself looked untouched.
      for (const char* f : {"elsewhere-wal", "elsewhere-shm", "elsewhere-journal"})
        EXPECT_FALSE(fs::exists(dir.path() / f)) << f;
      if (!db) {
        EXPECT_NE(db.error().Message().find("symbolic link"), std::string::npos) << db.error().Message();
      }
    }
  }
}

// A FIFO in place of the database or a companion is refused with its name,
// and the open never waits on it.
TEST(OpenDatabaseTest, AFIFOInPlaceOfADatabaseFileIsRefusedAndNeverWaitedOn) {
  for (const char* planted : {"db", "db-wal", "db-shm", "db-journal"}) {
    SCOPED_TRACE(planted);
    TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. If the
    // kind of file were not checked before a blocking open, this test would hang instead of
    // failing.
    ASSERT_EQ(::mkfifo((dir.path() / planted).c_str(), 0600), 0);
    auto db = openDatabase(core::Background(), false, held(dir.path()));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), "failed to initialize the database. " + (dir.path() / planted).string() +
                                        " is a FIFO, not a regular file: nothing is read or written through it; "
                                        "remove it");
  }
}

// The sqlite3 program holding the database `path` in the transaction that
// `begin` starts, kept there by a read of a FIFO nobody writes; ready once
// Holding() (a file it touches after the transaction has begun).
class DatabaseHolder {
 public:
  DatabaseHolder(const fs::path& path, const std::vector<std::string>& begin) {
    const fs::path never = side_.path() / "never";
    EXPECT_EQ(::mkfifo(never.c_str(), 0600), 0);
    // The exec makes sqlite3 take over the shell's process, so Pid() is the pid of the lock holder
    // itself. In the script $1 is the database, $2 the FIFO and $3 the marker file. The -cmd parts
    // run in order before the final .read, so the marker appears after the transaction has begun.
    // Each statement is wrapped in single quotes and must not contain one.
    std::string script = "exec sqlite3";
    for (const auto& sql : begin) script += " -cmd '" + sql + "'";
    script += " -cmd 'SELECT count(*) FROM sqlite_master' -cmd \".shell touch '$3'\" \"$1\" \".read '$2'\"";
    process_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "/bin/sh", "-c", script, "sh", path.string(), never.string(), (side_.path() / "began").string()});
  }
  // Waits (a generous while) until the transaction has begun.
  bool Holding() const {
    // Polls in real time, since the other process knows nothing of a fake clock: 6000 tries of 10
    // ms are about a minute. A false result usually means sqlite3 failed to start or to lock, so
    // callers print Output() with it.
    for (int i = 0; i < 6000; ++i) {
      if (fs::exists(side_.path() / "began")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  pid_t Pid() const { return process_->pid(); }
  std::string Output() const { return process_->Out() + process_->Err(); }

 private:
  // The order of these two members matters. Members are destroyed in reverse, so process_ goes
  // first, while the folder with the FIFO and the marker still exists; side_ is also ready before
  // the constructor body uses it.
  TempDir side_;
  std::unique_ptr<testsupport::Process> process_;
};

// Another process holding the database in an exclusive transaction: the
// open fails naming the file, the holder and what to do, beside SQLite's
// words.
TEST(OpenDatabaseTest, AnotherProcessHoldingTheDatabaseIsNamed) {
  TempDir dir;
  {
    auto db = openDatabase(core::Background(), false, held(dir.path()));
    ASSERT_TRUE(db) << db.error().Message();
    db->Close();
  }
  const std::string path = (dir.path() / "db").string();
  // In write-ahead-log mode BEGIN EXCLUSIVE alone still lets other connections read. Setting the
  // exclusive locking mode first makes the holder keep the file to itself, so the open fails and
  // not merely a later write.
  DatabaseHolder holder(path, {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE"});
  ASSERT_TRUE(holder.Holding()) << holder.Output();

  auto db = openDatabase(core::Background(), false, held(dir.path()));
  ASSERT_FALSE(db);
  const std::string m = db.error().Message();
  EXPECT_NE(m.find("another process holds the state database " + path + " (pid " + std::to_string(holder.Pid()) +
                   " \"sqlite3\")"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("end that process (or the transaction it keeps open), or give this quorvand a dataPath of its "
                   "own, and start again"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("5 - database is locked"), std::string::npos) << m;
}

// Fills the daemon's database of dir with enough settings to span pages
// beyond the first few, and closes it (its write-ahead log checkpointed).
void fillDatabase(const fs::path& dir) {
  auto db = openDatabase(core::Background(), false, held(dir));
  ASSERT_TRUE(db) << db.error().Message();
  settings::Store store(*db);
  // 400 values of 100 bytes are 40,000 bytes before any overhead, which is more than the 8 * 4096
  // = 32,768 checked below. The pages that the damage tests zero therefore exist and lie within
  // the file.
  for (int i = 0; i < 400; ++i)
    ASSERT_TRUE(store.SaveString(core::Background(), "key" + std::to_string(i), std::string(100, 'x')));
  db->Close();
  // The log must be gone before a test spoils pages. Pages still held in the log would be read
  // from there, and zeroing their copies in the main file could go unnoticed. A failed ASSERT here
  // ends only this helper, not the calling test.
  ASSERT_FALSE(fs::exists(dir / "db-wal"));
  ASSERT_GE(fs::file_size(dir / "db"), 8u * 4096);
}

// The files beside db whose names begin so, sorted.
std::vector<std::string> namesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  // Sorting gives callers fixed positions: a name comes before the same name with a suffix, so a
  // set-aside file is at index 0 and its "-wal" companion at index 1.
  std::sort(out.begin(), out.end());
  return out;
}

// A database that cannot answer is set aside once, kept for inspection and
// said in one ERROR; a new one takes its place, so that the next start
// finds a sound file and says nothing more. Rows: pages zeroed (what a lost
// flush leaves) and a file that is no database at all (heavier damage,
// which stopped the start before).
TEST(OpenDatabaseTest, ADamagedDatabaseIsSetAsideOnceAndANewOneMade) {
  for (bool wholeFile : {false, true}) {
    SCOPED_TRACE(wholeFile ? "no database at all" : "two zeroed pages");
    TempDir dir;
    fillDatabase(dir.path());
    if (wholeFile) {
      // 12,288 bytes without SQLite's header make the file fail as a database altogether. The
      // other branch leaves the first page whole, so that file still opens and the damage has to
      // be found by the integrity check.
      dir.Write("db", std::string(3 * 4096, 'z'));
    } else {
      ASSERT_TRUE(testsupport::ZeroPages(dir.path() / "db", 2, 2));
    }
    // Taken after the damage and before the open. Comparing it with the set-aside file shows that
    // the file was moved as found, without a repair or a checkpoint changing its bytes.
    const std::string before = testsupport::ReadFile(dir.path() / "db");
    LogCapture logs("", "info");
    auto db = openDatabase(core::Background(), false, held(dir.path()));
    ASSERT_TRUE(db) << db.error().Message() << logs.Text();
    settings::Store store(*db);
    EXPECT_FALSE(store.GetString(core::Background(), "key1"));  // a new file
    EXPECT_TRUE(store.SaveString(core::Background(), "instanceID", "new"));
    db->Close();

    auto aside = namesStartingWith(dir.path(), "db.damaged-");
    ASSERT_EQ(aside.size(), 1u) << logs.Text();
    EXPECT_EQ(testsupport::ReadFile(dir.path() / aside[0]), before);
    EXPECT_EQ(modeOf(dir.path() / aside[0]), 0600u);
    EXPECT_EQ(logs.CountLevel("ERROR"), 1) << logs.Text();
    EXPECT_EQ(logs.Count("the state database " + (dir.path() / "db").string() + " is damaged and cannot answer ("),
              1)
        << logs.Text();
    EXPECT_EQ(logs.Count("It is kept as " + (dir.path() / aside[0]).string() +
                         " for inspection and a new one is made in its place: the read positions saved in it are "
                         "lost, so every file is read from its start once"),
              1)
        << logs.Text();

    // The next start finds the new file sound: nothing is set aside again.
    auto again = openDatabase(core::Background(), false, held(dir.path()));
    ASSERT_TRUE(again) << again.error().Message();
    settings::Store kept(*again);
    EXPECT_EQ(kept.GetString(core::Background(), "instanceID"), "new");
    again->Close();
    // The log capture covers both starts, so a count that is still 1 means the second start added
    // neither an ERROR nor another set-aside file.
    EXPECT_EQ(namesStartingWith(dir.path(), "db.damaged-").size(), 1u);
    EXPECT_EQ(logs.CountLevel("ERROR"), 1) << logs.Text();
  }
}

// A crash leaves positions in the write-ahead log beside a file: the file
// set aside is the one found, with its log as found, not the two merged by
// the check.
TEST(OpenDatabaseTest, TheDatabaseSetAsideIsTheFileFoundWithItsLog) {
  TempDir dir;
  fillDatabase(dir.path());
  const fs::path snap = dir.path() / "snap";
  fs::create_directory(snap);
  {
    sqlite3* c = nullptr;
    // A plain SQLite connection is used to control the log. With automatic checkpoints off, the
    // 20,000 random bytes, about five pages of 4096, stay in the write-ahead log. The copies are
    // taken before sqlite3_close, because closing would merge the log into the file and delete it.
    ASSERT_EQ(sqlite3_open((dir.path() / "db").c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE later(x); "
                           "INSERT INTO later VALUES(randomblob(20000));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // What a process killed now leaves behind.
    fs::copy_file(dir.path() / "db", snap / "db");
    fs::copy_file(dir.path() / "db-wal", snap / "db-wal");
    sqlite3_close(c);
  }
  // The old shared-memory file goes as well and is not copied back, since it is an index of the
  // log that SQLite can rebuild. The pages are zeroed after the copy, so the log stays whole
  // beside a damaged file.
  for (const char* f : {"db", "db-wal", "db-shm"}) fs::remove(dir.path() / f);
  fs::copy_file(snap / "db", dir.path() / "db");
  fs::copy_file(snap / "db-wal", dir.path() / "db-wal");
  ASSERT_TRUE(testsupport::ZeroPages(dir.path() / "db", 2, 2));
  const std::string file = testsupport::ReadFile(dir.path() / "db");
  const std::string log = testsupport::ReadFile(dir.path() / "db-wal");
  ASSERT_FALSE(log.empty());

  LogCapture logs("", "info");
  auto db = openDatabase(core::Background(), false, held(dir.path()));
  ASSERT_TRUE(db) << db.error().Message() << logs.Text();
  db->Close();
  auto aside = namesStartingWith(dir.path(), "db.damaged-");
  ASSERT_EQ(aside.size(), 2u) << logs.Text();  // the file and its log
  EXPECT_EQ(testsupport::ReadFile(dir.path() / aside[0]), file);
  ASSERT_EQ(aside[1], aside[0] + "-wal");
  EXPECT_EQ(testsupport::ReadFile(dir.path() / aside[1]), log);
}

// Set-aside databases do not pile up: the newest few are kept (ordered by
// their time, not their spelling), the older ones go with their companions.
TEST(OpenDatabaseTest, OnlyTheNewestDamagedDatabasesAreKept) {
  TempDir dir;
  fillDatabase(dir.path());
  // By spelling, "1000" sorts before "900"; by time it is newer. With the file set aside now, five
  // sets exist and three are kept: the new one, 1000-1 and 1000. So 900 and 950 must go, each with
  // its "-wal" file.
  for (const char* old : {"db.damaged-900", "db.damaged-950", "db.damaged-1000", "db.damaged-1000-1"}) {
    dir.Write(old, "old");
    dir.Write(std::string(old) + "-wal", "old");
  }
  // What follows the prefix is not a number, so this file neither counts towards the three kept
  // nor may be removed.
  dir.Write("db.damaged-notes.txt", "an operator's");
  ASSERT_TRUE(testsupport::ZeroPages(dir.path() / "db", 2, 2));
  LogCapture logs("", "info");
  auto db = openDatabase(core::Background(), false, held(dir.path()));
  ASSERT_TRUE(db) << db.error().Message() << logs.Text();
  db->Close();
  const std::set<std::string> older = {"db.damaged-1000", "db.damaged-1000-1", "db.damaged-1000-1-wal",
                                       "db.damaged-1000-wal"};
  std::vector<std::string> kept, others;
  // The new file's name holds the current time and can't be written down in advance. Names not
  // listed in older are therefore gathered in others, which must hold that file and the note. It
  // has no log beside it, as fillDatabase closed the database cleanly.
  for (const auto& n : namesStartingWith(dir.path(), "db.damaged-")) (older.contains(n) ? kept : others).push_back(n);
  EXPECT_EQ(kept.size(), older.size()) << ::testing::PrintToString(others);
  // The one set aside now and the operator's note; the older two sets are
  // gone.
  ASSERT_EQ(others.size(), 2u) << ::testing::PrintToString(others);
  EXPECT_EQ(std::count(others.begin(), others.end(), "db.damaged-notes.txt"), 1);
  for (const auto& n : others) {
    EXPECT_FALSE(n.starts_with("db.damaged-900") || n.starts_with("db.damaged-950")) << n;
  }
  EXPECT_EQ(logs.Count("removed older damaged databases set aside (the newest 3 are kept): " +
                       (dir.path() / "db.damaged-900").string() + ", " +
                       (dir.path() / "db.damaged-900-wal").string() + ", " +
                       (dir.path() / "db.damaged-950").string() + ", " + (dir.path() / "db.damaged-950-wal").string()),
            1)
      << logs.Text();
}

// The check asks the file and changes nothing in a sound one.
TEST(OpenDatabaseTest, TheIntegrityCheckFindsZeroedPagesAndPassesASoundFile) {
  TempDir dir;
  fillDatabase(dir.path());
  auto folder = std::make_shared<const core::database::Folder>(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  const std::string path = (dir.path() / "db").string();
  // The result has two layers: the outer one says whether the check could run, the inner one is
  // empty for a sound file and holds the text of the damage otherwise. Testing only the outer
  // layer would take a damaged file for a sound one.
  auto sound = database::QuickCheckBeneath(folder, "db", path, true);
  ASSERT_TRUE(sound) << sound.error().Message();
  EXPECT_FALSE(*sound);
  ASSERT_TRUE(testsupport::ZeroPages(dir.path() / "db", 2, 2));
  for (bool readOnly : {true, false}) {
    auto damaged = database::QuickCheckBeneath(folder, "db", path, readOnly);
    ASSERT_TRUE(damaged) << damaged.error().Message();
    ASSERT_TRUE(*damaged);
    EXPECT_FALSE((*damaged)->empty());
  }
}

TEST(OpenDatabaseTest, AddonGivesUpAfterThirtySecondsOnAMissingFile) {
  TempDir dir;
  auto path = (dir.path() / "db").string();
  LogCapture logs("", "debug");
  auto folder = held(dir.path());
  auto [db, waited] = onFakeClock([&](const core::Context& ctx) { return openDatabase(ctx, true, folder); });
  ASSERT_FALSE(db);
  // openDatabase puts its own prefix before the text from openAddonDB, and the last lstat error
  // ends it. The next test calls openAddonDB directly and so expects the same sentence without the
  // prefix.
  EXPECT_EQ(db.error().Message(),
            "failed to initialize the database. the daemonset did not create and migrate the "
            "database " +
                path + " within 30s. lstat " + path + ": no such file or directory");
  EXPECT_GE(waited, 29900ms);  // 300 attempts, 299 waits between them
  EXPECT_EQ(logs.Count("waiting for the daemonset to create and migrate the database " + path + ". lstat "), 300);
}

TEST(OpenDatabaseTest, AddonWaitsWhileTheFileIsEmpty) {
  TempDir dir;
  // An empty file is treated as one the DaemonSet has created but not yet migrated. It has to be
  // waited for like a missing file, unlike a file with foreign content, which fails at once.
  auto path = dir.Write("db", "").string();
  auto folder = held(dir.path());
  auto [db, waited] = onFakeClock([&](const core::Context& ctx) { return openAddonDB(ctx, folder); });
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(),
            "the daemonset did not create and migrate the database " + path + " within 30s. the file is empty");
}

TEST(OpenDatabaseTest, AddonOpensOnceTheDaemonSetHasMigrated) {
  TempDir dir;
  auto path = (dir.path() / "db").string();
  core::FakeClock clock;
  core::Context ctx = core::WithClock(core::Background(), clock);
  auto folder = held(dir.path());
  auto fut = std::async(std::launch::async, [&] { return openAddonDB(ctx, folder); });
  // A few attempts find nothing; then the DaemonSet instance creates the file.
  for (int i = 0; i < 3; ++i) {
    // Each advance waits until the other thread is really blocked on the clock, so a step is not
    // spent before its wait has begun. Three rounds, 300 ms of fake time, leave most of the 300
    // tries for after the file appears.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(100ms);
  }
  auto writer = database::New(false, path, "startup-test-writer");
  ASSERT_TRUE(writer) << writer.error().Message();
  while (fut.wait_for(0ms) != std::future_status::ready) {
    if (clock.BlockUntilWaiters(1, 20ms)) clock.Advance(100ms);
  }
  auto db = fut.get();
  ASSERT_TRUE(db) << db.error().Message();
  db->Close();
  writer->Close();
}

TEST(OpenDatabaseTest, AddonStopsAtOtherOpenErrors) {
  TempDir dir;
  dir.Write("db", "this is not a database file, and it is long enough to be read as one");
  auto folder = held(dir.path());
  auto [db, waited] = onFakeClock([&](const core::Context& ctx) { return openAddonDB(ctx, folder); });
  ASSERT_FALSE(db);
  // Exactly 0 ms holds because the helper moves the clock only for a waiter. It shows that the
  // first try ended the loop, with no retry on an error that waiting can't cure.
  EXPECT_EQ(waited, 0ms);
  EXPECT_FALSE(core::Is(db.error(), database::ErrNotMigrated));
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is opened directly and not through openDatabase, so these tests depend only on
    // the settings store. If this fails, the fatal assertion in SetUp keeps the test body from
    // running with a null store_.
    auto db = database::New(false, (dir_.path() / "db").string(), "identity-test");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    store_ = std::make_unique<settings::Store>(db_);
  }
  void TearDown() override { db_.Close(); }

  TempDir dir_;
  core::database::Handle db_;
  std::unique_ptr<settings::Store> store_;
};

TEST_F(IdentityTest, FirstStartCreatesAndLaterStartsKeep) {
  // The odd nanoseconds are there to catch rounding: createdAt is compared for equality both when
  // it is created and after it is read back, so a store that kept whole seconds would fail.
  core::FakeClock clock(core::WallTime(std::chrono::seconds(1700000000)) + 123456789ns);
  core::Context ctx = core::WithClock(core::Background(), clock);
  auto first = seedInstanceIdentity(ctx, *store_, false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->InstanceID.size(), 26u);
  EXPECT_EQ(first->CreatedAt, clock.Now());
  EXPECT_EQ(store_->GetString(ctx, "instanceID"), first->InstanceID);

  // A day passes so that a second start which wrongly made a new createdAt would give a different
  // value.
  clock.Advance(24h);
  auto again = seedInstanceIdentity(ctx, *store_, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->InstanceID, first->InstanceID);
  EXPECT_EQ(again->CreatedAt, first->CreatedAt);

  // Nothing advances the clock during this call, so it can return only if the addon finds both
  // values on its first try.
  auto addon = seedInstanceIdentity(ctx, *store_, true);
  ASSERT_TRUE(addon);
  EXPECT_EQ(addon->InstanceID, first->InstanceID);
  EXPECT_EQ(addon->CreatedAt, first->CreatedAt);
}

TEST_F(IdentityTest, ReadErrorsOtherThanMissingAreReported) {
  // The key exists but holds bytes, not a string. That must be reported and not taken for a first
  // start, which would replace the instance's identity. The createdAt value is of the wrong type
  // too, and stays unreported until instanceID reads well, since that one is read first.
  ASSERT_TRUE(store_->SaveBytes(core::Background(), "instanceID", std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(store_->SaveInt64(core::Background(), "createdAt", 5));
  auto r = seedInstanceIdentity(core::Background(), *store_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to read instanceid from database. ", 0), 0u) << r.error().Message();

  ASSERT_TRUE(store_->SaveString(core::Background(), "instanceID", "X"));
  r = seedInstanceIdentity(core::Background(), *store_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to read createdAt from database. ", 0), 0u) << r.error().Message();
}

TEST_F(IdentityTest, AddonWaitsForTheDaemonSetAndGivesUp) {
  auto [r, waited] = onFakeClock([&](const core::Context& ctx) { return seedInstanceIdentity(ctx, *store_, true); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to read instanceid from database (addon). ", 0), 0u)
      << r.error().Message();
  EXPECT_GE(waited, 29900ms);
  EXPECT_FALSE(store_->GetString(core::Background(), "instanceID"));  // an addon never writes

  // With instanceID present its read succeeds at once, so the whole wait measured next belongs to
  // createdAt. Each value has a full wait of its own: 299 delays of 100 ms, or 29.9 s.
  ASSERT_TRUE(store_->SaveString(core::Background(), "instanceID", "ID"));
  auto [r2, waited2] = onFakeClock([&](const core::Context& ctx) { return seedInstanceIdentity(ctx, *store_, true); });
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message().rfind("failed to read createdAt from database (addon). ", 0), 0u)
      << r2.error().Message();
  EXPECT_GE(waited2, 29900ms);
}

TEST(AckDBTest, OpensOverTheStateDatabase) {
  TempDir dir;
  auto db = openDatabase(core::Background(), false, held(dir.path()));
  ASSERT_TRUE(db);
  configuration::GeneralConfig g;
  auto ack = newAckDB(g, *db);
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_TRUE((*ack)->KeepsDirectories());
  (*ack)->Close();

  g.DBCleanup = 10s;  // below the store's minimum: its own error comes back unchanged
  // Opened over the same handle after the first acknowledgement database was closed. The message
  // must begin with the store's own "db: ", so newAckDB may not put a prefix before it.
  auto bad = newAckDB(g, *db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("db: ", 0), 0u) << bad.error().Message();
  db->Close();
}

// A save while another process keeps a write transaction open on the
// database (its readers go on): it fails naming the file, the holder and
// what to do, beside SQLite's words.
TEST(AckDBTest, ASaveWhileAnotherProcessHoldsTheDatabaseNamesIt) {
  TempDir dir;
  auto folder = held(dir.path());
  auto db = openDatabase(core::Background(), false, folder);
  ASSERT_TRUE(db) << db.error().Message();
  configuration::GeneralConfig g;
  auto ack = newAckDB(g, *db, folder);
  ASSERT_TRUE(ack) << ack.error().Message();
  const pipeline::input::file::db::FileID id{.Dev = 1, .Inode = 2, .ParentDirHash = 3};
  // Saved before the holder starts, to show that this position can be written. The later failure
  // then comes from the lock and not from the id or the output name.
  ASSERT_TRUE((*ack)->SavePosForOutput(id, "out", {.Pos = 10}));

  const std::string path = (dir.path() / "db").string();
  {
    // BEGIN IMMEDIATE takes the write lock and leaves readers alone, so the failure shows up in
    // the save. The inner block ends the holder and releases its lock before the last save is
    // tried.
    DatabaseHolder holder(path, {"BEGIN IMMEDIATE"});
    ASSERT_TRUE(holder.Holding()) << holder.Output();
    auto saved = (*ack)->SavePosForOutput(id, "out", {.Pos = 20});
    ASSERT_FALSE(saved);
    const std::string m = saved.error().Message();
    EXPECT_NE(m.find("another process holds the state database " + path + " (pid " + std::to_string(holder.Pid()) +
                     " \"sqlite3\"): no position is saved while it does; end that process (or the transaction it "
                     "keeps open)"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("5 - database is locked"), std::string::npos) << m;
  }
  // Once it has ended, saves go on.
  EXPECT_TRUE((*ack)->SavePosForOutput(id, "out", {.Pos = 30}));
  (*ack)->Close();
  // The acknowledgement database works over this handle, so it is closed first and the handle
  // after it.
  db->Close();
}

TEST(FipsTest, NoLineOutsideFipsMode) {
  // The test machine's library does not run in FIPS mode.
  EXPECT_EQ(fipsLine(), std::nullopt);
}

}}  // namespace
}  // namespace quorvand::internal::daemon

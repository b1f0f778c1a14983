/*
 * Runs a Collector against a temporary configuration and data folder, then judges it by the files
 * left there, the members read back with libarchive and the captured log lines. ArchiveTest builds
 * the folders and the options; Spinner and Hoarder give the CPU and heap profiles something to
 * record. Several tests run an archive on its own task and poll the log with a time limit before
 * they call Close. Log texts and member order are compared exactly, so changing either in the
 * collector means changing them here.
 */
#include "internal/diag/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_conf.h"
#include "core/health/health.h"
#include "internal/diag/cpu_profile.h"
#include "tests/support/log_capture.h"

// This program runs on the executable's allocator with its settings (when
// the build has jemalloc), so that the archive takes a real heap profile.
extern "C" {
// jemalloc finds its settings through a global of exactly this name when it starts, before main,
// hence the C linkage.
extern const char* malloc_conf;
const char* malloc_conf = quorvand::kMallocConf;
}

namespace quorvand::internal::diag {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// One archive member as read back. mode includes the file type bits, so a regular file with
// permissions 0600 shows as 0100600.
struct Member {
  std::string name;
  int mode;
  int64_t mtime;
  int64_t uid, gid;
  std::string uname, gname;
  std::string data;
};

// Reads the archive back with libarchive as a user's tar would.
std::vector<Member> ReadArchive(const std::string& path) {
  std::vector<Member> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Not an ASSERT, as those cannot be used in a function that returns a value. If the open fails,
  // the caller also sees an empty list.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e;
  // Any result but ARCHIVE_OK ends the loop, an error as well as the end, so a damaged archive
  // shows up as missing members in the callers' name lists.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Member m{archive_entry_pathname(e), static_cast<int>(archive_entry_mode(e)), archive_entry_mtime(e),
             archive_entry_uid(e), archive_entry_gid(e),
             archive_entry_uname(e) ? archive_entry_uname(e) : "", archive_entry_gname(e) ? archive_entry_gname(e) : "",
             ""};
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  return out;
}

// Gives each test fresh folders. The process id in the name keeps test programs running at the
// same time apart, and leftovers under that name are removed first.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("diag-archive-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "conf");
    fs::create_directories(root_ / "data");
    fs::copy_file(fs::path(QUORVAND_SOURCE_DIR) / "conf/quorvand.conf", root_ / "conf/00-default.conf");
    // The password and the token contain the word canary, so one search for it in each member
    // shows whether a secret got through.
    WriteConf("[general]\ndataPath = " + (root_ / "data").string() +
              "\n[output.splunk]\nurl = https://u:canarypw@h/p?a=1&b=2\ntoken = canarytoken\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the whole file, so a test that writes a new text also drops the data path and the
  // secrets set in SetUp.
  void WriteConf(const std::string& text) { std::ofstream(root_ / "conf/50-test.conf") << text; }

  // Folder stays null, so each archive opens the data path by name. With ready false the start-up
  // path is missing, as in a daemon that is still starting.
  CollectorOptions Options(bool ready = true) {
    CollectorOptions o;
    o.ConfOptions.ConfFile = (root_ / "conf").string();
    o.Health = &health_;
    std::string startup = (root_ / "data").string();
    // Captures by value, because the collector calls this after Options has returned.
    o.StartupDataPath = [ready, startup]() -> std::optional<std::string> {
      if (!ready) return std::nullopt;
      return startup;
    };
    return o;
  }

  fs::path root_;
  core::health::Registry health_;
};

TEST_F(ArchiveTest, WritesMembersInOrderWithFixedHeadersAndNoSecrets) {
  std::ofstream(root_ / "data/crash.txt") << "panic: here\n";
  std::ofstream(root_ / "data/crash-previous.txt") << "";  // empty: left out
  // Gives liveness one detail line, which the check for an indented line after "liveness = ok"
  // needs.
  health_.Register("input.x", core::health::kLiveness, std::chrono::hours(1));
  testsupport::LogCapture logs;
  Collector c(Options());
  auto path = c.collectDiag(false);
  ASSERT_TRUE(path) << logs.Text();
  EXPECT_EQ(fs::path(*path).parent_path(), root_ / "data");
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with("diag-"));
  EXPECT_TRUE(path->ends_with(".tar.gz"));
  // The last 7 characters are ".tar.gz"; without them the path is the temporary name, which the
  // rename must have used up.
  EXPECT_FALSE(fs::exists(path->substr(0, path->size() - 7)));
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string base = path->substr(0, path->size() - 7);
  EXPECT_EQ(logs.Count("INFO", "creating diag file " + *path), 1) << logs.Text();
  EXPECT_EQ(logs.Count("INFO", "created diag file " + *path), 1) << logs.Text();

  auto members = ReadArchive(*path);
  std::vector<std::string> names;
  for (const auto& m : members) {
    names.push_back(m.name);
    EXPECT_EQ(m.mode, 0100600) << m.name;
    // The writer sets neither time nor owner, so these fields must be zero or empty and reveal
    // nothing of the machine.
    EXPECT_EQ(m.mtime, 0) << m.name;
    EXPECT_EQ(m.uid, 0);
    EXPECT_EQ(m.gid, 0);
    EXPECT_EQ(m.uname, "");
    EXPECT_EQ(m.gname, "");
    EXPECT_EQ(m.data.find("canary"), std::string::npos) << m.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tasks.txt", "metrics.txt", "info.txt", "dns.txt", "conf.json",
                                             "crash.txt"}));
  EXPECT_TRUE(members[0].data.starts_with("health.evaluatedAt = ")) << members[0].data;
  EXPECT_NE(members[0].data.find("\nliveness = ok\n  "), std::string::npos) << members[0].data;
  EXPECT_NE(members[0].data.find("\nreadiness = ok\n"), std::string::npos);
  // The summary ends with a newline and one more is added, so a blank line separates it from the
  // thread listing.
  EXPECT_NE(members[0].data.find("\n\nthreads: "), std::string::npos);
  EXPECT_NE(members[2].data.find("\ninfo = (not read: quorvand is still starting)\n"), std::string::npos)
      << members[2].data;
  EXPECT_TRUE(members[3].data.starts_with("resolver = ")) << members[3].data;
  EXPECT_NE(members[4].data.find(R"("URL": "https://REDACTED:REDACTED@h/p?a=REDACTED\u0026b=REDACTED")"),
            std::string::npos);
  // The token "canarytoken" has 11 characters, and only that length is shown.
  EXPECT_NE(members[4].data.find(R"("Token": "token-len-11")"), std::string::npos);
  EXPECT_EQ(members[5].data, "panic: here\n");
}

TEST_F(ArchiveTest, ConfigurationThatNoLongerLoadsLeavesOutConfJSON) {
  testsupport::LogCapture logs;
  Collector c(Options());
  // Written after the collector was built: the archive must notice it, since it loads the
  // configuration again. The data path then comes from the start-up value.
  WriteConf("[general]\nlogLevel = poisoned\n");
  auto path = c.collectDiag(false);
  ASSERT_TRUE(path) << logs.Text();
  std::vector<std::string> names;
  for (const auto& m : ReadArchive(*path)) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tasks.txt", "metrics.txt", "info.txt", "dns.txt"}));
  EXPECT_GE(logs.Count("failed to read conf, falling back to startup data path. "), 1);
  // The full stop after conf matters: it matches the message for the left-out conf.json but not
  // the fallback message, which goes on with a comma.
  EXPECT_EQ(logs.Count("failed to read conf. "), 1) << logs.Text();
}

TEST_F(ArchiveTest, VanishedDataPathGivesTheErrorAndNoFile) {
  testsupport::LogCapture logs;
  Collector c(Options());
  // The path differs from the start-up one and does not exist, so opening the folder fails before
  // a file is created.
  WriteConf("[general]\ndataPath = " + (root_ / "gone").string() + "\n");
  EXPECT_FALSE(c.collectDiag(false));
  EXPECT_EQ(logs.Count("failed to create diag file " + (root_ / "gone").string()), 1) << logs.Text();
  EXPECT_EQ(logs.Count("created diag file"), 0);
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

TEST_F(ArchiveTest, RequestsBeforeInitializationAreRefused) {
  testsupport::LogCapture logs;
  Collector c(Options(false));
  c.Request(false);
  EXPECT_FALSE(c.collectDiag(false));
  // One warning from each entry point, as both make this check themselves.
  EXPECT_EQ(logs.Count("WARN", "diag requested before daemon finished initializing; ignoring"), 2);
  EXPECT_TRUE(fs::is_empty(root_ / "data"));
}

// An empty suffix counts names without a dot, which is how an unfinished archive looks: "diag-17"
// counts, "crash.txt" does not.
int CountArchives(const fs::path& dir, std::string_view suffix) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (suffix.empty() ? name.find('.') == std::string::npos : name.ends_with(suffix)) ++n;
  }
  return n;
}

// Keeps a thread busy so that the CPU profile has samples.
class Spinner {
 public:
  Spinner()
      : t_([](std::stop_token st) {
          // volatile keeps the compiler from removing a loop whose result is not used. The
          // jthread's destructor stops and joins the thread.
          volatile uint64_t x = 0;
          while (!st.stop_requested()) x = x + 1;
        }) {}

 private:
  std::jthread t_;
};

// Once heap sampling is on, allocates and keeps memory, so that the heap
// profile has samples. jemalloc samples about one allocation per 512 KiB: of
// 32 blocks of 1 MiB, each is sampled with a chance of about 86%, so even a
// thread the scheduler starves puts samples in the profile once it runs.
class Hoarder {
 public:
  Hoarder()
      : t_([this](std::stop_token st) {
          using mallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);
          // Looked up at run time, so the test also links without jemalloc. The pointer is then
          // null, sampling stays false and the thread sleeps until it is stopped.
          auto mallctl = reinterpret_cast<mallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
          auto sampling = [&] {
            bool active = false;
            size_t size = sizeof active;
            return mallctl != nullptr && mallctl("prof.active", &active, &size, nullptr, 0) == 0 && active;
          };
          while (!st.stop_requested() && !sampling()) std::this_thread::sleep_for(std::chrono::microseconds(200));
          // Blocks allocated before sampling was on would not appear in the profile. A 1 MiB block
          // spans two sampling intervals of 512 KiB, so it is missed with chance e^-2, about 14%.
          for (int i = 0; i < 32 && !st.stop_requested(); ++i) kept_.push_back(std::make_unique<char[]>(1 << 20));
        }) {}

 private:
  // Must stay declared before t_: members are destroyed in reverse order, so the thread is joined
  // before the vector it fills goes away.
  std::vector<std::unique_ptr<char[]>> kept_;
  std::jthread t_;
};

// What a profiler makes of a profile: its text report and exit status.
std::pair<int, std::string> profilerText(const std::string& profiler, const fs::path& prof) {
  // Quoted: the checkout may live under a path with spaces.
  auto quoted = [](const std::string& s) {
    // A quote inside the text closes the string, adds an escaped quote and opens it again: a'b
    // becomes 'a'\''b'.
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  // The link is resolved here, because in the command /proc/self would mean the process reading it
  // and not this test. Error output is merged in so that a failed check can show it.
  std::string cmd = profiler + " --text " + quoted(fs::read_symlink("/proc/self/exe").string()) + " " +
                    quoted(prof.string()) + " 2>&1";
  std::string out;
  // Stays -1 if the command cannot be started; otherwise it is the wait status, which is 0 only
  // for a normal exit with code 0.
  int status = -1;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    status = ::pclose(f);
  }
  return {status, out};
}

TEST_F(ArchiveTest, ProfilesGiveCPUAndHeapProfilesThatProfilersRead) {
  testsupport::LogCapture logs;
  CollectorOptions o = Options();
  // Long enough that a loaded machine still gives the spinner CPU samples.
  o.ProfileDuration = std::chrono::seconds(1);
  Collector c(o);
  std::optional<std::string> path;
  {
    // Both helpers live through the whole collection and are joined at the end of this block,
    // before the results are examined.
    Spinner spin;
    Hoarder hoard;
    path = c.collectDiag(true);
  }
  ASSERT_TRUE(path) << logs.Text();
  EXPECT_EQ(logs.Count("failed to collect profile.pprof"), 0) << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "failed to collect trace.pprof. this build has no execution tracer"), 1);
  auto members = ReadArchive(*path);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  // Test programs have jemalloc only in builds that link it.
  const bool jemalloc = ::dlsym(RTLD_DEFAULT, "mallctl") != nullptr;
  if (!jemalloc) {
    EXPECT_EQ(logs.Count("WARN", "failed to collect heap.pprof. this build's allocator has no heap profiler (no jemalloc)"), 1)
        << logs.Text();
    // ASSERT, not EXPECT: the checks below index members by position, which is only valid if the
    // list is exactly this one.
    ASSERT_EQ(names, (std::vector<std::string>{"tasks.txt", "profile.pprof", "metrics.txt", "info.txt", "dns.txt",
                                               "conf.json"}));
  } else {
    EXPECT_EQ(logs.Count("failed to collect heap.pprof"), 0) << logs.Text();
    ASSERT_EQ(names, (std::vector<std::string>{"tasks.txt", "profile.pprof", "heap.pprof", "metrics.txt", "info.txt",
                                               "dns.txt", "conf.json"}));
    EXPECT_EQ(members[2].mode, 0100600);
    EXPECT_TRUE(members[2].data.starts_with("heap_v2/")) << members[2].data.substr(0, 100);
    auto heap = root_ / "heap.pprof";
    std::ofstream(heap, std::ios::binary) << members[2].data;
    const std::string profiler = std::system("command -v jeprof >/dev/null 2>&1") == 0 ? "jeprof" : "google-pprof";
    auto [status, out] = profilerText(profiler, heap);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Total: "), std::string::npos) << out;
    // A readable profile without samples would pass the checks above, so a total of zero is ruled
    // out too.
    EXPECT_EQ(out.find("Total: 0.0 MB"), std::string::npos) << out;
    // Sampling is off again.
    bool active = true;
    size_t size = sizeof active;
    using mallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);
    auto mallctl = reinterpret_cast<mallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
    ASSERT_EQ(mallctl("prof.active", &active, &size, nullptr, 0), 0);
    EXPECT_FALSE(active);
  }
  EXPECT_EQ(members[1].mode, 0100600);
  auto prof = root_ / "profile.pprof";
  std::ofstream(prof, std::ios::binary) << members[1].data;
  auto [status, out] = profilerText("google-pprof", prof);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;
  EXPECT_NE(out.find(" samples"), std::string::npos) << out;
}

TEST_F(ArchiveTest, ARequestDuringAProfiledArchiveIsIgnored) {
  testsupport::LogCapture logs;
  CollectorOptions o = Options();
  o.ProfileDuration = std::chrono::milliseconds(200);
  Collector c(o);
  // The flag is taken before this returns, and the profile runs for 200 ms, so the next request
  // meets an archive in progress.
  c.Request(true);
  c.Request(false);
  EXPECT_EQ(logs.Count("WARN", "diag already in progress; ignoring this signal"), 1);
  // Waits up to about a minute. Closing earlier would cancel the archive that is counted below.
  for (int i = 0; i < 6000 && logs.Count("created diag file") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c.Close();
  EXPECT_EQ(CountArchives(root_ / "data", ".tar.gz"), 1) << logs.Text();
}

TEST_F(ArchiveTest, AnotherCPUProfileLeavesOutProfileAtOnce) {
  std::stop_source other;
  // Holds the process's CPU profiler until other is stopped, so the archive's own profile cannot
  // start.
  std::jthread running([&] { (void)CPUProfile(std::chrono::hours(1), other.get_token()); });
  for (int i = 0; i < 6000 && !CPUProfileRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  testsupport::LogCapture logs;
  CollectorOptions o = Options();
  o.ProfileDuration = std::chrono::hours(1);  // never reached: it cannot start
  Collector c(o);
  auto path = c.collectDiag(true);
  // Must come before the first ASSERT: if that returned early, the destructor of running would
  // join a thread still profiling for an hour, as its own stop request does not reach other.
  other.request_stop();
  ASSERT_TRUE(path) << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "failed to collect profile.pprof. cpu profiling already in use"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "failed to collect trace.pprof. this build has no execution tracer"), 1);
  // The heap profile does not wait for the CPU profiler.
  std::vector<std::string> names;
  for (const auto& m : ReadArchive(*path)) names.push_back(m.name);
  std::vector<std::string> want{"tasks.txt", "metrics.txt", "info.txt", "dns.txt", "conf.json"};
  // The heap profile comes right after tasks.txt, since the CPU profile that would stand between
  // them is left out.
  if (::dlsym(RTLD_DEFAULT, "mallctl") != nullptr) want.insert(want.begin() + 1, "heap.pprof");
  EXPECT_EQ(names, want);
}

TEST_F(ArchiveTest, CloseDuringTheProfileEndsAtOnceAndLeavesNothing) {
  testsupport::LogCapture logs;
  CollectorOptions o = Options();
  o.ProfileDuration = std::chrono::hours(1);
  Collector c(o);
  c.Request(true);
  // This line is logged before the file is opened, so Close may arrive shortly before the profile
  // or during it. Both must end quickly and leave the folder empty.
  for (int i = 0; i < 6000 && logs.Count("creating diag file") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  c.Close();
  EXPECT_TRUE(fs::is_empty(root_ / "data")) << logs.Text();
  EXPECT_EQ(logs.Count("created diag file"), 0);
  EXPECT_FALSE(CPUProfileRunning());
}

TEST_F(ArchiveTest, RequestRunsOnItsOwnTask) {
  testsupport::LogCapture logs;
  Collector c(Options());
  c.Request(false);
  for (int i = 0; i < 2000 && logs.Count("created diag file") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c.Close();
  EXPECT_EQ(CountArchives(root_ / "data", ".tar.gz"), 1) << logs.Text();
  c.Request(false);  // the flag was released when the first ended
  // The second archive may finish or be canceled; the test only asks that it was not refused.
  c.Close();
  EXPECT_EQ(logs.Count("diag already in progress; ignoring this signal"), 0);
}

TEST_F(ArchiveTest, CloseCancelsARunningArchiveAndLeavesNoPartialFile) {
  testsupport::LogCapture logs;
  // Stopping at once, 20 times over, lets the cancel fall at different points of the archive.
  for (int i = 0; i < 20; ++i) {
    Collector c(Options());
    c.Request(false);
    c.Close();
  }
  // Each request either finished before the cancel or left nothing behind.
  EXPECT_EQ(CountArchives(root_ / "data", ""), 0) << logs.Text();
  // The success line is logged after the rename, so the number of finished files must equal the
  // number of those lines.
  EXPECT_EQ(CountArchives(root_ / "data", ".tar.gz"), logs.Count("created diag file"));
}

}}  // namespace
}  // namespace quorvand::internal::diag

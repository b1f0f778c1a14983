/*
 * Supports the rotated input tests with stores, inputs, log content and a volume small enough to
 * fill. The store fixtures register a named database configuration, open acknowledgement stores on
 * its handle and remove the configuration when destroyed. Content helpers produce predictable
 * lines and gzip files, and read them back for comparison. For disk pressure, RunOnSmallVolume()
 * runs a scenario in a forked child and returns its failures as text; the SmallVolume it passes
 * tells FillTo() how to measure free space.
 */
#include "pipeline/input/file/rotated/rotated_testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/input/file/rotated/patterns.h"

namespace quorvand::pipeline::input::file::rotated::testing {

SQLiteStore::SQLiteStore() {
  // The counter gives each store in the process its own configuration name (rotated-test-0,
  // rotated-test-1), so one store's destructor can't remove another's configuration.
  static std::atomic<int> seq{0};
  config_ = "rotated-test-" + std::to_string(seq.fetch_add(1));
  auto h = database::New(false, (dir.path() / "db").string(), config_);
  EXPECT_TRUE(h) << h.error().Message();
  if (h) db_ = *h;
}

SQLiteStore::~SQLiteStore() {
  (void)db_.Close();
  core::database::RemoveConfiguration(config_);
}

// The fixture's clock is used only if the caller set none. On failure the test is marked failed
// and null is returned.
std::unique_ptr<db::SQLiteAckDB> SQLiteStore::Open(db::Options o) {
  if (o.clock == nullptr) o.clock = &clock;
  auto s = db::NewAckDB(db_, o);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return nullptr;
  return std::move(*s);
}

// Failures go to err and leave store null instead of failing a test, so the caller must check
// store. The database lies under dir, which lets a later process open the same rows.
DirStore::DirStore(const std::string& dir, const std::string& n, bool completeness) : name(n) {
  auto h = database::New(false, dir + "/db", name);
  if (!h) {
    err = h.error().Message();
    return;
  }
  handle = *h;
  auto s = db::NewAckDB(handle, {.Completeness = completeness});
  if (!s) {
    err = s.error().Message();
    return;
  }
  store = std::move(*s);
}

// The acknowledgement store is closed before the handle it was opened on.
DirStore::~DirStore() {
  if (store) (void)store->Close();
  (void)handle.Close();
  core::database::RemoveConfiguration(name);
}

// Replaces existing content. The temporary stream is destroyed at the end of its statement, so the
// data is written out before the path is returned.
std::string LogDirTest::write(const std::string& name, const std::string& content) {
  std::filesystem::create_directories(dir());
  std::ofstream(dir() + "/" + name, std::ios::binary) << content;
  return dir() + "/" + name;
}

Config LogDirTest::kubelet(const std::string& live, bool earlier) {
  using namespace std::chrono_literals;
  return Config{.Path = live,
                .Pattern = KubeletLogPattern(dir()),
                .AscendingOrder = true,
                .EarlierLiveFiles = earlier,
                .Polling = 5ms,
                .AckDB = ackdb_.get(),
                .Reader = {.Polling = 5ms, .AckWait = 30s}};
}

std::shared_ptr<Input> LogDirTest::make(Config cfg) {
  auto in = New(std::move(cfg));
  EXPECT_TRUE(in) << in.error().Message();
  return in ? *in : nullptr;
}

// A failed Initialize is recorded as a test failure, but the input is still returned; null means
// that New failed.
std::shared_ptr<Input> Started(Config cfg, const pipeline::Context& ctx) {
  auto in = New(std::move(cfg));
  EXPECT_TRUE(in) << in.error().Message();
  if (!in) return nullptr;
  EXPECT_TRUE((*in)->Initialize(ctx));
  return *in;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace quorvand::pipeline::input::file::rotated::testing

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fsstat/fsstat.h"
#include "pipeline/input/file/file.h"

namespace quorvand::pipeline::input::file::rotated::testing {

// The path travels as $0, so the shell doesn't parse spaces or quotes in it; level is spliced in
// unquoted and may be empty. Appending adds a further gzip member to the file.
void Gzip(const std::string& path, const std::string& content, const std::string& level, bool append) {
  auto r = testsupport::Run({"/bin/sh", "-c", "gzip -c " + level + (append ? " >> \"$0\"" : " > \"$0\""), path},
                            {.env = {}, .unset_env = {}, .input = content});
  ASSERT_EQ(r.status, 0) << r.err;
}

compressedCopy LookAt(const std::string& path) {
  compressedCopy c;
  c.path = path;
  auto st = file::Stat(path);
  EXPECT_TRUE(st) << st.error().Message();
  if (!st) return c;
  c.id = st->ID;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  auto len = static_cast<int64_t>(in.tellg());
  if (len >= 4) {
    in.seekg(len - 4);
    unsigned char b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    // A gzip member ends with its uncompressed length, little-endian, modulo 2^32: 600 is stored
    // as 58 02 00 00, read as 88 + 2 * 256. After an append this covers the last member only.
    c.size = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  return c;
}

// A line depends only on its index, so Lines(5, 0) followed by Lines(2, 5) equals Lines(7, 0).
std::string Lines(int n, int from) {
  std::string s;
  s.reserve(static_cast<size_t>(n) * 90);
  for (int i = from; i < from + n; i++) {
    s += fmt::format("2024-05-01T10:00:00.{:09d}Z stdout F line {} of the generation, value={:x}\n", i % 1000000000,
                     i, static_cast<uint64_t>(i) * 2654435761u);
  }
  return s;
}

// pread leaves the descriptor's own offset alone, so a reader sharing it is not disturbed. An
// error ends the loop like end of file.
std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t r = ::pread(fd, buf, sizeof buf, off);
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
    off += r;
  }
  return s;
}

// The order is whatever the directory yields, and a directory that can't be opened gives an empty
// list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    v.push_back(it->path().filename().string());
  }
  return v;
}

void FillTo(const SmallVolume& vol, int percentFree) {
  auto space = [&]() -> Space {
    if (vol.freeSpace) {
      auto sp = vol.freeSpace(vol.dir);
      return sp ? *sp : Space{};
    }
    const auto sp = std::filesystem::space(vol.dir);
    return Space{.Free = sp.available, .Total = sp.capacity};
  };
  const Space now = space();
  // Dividing first keeps the product from overflowing: for a total of 1050 and 10 percent, 100 + 5
  // = 105.
  const uint64_t keep = now.Total / 100 * static_cast<uint64_t>(percentFree) +
                        (now.Total % 100) * static_cast<uint64_t>(percentFree) / 100;
  if (now.Free <= keep) return;
  const uint64_t target = now.Free - keep;
  std::ofstream filler(vol.dir + "/filler", std::ios::binary | std::ios::app);
  const std::string block(1 << 16, 'f');
  // Writes whole blocks only, so it stops short of the target rather than passing it: 200000 bytes
  // become 3 blocks, 196608.
  for (uint64_t n = 0; n + block.size() <= target; n += block.size()) filler << block;
}

// Each line keeps its newline, and the content must end with one. Empty content gives no lines.
std::vector<std::string> LinesOf(const std::string& s) {
  std::vector<std::string> v;
  for (size_t start = 0; start < s.size();) {
    const size_t nl = s.find('\n', start);
    v.push_back(s.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return v;
}

std::string RunOnSmallVolume(uint64_t bytes, const std::function<std::string(const SmallVolume&)>& scenario) {
  testsupport::TempDir tmp;
  const std::string mountPoint = (tmp.path() / "vol").string();
  std::filesystem::create_directories(mountPoint);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    SmallVolume vol{.dir = mountPoint, .freeSpace = nullptr, .size = bytes};
    const std::string opts = fmt::format("size={}", bytes);
    // The mounts are made private before the tmpfs is added, so it stays invisible outside the
    // child. Any step that fails selects the fallback below.
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted) {
      // Without a tmpfs of its own the scenario sees a volume of `bytes`
      // whose use grows with the real filesystem's.
      auto base = core::fsstat::Stat(mountPoint);
      const uint64_t usedAtStart = base ? base->Total - base->Avail : 0;
      vol.freeSpace = [bytes, usedAtStart](const std::string& p) -> core::Result<Space> {
        auto st = core::fsstat::Stat(p);
        if (!st) return core::Fail(st.error());
        // Clamped at 0 because use may also fall. With bytes 1000 and use rising from 500 to 700,
        // 800 are reported free.
        const uint64_t grown = st->Total - st->Avail > usedAtStart ? st->Total - st->Avail - usedAtStart : 0;
        return Space{.Free = grown >= bytes ? 0 : bytes - grown, .Total = bytes};
      };
    }
    std::string failures = scenario(vol);
    if (!mounted) failures = "[plain directory] " + failures;
    (void)!::write(fds[1], failures.data(), failures.size());
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Drains the pipe before waitpid; a child blocked on a full pipe would otherwise never exit.
  for (;;) {
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child ended with status {}: {}", status, out);
  // The prefix alone means that the fallback ran without failures.
  if (out == "[plain directory] ") return "";
  return out;
}

}  // namespace quorvand::pipeline::input::file::rotated::testing

#include "core/lazylib/library.h"

// Has to precede curl.h, which tests it when deciding whether to wrap the variadic calls in
// type-checking macros.
#define CURL_DISABLE_TYPECHECK 1
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvand::core::lazylib {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// Owns a fresh directory for one test. The destructor removes it with its contents, also when a
// failed ASSERT returns from the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lazylib-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable buffer, and returns that same buffer;
    // path_ copies the text and so outlives tmpl.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// libcurl may deliver a body in several pieces, without a terminating null, so the bytes are
// appended by length. Returning a count other than size * n would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A write callback that also resumes its own transfer, as the HTTP client
// does for a paused upload: the pause call is forwarded from inside libcurl.
struct Resuming {
  CURL* easy = nullptr;
  std::string body;
  // Starts as an error so that the later check for CURLE_OK also proves that the callback ran.
  CURLcode pause = CURLE_RECV_ERROR;
};
size_t collectResuming(char* data, size_t size, size_t n, void* self) {
  auto* r = static_cast<Resuming*>(self);
  r->pause = curl_easy_pause(r->easy, CURLPAUSE_CONT);
  r->body.append(data, size * n);
  return size * n;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test reads it.
void writeFile(const fs::path& p, const std::string& body) { std::ofstream(p, std::ios::binary) << body; }

// EXPECT_EXIT runs the statement in a child process and matches the child's standard error, so the
// _exit(1) in die leaves the test program running.
TEST(LazyLibraryTest, MissingLibraryEndsTheProcessNamingIt) {
  EXPECT_EXIT(Library("libquorvand-absent.so.0"), testing::ExitedWithCode(1),
              "cannot load libquorvand-absent.so.0");
}

TEST(LazyLibraryTest, MissingFunctionEndsTheProcessNamingIt) {
  EXPECT_EXIT(
      {
        Library lib("libz.so.1");
        lib.Get<void (*)()>("quorvand_no_such_function");
      },
      testing::ExitedWithCode(1), "cannot find quorvand_no_such_function in libz.so.1");
}

// The setters forward their argument by the option's type range: a string
// (object pointer), callbacks (function pointers), a long and a curl_off_t
// each change what the transfer returns when they arrive intact.
TEST(LazyCurlTest, EasyTransferForwardsEveryKindOfOption) {
  TempDir dir;
  writeFile(dir.path() / "f.txt", "hello world");
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  std::string url = "file://" + (dir.path() / "f.txt").string();
  std::string body;
  // The fields have the exact types libcurl expects, because an argument passed through "..."
  // isn't converted to what the option needs.
  struct Case {
    curl_off_t resume;
    long nobody;
    std::string want;
  };
  // "hello world" has 11 bytes. Offset 6 skips "hello " and leaves the 5 bytes of "world"; with
  // nobody = 1 the same request delivers nothing. An offset lost on the way would give 11 bytes in
  // the second case.
  for (const Case& c : {Case{0, 0, "hello world"}, Case{6, 0, "world"}, Case{6, 1, ""}}) {
    body.clear();
    // Clears the options of the previous case but keeps the handle, so all of them are set again
    // below.
    curl_easy_reset(h);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, c.resume), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_NOBODY, c.nobody), CURLE_OK);
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK) << c.resume;
    EXPECT_EQ(body, c.want) << c.resume << " " << c.nobody;
    // -1 matches none of the expected sizes 11, 5 and 0, so an output pointer that went astray
    // would be noticed.
    curl_off_t got = -1;
    ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got), CURLE_OK);
    EXPECT_EQ(got, static_cast<curl_off_t>(c.want.size()));
  }
  // A missing file: the error code and its text come from libcurl.
  curl_easy_setopt(h, CURLOPT_URL, ("file://" + (dir.path() / "absent").string()).c_str());
  // libcurl keeps its own copy of the URL, so the temporary string that held it may already be
  // gone.
  CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_FILE_COULDNT_READ_FILE);
  EXPECT_STREQ(curl_easy_strerror(rc), "Couldn't read a file:// file");
  curl_easy_cleanup(h);
}

TEST(LazyCurlTest, MultiTransferAndHeaderListsForward) {
  TempDir dir;
  writeFile(dir.path() / "m.txt", "multi body");
  CURLM* m = curl_multi_init();
  ASSERT_NE(m, nullptr);
  // The L matters: the setter reads a long for this option, and a plain 3 would be passed as an
  // int.
  ASSERT_EQ(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 3L), CURLM_OK);
  CURL* h = curl_easy_init();
  std::string url = "file://" + (dir.path() / "m.txt").string();
  Resuming out;
  out.easy = h;
  curl_slist* headers = curl_slist_append(nullptr, "X-One: 1");
  headers = curl_slist_append(headers, "X-Two: 2");
  ASSERT_NE(headers, nullptr);
  EXPECT_STREQ(headers->next->data, "X-Two: 2");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl stores the list pointer without copying the list, so the list is freed only after the
  // transfer has ended.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectResuming);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  ASSERT_EQ(curl_multi_add_handle(m, h), CURLM_OK);
  int running = 1;
  // Bounded so that a stalled transfer fails the test instead of hanging it: 1000 rounds of at
  // most 100 ms of polling make about 100 seconds.
  for (int i = 0; running > 0 && i < 1000; ++i) {
    ASSERT_EQ(curl_multi_perform(m, &running), CURLM_OK);
    if (running > 0) {
      ASSERT_EQ(curl_multi_poll(m, nullptr, 0, 100, nullptr), CURLM_OK);
    }
  }
  int left = 0;
  CURLMsg* msg = curl_multi_info_read(m, &left);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->msg, CURLMSG_DONE);
  // The outcome of the transfer itself is reported here; curl_multi_perform's result covers just
  // the multi handle. The message belongs to that handle, so it is read before the easy handle is
  // removed.
  EXPECT_EQ(msg->data.result, CURLE_OK);
  EXPECT_EQ(out.body, "multi body");
  EXPECT_EQ(out.pause, CURLE_OK);
  EXPECT_EQ(curl_multi_wakeup(m), CURLM_OK);
  EXPECT_EQ(curl_multi_remove_handle(m, h), CURLM_OK);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  EXPECT_EQ(curl_multi_cleanup(m), CURLM_OK);
}

TEST(LazyArchiveTest, WritesAndReadsGzipTar) {
  TempDir dir;
  fs::path file = dir.path() / "a.tar.gz";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  archive* w = archive_write_new();
  // Filter and format have to be chosen before the archive is opened for writing.
  ASSERT_EQ(archive_write_add_filter_gzip(w), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_ustar(w), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_bytes_in_last_block(w, 1), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_fd(w, fd), ARCHIVE_OK) << archive_error_string(w);
  archive_entry* e = archive_entry_new();
  const std::string data = "diagnostics";
  archive_entry_set_pathname(e, "dir/info.txt");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0640);
  // The tar header precedes the data and records its length, so the size, 11 for "diagnostics",
  // must be known before archive_write_header.
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  ASSERT_EQ(archive_write_header(w, e), ARCHIVE_OK) << archive_error_string(w);
  EXPECT_EQ(archive_write_data(w, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
  archive_entry_free(e);
  ASSERT_EQ(archive_write_close(w), ARCHIVE_OK);
  archive_write_free(w);
  ::close(fd);

  archive* r = archive_read_new();
  archive_read_support_filter_gzip(r);
  archive_read_support_format_tar(r);
  ASSERT_EQ(archive_read_open_filename(r, file.c_str(), 10240), ARCHIVE_OK) << archive_error_string(r);
  archive_entry* got = nullptr;
  ASSERT_EQ(archive_read_next_header(r, &got), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(got), "dir/info.txt");
  // The mode also carries the file type bits; the mask keeps the permissions, so 0100640 becomes
  // 0640.
  EXPECT_EQ(archive_entry_mode(got) & 07777, 0640u);
  // Owner, names and time were never set on the written entry, so they come back as zero and
  // empty.
  EXPECT_EQ(archive_entry_uid(got), 0);
  EXPECT_EQ(archive_entry_gid(got), 0);
  EXPECT_STREQ(archive_entry_uname(got), "");
  EXPECT_STREQ(archive_entry_gname(got), "");
  EXPECT_EQ(archive_entry_mtime(got), 0);
  std::string back(64, '\0');
  // The buffer of 64 bytes is larger than the entry, so one read returns all 11 bytes and the
  // string shrinks to that count.
  back.resize(static_cast<size_t>(archive_read_data(r, back.data(), back.size())));
  EXPECT_EQ(back, data);
  EXPECT_EQ(archive_read_next_header(r, &got), ARCHIVE_EOF);
  archive_read_free(r);
}

// The first calls race to open the library: one opening, every caller
// served by it (run under ThreadSanitizer too). No test before this one
// touches libsystemd.
TEST(LazySystemdTest, FirstUseFromManyThreadsOpensTheLibraryOnce) {
  sd_id128_t id = {{0xa0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff}};
  // One slot per thread, created before the threads start, so the writes need no lock.
  std::vector<std::string> got(8);
  {
    // jthread joins in its destructor, so the end of this block waits for all eight threads before
    // the results are compared.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        char text[SD_ID128_STRING_MAX];
        got[i] = sd_id128_to_string(id, text);
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, "a00102030405060708090a0b0c0d0eff");
}

TEST(LazySystemdTest, JournalOfAnEmptyDirectoryHasNoEntries) {
  sd_id128_t id = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
  char text[SD_ID128_STRING_MAX];
  EXPECT_STREQ(sd_id128_to_string(id, text), "0123456789abcdeffedcba9876543210");

  TempDir dir;
  sd_journal* j = nullptr;
  ASSERT_GE(sd_journal_open_directory(&j, dir.path().c_str(), 0), 0);
  // Length 0 tells libsystemd that the match is a null-terminated string and that it should
  // measure it itself.
  EXPECT_EQ(sd_journal_add_match(j, "PRIORITY=3", 0), 0);
  EXPECT_GE(sd_journal_get_fd(j), 0);
  EXPECT_GE(sd_journal_process(j), 0);
  EXPECT_EQ(sd_journal_seek_head(j), 0);
  EXPECT_EQ(sd_journal_seek_tail(j), 0);
  EXPECT_EQ(sd_journal_seek_realtime_usec(j, 1), 0);
  // 0 means that there was no entry to move to. The journal therefore has no current entry, and
  // the reads of time, cursor and data below must fail.
  EXPECT_EQ(sd_journal_next(j), 0);
  EXPECT_EQ(sd_journal_previous(j), 0);
  EXPECT_GE(sd_journal_wait(j, 0), 0);
  uint64_t usec = 0;
  EXPECT_LT(sd_journal_get_realtime_usec(j, &usec), 0);
  EXPECT_LT(sd_journal_get_monotonic_usec(j, &usec, nullptr), 0);
  uint64_t from = 0, to = 0;
  // Either 0, nothing found for this boot id, or a negative error is accepted; a positive result
  // would claim entries.
  EXPECT_LE(sd_journal_get_cutoff_monotonic_usec(j, id, &from, &to), 0);
  char* cursor = nullptr;
  EXPECT_LT(sd_journal_get_cursor(j, &cursor), 0);
  EXPECT_LT(sd_journal_seek_cursor(j, "not a cursor"), 0);
  sd_journal_restart_data(j);
  const void* data = nullptr;
  size_t len = 0;
  EXPECT_LT(sd_journal_enumerate_data(j, &data, &len), 0);
  sd_journal_close(j);
}

}}  // namespace
}  // namespace quorvand::core::lazylib

/*
 * Checks the bounded listing calls against real temporary folders and against a reader that fails
 * on purpose. Each size case runs twice, through listDir with a reader that records its batch
 * sizes and through listPath, and both must agree on entries and completeness. The error cases go
 * through a view and through absolute paths, and compare errno values and some messages. A
 * scripted reader then separates a failing batch, whose error is returned, from a failing probe,
 * whose error is not.
 */
#include "pipeline/input/macos/listing.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/syserr.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

class tempDir {
 public:
  tempDir() {
    // mkdtemp writes the final name over the six X characters, so the template has to be a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "quorvand listing-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path = tmpl;
  }
  ~tempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  // A folder of n empty files.
  fs::path folder(const std::string& name, int n) {
    const fs::path p = path / name;
    fs::create_directories(p);
    for (int i = 0; i < n; i++) std::ofstream(p / ("f" + std::to_string(i)));
    return p;
  }
  fs::path path;
};

// Forwards to a real directory and records what each batch asked for.
class recordingReader final : public dirReader {
 public:
  explicit recordingReader(dirReader& d) : d_(d) {}
  core::Result<std::vector<dirEntry>> readDir(size_t n) override {
    // Noted before forwarding, so a batch that then fails is recorded too.
    asked.push_back(n);
    return d_.readDir(n);
  }
  std::vector<size_t> asked;

 private:
  dirReader& d_;
};

TEST(ListingTest, ListingsOfRealDirectoriesStopAtTheirMaximumAndSayWhetherTheyAreComplete) {
  struct Case {
    int files;
    size_t max;
    size_t entries;
    bool complete;
  };
  const Case cases[] = {
      {7, 7, 7, true},  // exactly m: the probe finds the end
      {8, 7, 7, false},  // m + 1: cut, without error
      {0, 0, 0, true},   // maximum 0: the probe decides
      {1, 0, 0, false},
      {600, 1000, 600, true},
      {3, 1000, 3, true},
  };
  tempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.files << " files, max " << c.max);
    const fs::path dir = tmp.folder("d" + std::to_string(n++), c.files);
    auto view = hostFS(dir.string());
    auto f = view->open(".");
    ASSERT_TRUE(f);
    // fsFile has no read call of its own; a directory shows itself by also being a dirReader. The
    // pointer is borrowed from f, which must outlive rec.
    auto* d = dynamic_cast<dirReader*>(f->get());
    ASSERT_NE(d, nullptr);
    recordingReader rec(*d);
    const listing l = listDir(rec, c.max);
    EXPECT_FALSE(l.err);
    EXPECT_EQ(l.entries.size(), c.entries);
    EXPECT_EQ(l.complete, c.complete);
    std::set<std::string> names;
    for (const auto& e : l.entries) {
      EXPECT_TRUE(e.type == DT_REG || e.type == DT_UNKNOWN) << int(e.type);
      names.insert(e.name);
    }
    EXPECT_EQ(names.size(), l.entries.size());  // no duplicates, no "." or ".."
    for (size_t asked : rec.asked) EXPECT_LE(asked, 256u);
    // With a maximum of 0 no batch is due, so the one-entry probe must be the sole read.
    if (c.max == 0) {
      EXPECT_EQ(rec.asked, std::vector<size_t>{1});
    }

    const listing byPath = listPath(dir.string(), c.max);
    EXPECT_FALSE(byPath.err);
    EXPECT_EQ(byPath.entries.size(), c.entries);
    EXPECT_EQ(byPath.complete, c.complete);
  }
}

TEST(ListingTest, FilesMissingPathsAndBadViewPathsAreErrors) {
  tempDir tmp;
  tmp.folder("sub", 2);
  std::ofstream(tmp.path / "plain") << "x";
  auto view = hostFS(tmp.path.string());

  const listing onFile = listFS(*view, "plain", 10);
  ASSERT_TRUE(onFile.err);
  EXPECT_EQ(onFile.err->Message(), "readdir plain: not a directory");
  EXPECT_EQ(core::ErrnoOf(*onFile.err), ENOTDIR);
  EXPECT_TRUE(onFile.entries.empty());
  EXPECT_FALSE(onFile.complete);

  const listing sub = listFS(*view, "sub", 10);
  EXPECT_FALSE(sub.err);
  EXPECT_EQ(sub.entries.size(), 2u);
  EXPECT_TRUE(sub.complete);

  // "sub/../sub" would lead to an existing folder, yet it is refused for its ".." element; "sub/"
  // is refused because the trailing slash leaves an empty last element.
  for (const char* bad : {"../x", "/etc", "sub/../sub", "", "sub/"}) {
    const listing l = listFS(*view, bad, 10);
    ASSERT_TRUE(l.err) << bad;
    EXPECT_EQ(core::ErrnoOf(*l.err), EINVAL) << bad;
  }
  const listing missingInView = listFS(*view, "nope", 10);
  ASSERT_TRUE(missingInView.err);
  EXPECT_TRUE(core::IsNotExist(*missingInView.err));

  const std::string missing = (tmp.path / "nope").string();
  const listing l = listPath(missing, 10);
  ASSERT_TRUE(l.err);
  EXPECT_TRUE(core::IsNotExist(*l.err));
  EXPECT_EQ(l.err->Message(), "open " + missing + ": no such file or directory");

  const listing notDir = listPath((tmp.path / "plain").string(), 10);
  ASSERT_TRUE(notDir.err);
  EXPECT_EQ(core::ErrnoOf(*notDir.err), ENOTDIR);
}

// A directory whose second batch fails, and whose probe fails.
class failingReader final : public dirReader {
 public:
  core::Result<std::vector<dirEntry>> readDir(size_t n) override {
    calls++;
    // The first call gives min(n, 2) entries. With a maximum of 10 that leaves room, so the second
    // call is a batch.
    if (calls == 1) return std::vector<dirEntry>(std::min<size_t>(n, 2), dirEntry{"a", DT_REG});
    return core::Fail(core::SysError("readdirent", "d", EIO));
  }
  int calls = 0;
};

TEST(ListingTest, ABatchErrorReturnsWhatWasReadAndAProbeErrorIsNotReturned) {
  failingReader r;
  const listing l = listDir(r, 10);
  EXPECT_EQ(l.entries.size(), 2u);
  EXPECT_FALSE(l.complete);
  ASSERT_TRUE(l.err);
  EXPECT_EQ(core::ErrnoOf(*l.err), EIO);

  // With a maximum of 2 the first batch fills the listing, so the failing second call is the
  // probe: the result is a cut listing without an error.
  failingReader probe;
  const listing cut = listDir(probe, 2);
  EXPECT_EQ(cut.entries.size(), 2u);
  EXPECT_FALSE(cut.complete);
  EXPECT_FALSE(cut.err);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos

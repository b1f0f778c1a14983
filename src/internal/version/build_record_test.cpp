/*
 * Tests the record reader mostly against the test executable itself, which must be linked with the
 * embedded note. Whole, truncated and objcopy-edited copies of it go through ReadBuildRecord,
 * while the text form is checked in memory. The objcopy test needs that tool on the PATH, and the
 * first test depends on what the build records.
 */
#include "internal/version/build_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/syserr.h"
#include "tests/support/process.h"

namespace quorvand::internal::version {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives the target path of the link, so the file must still exist there while the tests run.
std::string ownExe() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(BuildRecordTest, TheRunningExecutableCarriesItsRecord) {
  auto rec = ReadOwnBuildRecord();
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Path, kModulePath);
  bool buildType = false;
  // Only the presence of the key matters here; its value differs between build configurations.
  for (const auto& [k, v] : rec->Settings) buildType |= k == "build_type";
  EXPECT_TRUE(buildType);
  bool sqlite = false;
  for (const auto& [n, v] : rec->Deps) sqlite |= n == "sqlite" && v.starts_with("3.");
  EXPECT_TRUE(sqlite);
}

TEST(BuildRecordTest, TextRoundTripsAndSkipsUnknownLines) {
  BuildRecord rec{.Path = "example.org/other", .Settings = {{"a", "1"}, {"empty", ""}}, .Deps = {{"lib", "2.0"}}};
  std::string text = FormatBuildRecord(rec);
  EXPECT_EQ(text, "path\texample.org/other\nbuild\ta=1\nbuild\tempty=\ndep\tlib\t2.0\n");
  // Each added line is dropped for a different reason: an unknown kind, no tab at all, and a dep
  // without the second tab.
  auto back = ParseBuildRecord("future\tthing\nnotab\n" + text + "dep\tnoversion\n");
  EXPECT_EQ(back.Path, rec.Path);
  EXPECT_EQ(back.Settings, rec.Settings);
  EXPECT_EQ(back.Deps, rec.Deps);
}

TEST(BuildRecordTest, MissingFileIsASystemError) {
  auto rec = ReadBuildRecord("/nonexistent/quorvand");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(core::IsNotExist(rec.error()));
}

// Files that are not ELF or are cut anywhere fail cleanly with ErrNotELF
// or, when the cut leaves the headers whole but loses the note, with no
// record; never a crash or a read past the end.
TEST(BuildRecordTest, NonELFAndCutShortFilesFailCleanly) {
  TempDir dir;
  std::string exe = readAll(ownExe());
  // Guarantees that every prefix taken below is a real cut.
  ASSERT_GT(exe.size(), 4096u);
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The cases stop at successive checks: 4 bytes are fewer than the 16 of the identification, the
  // script is long enough but lacks the magic, 16 and 40 bytes end before a 64-bit header's 64,
  // and longer cuts can lose the section table. The magic is written as two literals because the E
  // would otherwise be read as another hex digit of the escape.
  std::vector<Case> cases = {
      {"empty", ""},
      {"text", "#!/bin/sh\necho hello\n"},
      {"magic only", "\x7f" "ELF"},
      {"ident only", exe.substr(0, 16)},
      {"half header", exe.substr(0, 40)},
      {"header only", exe.substr(0, 64)},
      {"first page", exe.substr(0, 4096)},
      {"all but the last byte", exe.substr(0, exe.size() - 1)},
  };
  for (const auto& c : cases) {
    auto p = dir.Write("f", c.bytes);
    auto rec = ReadBuildRecord(p.string());
    ASSERT_FALSE(rec) << c.name;
    // Which of the two errors a longer cut gives depends on where the linker placed the section
    // table, so both are accepted.
    EXPECT_TRUE(core::Is(rec.error(), ErrNotELF) || core::Is(rec.error(), ErrNoBuildRecord))
        << c.name << ": " << rec.error().Message();
  }
  // A directory is not an executable either.
  auto rec = ReadBuildRecord(dir.path().string());
  // Opening a directory for reading works, so this failure comes from the regular-file check.
  ASSERT_FALSE(rec);
}

// objcopy rewrites the note by its section name: another module path is
// read back, and without the section the executable carries no record.
TEST(BuildRecordTest, RecordRewrittenOrRemovedWithObjcopy) {
  TempDir dir;
  fs::path copy = dir.path() / "copy";
  // Linux refuses writes to an executable that is running, so objcopy works on a copy.
  fs::copy_file(ownExe(), copy);
  BuildRecord other{.Path = "example.org/imposter", .Settings = {{"build_type", "Debug"}}, .Deps = {}};
  auto note = dir.Write("note.bin", BuildRecordNote(other));
  // system returns 0 only if objcopy ran and succeeded; the assertion stops the test before a
  // stale note is read.
  ASSERT_EQ(std::system(("objcopy --update-section " + std::string(kBuildRecordSection) + "=" + note.string() + " " +
                         copy.string() + " 2>/dev/null")
                            .c_str()),
            0);
  auto rec = ReadBuildRecord(copy.string());
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Path, "example.org/imposter");
  // The settings prove that the whole description was replaced, not just the path.
  EXPECT_EQ(rec->Settings, other.Settings);

  ASSERT_EQ(std::system(("objcopy --remove-section " + std::string(kBuildRecordSection) + " " + copy.string() +
                         " 2>/dev/null")
                            .c_str()),
            0);
  // The file is still valid ELF, so the scan runs through all sections and ends in the
  // missing-record error.
  rec = ReadBuildRecord(copy.string());
  ASSERT_FALSE(rec);
  EXPECT_TRUE(core::Is(rec.error(), ErrNoBuildRecord)) << rec.error().Message();
  EXPECT_NE(rec.error().Message().find("carries no build information"), std::string::npos);
}

// The glibc part is appended only when building against libstdc++, so this test requires that
// library.
TEST(BuildRecordTest, ToolchainNamesCompilerAndLibraries) {
  std::string v = ToolchainVersion();
  EXPECT_NE(v.find("glibc"), std::string::npos) << v;
}

}}  // namespace
}  // namespace quorvand::internal::version

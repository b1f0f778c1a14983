// A file or directory name is outside input: whatever it holds, the line
// that names it is one line, its control characters escaped, so a name
// cannot forge a log line of its own or steer the terminal showing the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/input/file/dir/config.h"
#include "pipeline/input/file/dir/walker.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

constexpr const char* kLogger = "quorvand/pipeline/input/file";

class keepAll final : public watcherReceiver {
 public:
  int drainingCount() override { return 0; }
  core::Result<void> onAdded(const std::shared_ptr<file::File>& f) override {
    added.push_back(f);
    return core::Ok();
  }
  core::Result<void> onRemoved(const std::shared_ptr<file::File>&) override { return core::Ok(); }
  std::vector<std::shared_ptr<file::File>> added;
};

struct nameCase {
  std::string label;
  std::string name;     // as on disk
  std::string written;  // as in the log line
};

void PrintTo(const nameCase& c, std::ostream* os) { *os << c.label; }

class HostileNameTest : public ::testing::TestWithParam<nameCase> {
 protected:
  void SetUp() override {
    root_ = (tmp_.path() / "root").string();
    fs::create_directories(root_);
  }
  // No line of the capture may start where a name's newline would have
  // put a forged one, and no raw escape may reach it.
  static void expectNoForgery(const std::string& text) {
    EXPECT_EQ(text.find("\nERROR forged"), std::string::npos) << text;
    EXPECT_FALSE(text.starts_with("ERROR forged")) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }

  testsupport::TempDir tmp_;
  std::string root_;
};

TEST_P(HostileNameTest, FileNameMakesExactlyOneEscapedLine) {
  testsupport::LogCapture logs(kLogger, "trace");
  const nameCase& c = GetParam();
  tmp_.Write("root/" + c.name + ".log", "line\n");
  keepAll rx;
  Config cfg;
  cfg.Root = root_;
  cfg.MaxDepth = kDefaultMaxDepth;
  walker w(rx, nullptr, cfg);
  w.walk();
  ASSERT_EQ(rx.added.size(), 1u);
  EXPECT_EQ(logs.Count("TRACE", "matched '" + root_ + "/" + c.written + ".log'"), 1) << logs.Text();
  expectNoForgery(logs.Text());
  w.closeAll();
}

TEST_P(HostileNameTest, DirectoryNameInAWarningMakesExactlyOneEscapedLine) {
  testsupport::LogCapture logs(kLogger, "info");
  const nameCase& c = GetParam();
  tmp_.Write("root/" + c.name + "/deep.log", "line\n");
  keepAll rx;
  Config cfg;
  cfg.Root = root_;
  cfg.Recursive = true;
  cfg.MaxDepth = 0;
  walker w(rx, nullptr, cfg);
  w.walk();
  EXPECT_EQ(logs.Count("WARN", "path " + root_ + "/" + c.written + " over maximum depth 0"), 1) << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
  EXPECT_EQ(logs.CountLevel("ERROR"), 0) << logs.Text();
  expectNoForgery(logs.Text());
  w.closeAll();
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileNameTest,
    ::testing::Values(nameCase{"Newline", "x\nERROR forged line from a file name", "x\\nERROR forged line from a file name"},
                      nameCase{"AnsiEscape", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
                      nameCase{"CarriageReturn", "a\rERROR forged", "a\\rERROR forged"},
                      nameCase{"Plain", "plain name \"q\" é", "plain name \"q\" é"}),
    [](const ::testing::TestParamInfo<nameCase>& info) { return info.param.label; });

}}  // namespace
}  // namespace quorvand::pipeline::input::file::dir

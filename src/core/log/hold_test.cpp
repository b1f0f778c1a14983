#include "core/log/hold.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log_testutil.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/signal.h"

namespace quorvand::core::log {
namespace { inline namespace QUORVAND_UNITY_ID {

// The messages of the lines written to `f` so far (what follows the
// header's "path:line: "), in order.
std::vector<std::string> messages(std::FILE* f) {
  std::vector<std::string> out;
  for (std::string& line : testing::Lines(testing::ReadAll(f))) {
    size_t cpp = line.find(".cpp:");
    size_t colon = cpp == std::string::npos ? std::string::npos : line.find(": ", cpp);
    out.push_back(colon == std::string::npos ? std::move(line) : line.substr(colon + 2));
  }
  return out;
}

int64_t infoCount() { return metrics::GetCounter("logger_counter(level=info)", "")->Get().Value; }

// Lines go to one temporary file for the test's length.
class HoldTest : public testing::LogFileTest {
 protected:
  std::vector<std::string> Messages() { return messages(out_); }
};

struct ReleaseCase {
  const char* name;
  bool lead;          // Release writes a lead line
  bool fromAnother;   // Release is called on another thread than the writers'
};

class HoldReleaseTest : public HoldTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(HoldReleaseTest, HeldLinesFollowTheLeadLineInTheirOrder) {
  const ReleaseCase& c = GetParam();
  auto& logger = ForName("hold/test");
  const int64_t before = infoCount();
  Hold hold;
  logger.Info().Printf("one");
  logger.Warn().Printf("two");
  {
    std::jthread other([&] { logger.Info().Printf("three"); });
  }
  EXPECT_TRUE(Messages().empty()) << "written before the release: " << Messages().front();
  // Counted when logged, though not yet written.
  EXPECT_EQ(infoCount() - before, 2);

  auto release = [&] {
    hold.Release([&] {
      if (c.lead) logger.Info().Printf("lead");
    });
  };
  if (c.fromAnother) {
    std::jthread releaser(release);
  } else {
    release();
  }
  logger.Info().Printf("four");

  std::vector<std::string> want = {"one", "two", "three", "four"};
  if (c.lead) want.insert(want.begin(), "lead");
  EXPECT_EQ(Messages(), want);
  hold.Release([&] { logger.Info().Printf("ignored"); });  // only the first release counts
  EXPECT_EQ(Messages(), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, HoldReleaseTest,
                         ::testing::Values(ReleaseCase{"LeadFromThisThread", true, false},
                                           ReleaseCase{"LeadFromAnotherThread", true, true},
                                           ReleaseCase{"NoLead", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HoldTest, LinesOfOtherThreadsDuringTheLeadStillFollowIt) {
  auto& logger = ForName("hold/test");
  Hold hold;
  core::Signal leading, written;
  std::jthread writer([&] {
    leading.Wait();
    logger.Info().Printf("meanwhile");
    written.Close();
  });
  hold.Release([&] {
    leading.Close();
    // The writer's line is held, not written ahead of this one.
    ASSERT_TRUE(written.WaitFor(std::chrono::seconds(10)));
    logger.Info().Printf("lead");
  });
  EXPECT_EQ(Messages(), (std::vector<std::string>{"lead", "meanwhile"}));
}

TEST_F(HoldTest, DestroyingAnUnreleasedHoldWritesItsLines) {
  auto& logger = ForName("hold/test");
  {
    Hold hold;
    logger.Info().Printf("kept");
    EXPECT_TRUE(Messages().empty());
  }
  EXPECT_EQ(Messages(), std::vector<std::string>{"kept"});
}

TEST_F(HoldTest, ASecondHoldWhileOneIsOpenHoldsNothing) {
  auto& logger = ForName("hold/test");
  Hold first;
  logger.Info().Printf("held");
  {
    Hold second;
    second.Release([&] { logger.Info().Printf("second's lead"); });
  }
  logger.Info().Printf("still held");
  // The second hold's lead line is an ordinary line: held by the first.
  EXPECT_TRUE(Messages().empty());
  first.Release([&] { logger.Info().Printf("lead"); });
  EXPECT_EQ(Messages(), (std::vector<std::string>{"lead", "held", "second's lead", "still held"}));
}

TEST_F(HoldTest, TooManyHeldBytesEndTheHoldInOrder) {
  auto& logger = ForName("hold/test");
  // Under the logger's cut of long messages.
  const std::string big(8 << 10, 'x');
  const size_t n = Hold::kMaxHeldBytes / big.size() + 2;
  Hold hold;
  for (size_t i = 0; i < n; ++i) logger.Info().Printf("{} {}", i, big);
  // The hold ended early: everything is out, in order.
  auto got = Messages();
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(got[i].starts_with(std::to_string(i) + " ")) << i;
  hold.Release([&] { logger.Info().Printf("late lead"); });
  got = Messages();
  ASSERT_EQ(got.size(), n + 1);
  EXPECT_EQ(got.back(), "late lead");
  // And a new hold works again.
  Hold next;
  logger.Info().Printf("after");
  EXPECT_EQ(Messages().size(), n + 1);
  next.Release();
  EXPECT_EQ(Messages().back(), "after");
}

TEST(HoldFatalTest, AFatalLineWritesTheHeldLinesFirst) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    SetOutput(err);
    auto& logger = ForName("hold/fatal");
    static Hold hold;  // never released: the process ends first
    logger.Info().Printf("held");
    logger.Fatal().Printf("the end");
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(messages(err), (std::vector<std::string>{"held", "the end"}));
  std::fclose(err);
}

}}  // namespace
}  // namespace quorvand::core::log

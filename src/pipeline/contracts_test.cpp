/*
 * Tests the contracts that carry code of their own: the adapter from a per-event processor to a
 * pipe, the live-pipe gauge, the hand-over record for open logs and the set of omitted dimension
 * names. The pipe tests push one scripted result through a one-shot source and then read the
 * processor's counters, so an unwanted call shows as a count above zero. The log tests use real
 * descriptors in a fresh temporary directory and ask the kernel with fcntl whether a number is
 * still open.
 */
#include "pipeline/contracts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pipeline/runtime_testutil.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using fakes::LogCapture;

// A source that answers one scripted result.
class OneShot : public Source {
 public:
  explicit OneShot(core::Result<std::unique_ptr<Event>> r) : r_(std::move(r)) {}
  // Moves the stored result out, so a source is good for one pull; the tests build a new one for
  // each Next.
  core::Result<std::unique_ptr<Event>> Next(const Context&) override { return std::move(r_); }

 private:
  core::Result<std::unique_ptr<Event>> r_;
};

class CountingProcessor : public PipeProcessor {
 public:
  std::string Name() const override { return "counting"; }
  void Process(const Context& ctx, Event& ev) override {
    ++calls;
    sawOutput = ctx.OutputName;
    // The mark shows that the change made in place is on the very event that Next returns.
    ev.Emitter = "processed";
  }
  int calls = 0;
  std::string sawOutput;
};

class ClosableProcessor : public CountingProcessor, public Closer {
 public:
  // Fails on purpose, so the test can tell that PipeStream hands the processor's error to its
  // caller.
  core::Result<void> Close() override {
    ++closes;
    return core::Fail("close failed");
  }
  int closes = 0;
};

TEST(PipeStreamTest, ProcessesAnEventAndPassesItOn) {
  auto proc = std::make_shared<CountingProcessor>();
  PipeStream stream(proc);
  EXPECT_EQ(stream.Name(), "counting");
  // A null configuration is fine here because PipeStream ignores both arguments.
  EXPECT_TRUE(stream.Initialize(Context(), nullptr).has_value());
  OneShot src(fakes::NewEvent("line"));
  auto r = stream.Next(Context(core::Background(), "out"), src);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->Emitter, "processed");
  EXPECT_EQ(proc->calls, 1);
  EXPECT_EQ(proc->sawOutput, "out");
}

TEST(PipeStreamTest, PassesADroppedEventOnWithoutProcessingIt) {
  auto proc = std::make_shared<CountingProcessor>();
  PipeStream stream(proc);
  auto ev = fakes::NewEvent("line");
  ev->Drop();
  OneShot src(std::move(ev));
  auto r = stream.Next(Context(), src);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->Dropped());
  EXPECT_EQ(proc->calls, 0);
}

TEST(PipeStreamTest, ReturnsTheUpstreamErrorWithoutAnEvent) {
  auto proc = std::make_shared<CountingProcessor>();
  PipeStream stream(proc);
  // The wrapped error checks that the cause survives the pipe: core::Is must still find ErrNoData
  // under the prefix.
  OneShot src(core::Fail(core::Error::WrapPrefix("tail: ", ErrNoData)));
  auto r = stream.Next(Context(), src);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrNoData));
  EXPECT_EQ(proc->calls, 0);

  // No event and no error is a success holding null; Next has to test the pointer before it asks
  // Dropped.
  OneShot empty{std::unique_ptr<Event>()};
  auto none = stream.Next(Context(), empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(proc->calls, 0);
}

TEST(PipeStreamTest, CloseClosesAClosableProcessorAndOtherwiseSucceeds) {
  auto closable = std::make_shared<ClosableProcessor>();
  PipeStream a(closable);
  auto r = a.Close();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "close failed");
  EXPECT_EQ(closable->closes, 1);

  PipeStream b(std::make_shared<CountingProcessor>());
  EXPECT_TRUE(b.Close().has_value());
}

TEST(PipeGaugeTest, CountsALivePipeOfItsKindUntilClosedOnce) {
  // The series is shared by the whole process, so the test compares with the value found at the
  // start, not with zero.
  auto* series = PipeGaugeFamily().WithLabels({"test-kind"});
  int64_t before = series->Get().Value;
  PipeGauge g("test-kind");
  EXPECT_EQ(series->Get().Value, before + 1);
  EXPECT_TRUE(g.Close().has_value());
  // The second close must not count down again: before + 1 falls to before and stays there.
  EXPECT_TRUE(g.Close().has_value());
  EXPECT_EQ(series->Get().Value, before);

  PipeGauge none;
  EXPECT_TRUE(none.Close().has_value());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/pipeline-contracts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  int openNew(const std::string& name) { return ::open((dir_ + "/" + name).c_str(), O_CREAT | O_RDWR, 0600); }
  std::string dir_;
};

// A hand-over moves the one owner of the descriptor; a copy would leave two
// holders that each close it (the second close hitting whatever file got
// the number meanwhile).
static_assert(!std::is_copy_constructible_v<OpenLog>);
static_assert(!std::is_copy_assignable_v<OpenLog>);
// A growing vector moves its entries; a move that could throw would cost it the guarantee of
// staying unchanged on failure.
static_assert(std::is_nothrow_move_constructible_v<OpenLog>);

using OpenLogTest = TempDir;

TEST_F(OpenLogTest, DeletedIsTrueOnlyForAnOpenFileWithoutLinks) {
  OpenLog log{dir_ + "/a.log", core::UniqueFd(openNew("a.log")), nullptr};
  ASSERT_TRUE(log.File);
  EXPECT_FALSE(log.Deleted());
  ASSERT_EQ(::unlink(log.Path.c_str()), 0);
  EXPECT_TRUE(log.Deleted());

  // The number is kept apart because the holder is emptied by the move and the close, and fcntl
  // needs it afterwards.
  const int fd = log.File.Get();
  std::vector<OpenLog> logs;
  logs.push_back(std::move(log));
  EXPECT_FALSE(log.File);
  CloseLogs(logs);
  EXPECT_FALSE(logs[0].File);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(OpenLogTest, DeletedIsFalseWhenTheStatusCannotBeRead) {
  EXPECT_FALSE((OpenLog{"x", core::UniqueFd(), nullptr}).Deleted());
  int fd = openNew("b.log");
  ASSERT_GE(fd, 0);
  ::close(fd);
  // This number no longer names an open file, so its status cannot be read. Release has to run
  // before the destructor, which would close the number a second time.
  OpenLog closed{"b.log", core::UniqueFd(fd), nullptr};
  EXPECT_FALSE(closed.Deleted());
  (void)closed.File.Release();  // already closed above
}

TEST_F(OpenLogTest, CloseLogsClosesEveryFileAndWarnsAboutTheOnesItCannot) {
  LogCapture logs("info");
  int a = openNew("a.log");
  int b = openNew("b.log");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::vector<OpenLog> list;
  list.push_back({"a.log", core::UniqueFd(a), nullptr});
  // The failing entry stands in the middle, so that closing b.log proves the loop goes on after a
  // failure.
  list.push_back({"missing.log", core::UniqueFd(), nullptr});
  list.push_back({"b.log", core::UniqueFd(b), nullptr});
  CloseLogs(list);
  for (const OpenLog& l : list) EXPECT_FALSE(l.File) << l.Path;
  EXPECT_EQ(::fcntl(a, F_GETFD), -1);
  EXPECT_EQ(::fcntl(b, F_GETFD), -1);
  auto lines = logs.Lines("failed to close");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("failed to close missing.log. invalid argument"), std::string::npos);
}

TEST(OmittedPrefixedDimensionsTest, HoldsTheEightNames) {
  const auto& names = omittedPrefixedDimensions();
  // A size of eight together with the eight lookups below proves the set holds exactly these
  // names.
  EXPECT_EQ(names.size(), 8u);
  for (const char* n : {"pod.ip", "host.ip", "container.imageid", "container.runtime", "node.id", "node.info.bootid",
                        "node.info.machineid", "node.info.systemuuid"}) {
    EXPECT_TRUE(names.contains(std::string_view(n))) << n;
  }
}

}}  // namespace
}  // namespace quorvand::pipeline

/*
 * Exercises the output factory with fake builders and a table of user outputs that tests can
 * change while the factory runs. Results are compared by pointer, so a test sees which registered
 * builder or output came back, and captured log lines show which fallback was taken. The recorded
 * FindOutput calls tell whether a user output was looked up, and under which key. Later tests
 * cover IsDevNull, Resolves and the one-time answer of resolvedFactory.
 */
#include "pipeline/output/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/builder.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::FakeBuilder;
using testing::RecordingOutput;
using testsupport::LogCapture;

// The builder and its output carry the same name. IsDevNull judges by the name the builder
// reports, so fakeBuilder("devnull") stands for the discarding output.
std::shared_ptr<FakeBuilder> fakeBuilder(const std::string& name) {
  return std::make_shared<FakeBuilder>(name, std::make_shared<RecordingOutput>(name));
}

// Finds user outputs from a table; names not in it fail.
class TableUserOutputs final : public UserOutputFactory {
 public:
  struct call {
    std::string ns, name, key;
  };

  core::Result<std::shared_ptr<pipeline::Output>> FindOutput(std::string_view ns, std::string_view name,
                                                             std::string_view key) override {
    // The call is recorded before the search, so failed lookups count too. The key is only
    // recorded; the search uses namespace and name, joined as "ns/out".
    std::lock_guard lock(mu);
    calls.push_back({std::string(ns), std::string(name), std::string(key)});
    auto it = outputs.find(std::string(ns) + "/" + std::string(name));
    if (it == outputs.end()) return core::Fail("no output " + std::string(name) + " in " + std::string(ns));
    return it->second;
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<pipeline::Output>> outputs;
  std::vector<call> calls;
};

class FactoryTest : public ::testing::Test {
 protected:
  // One builder serves both the empty name and "splunk", so tests of the fallback compare with
  // def. The third name is registered in mixed case and asked for in other spellings below.
  void SetUp() override {
    def = fakeBuilder("splunk");
    f = NewFactory(users);
    f->Register("", def);
    f->Register("splunk", def);
    f->Register("Splunk::Prod", prod);
  }

  // The test keeps its own reference to the table the factory uses, so outputs can be added or
  // erased between two calls of Get.
  std::shared_ptr<TableUserOutputs> users = std::make_shared<TableUserOutputs>();
  std::shared_ptr<FakeBuilder> def;
  std::shared_ptr<FakeBuilder> prod = fakeBuilder("splunk::prod");
  std::shared_ptr<Factory> f;
};

TEST_F(FactoryTest, NamesMatchRegardlessOfCase) {
  EXPECT_EQ(f->Get("splunk::prod"), prod);
  EXPECT_EQ(f->Get("SPLUNK::PROD"), prod);
  EXPECT_EQ(f->Get(""), def);
}

TEST_F(FactoryTest, RegisteringANameTwiceIsFatal) {
  // The statement runs in a child process, since the fatal log ends it with exit code 1. The
  // message shows the name as it was given, not in lower case.
  EXPECT_EXIT(f->Register("SPLUNK::PROD", fakeBuilder("x")), ::testing::ExitedWithCode(1),
              "internal: output factory: duplicate output registered: SPLUNK::PROD");
}

TEST_F(FactoryTest, UnknownNameFallsBackToTheDefaultWithAWarning) {
  LogCapture logs;
  EXPECT_EQ(f->Get("Elastic::Missing"), def);
  EXPECT_EQ(logs.Count("WARN", "unknown output Elastic::Missing. using default"), 1);
  // The index is dropped for a name that is not a user output, so the warning names only
  // "splunk::other".
  EXPECT_EQ(f->GetIndexed("splunk::other", "main"), def);
  EXPECT_EQ(logs.Count("WARN", "unknown output splunk::other. using default"), 1);
}

TEST_F(FactoryTest, UnknownNameWithoutADefaultHasNoBuilder) {
  auto bare = NewFactory();
  LogCapture logs;
  EXPECT_EQ(bare->Get("anything"), nullptr);
  EXPECT_EQ(logs.Count("WARN", "unknown output anything. using default"), 1);
}

TEST_F(FactoryTest, UserOutputIsFoundAtEachGetAndHandedAsAReadyOutput) {
  auto out = std::make_shared<RecordingOutput>("user-out");
  users->outputs["ns/out"] = out;
  auto b = f->Get("splunk::user/ns/out");
  ASSERT_NE(b, nullptr);
  auto* noop = dynamic_cast<NoOpPipelineOutputBuilder*>(b.get());
  ASSERT_NE(noop, nullptr);
  // The wrapper must hold the very output the table returned, not another one of the same name.
  EXPECT_EQ(noop->Output, out);
  ASSERT_EQ(users->calls.size(), 1u);
  EXPECT_EQ(users->calls[0].ns, "ns");
  EXPECT_EQ(users->calls[0].name, "out");
  EXPECT_EQ(users->calls[0].key, "splunk::user/ns/out");
}

TEST_F(FactoryTest, GetIndexedPassesTheIndexInTheKeyOfUserOutputsOnly) {
  users->outputs["ns/name"] = std::make_shared<RecordingOutput>("u");
  (void)f->GetIndexed("splunk::user/ns/name", "idx");
  ASSERT_EQ(users->calls.size(), 1u);
  EXPECT_EQ(users->calls[0].ns, "ns");
  EXPECT_EQ(users->calls[0].name, "name");
  EXPECT_EQ(users->calls[0].key, "splunk::user/ns/name[idx]");

  (void)f->GetIndexed("splunk::user/ns/name", "");
  // An empty index adds no brackets: the key is the plain name, the same as Get passes.
  EXPECT_EQ(users->calls.back().key, "splunk::user/ns/name");

  EXPECT_EQ(f->GetIndexed("splunk::prod", "idx"), prod);
  // The count stays at two, so asking for a registered name with an index made no lookup.
  EXPECT_EQ(users->calls.size(), 2u);
}

TEST_F(FactoryTest, MalformedUserOutputNameFallsBackWithoutLookingItUp) {
  LogCapture logs;
  // With no part after the namespace the name cannot be split, so the default is used and the
  // table is not asked.
  EXPECT_EQ(f->Get("splunk::user/ns"), def);
  EXPECT_EQ(logs.Count("WARN", "unknown output splunk::user/ns. using default"), 1);
  EXPECT_TRUE(users->calls.empty());
}

TEST_F(FactoryTest, UnusableUserOutputWarnsOnceThenDebugUntilItResolves) {
  // Debug level is needed to see the repeated message, which is logged below the warning level.
  LogCapture logs("quorvand/pipeline/output", "debug");
  const std::string first =
      "user output splunk::user/ns/late cannot be used, its events go to the default output until it can. no output "
      "late in ns";
  const std::string again =
      "user output splunk::user/ns/late still cannot be used, its events go to the default output. no output late in "
      "ns";
  // The first failure stores the name and warns; the second finds it stored and logs at debug
  // level.
  EXPECT_EQ(f->Get("splunk::user/ns/late"), def);
  EXPECT_EQ(f->Get("splunk::user/ns/late"), def);
  EXPECT_EQ(logs.Count("WARN", first), 1);
  EXPECT_EQ(logs.Count("DEBUG", again), 1);

  users->outputs["ns/late"] = std::make_shared<RecordingOutput>("late");
  // A success removes the stored name. After the erase below, the same name fails as if for the
  // first time, which brings the warnings to two.
  EXPECT_NE(f->Get("splunk::user/ns/late"), def);
  users->outputs.erase("ns/late");
  EXPECT_EQ(f->Get("splunk::user/ns/late"), def);
  EXPECT_EQ(logs.Count("WARN", first), 2);
}

TEST_F(FactoryTest, UnresolvedNamesAreForgottenPastTheirBound) {
  LogCapture logs;
  // The size is checked before a name is added, so the last of these goes in while 1023 are kept,
  // and nothing is cleared yet. That leaves the set exactly full.
  for (size_t i = 0; i < kMaxUnresolved; ++i) (void)f->Get("splunk::user/ns/o" + std::to_string(i));
  EXPECT_EQ(logs.Count("cannot be used, its events go to the default output until it can"),
            static_cast<int>(kMaxUnresolved));
  // Still remembered: no new warning.
  (void)f->Get("splunk::user/ns/o0");
  // The repeated failure reads "still cannot be used", which this text does not match, so only
  // warnings are counted.
  EXPECT_EQ(logs.Count("user output splunk::user/ns/o0 cannot be used"), 1);
  // One more name empties the set; o0 is then new again.
  (void)f->Get("splunk::user/ns/one-more");
  (void)f->Get("splunk::user/ns/o0");
  EXPECT_EQ(logs.Count("user output splunk::user/ns/o0 cannot be used"), 2);
}

TEST_F(FactoryTest, WithoutUserOutputFactoryUserNamesArePlainNames) {
  auto plain = NewFactory();
  plain->Register("", def);
  auto named = fakeBuilder("splunk::user/ns/out");
  plain->Register("splunk::user/ns/out", named);
  EXPECT_EQ(plain->Get("splunk::user/ns/out"), named);
  // The name is well formed, yet the answer is false: without a UserOutputFactory only
  // registration counts.
  EXPECT_FALSE(dynamic_cast<Resolver&>(*plain).Resolves("splunk::user/ns/other"));
}

// The first member is the name reported by the builder registered as default, which decides the
// cases that fall back.
struct devNullCase {
  std::string defaultName;
  std::string asked;
  bool want;
};

class IsDevNullTest : public ::testing::TestWithParam<devNullCase> {};

TEST_P(IsDevNullTest, FollowsTheBuilderTheNameLeadsTo) {
  const auto& c = GetParam();
  // The table is empty but present, which is what makes the factory treat "splunk::user/" names as
  // user outputs. With a null factory they would be looked up as plain names.
  auto f = NewFactory(std::make_shared<TableUserOutputs>());
  f->Register("", fakeBuilder(c.defaultName));
  f->Register("devnull", fakeBuilder("devnull"));
  f->Register("splunk::prod", fakeBuilder("splunk::prod"));
  EXPECT_EQ(f->IsDevNull(c.asked), c.want) << c.asked << " with default " << c.defaultName;
}

// The unregistered name appears with both defaults, to show that the answer follows the fallback:
// false over "splunk" and true over "devnull". A registered name such as "splunk::prod" ignores
// the default.
INSTANTIATE_TEST_SUITE_P(
    Names, IsDevNullTest,
    ::testing::Values(devNullCase{"splunk", "devnull", true}, devNullCase{"splunk", "DevNull", true},
                      devNullCase{"splunk", "splunk::prod", false}, devNullCase{"splunk", "not-registered", false},
                      devNullCase{"devnull", "not-registered", true}, devNullCase{"devnull", "", true},
                      devNullCase{"devnull", "splunk::prod", false},
                      // A well-formed user output is never devnull; a malformed one is the default.
                      devNullCase{"devnull", "splunk::user/ns/out", false},
                      devNullCase{"devnull", "splunk::user/ns", true},
                      devNullCase{"splunk", "splunk::user/ns", false}));

TEST_F(FactoryTest, ResolvesTellsRegisteredAndWellFormedNames) {
  auto& r = dynamic_cast<Resolver&>(*f);
  EXPECT_TRUE(r.Resolves("SPLUNK::prod"));
  EXPECT_TRUE(r.Resolves(""));
  EXPECT_FALSE(r.Resolves("splunk::nope"));
  EXPECT_TRUE(r.Resolves("splunk::user/ns/out"));
  // An empty namespace makes the name malformed, while "ns/out" above passes although the table
  // has no such output.
  EXPECT_FALSE(r.Resolves("splunk::user//out"));
  // Well-formedness is read from the name alone, so none of these questions reached the table.
  EXPECT_TRUE(users->calls.empty());
}

TEST_F(FactoryTest, ResolvedFactoryHandsItsBuilderOutOnceThenAsksTheWrappedFactory) {
  auto found = fakeBuilder("found");
  // The wrapped factory also knows "splunk::prod", so the two builders tell apart who answered:
  // found comes from the one-time answer, prod from the wrapped factory.
  resolvedFactory rf(f, "splunk::prod", found);
  EXPECT_EQ(rf.Get("splunk::prod"), found);
  EXPECT_EQ(rf.Get("splunk::prod"), prod);
  EXPECT_EQ(rf.Get(""), def);

  resolvedFactory indexed(f, "splunk::prod", found);
  // Asking for a different name does not use up the answer; it is still there for the next line,
  // where GetIndexed takes it just as Get would.
  EXPECT_EQ(indexed.Get("splunk"), def);
  EXPECT_EQ(indexed.GetIndexed("splunk::prod", "i"), found);
  EXPECT_EQ(indexed.GetIndexed("splunk::prod", "i"), prod);

  // With no builder there is nothing to hand out, so the first call already reaches the wrapped
  // factory.
  resolvedFactory empty(f, "splunk::prod", nullptr);
  EXPECT_EQ(empty.Get("splunk::prod"), prod);
  EXPECT_TRUE(empty.Resolves("splunk::prod"));
  EXPECT_FALSE(empty.Resolves("splunk::nope"));
}

// A factory that is not a Resolver.
class PlainFactory final : public Factory {
 public:
  std::shared_ptr<PipelineOutputBuilder> Get(std::string_view) override { return nullptr; }
  std::shared_ptr<PipelineOutputBuilder> GetIndexed(std::string_view, std::string_view) override { return nullptr; }
  bool IsDevNull(std::string_view) override { return false; }
  void Register(std::string_view, std::shared_ptr<PipelineOutputBuilder>) override {}
};

TEST(ResolvedFactoryTest, ResolvesEverythingOverAFactoryThatCannotTell) {
  // The wrapped factory offers no Resolves, so the answer is true even for a name nobody
  // registered.
  resolvedFactory rf(std::make_shared<PlainFactory>(), "x", nullptr);
  EXPECT_TRUE(rf.Resolves("anything"));
}

}}  // namespace
}  // namespace quorvand::pipeline::output

/*
 * Checks the hashing processor from outside: build one, feed it an event, then look at the
 * message, the error tags, the error counter and the captured log. Expected digests are written
 * out as constants, so a change of algorithm or encoding shows up. The error counter is shared by
 * the whole process, so it is compared as a difference. The last test runs the processor behind a
 * replace processor, on several threads at once.
 */
#include "pipeline/pipes/hashing/hashing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/hashx/hashx.h"
#include "core/text/text.h"
#include "pipeline/pipes/replace/replace.h"
#include "pipeline/pipes/thruput/fake_source_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::pipes::hashing {
namespace { inline namespace QUORVAND_UNITY_ID {

using testutil::MessageEvent;

// Dereferences the compile result directly, so pass only expressions that compile.
core::regexpx::Regexp re(std::string_view s) { return *core::regexpx::Compile(s); }

int64_t pipeErrors() { return PipeErrorFamily().WithLabels({"hashing"})->Get().Value; }

// Counts repeats as well, so an expected 1 also proves that the tag was not added twice. An event
// without fields, or without a text list under the tag field, counts as 0.
int tagCount(const Event& ev, std::string_view tag) {
  if (!ev.EventFields) return 0;
  const FieldValue* v = ev.EventFields->V.get(ErrorTagField());
  const auto* list = v ? std::get_if<TextList>(v) : nullptr;
  return list ? static_cast<int>(std::count(list->begin(), list->end(), tag)) : 0;
}

// The sha256 digests of "bob", "abc" and "5", in the encoding the processor writes.
constexpr std::string_view kBob256 = "gbY32PzSxtpjWeaWMROhFw3nleS3JbhNHgtM_Z7FjOk";
constexpr std::string_view kAbc256 = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";
constexpr std::string_view kFive256 = "7y0SfeN7lCuq0GFF5UsMYZofIjJ7LrvPvsePVWSv450";

TEST(HashingTest, HashesTable) {
  struct Case {
    std::string what, expr, function;
    std::optional<std::string> field;
    std::string message, after;
    int hashTags;
  };
  const std::string b(kBob256), a(kAbc256), f(kFive256);
  // In the alternation case, "abc" matches without group u, so it is hashed whole and brings the
  // one tag, while in "user=bob" only bob is replaced. In "k= k=5" the first group is empty and
  // stays as it is, without a tag.
  const Case cases[] = {
      {"whole matches, sha256", R"(\b(bob|abc)\b)", "sha256", std::nullopt, "bob and abc", b + " and " + a, 0},
      {"empty function name is sha256", R"(bob)", "", std::nullopt, "x bob", "x " + b, 0},
      {"md5 is 22 characters", R"(abc)", "MD5", std::nullopt, "abc.", "kAFQmDzST7DWlj99KOF_cg.", 0},
      {"one named group", R"(user=(?P<u>\w+))", "sha256", "u", "user=bob ok", "user=" + b + " ok", 0},
      {"a match without the group is hashed whole and tagged", R"(user=(?P<u>\w+)|abc)", "sha256", "u",
       "abc user=bob", a + " user=" + b, 1},
      {"an empty group is left alone", R"(k=(?P<v>\d*))", "sha256", "v", "k= k=5", "k= k=" + f, 0},
      {"a field the expression lacks hashes whole matches and tags", R"(bob)", "sha256", "nope", "bob", b, 1},
      {"...even where nothing matches", R"(bob)", "sha256", "nope", "alice", "alice", 1},
      {"no match", R"(bob)", "sha256", std::nullopt, "alice", "alice", 0},
  };
  for (const Case& c : cases) {
    // The default clock and a new processor for each row, so no state carries over between them.
    auto p = NewProcessor(re(c.expr), c.function, c.field);
    auto ev = MessageEvent(c.message);
    p->Process(Context{}, *ev);
    EXPECT_EQ(ev->Message, c.after) << c.what;
    EXPECT_EQ(tagCount(*ev, "hash"), c.hashTags) << c.what;
  }
}

// Each line is one single match, so the whole message becomes the digest and its length can be
// checked directly.
TEST(HashingTest, Sha256GivesFortyThreeUrlSafeCharactersAlwaysTheSame) {
  auto p = NewProcessor(re(R"(id=\S+)"), "sha256");
  for (const char* line : {"id=1", "id=~~~?!?///+++", "id=ünïcødé"}) {
    auto one = MessageEvent(line);
    auto two = MessageEvent(line);
    p->Process(Context{}, *one);
    p->Process(Context{}, *two);
    EXPECT_EQ(one->Message, two->Message);
    // An assert rather than an expect: with a wrong length the loop over the characters would only
    // add noise.
    ASSERT_EQ(one->Message.size(), 43u) << line;
    for (char ch : one->Message.view())
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << line;
  }
}

TEST(HashingTest, NamesAndTheDebugLine) {
  testsupport::LogCapture logs("quorvand/pipeline/pipes", "debug");
  EXPECT_EQ(NewProcessor(re("x"), "sha256")->Name(), "hashing-x-sha256");
  EXPECT_EQ(NewProcessor(re("(?P<g>x)"), "sha1", "g")->Name(), "hashing-(?P<g>x)-sha1-g");
  EXPECT_EQ(logs.Count("DEBUG", R"x(in "(?P<g>x)" field "g" has subexpIndex=1)x"), 1) << logs.Text();
  // The expression has no group h, so the index stays -1. The processor is discarded at once, as
  // only its constructor's log line matters.
  NewProcessor(re("(?P<g>x)"), "sha1", "h");
  EXPECT_EQ(logs.Count("DEBUG", R"x(in "(?P<g>x)" field "h" has subexpIndex=-1)x"), 1) << logs.Text();
}

TEST(HashingTest, FipsModeReplacesMd5AndSha1) {
  testsupport::LogCapture logs;
  core::hashx::SetFIPSQuery([] { return true; });
  auto md5 = NewProcessor(re("abc"), "md5");
  auto sha1 = NewProcessor(re("abc"), "SHA1", "f");
  // The query is put back before anything is hashed: the algorithm is fixed at construction, so
  // md5 below still gives the sha256 digest. Resetting it also keeps FIPS mode from leaking into
  // other tests.
  core::hashx::SetFIPSQuery({});
  EXPECT_EQ(md5->Name(), "hashing-abc-sha256");
  EXPECT_EQ(sha1->Name(), "hashing-abc-sha256-f");
  EXPECT_EQ(logs.Count("WARN", "FIPS 140 is enabled, but md5 is not a FIPS 140 compliant algorithm. Using SHA256 instead."),
            1)
      << logs.Text();
  // The warning repeats the name as configured, upper case included, although the check ignores
  // case.
  EXPECT_EQ(logs.Count("WARN", "FIPS 140 is enabled, but SHA1 is not a FIPS 140 compliant algorithm. Using SHA256 instead."),
            1);
  auto ev = MessageEvent("abc");
  md5->Process(Context{}, *ev);
  EXPECT_EQ(ev->Message, kAbc256);
}

// One row for each of the three ways to be stripped. Whole matches: 300000 digests of 43
// characters are far over 1200000 bytes. Held matches: 300000 are found where 21428 may be held,
// and the "!" outside them survives, so no placeholder appears. Hashed groups: 18000 matches can
// be held, but sha512 turns each x into 86 characters, giving 72000 + 18000 * 85 = 1602000 bytes,
// over 1048576.
TEST(HashingTest, StripReasons) {
  testsupport::LogCapture logs;
  std::string groupsLine;
  for (int i = 0; i < 18000; ++i) groupsLine += "k=x ";
  std::string groupsRest;
  for (int i = 0; i < 18000; ++i) groupsRest += "k= ";
  struct Case {
    std::string what, expr, function;
    std::optional<std::string> field;
    std::string message, after, warning;
  };
  const Case cases[] = {
      {"whole matches past the limit", ".", "sha256", std::nullopt, std::string(300000, 'a'),
       "[removed by quorvand]", "hashing them would take it past the 1200000 bytes it may come to"},
      {"more group matches than may be held", "(?P<g>a)", "sha256", "g", std::string(300000, 'a') + "!", "!",
       "where the group is in more than 21428 matches would hold more than the 1200004 bytes it may come to"},
      {"hashed groups past the limit", R"(k=(?P<v>x))", "sha512", "v", groupsLine, groupsRest,
       "hashing its groups would take it past the 1048576 bytes it may come to"},
  };
  for (const Case& c : cases) {
    // A new processor for each row has its own warning gate, so an earlier row cannot silence a
    // later warning.
    auto p = NewProcessor(re(c.expr), c.function, c.field);
    int64_t before = pipeErrors();
    auto ev = MessageEvent(c.message);
    p->Process(Context{}, *ev);
    EXPECT_EQ(ev->Message, c.after) << c.what;
    EXPECT_EQ(pipeErrors() - before, 1) << c.what;
    EXPECT_EQ(tagCount(*ev, "hash"), 1) << c.what;
    EXPECT_EQ(logs.Count("WARN", "removed the matches of " + core::text::QuoteRunes(c.expr, 64) +
                                     " from a line: " + c.warning),
              1)
        << c.what << "\n"
        << logs.Text();
  }
}

// Each processor gets the same 4 MiB line twice. Both events are stripped and tagged, but only the
// first is warned about, since the gate belongs to the processor. The two expressions differ, so
// the log lines can be counted apart.
TEST(HashingTest, HostileLineIsStrippedAndWarnedOnce) {
  testsupport::LogCapture logs;
  constexpr size_t kLine = 4 << 20;
  auto whole = NewProcessor(re("."), "sha256");
  auto group = NewProcessor(re("(?P<g>.)"), "sha256", "g");
  for (int i = 0; i < 2; ++i) {
    for (auto* p : {whole.get(), group.get()}) {
      auto ev = MessageEvent(std::string(kLine, 'h'));
      p->Process(Context{}, *ev);
      EXPECT_EQ(ev->Message, "[removed by quorvand]");
      EXPECT_EQ(tagCount(*ev, "hash"), 1);
    }
  }
  EXPECT_EQ(logs.Count("removed the matches of \".\" from a line: hashing them would take it past the 16777216 "
                       "bytes it may come to"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("removed the matches of \"(?P<g>.)\" from a line: where the group is in more than 299593 "
                       "matches would hold more than the 16777216 bytes it may come to"),
            1)
      << logs.Text();
}

// The message is empty, so Process returns before it reaches the tag for the missing group.
TEST(HashingTest, EmptyMessageIsLeftAloneEvenWithAnUnknownField) {
  auto p = NewProcessor(re("x"), "sha256", "missing");
  auto ev = MessageEvent("");
  p->Process(Context{}, *ev);
  EXPECT_EQ(ev->Message, "");
  EXPECT_EQ(tagCount(*ev, "hash"), 0);
}

// One shared replace and one shared hashing processor, as the [pipe.replace]
// and [pipe.hash] sections give every pipeline: eight threads at once get
// what one thread gets.
TEST(SharedRewriteTest, EightThreadsGiveTheResultsOfOne) {
  // Swaps only pairs with a numeric value, so "status=200" becomes "200=status", while "user=u5"
  // passes unchanged to the hashing step.
  auto repl = replace::NewProcessor(re(R"((\w+)=(\d+))"), "${2}=${1}");
  auto hash = NewProcessor(re(R"(user=(?P<u>\w+))"), "sha256", "u");
  std::vector<std::string> lines;
  // The 13 user names recur, and every fiftieth line is 2000 bytes longer, so the threads handle
  // short and long messages side by side.
  for (int i = 0; i < 400; ++i)
    lines.push_back("2026-12-13 INFO status=" + std::to_string(200 + i % 7) + " user=u" + std::to_string(i % 13) +
                    " bytes=" + std::to_string(i * 37) + (i % 50 == 0 ? std::string(2000, 'z') : ""));
  auto runAll = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      auto ev = MessageEvent(l);
      repl->Process(Context{}, *ev);
      hash->Process(Context{}, *ev);
      out.push_back(ev->Message.str());
    }
    return out;
  };
  const std::vector<std::string> want = runAll();
  // Guards against a comparison that would pass because neither processor changed anything.
  ASSERT_NE(want[1], lines[1]);
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<std::vector<std::string>> got(8);
  {
    // The jthreads join when this block ends, so the results are complete before they are
    // compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // Only the last round is kept; the earlier ones add overlap between the threads.
        for (int round = 0; round < 5; ++round) got[t] = runAll();
      });
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], want) << t;
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::hashing

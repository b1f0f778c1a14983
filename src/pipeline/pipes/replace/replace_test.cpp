/*
 * Tests rewriting, limits, stripping and warnings by running messages through real processors, and
 * the match walk underneath by itself. The global operator new and delete are replaced with
 * counting ones, so that one test can compare the heap taken by Process with the event's limit.
 * Those counters cover the whole program, so that test measures from a base read just before the
 * call. Strip counts are likewise compared before and after, as earlier tests leave theirs in the
 * counter.
 */
#include "pipeline/pipes/replace/replace.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "core/regexpx/search.h"
#include "pipeline/pipes/replace/matches.h"
#include "pipeline/pipes/thruput/fake_source_testutil.h"
#include "tests/support/log_capture.h"

// Live heap bytes of this test program, to show that hostile lines are
// rewritten within their bound.
namespace { inline namespace QUORVAND_UNITY_ID {
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};
// Adds what malloc really gave, not what was asked for, since operator delete can ask the same of
// the pointer and so take off the same amount. A failed exchange loads the current peak into
// `peak`, so the loop ends once another thread has stored a higher one.
void noteAlloc(void* p) {
  int64_t live = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) + static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
}
}}  // namespace

void* operator new(size_t n) {
  // malloc(0) may return null, which would be taken for a lack of memory; asking for one byte
  // avoids that.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, after which the pointer may not be used.
  gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace quorvand::pipeline::pipes::replace {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testutil::MessageEvent;

core::regexpx::Regexp re(std::string_view s) { return *core::regexpx::Compile(s); }

int64_t pipeErrors() { return PipeErrorFamily().WithLabels({"replace"})->Get().Value; }

bool tagged(const Event& ev, std::string_view tag) {
  if (!ev.EventFields) return false;
  const FieldValue* v = ev.EventFields->V.get(ErrorTagField());
  if (v == nullptr) return false;
  const auto* list = std::get_if<TextList>(v);
  return list != nullptr && std::find(list->begin(), list->end(), tag) != list->end();
}

// Makes a new event for each call, so the rewrite limit follows from this message alone.
std::string run(PipeProcessor& p, std::string_view message) {
  auto ev = MessageEvent(message);
  p.Process(Context{}, *ev);
  return ev->Message.str();
}

TEST(ReplaceTest, FixedAndTemplateReplacements) {
  struct Case {
    std::string expr, repl, message, after;
  };
  // Traced for `a*` on "baaac": an empty match at 0, "aaa" from 1 to 4, nothing at 4 because a
  // match has just ended there, and an empty match at 5. Copying "b" and "c" between them gives
  // "-b-c-".
  const Case cases[] = {
      {R"(\d+)", "X", "a1 b22 c333", "aX bX cX"},
      {R"(\d+)", "", "a1 b22 c333", "a b c"},
      {R"(\d+)", "X", "no digits", "no digits"},
      {R"((\w+)@(\w+))", "${2}-${1}", "a@b and cc@dd", "b-a and dd-cc"},
      {R"((\w+)@(\w+))", "$2$1", "a@b", "ba"},
      {R"(\d+)", "$$", "cost 5", "cost $"},
      {R"(\d+)", "$$$$", "5", "$$"},
      {R"((?P<1x>\d)(\d))", "[$1x]", "12", "[1]"},     // $1x names the group "1x"
      {R"((\d)(\d))", "[${1}x]", "12", "[1x]"},
      {R"((\d)(\d))", "[$9]", "12 34", "[] []"},       // no group 9: nothing
      {R"((\d)(\d))", "[$0]", "12", "[12]"},
      {R"((\d)(\d))", "[$01]", "12", "[]"},            // a leading zero makes it a name no group has
      {R"((\d)(\d))", "[${1]", "12", "[${1]"},        // no closing brace: the dollar as text
      {R"((\d)(\d))", "[$-]", "12", "[$-]"},
      {R"((\d)(\d))", "$", "12", "$"},
      {R"(x(?P<n>a)?(?P<n>b)?)", "<$n>", "xa xb x", "<a> <b> <>"},  // first participating group of the name
      {R"((?P<word>\w+))", "<${word}>", "ab cd", "<ab> <cd>"},
      {R"(a*)", "-", "baaac", "-b-c-"},               // empty matches: none right after a match
      {R"()", "|", "ab", "|a|b|"},
      {R"(x*)", "-", "é", "-é-"},                    // an empty match moves on by a whole rune
      {R"(^\d)", "D", "1 2", "D 2"},
      {R"(\d$)", "D", "1 2", "1 D"},
      {R"(\bx)", "Y", "x ax x", "Y ax Y"},
  };
  for (const Case& c : cases) {
    auto p = NewProcessor(re(c.expr), c.repl);
    EXPECT_EQ(run(*p, c.message), c.after) << c.expr << " -> " << c.repl << " on " << c.message;
  }
}

TEST(ReplaceTest, NameAndEmptyMessage) {
  auto p = NewProcessor(re(R"(\d+)"), "X");
  EXPECT_EQ(p->Name(), R"(replace-\d+-X)");
  auto ev = MessageEvent("");
  p->Process(Context{}, *ev);
  EXPECT_EQ(ev->Message, "");
  EXPECT_FALSE(ev->EventFields);
}

// Taking out the one match leaves nothing, so the event is stripped although no limit was passed.
TEST(ReplaceTest, LineOfDigitsOnlyBecomesTheRemovedMarker) {
  auto p = NewProcessor(re(R"(\d+)"), "");
  int64_t before = pipeErrors();
  auto ev = MessageEvent("12345");
  p->Process(Context{}, *ev);
  EXPECT_EQ(ev->Message, "[removed by quorvand]");
  EXPECT_EQ(pipeErrors() - before, 1);
  EXPECT_TRUE(tagged(*ev, "replace"));
}

TEST(ReplaceTest, TemplatePastOneMebibyteIsStripped) {
  testsupport::LogCapture logs;
  std::string repl;
  for (int i = 0; i < 20000; ++i) repl += "$0";
  auto p = NewProcessor(re(R"(\w+)"), repl);
  int64_t before = pipeErrors();
  // Four times 102 bytes is less than 1 MiB, so the limit is 1048576. The one match of 100 bytes
  // gives 102 + 20000 * 100 - 100 = 2000002, and removing it leaves " !", which needs no marker.
  auto ev = MessageEvent(std::string(100, 'a') + " !");
  p->Process(Context{}, *ev);
  EXPECT_EQ(ev->Message, " !");
  EXPECT_EQ(pipeErrors() - before, 1);
  EXPECT_TRUE(tagged(*ev, "replace"));
  // The expression is quoted with its backslash doubled, and the replacement is cut after 64
  // characters, here 32 references.
  EXPECT_EQ(logs.Count("WARN", "removed the matches of \"\\\\w+\" from a line: replacing them with \"" +
                                   repl.substr(0, 64) + "\" would take it past the 1048576 bytes it may come to"),
            1)
      << logs.Text();
}

TEST(ReplaceTest, OneMegabyteMessageMayGrowToFourMegabytes) {
  auto four = NewProcessor(re("(?s).+"), "$0$0$0$0");
  auto ev = MessageEvent(std::string(1000000, 'm'));
  // A result of exactly 4 * 1000000 bytes passes, as the check is length > limit.
  four->Process(Context{}, *ev);
  EXPECT_EQ(ev->Message.size(), 4000000u);

  auto five = NewProcessor(re("(?s).+"), "$0$0$0$0$0");
  auto big = MessageEvent(std::string(1000000, 'm'));
  five->Process(Context{}, *big);
  EXPECT_EQ(big->Message, "[removed by quorvand]");

  // More matches than may be held: the bound without positions decides.
  auto each = NewProcessor(re("m"), "$0$0$0");
  auto many = MessageEvent(std::string(1000000, 'm'));
  // The bound is 1000000 + 1000000 * (3 - 1) = 3000000, which here is also the exact length.
  each->Process(Context{}, *many);
  EXPECT_EQ(many->Message.size(), 3000000u);
  auto fixed = NewProcessor(re("m"), "mmmm");
  auto manyFixed = MessageEvent(std::string(1000000, 'm'));
  fixed->Process(Context{}, *manyFixed);
  EXPECT_EQ(manyFixed->Message.size(), 4000000u);
  auto tooMuch = NewProcessor(re("m"), "mmmmm");
  // The "!" makes the message 1000001 bytes and the limit 4000004; 5000001 would pass it, and the
  // "!" survives the removal.
  auto over = MessageEvent(std::string(1000000, 'm') + "!");
  tooMuch->Process(Context{}, *over);
  EXPECT_EQ(over->Message, "!");
}

TEST(ReplaceTest, SecondRewriteIsBoundedByTheFirstMessage) {
  auto twice = NewProcessor(re("(?s).+"), "$0$0");
  auto ev = MessageEvent(std::string(600000, 'a'));
  twice->Process(Context{}, *ev);  // 1.2 MB; the limit is fixed at 2.4 MB
  EXPECT_EQ(ev->Message.size(), 1200000u);
  twice->Process(Context{}, *ev);  // 2.4 MB: just within
  EXPECT_EQ(ev->Message.size(), 2400000u);
  // A limit taken afresh from the 2.4 MB message would be 9.6 MB and would let this through.
  twice->Process(Context{}, *ev);  // 4.8 MB would pass 2.4 MB
  EXPECT_EQ(ev->Message, "[removed by quorvand]");
}

TEST(ReplaceTest, WarningAtMostOncePerMinutePerProcessorWhileEveryStripCounts) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  // A replacement of 2 MiB is over the 1 MiB limit of "a1", so each call strips.
  auto p = NewProcessor(re(R"(\d+)"), std::string(2 << 20, 'x'), clock);
  auto other = NewProcessor(re(R"(\d+)"), std::string(2 << 20, 'x'), clock);
  int64_t before = pipeErrors();
  for (int i = 0; i < 3; ++i) run(*p, "a1");
  clock.Advance(59s);
  run(*p, "a1");
  run(*other, "a1");
  // One warning comes from p's first call and one from other, whose gate is its own; p's call at
  // 59 seconds is still silent.
  EXPECT_EQ(logs.Count("removed the matches of"), 2) << logs.Text();
  clock.Advance(1s);
  run(*p, "a1");
  EXPECT_EQ(logs.Count("removed the matches of"), 3);
  EXPECT_EQ(pipeErrors() - before, 6);
}

TEST(ReplaceTest, HostileLineEndsWithinItsBound) {
  testsupport::LogCapture logs;
  constexpr size_t kLine = 4 << 20;
  const int64_t limit = 4 * static_cast<int64_t>(kLine);
  // With 64 references to a one-byte group the bound is 4 MiB * 64 = 256 MiB, far over the limit
  // of 16 MiB.
  std::string repl;
  for (int i = 0; i < 64; ++i) repl += "${1}";
  struct Case {
    std::string expr, repl;
  };
  const Case cases[] = {
      {"(.)", repl},                      // template: too many matches to hold, bound too large
      {".", std::string(64, 'r')},         // fixed text: passes the limit part way
      {"(.)", "$1$1"},                    // template within the bound: expanded match by match
  };
  for (const Case& c : cases) {
    auto p = NewProcessor(re(c.expr), c.repl);
    auto ev = MessageEvent(std::string(kLine, 'h'));
    // Read after the processor and the event exist, so the peak counts what Process adds and the 4
    // MiB message is not charged to it.
    int64_t base = gLive.load();
    gPeak.store(base);
    auto start = std::chrono::steady_clock::now();
    p->Process(Context{}, *ev);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(gPeak.load() - base, limit) << c.expr << " " << c.repl.substr(0, 8);
    (void)took;
    if (c.repl == "$1$1") {
      EXPECT_EQ(ev->Message.size(), 2 * kLine);
    } else {
      EXPECT_EQ(ev->Message, "[removed by quorvand]") << c.expr;
      EXPECT_TRUE(tagged(*ev, "replace"));
    }
  }
  // Names the first case alone: the fixed text has the expression "." and the third case is not
  // stripped.
  EXPECT_EQ(logs.Count("removed the matches of \"(.)\" from a line: the groups of more than 299593 matches would hold "
                       "more than the 16777216 bytes it may come to"),
            1)
      << logs.Text();
}

TEST(MatchWalkerTest, GroupsComeFromTheMatchedSpanWithTheTextAroundAsContext) {
  // `\b` depends on the character after the match: "a" is followed by "b", so there is no
  // boundary, and just "b" and "d" match.
  RE2 r(R"((\w)\b)");
  std::string text = "ab cd";
  MatchWalker w(r, text);
  re2::StringPiece subs[2];
  std::vector<std::string> got;
  while (w.Next(subs, 2)) got.push_back(std::string(subs[1]));
  EXPECT_EQ(got, (std::vector<std::string>{"b", "d"}));

  RE2 opt(R"(a(b)?)");
  std::string t2 = "a ab";
  MatchWalker w2(opt, t2);
  ASSERT_TRUE(w2.Next(subs, 2));
  // Template::refText relies on this null pointer to pass over a group and try the next one of the
  // same name.
  EXPECT_EQ(subs[1].data(), nullptr) << "a group that took no part";
  ASSERT_TRUE(w2.Next(subs, 2));
  EXPECT_EQ(std::string(subs[1]), "b");
  EXPECT_FALSE(w2.Next(subs, 2));
}

// The matches of a walk, each as its offset, its text and its first group
// (or "-" when the group took no part).
std::vector<std::string> walk(const RE2& re, std::string_view text, std::string_view prefix) {
  MatchWalker w(re, text, prefix);
  // Asks for the first group just when the expression has one; without groups, subs[1] is left
  // unset and g stays empty.
  const int n = std::min(2, re.NumberOfCapturingGroups() + 1);
  re2::StringPiece subs[2];
  std::vector<std::string> got;
  while (w.Next(subs, n)) {
    std::string g = n < 2 ? "" : subs[1].data() == nullptr ? "-" : std::string(subs[1]);
    got.push_back(std::to_string(w.Offset(subs[0])) + ":" + std::string(subs[0]) + "/" + g);
  }
  return got;
}

TEST(MatchWalkerTest, APrefixFindsTheSameMatchesAsThePlainSearch) {
  // Twenty places where the prefix is but the expression does not match:
  // more than the walk tries anchored before it searches the plain way.
  std::string misses;
  for (int i = 0; i < 20; ++i) misses += "user= ";
  struct Case {
    std::string expr, text;
  };
  const std::vector<Case> cases = {
      {R"(user=\S+)", "2026-12-15T10:00:00.000Z INFO id=1 user=alice@example.com path=/a user=bob"},
      {R"(user=\S+)", "no match here"},
      {R"(user=\S+)", ""},
      {R"(user=\S+)", "user=x"},
      {R"(user=\S+)", "ends with the prefix user="},
      {R"(user=\S+)", "user=user=user=x user= user=y"},
      {R"(user=\S+)", misses + "user=late " + misses + "user=later"},
      {R"(user=\S+)", "\xc3\xa9user=\xe2\x82\xac\xc3 user=\xf0\x9f\x98\x80"},  // multi-byte and cut runes
      {R"(id=(\d+)?x)", "id=x id=12x id=1 id=3x"},
      {"aab", "aaaab aab ab aaab"},      // candidates that overlap
      {"ab|ac", "a ab ac aab"},
      {R"(k=(?P<v>\w+)\s)", "k=1 k=22\tk=\n k=3"},
      {"x.*y", "x1 x2y x3\nx4y"},
  };
  for (const Case& c : cases) {
    RE2 re(c.expr);
    ASSERT_TRUE(re.ok()) << c.expr;
    const std::string prefix = core::regexpx::RequiredPrefix(re);
    // With an empty prefix both walks would be the plain search and would agree without proving
    // anything.
    ASSERT_FALSE(prefix.empty()) << c.expr;
    EXPECT_EQ(walk(re, c.text, prefix), walk(re, c.text, {})) << c.expr << " over " << c.text;
  }
  RE2 re(R"(user=\S+)");
  // A run of misses is 20 * 6 = 120 bytes, so the first match starts at 120. The second starts at
  // 120 + 10 + 120 = 250, as "user=late " takes 10.
  EXPECT_EQ(walk(re, misses + "user=late " + misses + "user=later", "user="),
            (std::vector<std::string>{"120:user=late/", "250:user=later/"}));
}

TEST(ReplaceTest, RewritesAlikeWhereTheExpressionHasACommonStart) {
  std::string misses;
  for (int i = 0; i < 12; ++i) misses += "id= ";
  struct Case {
    std::string expr, repl, in, want;
  };
  // An "id=" with no digits behind it stays as it is, though the common start is found there. In
  // the last case `\S+` also takes the final ".", so it goes with the match.
  const Case cases[] = {
      {R"(user=\S+)", "user=***", "a user=alice@example.com b", "a user=*** b"},
      {R"(id=\d+)", "id=#", "request id=12 id=x id=3", "request id=# id=x id=#"},
      {R"(id=\d+)", "id=#", misses + "id=1", misses + "id=#"},
      {R"(id=(\d+))", "<$1>", "id=7 id= id=88", "<7> id= <88>"},
      {R"(user=\S+)", "", "user=alice", std::string(kRemoved)},
      {R"(user=\S+)", "u", "\xc3\xa9user=\xe2\x82\xac.", "\xc3\xa9u"},
  };
  for (const Case& c : cases) {
    auto p = NewProcessor(re(c.expr), c.repl);
    EXPECT_EQ(run(*p, c.in), c.want) << c.expr << " over " << c.in;
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::replace

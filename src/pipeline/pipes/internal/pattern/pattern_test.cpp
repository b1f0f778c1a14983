/*
 * Checks line masking, route keys, the seeded key hash and the default keep rule. The masking
 * cases share one parameterised body, while route keys are compared byte for byte or for a
 * difference between events. The keep rule has no hand-written answers: its texts are gathered in
 * one list, and the compiled regular expression decides what each should give. The tests share no
 * state, so they can run in any order.
 */
#include "pipeline/pipes/internal/pattern/pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/regexpx/regexpx.h"
#include "pipeline/pipes/internal/pattern/keep.h"
#include "pipeline/pipes/internal/pattern/keyhash.h"

namespace quorvand::pipeline::pipes::pattern {
namespace { inline namespace QUORVAND_UNITY_ID {

// `name` becomes the test's suffix in GoogleTest, so it must be unique in the table and hold only
// letters, digits or underscores.
struct MaskCase {
  std::string name;
  std::string line;
  std::string pattern;
};

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, Masks) {
  const auto& c = GetParam();
  // The text already in the buffer shows that Mask appends and leaves earlier bytes alone.
  std::string out = "kept:";
  Mask(out, c.line);
  EXPECT_EQ(out, "kept:" + c.pattern);
}

// The line has 1101 bytes, so Mask searches back from byte 1023, finds the blank at 1000 and cuts
// at 1001. The blank therefore stays at the end of the pattern and all the z's go.
std::string cutAt1000() {
  // The last blank before byte 1024 is byte 1000.
  std::string s(1000, 'y');
  s += ' ';
  s += std::string(100, 'z');
  return s;
}

// Several cases sit on either side of a rule. "ab12cd34" has eight hex-like bytes with digits and
// becomes one star, while "ab12cd3" has seven, so only its digit runs are starred. In "r1.2.3" the
// 1 is inside a part and its star cannot merge; the 2 opens a part, and the 3 merges into that
// star, giving "r*.*". In "1::g" the address scan stops at a letter and is rejected, so only the 1
// is masked.
INSTANTIATE_TEST_SUITE_P(
    Lines, MaskTable,
    ::testing::Values(
        MaskCase{"Timestamp", "2024-05-06T07:08:09Z ERROR user42 failed id=42 took 12ms",
                 "*T*:*:*Z ERROR user* failed id=* took *ms"},
        MaskCase{"Request", "GET /api/items/987 proto/1.1 200 from 192.168.0.1 and 1.2.3.4",
                 "GET /api/items/* proto/* * from * and *"},
        MaskCase{"PodAndUUID", "pod nginx-7d4f8b9c6d-x2k5p ready, uuid c0ffee12-e89b-12d3-a456",
                 "pod nginx-* ready, uuid *"},
        MaskCase{"Addresses", "at 12:34:56.789 addr ::1 and 12:34", "at * addr * and *:*"},
        MaskCase{"HexAndVersions", "release r1.2.3 hex 0x1F deadbeef abcdefabcdefabcdef",
                 "release r*.* hex *x*F deadbeef *"},
        MaskCase{"HostPort", "db-0.svc:543 refused (errno=111)", "db-*.svc:* refused (errno=*)"},
        MaskCase{"LongLineWithoutBreaks", std::string(1030, 'x'), std::string(1024, 'x')},
        MaskCase{"CutAfterTheLastBlank", cutAt1000(), std::string(1000, 'y') + " "},
        MaskCase{"TabsAndSpaces", "a\t\t  b", "a b"},
        MaskCase{"GeneratedSuffixWithoutDigitsStays", "job-xkqzp", "job-xkqzp"},
        MaskCase{"GeneratedSuffixAfterANumber", "web-1-xkqzp", "web-*"},
        MaskCase{"EightHexLettersStay", "deadbeef", "deadbeef"},
        MaskCase{"EightHexLikeWithDigits", "ab12cd34", "*"},
        MaskCase{"SevenHexLikeWithDigits", "ab12cd3", "ab*cd*"},
        MaskCase{"UpperHex", "AB12", "AB*"},
        MaskCase{"DoubleColonAddress", "abc::def", "*"},
        MaskCase{"NotAnAddressBeforeALetter", "1::g", "*::g"},
        MaskCase{"DottedQuadMerges", "1.2.3.4", "*"},
        MaskCase{"StarInsideAPartDoesNotMerge", "r1.2.3", "r*.*"},
        MaskCase{"Empty", "", ""},
        MaskCase{"ColonNeverStartsAWord", "key:12345678", "key:*"},
        MaskCase{"MacAddress", "mac 00:1a:2b:3c:4d:5e up", "mac * up"},
        MaskCase{"LongWordWithoutDigits", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"},
        MaskCase{"GeneratedSuffixInALongWord", "my-replicaset-name-bcdfg", "my-replicaset-name-*"},
        MaskCase{"SeparatorsKept", "a=[b]{c}<d>;e|f@g&h?'i'\"j\"", "a=[b]{c}<d>;e|f@g&h?'i'\"j\""},
        MaskCase{"NonASCIIWordKept", "caf\xC3\xA9 42", "caf\xC3\xA9 *"}),
    [](const auto& info) { return info.param.name; });

TEST(Mask, AppendsWithoutAllocatingOnceGrown) {
  std::string buf;
  buf.reserve(2048);
  const char* data = buf.data();
  for (int i = 0; i < 100; ++i) {
    buf.clear();
    Mask(buf, "2024-05-06T07:08:09Z ERROR user42 failed id=42 took 12ms " + std::string(900, 'q'));
  }
  // An unchanged data pointer shows that the buffer was never reallocated. Each line is 957 bytes,
  // well within the 2048 reserved.
  EXPECT_EQ(buf.data(), data);
}

std::string route(const Event& ev, bool resolved) {
  std::string out;
  AppendRoute(out, ev, resolved);
  return out;
}

TEST(AppendRoute, SixLengthPrefixedTexts) {
  Event ev;
  ev.Writer = "w";
  ev.Annotations.Source = "src";
  ev.Annotations.Type = "";
  ev.Annotations.Index = "idx";
  ev.Annotations.Host = std::string(200, 'h');
  ev.Annotations.Output = "out";
  // The explicit length 11 keeps the zero byte of the empty Type, where a plain literal would end.
  // The 200-byte host needs a two-byte varint: 200 & 0x7F is 0x48, which with the continuation bit
  // is 0xC8, and 200 >> 7 is 1.
  std::string want = std::string("\x01w\x03src\x00\x03idx", 11) + "\xC8\x01" + std::string(200, 'h') + "\x03out";
  EXPECT_EQ(route(ev, true), want);
}

// Without the prefixes both events would encode as "abc".
TEST(AppendRoute, KeysDifferByTheirLengthPrefixes) {
  Event a, b;
  a.Writer = "ab";
  a.Annotations.Source = "c";
  b.Writer = "a";
  b.Annotations.Source = "bc";
  EXPECT_NE(route(a, true), route(b, true));
  // Each of the six texts counts.
  Event base;
  const std::string baseKey = route(base, true);
  for (std::string* f : {&base.Writer, &base.Annotations.Source, &base.Annotations.Type, &base.Annotations.Index,
                         &base.Annotations.Host, &base.Annotations.Output}) {
    *f = "x";
    EXPECT_NE(route(base, true), baseKey);
    // Emptying the field again means each round differs from the base key in one text only.
    f->clear();
  }
}

TEST(AppendRoute, TemplatedSourcesAreResolvedPerEventUnlessResolved) {
  Event a, b;
  for (Event* ev : {&a, &b}) ev->Annotations.Source = "{{app}}";
  a.EventFields = std::make_shared<EventFields>(FieldMap{{"app", std::string("one")}});
  b.EventFields = std::make_shared<EventFields>(FieldMap{{"app", std::string("two")}});
  EXPECT_NE(route(a, false), route(b, false));
  // With `resolved` set the texts are taken as written, so both keys hold "{{app}}" and come out
  // equal.
  EXPECT_EQ(route(a, true), route(b, true));
  EXPECT_EQ(route(a, false), std::string("\x00\x03one\x00\x00\x00\x00", 9));
  EXPECT_EQ(Resolved(a).Source, "one");
  EXPECT_EQ(routed(a, "plain"), "plain");
}

TEST(KeyHash, SeededAndStable) {
  const uint64_t s1 = NewSeed(), s2 = NewSeed();
  EXPECT_NE(s1, 0u);
  EXPECT_EQ(KeyHash(s1, "key"), KeyHash(s1, "key"));
  EXPECT_NE(KeyHash(s1, "key"), KeyHash(s1, "kez"));
  // Two random seeds may coincide, and then the hashes would rightly be equal.
  if (s1 != s2) {
    EXPECT_NE(KeyHash(s1, "key"), KeyHash(s2, "key"));
  }
}

// The hand-written default keep rule finds exactly what its expression
// finds: words at either end, inside other words, across the vector blocks'
// edges, in any case, near misses, non-ASCII neighbours.
TEST(DefaultKeepMatch, AgreesWithTheExpression) {
  const core::regexpx::Regexp re = *core::regexpx::Compile(kDefaultKeep);
  std::vector<std::string> texts = {
      "", "e", "erro", "error", "ERROR", "eRrOr", "xerror", "errors", "err or", "exceptio", "exception",
      "Exception in thread", "FATAL", "fAtAl", "fata", "panic", "PANIC!", "pani c", "panik", "fatality",
      "kernel: panic", "E\xc3\xa9rror", "\xc3\x89RROR", "err\0or", "error\0", std::string("\0panic", 6),
      "ex ception", "exexception", "ererror", "fafatal", "papanic", "epanic", "\xe2\x84\xaa" "error",
      "request handled status=200 path=/api/v1/carts/234054/lines", "le error ici", "Failed: panicked",
  };
  // Every word at every offset of a 40-byte filler, so each crosses the
  // 16-byte blocks and the scalar tail.
  for (const char* word : {"error", "exception", "fatal", "panic", "ErRoR", "EXCEPTION", "Fatal", "pAnIc", "erro"}) {
    for (size_t at = 0; at <= 40; ++at) {
      // The short totals cut longer words off: "exception" at 0 in 5 bytes leaves "excep", which
      // must not match. A five-letter word at 16 in 21 bytes lies past the first vector block and
      // is left to the scalar loop.
      for (size_t total : {at + 5, at + 9, size_t{40}, size_t{48}}) {
        std::string t(total, 'q');
        for (size_t k = 0; k < std::string_view(word).size() && at + k < t.size(); ++k) t[at + k] = word[k];
        texts.push_back(t);
      }
    }
  }
  // Random texts over the words' letters, their upper-case forms, and bytes
  // just beside them in the code table.
  std::mt19937 rng(40);
  // '@' and '[' turn into '`' and '{' when OR-ed with 0x20, so these neighbours check that case
  // folding takes no non-letter for a letter. The fixed generator seed repeats the same texts on
  // every run.
  const std::string alphabet = "erxcptionfalERXCPTIONFAL@`[{ \x80\xc5\xff";
  for (int k = 0; k < 200000; ++k) {
    std::string t(rng() % 40, ' ');
    for (auto& ch : t) ch = alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    ASSERT_EQ(DefaultKeepMatch(t), re.Match(t)) << "text: " << t;
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::pattern

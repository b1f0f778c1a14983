#include "core/jsonx/string.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/jsonx/string_reference.h"
#include "core/text/text.h"

namespace quorvand::core::jsonx {
namespace { inline namespace QUORVAND_UNITY_ID {

std::string Reference(std::string_view s, Escaping mode) { return ReferenceQuoted(s, mode); }

// The scans the escaper has: 64 bytes at a time with masked byte
// expansion, 32 at a time, 16 at a time (each where the processor has it;
// otherwise a narrower one runs in its place).
struct scanSetting {
  bool expand;
  bool wide;
};
constexpr scanSetting kScans[] = {{true, true}, {false, true}, {false, false}};

// Runs f under each scan, the processor's default last restored.
template <typename F>
void UnderEachScan(F f) {
  const bool expand = UseExpandScan(true);
  const bool wide = UseWideScan(true);
  for (const scanSetting& scan : kScans) {
    UseExpandScan(scan.expand);
    UseWideScan(scan.wide);
    f(scan);
  }
  UseExpandScan(expand);
  UseWideScan(wide);
}

// The quoted text, written by the 64-byte, the 32-byte and the 16-byte
// scan (where the processor has them), which must agree.
std::string Quoted(std::string_view s, Escaping mode) {
  std::string out;
  AppendQuoted(out, s, mode);
  UnderEachScan([&](const scanSetting& scan) {
    std::string other;
    AppendQuoted(other, s, mode);
    EXPECT_EQ(out, other) << "the scans disagree (expand " << scan.expand << ", wide " << scan.wide << ")";
  });
  return out;
}

// The quoted text as each way of writing it gives it: into a fresh string,
// after a prefix in a string without room (escaped through the stack in
// chunks), and into a string with room for the worst case (escaped in
// place), each by every scan. All must agree; the test then compares one
// with its expectation.
std::string QuotedEveryWay(std::string_view s, Escaping mode) {
  std::string fresh = Quoted(s, mode);
  UnderEachScan([&](const scanSetting& scan) {
    std::string tight = "prefix:";
    tight.shrink_to_fit();
    AppendQuoted(tight, s, mode);
    std::string roomy = "prefix:";
    roomy.reserve(roomy.size() + s.size() * 6 + 256);
    const char* data = roomy.data();
    AppendQuoted(roomy, s, mode);
    EXPECT_EQ(roomy.data(), data) << "escaping into a string with room reallocated it";
    EXPECT_EQ(tight, "prefix:" + fresh) << "expand " << scan.expand << ", wide " << scan.wide;
    EXPECT_EQ(roomy, "prefix:" + fresh) << "expand " << scan.expand << ", wide " << scan.wide;
  });
  return fresh;
}

struct EscapeCase {
  std::string in;
  const char* minimal;
  const char* standard;
  const char* html;
};

TEST(AppendQuotedTest, EscapesByEachRule) {
  const EscapeCase cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")", R"("\u0000\u0001\u001f\u000b")",
       R"("\u0000\u0001\u001f\u000b")"},
      {"\x1b[31mred", R"("\u001b[31mred")", R"("\u001b[31mred")", R"("\u001b[31mred")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\"", "\"\x7f\""},
      {"/path/x", R"("/path/x")", R"("/path/x")", R"("/path/x")"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")", R"("<a href='x'>&amp;</a>")",
       R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", "\"\u2028\u2029\"", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"a\u2028b", "\"a\u2028b\"", R"("a\u2028b")", R"("a\u2028b")"},
      {"\u2027\u202a", "\"\u2027\u202a\"", "\"\u2027\u202a\"", "\"\u2027\u202a\""},
      {"日本語 é 😀", "\"日本語 é 😀\"", "\"日本語 é 😀\"", "\"日本語 é 😀\""},
      {"\ufffd", "\"\ufffd\"", "\"\ufffd\"", "\"\ufffd\""},
      {"\xff", "\"\ufffd\"", R"("\ufffd")", R"("\ufffd")"},
      {"a\xff" "b", "\"a\ufffd" "b\"", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", "\"\ufffd\ufffd\"", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xe2\x82x", "\"\ufffd\ufffdx\"", R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", "\"\ufffd\ufffd\"", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\"", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", "\"\ufffd\ufffd\ufffd\ufffd\"", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", "\"\ufffd\ufffd\ufffd\"", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedEveryWay(c.in, Escaping::kMinimal), c.minimal) << c.in;
    EXPECT_EQ(QuotedEveryWay(c.in, Escaping::kStandard), c.standard) << c.in;
    EXPECT_EQ(QuotedEveryWay(c.in, Escaping::kHTMLSafe), c.html) << c.in;
  }
}

TEST(AppendQuotedTest, MatchesReferenceAtEveryPositionOfLongText) {
  // Each special sequence at every offset of a long run exercises the word
  // scan's boundaries.
  const std::string specials[] = {"\"", "\\", "\t", "\n", std::string(1, '\0'), "\x1f", "<", "&",
                                  "\xff", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xe2\x82",
                                  "\xed\xa0\x80", "\x7f", " "};
  for (const auto& sp : specials) {
    // 150 bytes: the 64-byte scan, the 16-byte scan and the tail.
    for (size_t pos = 0; pos <= 150; ++pos) {
      std::string s(150, 'x');
      s.insert(pos, sp);
      for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
        ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode)) << "special at " << pos;
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceOnRandomBytes) {
  std::mt19937 rng(20261021);
  // Mostly printable ASCII, some controls and quotes, some UTF-8 pieces and
  // stray bytes.
  const std::string pieces[] = {"a", "b", "Z", " ", "0", "\"", "\\", "\t", "\n", "<", ">", "&",
                                "\x01", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe6\x97\xa5",
                                "\xf0\x9f\x98\x80", "\xff", "\x80", "\xc3", "\xe2\x80", "\xf0\x9f"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> len(0, 80);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    int n = len(rng);
    for (int i = 0; i < n; ++i) {
      if (iter % 3 == 0) {
        s.push_back(static_cast<char>(byte(rng)));
      } else {
        s += pieces[pick(rng)];
      }
    }
    for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
      ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode)) << "iteration " << iter;
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceForEveryPlaceOfQuotesInABlock) {
  // Text that is itself JSON puts many quotes and backslashes into one
  // 16-byte block: every pattern of them in a block, after a plain block and
  // before a tail, and beside a block that also holds other escapes.
  for (unsigned flags = 0; flags < (1u << 16); ++flags) {
    std::string block(16, 'k');
    for (unsigned k = 0; k < 16; ++k) {
      if (flags & (1u << k)) block[k] = (k + flags) % 3 == 0 ? '\\' : '"';
    }
    const std::string s = std::string(16, 'a') + block + "tail";
    ASSERT_EQ(Quoted(s, Escaping::kMinimal), Reference(s, Escaping::kMinimal)) << "flags " << flags;
    // With a block of text after it, the block takes the loop of quotes
    // and backslashes alone; the next block then starts where it ends.
    const std::string ahead = std::string(16, 'a') + block + "\"" + std::string(15, 'b') + "tail";
    ASSERT_EQ(Quoted(ahead, Escaping::kMinimal), Reference(ahead, Escaping::kMinimal)) << "flags " << flags;
    // The same in a 32-byte block (with its mirror image as the other
    // half) and text after it.
    const std::string wide = block + std::string(block.rbegin(), block.rend()) + std::string(32, 'c') + "tail";
    ASSERT_EQ(Quoted(wide, Escaping::kMinimal), Reference(wide, Escaping::kMinimal)) << "flags " << flags;
    if (flags % 97 == 0) {
      for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
        ASSERT_EQ(QuotedEveryWay(block + "\n<\xc3\xa9" + block + block, mode),
                  Reference(block + "\n<\xc3\xa9" + block + block, mode))
            << "flags " << flags;
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceForRunsLongerThanAStretch) {
  // Text that is itself JSON can fill whole 64-byte stretches with quotes
  // and backslashes, and a stack trace with tabs and line breaks: runs of
  // each shape at every length up to three stretches, so that a run
  // starts, ends and crosses every half and stretch edge, followed by
  // nothing, plain text or another escape.
  const struct {
    const char* name;
    std::string unit;
  } runs[] = {{"quotes", "\""},       {"backslashes", "\\"},          {"escaped quotes", "\\\""},
              {"quote, letter", "\"a"}, {"members", "\"key\":\"value\","},
              // Controls with two-byte escapes among quotes (a stack
              // trace's tabbed lines), and beside one with a six-byte one.
              {"short controls", "\b\t\n\f\r"}, {"tabbed lines", "\tat C.m(\"F.java\")\n"},
              {"vertical tab, tab", "\v\t"}};
  const std::string after[] = {"", "tail", "\t", "\xc3\xa9", "\xff", std::string(1, '\0'), "<&>", "\xe2\x80\xa8"};
  for (const auto& run : runs) {
    for (size_t len = 0; len <= 200; ++len) {
      for (const std::string& a : after) {
        std::string s;
        while (s.size() < len) s += run.unit;
        s.resize(len);
        s += a;
        for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
          ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode)) << run.name << ", " << len << " bytes";
        }
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceForEveryByteAtEveryPlaceOfThreeBlocks) {
  // Each byte value alone, and between a quote and a backslash, at every
  // offset of three 32-byte blocks and the tail after them: the plain block
  // copies, the loops of quotes alone, the table, the word scan and the
  // last bytes of both scans each meet every byte.
  for (int b = 0; b < 256; ++b) {
    for (const std::string& around : {std::string(), std::string("\"\\")}) {
      for (size_t pos = 0; pos <= 100; ++pos) {
        std::string s(100, 'x');
        std::string sp(1, static_cast<char>(b));
        if (!around.empty()) sp = around.substr(0, 1) + sp + around.substr(1);
        s.insert(pos, sp);
        for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
          ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode)) << "byte " << b << " at " << pos;
        }
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceForEscapesAcrossGroupAndBlockEdges) {
  // The 32-byte scan spreads a block's quotes and backslashes 8 bytes at a
  // time, two groups per shuffle source, and copies a half of 16 bytes
  // without any after the half before it: each shape placed at every
  // offset of texts whose blocks and last windows fall differently, so
  // that it starts, ends or straddles every group, half and block edge,
  // with the other half of its block plain, or escaped where it spans both.
  const struct {
    const char* name;
    std::string text;
  } shapes[] = {
      {"quote", "\""},
      {"escaped quote", "\\\""},
      {"run of quotes", std::string(9, '"')},
      {"run of backslashes", std::string(17, '\\')},
      {"member", "\"k\":\"v\","},
      {"two-byte UTF-8", "\xc3\xa9"},
      {"four-byte UTF-8 and quote", "\xf0\x9f\x98\x80\""},
      {"invalid UTF-8 among quotes", "\"\xff\"\xc3\""},
      {"control and quote", "\x01\""},
      {"tab and backslash", "\t\\"},
      {"line separator and quote", "\xe2\x80\xa8\""},
  };
  for (const auto& shape : shapes) {
    for (size_t n : {64, 95, 96, 100, 127, 128, 161}) {
      for (size_t pos = 0; pos + shape.text.size() <= n; ++pos) {
        std::string s(n, 'x');
        for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + k % 26);
        s.replace(pos, shape.text.size(), shape.text);
        for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
          ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode)) << shape.name << " at " << pos << " of " << n;
        }
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceForEveryLengthOfTheLastStretch) {
  // Texts of 64 to 160 bytes leave every length of stretch (0 to 63 bytes)
  // after the last whole block: plain (copied whole), and with one byte to
  // escape at each of its last 64 places, so that no such byte in the
  // stretch, nor one just before it, is taken for plain.
  const std::string specials[] = {"", "\"", "\\", "\t", std::string(1, '\0'), "<", "\xff", "\xc3\xa9"};
  for (size_t n = 64; n <= 160; ++n) {
    for (const std::string& sp : specials) {
      for (size_t back = sp.empty() ? 0 : 1; back <= (sp.empty() ? 0 : 64); ++back) {
        std::string s(n, 'x');
        for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + k % 26);
        if (!sp.empty()) s.replace(n - back, std::min(sp.size(), back), sp);
        for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
          ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode)) << "length " << n << ", special " << back
                                                                 << " from the end";
        }
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceForJSONLinesWithAnEscapeOfEachClassNearTheEnd) {
  // A container's JSON log line, dense with quotes and backslashes, at
  // every length from 1 to 140 bytes, so that the last two blocks start at
  // every offset of the line; then the same with one byte of each other
  // class at each of its last 80 places (within the last two blocks or just
  // before them, where the bytes already written are written again), and
  // a multi-byte character straddling each of those places.
  const std::string line =
      R"({"log":"2026-12-13T10:00:00.001Z WARN slow query query=\"SELECT id FROM t WHERE a > $1\" )"
      R"(conn_pool=primary-2 trace_id=e2acf72f9e574f7aa0ee89aed453dd32\n","stream":"stdout",)"
      R"("time":"2026-12-13T10:00:00.001344161Z"})";
  const std::string others[] = {"",  "\t", std::string(1, '\0'), "\x1f", "<",   "&",        "\x7f",
                                "\xff", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xe2\x82", "\\\""};
  for (size_t n = 1; n <= 140; ++n) {
    const std::string base = n <= line.size() ? line.substr(line.size() - n) : std::string(n - line.size(), '"') + line;
    for (const std::string& other : others) {
      for (size_t back = other.empty() ? 0 : 1; back <= (other.empty() ? 0 : std::min<size_t>(80, n)); ++back) {
        std::string s = base;
        if (!other.empty()) s.replace(n - back, std::min(other.size(), back), other);
        for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
          ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode))
              << "length " << n << ", other " << testing::PrintToString(other) << " " << back << " from the end";
        }
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceForJSONLinesWhereTheTableScanEndsAnywhere) {
  // A byte that the table's scan takes (from 0x80 up, a control) early in
  // a JSON line hands it a stretch of the line, which may end anywhere
  // before, in or after its last two blocks: every length from 64 to 260
  // bytes, with such a byte at each of the first 40 places.
  std::string line = R"({"log":"2026-12-13T10:00:00.001Z DEBUG cache lookup key=\"item:738798:v2\" hit=true )";
  while (line.size() < 260) line += R"("k":"v",\"q\" )";
  const std::string others[] = {"\xdb", "\xc3\xa9", "\xe2\x80\xa8", "\x01", "\t<"};
  for (size_t n = 64; n <= 260; ++n) {
    for (const std::string& other : others) {
      for (size_t at = 0; at < 40; ++at) {
        std::string s = line.substr(0, n);
        s.replace(at, other.size(), other);
        for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
          ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode))
              << "length " << n << ", other " << testing::PrintToString(other) << " at " << at;
        }
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceForJSONLinesWhoseTableScanEndsInTheLastStretch) {
  // A control in a JSON line's first block hands the table's scan the next
  // 128 bytes; a second one late in them, which the scan has already
  // written when it stops, may lie among the last 64 bytes of the line,
  // before where the block scan resumes: every length from 160 to 224
  // bytes, the first control at three places of the first block and the
  // second at each of the last 40 places of the scan's stretch.
  std::string line = R"({"log":"2026-12-13T10:00:00.001Z DEBUG cache lookup key=\"item:738798:v2\" hit=true )";
  while (line.size() < 224) line += R"("k":"v",\"q\" )";
  for (size_t n = 160; n <= 224; ++n) {
    for (size_t first : {0, 17, 31}) {
      for (size_t second = 88; second < 128 && second < n; ++second) {
        std::string s = line.substr(0, n);
        s[first] = '\x01';
        s[second] = '\t';
        for (auto mode : {Escaping::kMinimal, Escaping::kHTMLSafe}) {
          ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode))
              << "length " << n << ", controls at " << first << " and " << second;
        }
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceForBlocksDenseWithASCIIEscapes) {
  // Blocks whose bytes are mostly ASCII escapes, up to all of them six
  // bytes long, each escaped from the table within its block: every length
  // of text from 64 to 200 bytes, so that blocks and last stretches of every
  // size grow by the most their room allows.
  std::mt19937 rng(20261214);
  const char alphabet[] = {'\x01', '\x1f', '"', '\\', '\t', '\n', '<', '&', 'x'};
  for (size_t n = 64; n <= 200; ++n) {
    for (int density : {1, 2, 8}) {  // every byte, every second, every eighth
      std::string s(n, 'x');
      for (size_t k = 0; k < n; ++k) {
        if (rng() % density == 0) s[k] = alphabet[rng() % sizeof alphabet];
      }
      const std::string all6(n, '\x01');
      for (const std::string& text : {s, all6}) {
        for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
          ASSERT_EQ(QuotedEveryWay(text, mode), Reference(text, mode)) << "length " << n << ", density " << density;
        }
      }
    }
  }
}

TEST(AppendQuotedTest, MatchesReferenceOnLongTextAcrossChunks) {
  // Texts of some kilobytes, each with escapes and multi-byte characters
  // at every distance from the chunk and block edges, and plain stretches
  // long enough for the 64-byte scan.
  std::mt19937 rng(20261213);
  const std::string pieces[] = {std::string(70, 'p'), "q", "\"", "\\", "\n", "\x01", "\xc3\xa9",
                                "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82", "<"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> len(900, 3200);
  for (int iter = 0; iter < 200; ++iter) {
    std::string s;
    const int n = len(rng);
    while (static_cast<int>(s.size()) < n) s += pieces[pick(rng)];
    for (auto mode : {Escaping::kMinimal, Escaping::kStandard, Escaping::kHTMLSafe}) {
      ASSERT_EQ(QuotedEveryWay(s, mode), Reference(s, mode)) << "iteration " << iter;
    }
  }
  // Every byte needing the longest escape: the worst case of the room
  // estimate.
  const std::string controls(3000, '\x01');
  EXPECT_EQ(QuotedEveryWay(controls, Escaping::kMinimal), Reference(controls, Escaping::kMinimal));
  const std::string invalid(3000, '\xff');
  EXPECT_EQ(QuotedEveryWay(invalid, Escaping::kStandard), Reference(invalid, Escaping::kStandard));
}

TEST(AppendQuotedTest, AppendsWithoutReallocatingWhenRoomIsThere) {
  std::string out;
  out.reserve(1024);
  const char* data = out.data();
  for (int i = 0; i < 10; ++i) {
    out.clear();
    AppendQuoted(out, "a line with \"quotes\" and a\ttab", Escaping::kMinimal);
  }
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out, R"("a line with \"quotes\" and a\ttab")");
}

TEST(AppendEscapedTest, WritesContentsWithoutQuotes) {
  std::string out = "x";
  AppendEscaped(out, "a\"b", Escaping::kMinimal);
  EXPECT_EQ(out, R"(xa\"b)");
}

// A buffered writer stand-in: records what it is given and reports bytes
// written and an error the way a buffered writer does.
struct WriteResult {
  size_t n = 0;
  std::optional<Error> err;
};

struct RecordingWriter {
  std::string written;
  std::optional<Error> fail;
  WriteResult Write(std::string_view b) {
    if (fail) return {0, fail};
    written.append(b);
    return {b.size(), std::nullopt};
  }
};

TEST(EncodeStringTest, WritesQuoteTabAndReplacementWithoutError) {
  RecordingWriter w;
  WriteResult r = EncodeString("say \"hi\"\tnow\xff", w);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(w.written, "\"say \\\"hi\\\"\\tnow\ufffd\"");
  EXPECT_EQ(r.n, w.written.size());
}

TEST(EncodeStringTest, LeavesHTMLAndLineSeparatorsAlone) {
  RecordingWriter w;
  EncodeString("<b>&\u2028", w);
  EXPECT_EQ(w.written, "\"<b>&\u2028\"");
}

TEST(EncodeStringTest, ReturnsTheWritersError) {
  RecordingWriter w;
  w.fail = Error("short write");
  WriteResult r = EncodeString("x", w);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Message(), "short write");
  EXPECT_EQ(r.n, 0u);
}

TEST(EncodeStringTest, EncodesBytes) {
  RecordingWriter w;
  const uint8_t bytes[] = {'a', 0x00, 0xFF, '"'};
  EncodeBytes(bytes, w);
  EXPECT_EQ(w.written, "\"a\\u0000\ufffd\\\"\"");
}

TEST(EncodePrefixedStringTest, QuotesPrefixAndTextAsOneString) {
  RecordingWriter w;
  WriteResult r = EncodePrefixedString("pre\"", "fix\n", w);
  EXPECT_EQ(w.written, R"("pre\"fix\n")");
  EXPECT_EQ(r.n, w.written.size());
}

TEST(EncodePrefixedStringTest, KeepsCharacterSplitAcrossTheJoinWhole) {
  RecordingWriter w;
  EncodePrefixedString("caf\xc3", "\xa9", w);
  EXPECT_EQ(w.written, "\"caf\u00e9\"");
}

TEST(EncodeStringTest, AppendsToPlainString) {
  std::string out = "{\"k\":";
  EXPECT_EQ(EncodeString("v\t", out), 5u);
  EXPECT_EQ(EncodePrefixedString("a", "b", out), 4u);
  EXPECT_EQ(out, R"({"k":"v\t""ab")");
}

TEST(ScratchBufferTest, ReusesReturnedBuffersEmpty) {
  const std::string* first = nullptr;
  {
    ScratchBuffer a;
    a.str().assign(300, 'x');
    first = &a.str();
  }
  ScratchBuffer b;
  EXPECT_EQ(&b.str(), first);
  EXPECT_TRUE(b.str().empty());
  EXPECT_GE(b.str().capacity(), 300u);
  // A second lease at the same time gets a different buffer.
  ScratchBuffer c;
  EXPECT_NE(&c.str(), &b.str());
}

TEST(ScratchBufferTest, DropsVeryLargeBuffers) {
  const std::string* big = nullptr;
  {
    ScratchBuffer a;
    a.str().assign(4 << 20, 'x');
    big = &a.str();
  }
  ScratchBuffer b;
  EXPECT_LT(b.str().capacity(), size_t{4} << 20);
  (void)big;
}

TEST(EncodeStringTest, IsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        RecordingWriter w;
        std::string s = "thread " + std::to_string(t) + " \"" + std::to_string(i) + "\"";
        EncodePrefixedString("p\t", s, w);
        if (w.written != Reference("p\t" + s, Escaping::kMinimal)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}}  // namespace
}  // namespace quorvand::core::jsonx

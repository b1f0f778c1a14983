/*
 * Pins the byte encoding of Fingerprint and the hash taken over it. Most tests collect the raw
 * bytes through the tap and compare them, often as hex so that a failure is readable; the others
 * compare sums. One test runs the sha256sum command as an independent check, so it needs that tool
 * and a writable temporary directory.
 */
#include "pipeline/watcher/fingerprint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pipeline/event_fields.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

// The bytes that one sequence of calls feeds the digest.
template <typename F>
std::string bytesOf(F&& calls) {
  // Declared before `f`, because the tap stored in `f` refers to it.
  std::string seen;
  Fingerprint f;
  f.TapForTest([&](std::string_view b) { seen.append(b); });
  calls(f);
  return seen;
}

std::string hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, since a negative char would give a negative index into kHex.
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

struct ByteCase {
  const char* name;
  std::function<void(Fingerprint&)> calls;
  std::string want;
};

TEST(FingerprintTest, WritesTheDocumentedBytes) {
  // Listed with "b" first, while the expected bytes start with "a".
  std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}};
  // The lengths are explicit because a literal may contain a zero byte. The literals are split
  // because "\x01a" would be read as one longer hex escape. For -1 the value is nine 0xff bytes
  // and a final 0x01.
  const ByteCase cases[] = {
      {"string", [](Fingerprint& f) { f.String("a", "b"); }, std::string("\x01\x01" "a\x01" "b", 5)},
      {"bool", [](Fingerprint& f) { f.Bool("x", true); }, std::string("\x02\x01x\x01", 4)},
      {"int -1", [](Fingerprint& f) { f.Int("n", -1); },
       std::string("\x03\x01n", 3) + std::string(9, '\xff') + std::string("\x01", 1)},
      {"map", [&](Fingerprint& f) { f.Map("m", m); },
       std::string("\x06\x01m\x02\x01" "a\x01" "1\x01" "b\x01" "2", 12)},
      {"int 300", [](Fingerprint& f) { f.Int("n", 300); }, std::string("\x03\x01n\xac\x02", 5)},
      {"int 0", [](Fingerprint& f) { f.Int("n", 0); }, std::string("\x03\x01n\x00", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(bytesOf(c.calls)), hex(c.want)) << c.name;
  }
}

TEST(FingerprintTest, SumIsSha256OfTheBytes) {
  std::string bytes;
  Fingerprint f;
  f.TapForTest([&](std::string_view b) { bytes.append(b); });
  f.String("a", "b").Bool("x", true).Int("n", -1).Float("f", 1.5).Set("s", {"z", "y"});
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("fp_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "bytes";
  {
    // The inner scope closes the file, so its bytes are written out before sha256sum reads it.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string cmd = "sha256sum " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[65] = {};
  // The output starts with the 64 digits, followed by the file name, which is not read.
  ASSERT_EQ(::fread(buf, 1, 64, p), 64u);
  ::pclose(p);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(f.Sum(), std::string(buf, 64));
}

TEST(FingerprintTest, AbsentAndEmptyMapWriteAlike) {
  std::map<std::string, std::string> empty;
  EXPECT_EQ(bytesOf([](Fingerprint& f) { f.Map("m", nullptr); }),
            bytesOf([&](Fingerprint& f) { f.Map("m", empty); }));
  // Kind 06, name length 01, "m" as 6d, and a count of 00.
  EXPECT_EQ(hex(bytesOf([](Fingerprint& f) { f.Map("m", nullptr); })), "06016d00");
}

TEST(FingerprintTest, SetsIgnoreOrderButKeepDuplicates) {
  EXPECT_EQ(bytesOf([](Fingerprint& f) { f.Set("s", {"b", "a"}); }),
            bytesOf([](Fingerprint& f) { f.Set("s", {"a", "b"}); }));
  // The count differs, 2 against 1, and so does the number of texts.
  EXPECT_NE(bytesOf([](Fingerprint& f) { f.Set("s", {"a", "a"}); }),
            bytesOf([](Fingerprint& f) { f.Set("s", {"a"}); }));
}

TEST(FingerprintTest, FieldsSortACopyOfAList) {
  EventFields fields;
  fields.V.insert_or_assign("l", TextList{"z", "a"});
  std::string seen = bytesOf([&](Fingerprint& f) { f.Fields("F", &fields); });
  EXPECT_EQ(hex(seen), hex(std::string("\x09\x01" "F\x01\x01l" "S\x02\x01" "a\x01z", 12)));
  // The bytes above are sorted, but the caller's list must still read z, a.
  const auto* kept = std::get_if<TextList>(fields.V.get("l"));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, (TextList{"z", "a"}));
}

TEST(FingerprintTest, TextAndNumberFieldsDiffer) {
  EventFields text, number;
  // Both values print as "5"; only the marker, "s" or "v", separates them.
  text.V.insert_or_assign("f", std::string("5"));
  number.V.insert_or_assign("f", int64_t{5});
  auto a = bytesOf([&](Fingerprint& f) { f.Fields("F", &text); });
  auto b = bytesOf([&](Fingerprint& f) { f.Fields("F", &number); });
  EXPECT_NE(a, b);
  EXPECT_EQ(hex(b), hex(std::string("\x09\x01" "F\x01\x01" "fv\x01" "5", 9)));
  EXPECT_EQ(hex(a), hex(std::string("\x09\x01" "F\x01\x01" "fs\x01" "5", 9)));
}

TEST(FingerprintTest, ValueFormsOfOtherFields) {
  EventFields f;
  f.V.insert_or_assign("a", true);
  f.V.insert_or_assign("b", 1.5);
  // A value that was never set is written as the text "<nil>", not left out.
  f.V.insert_or_assign("c", FieldValue{});
  f.V.insert_or_assign("d", 1e6);
  auto seen = bytesOf([&](Fingerprint& fp) { fp.Fields("F", &f); });
  // Each search includes the marker and the length byte, so a match cannot come from the text
  // alone.
  EXPECT_NE(seen.find(std::string("v\x04true", 6)), std::string::npos);
  EXPECT_NE(seen.find(std::string("v\x03" "1.5", 5)), std::string::npos);
  EXPECT_NE(seen.find(std::string("v\x05<nil>", 7)), std::string::npos);
  EXPECT_NE(seen.find(std::string("v\x05" "1e+06", 7)), std::string::npos);
  EXPECT_EQ(hex(bytesOf([](Fingerprint& fp) { fp.Fields("F", nullptr); })), "09014600");
}

TEST(FingerprintTest, CallOrderMatters) {
  // Nothing is sorted across calls, so callers must name their values in a fixed order to get
  // comparable sums.
  EXPECT_NE(NewFingerprint().String("a", "1").String("b", "2").Sum(),
            NewFingerprint().String("b", "2").String("a", "1").Sum());
}

TEST(FingerprintTest, FloatZeroSigns) {
  EXPECT_NE(NewFingerprint().Float("f", 0.0).Sum(), NewFingerprint().Float("f", -0.0).Sum());
}

TEST(FingerprintTest, SumDoesNotResetAndWritingGoesOn) {
  Fingerprint f;
  f.String("a", "b");
  auto first = f.Sum();
  // The second Sum must match, which it would not if the first had finished the live state.
  EXPECT_EQ(first, f.Sum());
  EXPECT_EQ(first.size(), 64u);
  f.Bool("x", false);
  EXPECT_NE(first, f.Sum());
  // The earlier calls to Sum leave no trace: the result equals that of one uninterrupted sequence.
  EXPECT_EQ(f.Sum(), NewFingerprint().String("a", "b").Bool("x", false).Sum());
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher

/*
 * Compares the hash functions with fixed digests and checks the fallback rules by their log lines.
 * The tests resolve a name with GetHashFunction, then hash through rawDigest for raw bytes or
 * UseHashingFunc for text. Since a fallback to sha256 also yields a valid digest, a LogCapture set
 * up before the name is resolved shows whether one took place. The FIPS query is shared by the
 * whole process, so the tests that set it use a fixture that resets it. The digest table expects
 * FIPS mode to be off, or the md5 and sha1 rows would receive sha256 digests.
 */
#include "core/hashx/hashx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::hashx {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;

// The loop variable must be unsigned: as a negative char, a byte from 0x80 up would make c >> 4
// index before kDigits. 0xcb gives the digits 12 and 11, so "cb".
std::string hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Hashes data in one write on a fresh state and checks that Size agrees with the number of bytes
// delivered. It uses EXPECT because the fatal ASSERT macros need a function that returns void.
std::string rawDigest(const Factory& f, std::string_view data) {
  auto h = f();
  EXPECT_TRUE(h->Write(data));
  auto sum = h->Sum();
  EXPECT_TRUE(sum);
  EXPECT_EQ(sum->size(), h->Size());
  return sum.value_or("");
}

// All 256 byte values in order, five times over, 1280 bytes in total. It holds NUL bytes and bytes
// above 0x7f, so a hash that stopped at a NUL or read its input as signed would be caught.
const std::string kBinary = [] {
  std::string s;
  for (int r = 0; r < 5; ++r)
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}();

struct Case {
  const char* name;
  std::string input;
  const char* hex;
};

// Expected digests: md5/sha* as md5sum, sha256sum and Python's hashlib give
// them; adler-32 and crc-32 from Python's zlib; CRC-32C, Koopman, CRC-64
// and FNV from a bit-by-bit reference model, whose "123456789" values are
// the published check values (CRC-32C e3069283, Koopman 2d3dd0ae, CRC-64/ISO
// b90956c775a41001, CRC-64/ECMA-182 reflected 995dc9bbdf1939fa) and whose
// FNV values of "a" and "foobar" are the published test vectors.
const std::vector<Case>& cases() {
  // Each of the 21 names comes with four inputs, and ten FNV rows for "a" and "foobar" follow, 94
  // rows in all. The rows for empty input pin down the start values: an inverted all-ones CRC is
  // zero, adler-32 starts at 1, and FNV returns its offset unchanged. The table is built on the
  // first call from a test, when kBinary has already been initialised.
  static const std::vector<Case> kCases = {
    {"adler-32", "", "00000001"},
    {"crc-32", "", "00000000"},
    {"crc-32-castagnoli", "", "00000000"},
    {"crc-32-koopman", "", "00000000"},
    {"crc-64-iso", "", "0000000000000000"},
    {"crc-64-ecma", "", "0000000000000000"},
    {"fnv-1-32", "", "811c9dc5"},
    {"fnv-1-64", "", "cbf29ce484222325"},
    {"fnv-1-128", "", "6c62272e07bb014262b821756295c58d"},
    {"fnv-1a-32", "", "811c9dc5"},
    {"fnv-1a-64", "", "cbf29ce484222325"},
    {"fnv-1a-128", "", "6c62272e07bb014262b821756295c58d"},
    {"crc-32-ieee", "", "00000000"},
    {"crc-64", "", "0000000000000000"},
    {"fnv-1", "", "cbf29ce484222325"},
    {"fnv-1a", "", "cbf29ce484222325"},
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha384", "", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"sha512", "", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"adler-32", "123456789", "091e01de"},
    {"crc-32", "123456789", "cbf43926"},
    {"crc-32-castagnoli", "123456789", "e3069283"},
    {"crc-32-koopman", "123456789", "2d3dd0ae"},
    {"crc-64-iso", "123456789", "b90956c775a41001"},
    {"crc-64-ecma", "123456789", "995dc9bbdf1939fa"},
    {"fnv-1-32", "123456789", "24148816"},
    {"fnv-1-64", "123456789", "a72ffc362bf916d6"},
    {"fnv-1-128", "123456789", "8bea2c73be03b30fd4142fb1ec2c2066"},
    {"fnv-1a-32", "123456789", "bb86b11c"},
    {"fnv-1a-64", "123456789", "06d5573923c6cdfc"},
    {"fnv-1a-128", "123456789", "da2d42a08d04e4585dd325117f71d504"},
    {"crc-32-ieee", "123456789", "cbf43926"},
    {"crc-64", "123456789", "b90956c775a41001"},
    {"fnv-1", "123456789", "a72ffc362bf916d6"},
    {"fnv-1a", "123456789", "06d5573923c6cdfc"},
    {"md5", "123456789", "25f9e794323b453885f5181f1b624d0b"},
    {"sha1", "123456789", "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
    {"sha256", "123456789", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"},
    {"sha384", "123456789", "eb455d56d2c1a69de64e832011f3393d45f3fa31d6842f21af92d2fe469c499da5e3179847334a18479c8d1dedea1be3"},
    {"sha512", "123456789", "d9e6762dd1c8eaf6d61b3c6192fc408d4d6d5f1176d0c29169bc24e71c3f274ad27fcd5811b313d681f7e55ec02d73d499c95455b6b5bb503acf574fba8ffe85"},
    {"adler-32", "The quick brown fox jumps over the lazy dog", "5bdc0fda"},
    {"crc-32", "The quick brown fox jumps over the lazy dog", "414fa339"},
    {"crc-32-castagnoli", "The quick brown fox jumps over the lazy dog", "22620404"},
    {"crc-32-koopman", "The quick brown fox jumps over the lazy dog", "e021db90"},
    {"crc-64-iso", "The quick brown fox jumps over the lazy dog", "4ef14e19f4c6e28e"},
    {"crc-64-ecma", "The quick brown fox jumps over the lazy dog", "5b5eb8c2e54aa1c4"},
    {"fnv-1-32", "The quick brown fox jumps over the lazy dog", "e9c86c6e"},
    {"fnv-1-64", "The quick brown fox jumps over the lazy dog", "a8b2f3117de37ace"},
    {"fnv-1-128", "The quick brown fox jumps over the lazy dog", "185adb693e7c97844ecfa9497cb529b6"},
    {"fnv-1a-32", "The quick brown fox jumps over the lazy dog", "048fff90"},
    {"fnv-1a-64", "The quick brown fox jumps over the lazy dog", "f3f9b7f5e7e47110"},
    {"fnv-1a-128", "The quick brown fox jumps over the lazy dog", "68cce4cd885ea04239f02af30e297870"},
    {"crc-32-ieee", "The quick brown fox jumps over the lazy dog", "414fa339"},
    {"crc-64", "The quick brown fox jumps over the lazy dog", "4ef14e19f4c6e28e"},
    {"fnv-1", "The quick brown fox jumps over the lazy dog", "a8b2f3117de37ace"},
    {"fnv-1a", "The quick brown fox jumps over the lazy dog", "f3f9b7f5e7e47110"},
    {"md5", "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    {"sha1", "The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    {"sha256", "The quick brown fox jumps over the lazy dog", "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
    {"sha384", "The quick brown fox jumps over the lazy dog", "ca737f1014a48f4c0b6dd43cb177b0afd9e5169367544c494011e3317dbf9a509cb1e5dc1e85a941bbee3d7f2afbc9b1"},
    {"sha512", "The quick brown fox jumps over the lazy dog", "07e547d9586f6a73f73fbac0435ed76951218fb7d0c8d788a309d785436bbb642e93a252a954f23912547d1e8a3b5ed6e1bfd7097821233fa0538f3db854fee6"},
    {"adler-32", kBinary, "b0b07d9f"},
    {"crc-32", kBinary, "1e7a6d24"},
    {"crc-32-castagnoli", kBinary, "23b62c98"},
    {"crc-32-koopman", kBinary, "a6bb5804"},
    {"crc-64-iso", kBinary, "de1ebe90841422a3"},
    {"crc-64-ecma", kBinary, "dad07e0baac774fa"},
    {"fnv-1-32", kBinary, "48d811c5"},
    {"fnv-1-64", kBinary, "267d79758dae6d25"},
    {"fnv-1-128", kBinary, "574b9960d4277b53022f25e3d7d8a18d"},
    {"fnv-1a-32", kBinary, "b6bb44c5"},
    {"fnv-1a-64", kBinary, "465e562fb93f8225"},
    {"fnv-1a-128", kBinary, "4c1c47515d114d67e251627595721c8d"},
    {"crc-32-ieee", kBinary, "1e7a6d24"},
    {"crc-64", kBinary, "de1ebe90841422a3"},
    {"fnv-1", kBinary, "267d79758dae6d25"},
    {"fnv-1a", kBinary, "465e562fb93f8225"},
    {"md5", kBinary, "82829f1f3f2bb0f18b25f278e5bba8bd"},
    {"sha1", kBinary, "e37a04cb2353309f5cff4ee036cfb91a5e31cefd"},
    {"sha256", kBinary, "d414b085826eb06778483ba35564dc849e643359f69ed9747878ba6e54985bed"},
    {"sha384", kBinary, "f5943b1fe9e4b5bd3b45c83ef1e748f5e0f095f405a67d11a37016e5e908a4c5033bf084186d1e352db6fdda24dda58c"},
    {"sha512", kBinary, "c93f55ccf2fa8c82699ff9b58afe3591242b135d908a6d865e17e38adb41c21d1d5359e51273036373d54d20b5659cc87e6e7b381ff027d33f971416cc590f90"},
      {"fnv-1-32", "a", "050c5d7e"},
      {"fnv-1a-32", "a", "e40c292c"},
      {"fnv-1-64", "a", "af63bd4c8601b7be"},
      {"fnv-1a-64", "a", "af63dc4c8601ec8c"},
      {"fnv-1-128", "a", "d228cb69101a8caf78912b704e4a141e"},
      {"fnv-1a-128", "a", "d228cb696f1a8caf78912b704e4a8964"},
      {"fnv-1-32", "foobar", "31f0b262"},
      {"fnv-1a-32", "foobar", "bf9cf968"},
      {"fnv-1-64", "foobar", "340d8765a4dda9c2"},
      {"fnv-1a-64", "foobar", "85944171f73967e8"},
  };
  return kCases;
}

TEST(HashFunctionTest, EveryNamedFunctionGivesTheReferenceDigest) {
  LogCapture logs;
  for (const Case& c : cases()) {
    Factory f = GetHashFunction(c.name);
    EXPECT_EQ(hex(rawDigest(f, c.input)), c.hex) << c.name << " of " << c.input.size() << " bytes";
    // Written in pieces, the digest is the same.
    auto h = f();
    // The first piece is a third of the input, rounded down: 9 bytes split into 3 and 6, and 1280
    // into 426 and 854. For "a" it is empty, so a write of no bytes ahead of the data must not
    // change the digest.
    size_t half = c.input.size() / 3;
    ASSERT_TRUE(h->Write(std::string_view(c.input).substr(0, half)));
    ASSERT_TRUE(h->Write(std::string_view(c.input).substr(half)));
    EXPECT_EQ(hex(*h->Sum()), c.hex) << c.name << " in pieces";
  }
  EXPECT_EQ(logs.Text(), "");  // every name of the table is known
}

// Counts the distinct names in cases(), where further rows of a name do not add a key. A name
// added to hashFactories needs its rows there and a higher number here.
TEST(HashFunctionTest, TableHasTwentyOneNames) {
  std::map<std::string, int> names;
  for (const Case& c : cases()) names[c.name]++;
  EXPECT_EQ(names.size(), 21u);
}

TEST(HashFunctionTest, DigestTextIsUnpaddedURLSafeBase64) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  // Python: base64.urlsafe_b64encode(digest).rstrip(b"=")
  EXPECT_EQ(UseHashingFunc(fox, GetHashFunction("sha256")), "16j7swfXgJRpypq8sAguT41WUeRtPNt2LQLQvzfJ5ZI");
  EXPECT_EQ(UseHashingFunc(fox, GetHashFunction("md5")), "nhB9nTcrtoJr2B01QqQZ1g");
  // The digest 414fa339 is QU+jOQ== in standard Base64, so this one value shows both the replaced
  // "+" and the dropped padding.
  EXPECT_EQ(UseHashingFunc(fox, GetHashFunction("crc-32")), "QU-jOQ");
  // These bytes split into the six-bit values 62, 63, 62, 63, the two whose characters differ
  // between standard and URL-safe Base64.
  EXPECT_EQ(encodeURLBase64(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(encodeURLBase64(""), "");
}

// The length is the number of digest bits divided by six, rounded up: 4 bytes are 32 bits and give
// 6 characters, 20 bytes give 27, and 48 bytes give exactly 64 with no padding to remove. It must
// not vary with the input.
TEST(HashFunctionTest, DigestTextLengthsFollowDigestSizes) {
  const std::map<std::string, size_t> want = {
      {"adler-32", 6},  {"crc-32", 6},   {"crc-64-ecma", 11}, {"fnv-1a", 11}, {"fnv-1-128", 22},
      {"md5", 22},      {"sha1", 27},    {"sha256", 43},      {"sha384", 64}, {"sha512", 86},
      {"fnv-1a-32", 6}, {"crc-64", 11},
  };
  for (const auto& [name, len] : want) {
    for (const std::string& input : {std::string(), std::string("x"), kBinary}) {
      std::string text = UseHashingFunc(input, GetHashFunction(name));
      EXPECT_EQ(text.size(), len) << name;
      EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << name << ": " << text;
    }
  }
}

// Equal digests prove little for sha256: if "SHA256" were not recognised, the fallback would
// produce the same text. The empty log is what shows that the name was found. The CRC pair has no
// such overlap, since a fallback on one side would make the texts differ.
TEST(HashFunctionTest, NamesMatchWithoutRegardToCase) {
  LogCapture logs;
  const std::string want = UseHashingFunc("abc", GetHashFunction("sha256"));
  EXPECT_EQ(UseHashingFunc("abc", GetHashFunction("SHA256")), want);
  EXPECT_EQ(UseHashingFunc("abc", GetHashFunction("Sha256")), want);
  EXPECT_EQ(UseHashingFunc("abc", GetHashFunction("CRC-32-Castagnoli")),
            UseHashingFunc("abc", GetHashFunction("crc-32-castagnoli")));
  EXPECT_EQ(logs.Text(), "");
}

// An empty name and an unknown one end at the same factory, so only the empty log sets the two
// cases apart.
TEST(HashFunctionTest, EmptyNameIsSHA256WithoutMessage) {
  LogCapture logs;
  EXPECT_EQ(UseHashingFunc("abc", GetHashFunction("")), UseHashingFunc("abc", GetHashFunction("sha256")));
  EXPECT_EQ(logs.Text(), "");
}

TEST(HashFunctionTest, AliasesGiveIdenticalDigests) {
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"fnv-1", "fnv-1-64"}, {"fnv-1a", "fnv-1a-64"}, {"crc-32", "crc-32-ieee"}, {"crc-64", "crc-64-iso"}};
  for (const auto& [a, b] : aliases) {
    for (const std::string& input : {std::string("123456789"), kBinary}) {
      EXPECT_EQ(UseHashingFunc(input, GetHashFunction(a)), UseHashingFunc(input, GetHashFunction(b))) << a;
    }
  }
  EXPECT_NE(UseHashingFunc("x", GetHashFunction("crc-64-iso")), UseHashingFunc("x", GetHashFunction("crc-64-ecma")));
}

// The warning belongs to resolving the name, not to hashing: f hashes two values, yet one line is
// logged. Resolving the same name again would log again, which is why f is kept.
TEST(HashFunctionTest, UnknownNameWarnsOnceAndFallsBackToSHA256) {
  LogCapture logs;
  Factory f = GetHashFunction("whirlpool");
  EXPECT_EQ(UseHashingFunc("abc", f), UseHashingFunc("abc", GetHashFunction("sha256")));
  EXPECT_EQ(UseHashingFunc("def", f), UseHashingFunc("def", GetHashFunction("sha256")));
  std::string text = logs.Text();
  EXPECT_EQ(logs.Count("unknown hash algorithm \"whirlpool\", falling back to sha256"), 1) << text;
  EXPECT_EQ(text.rfind("WARN ", 0), 0u) << text;

  // The message keeps the caller's capitals, although the lookup uses a lowercase copy, and the
  // quote inside the name is escaped.
  GetHashFunction("Whirl\"Pool");
  EXPECT_EQ(logs.Count("unknown hash algorithm \"Whirl\\\"Pool\", falling back to sha256"), 1) << logs.Text();
}

// The query is process-wide and outlives the test that sets it. TearDown also runs after a failed
// assertion, so a forced answer does not reach later tests.
class FIPSTest : public testing::Test {
 protected:
  void TearDown() override { SetFIPSQuery(nullptr); }
};

TEST_F(FIPSTest, RefusedNamesFallBackToSHA256WithAWarningQuotingTheName) {
  SetFIPSQuery([] { return true; });
  ASSERT_TRUE(FIPSEnabled());
  LogCapture logs;
  const std::string sha = UseHashingFunc("abc", GetHashFunction("sha256"));
  EXPECT_EQ(UseHashingFunc("abc", GetHashFunction("MD5")), sha);
  EXPECT_EQ(UseHashingFunc("abc", GetHashFunction("sha1")), sha);
  EXPECT_EQ(logs.Count("FIPS 140 is enabled, but hash algorithm \"MD5\" is not FIPS 140 approved, falling back to "
                       "sha256"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("hash algorithm \"sha1\" is not FIPS 140 approved"), 1);

  // Checksums and FNV stay available.
  EXPECT_EQ(hex(rawDigest(GetHashFunction("crc-32"), "123456789")), "cbf43926");
  EXPECT_EQ(hex(rawDigest(GetHashFunction("fnv-1a"), "123456789")), "06d5573923c6cdfc");
  // 128 hex digits are 64 bytes. The sha256 fallback would give only 64 digits, so the length
  // alone shows that sha512 was not replaced.
  EXPECT_EQ(hex(rawDigest(GetHashFunction("sha512"), "123456789")).size(), 128u);
  EXPECT_EQ(logs.Count("WARN "), 2);
}

TEST_F(FIPSTest, OutsideFIPSModeMD5IsServed) {
  SetFIPSQuery([] { return false; });
  LogCapture logs;
  EXPECT_EQ(hex(rawDigest(GetHashFunction("md5"), "123456789")), "25f9e794323b453885f5181f1b624d0b");
  EXPECT_EQ(logs.Text(), "");
}

TEST_F(FIPSTest, DefaultQueryAsksTheCryptographicLibrary) {
  // This machine's OpenSSL runs with its default provider.
  SetFIPSQuery(nullptr);
  // With no query set, the answer comes from the default properties of the loaded library, so this
  // result depends on the OpenSSL configuration of the machine.
  EXPECT_FALSE(FIPSEnabled());
}

// A hash whose writes fail, like a module that refuses an algorithm.
class brokenHash final : public Hash {
 public:
  Result<void> Write(std::string_view) override { return Fail("md5 is disabled by the module"); }
  // Succeeds with an empty digest, so the fallback takes place only if digest stops at the error
  // from Write.
  Result<std::string> Sum() override { return std::string(); }
  size_t Size() const override { return 0; }
};

// Two calls log two warnings because the failure is not remembered: UseHashingFunc tries the given
// factory afresh each time and replaces it for that call only.
TEST(UseHashingFuncTest, AFailingFunctionFallsBackToSHA256PerCall) {
  LogCapture logs;
  Factory broken = [] { return std::unique_ptr<Hash>(new brokenHash()); };
  EXPECT_EQ(UseHashingFunc("abc", broken), UseHashingFunc("abc", GetHashFunction("sha256")));
  EXPECT_EQ(UseHashingFunc("abc", broken), UseHashingFunc("abc", GetHashFunction("sha256")));
  EXPECT_EQ(logs.Count("hash function failed (md5 is disabled by the module), falling back to sha256"), 2)
      << logs.Text();
}

// Eight threads run 500 rounds of two digests, 8000 in all, through the same two factories. State
// shared between calls would mix their data and change a digest. One factory creates OpenSSL
// contexts, and the other creates states that read a common constant table.
TEST(UseHashingFuncTest, FactoriesAreSafeToShareBetweenThreads) {
  Factory f = GetHashFunction("sha256");
  Factory crc = GetHashFunction("crc-64-ecma");
  const std::string want = UseHashingFunc(kBinary, f);
  const std::string want_crc = UseHashingFunc(kBinary, crc);
  std::vector<std::jthread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (UseHashingFunc(kBinary, f) != want || UseHashingFunc(kBinary, crc) != want_crc) ++mismatches;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final when it is read below. Joining here also
  // matters for lifetime: the workers refer to mismatches, which is declared after threads and so
  // would be destroyed first at the end of the scope.
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

}}  // namespace
}  // namespace quorvand::core::hashx

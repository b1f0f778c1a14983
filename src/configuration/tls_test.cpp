/*
 * Pins down the text checks and conversions for TLS versions, cipher suites, curves and
 * compression levels. The verify functions answer with a Result, and errorOf turns it into an
 * optional text so that tests can compare whole messages, blanks included. The Convert functions
 * give 16-bit protocol codes and have no way to report a bad item, so they are tested apart from
 * the checks that do. No test keeps state for another, so they can run in any order.
 */
#include "configuration/tls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

// Success becomes nullopt, so one EXPECT_EQ covers both outcomes: a test that expects a message
// also fails when the check wrongly succeeds.
std::optional<std::string> errorOf(const core::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error().Message();
}

TEST(TLSVersionTest, AcceptsTheTwoVersionsInAnyCase) {
  for (const char* v : {"TLSv1.2", "tlsv1.3", "TLSV1.3"})
    EXPECT_EQ(errorOf(verifyTLSVersionConfiguration(v)), std::nullopt) << v;
}

TEST(TLSVersionTest, RefusesOtherTextsAsWritten) {
  // "tlsv1.2 " is here because a version is matched without trimming, unlike the items of a suite
  // or curve list. The message quotes the text with its blank and its case unchanged.
  for (const char* v : {"1.2", "tlsv1.1", "tlsv1.2 ", "TLS1.2", ""})
    EXPECT_EQ(errorOf(verifyTLSVersionConfiguration(v)),
              "invalid TLS version " + std::string(v) + ", supported are TLSv1.2 and TLSv1.3")
        << v;
}

TEST(TLSCipherSuitesTest, NamesMatchWithoutCaseAndBlanksAroundItems) {
  const char* list = "  tls_aes_128_gcm_sha256 ,\tTLS_CHACHA20_POLY1305_SHA256  ";
  EXPECT_EQ(errorOf(verifyTLSCipherSuites(list)), std::nullopt);
  EXPECT_EQ(ConvertTLSCipherSuites(list), (std::vector<uint16_t>{0x1301, 0x1303}));
}

TEST(TLSCipherSuitesTest, EmptyTextIsValidAndGivesNoList) {
  EXPECT_EQ(errorOf(verifyTLSCipherSuites("")), std::nullopt);
  EXPECT_TRUE(ConvertTLSCipherSuites("").empty());
}

TEST(TLSCipherSuitesTest, UnknownSuiteIsNamedTrimmedInItsWrittenCase) {
  EXPECT_EQ(errorOf(verifyTLSCipherSuites("TLS_FOO")), "invalid cipher suite TLS_FOO");
  EXPECT_EQ(errorOf(verifyTLSCipherSuites("TLS_AES_128_GCM_SHA256, tls_foo ")), "invalid cipher suite tls_foo");
}

// Splitting at commas keeps empty items: "A,,B" has one in the middle and "A," has one at the end.
// The message then ends in the blank after "suite". Only a wholly empty text counts as no list.
TEST(TLSCipherSuitesTest, EmptyItemIsRefused) {
  EXPECT_EQ(errorOf(verifyTLSCipherSuites("TLS_AES_128_GCM_SHA256,,TLS_AES_256_GCM_SHA384")), "invalid cipher suite ");
  EXPECT_EQ(errorOf(verifyTLSCipherSuites("TLS_AES_128_GCM_SHA256,")), "invalid cipher suite ");
}

// Conversion drops what it does not know without a sign of it, so only the verify call tells a
// user about TLS_FOO. The repeated 0xC02F stays at both places, since the order of the list
// carries meaning.
TEST(TLSCipherSuitesTest, ConvertSkipsUnknownItemsAndKeepsOrderAndDuplicates) {
  EXPECT_EQ(ConvertTLSCipherSuites("TLS_FOO,TLS_AES_256_GCM_SHA384"), (std::vector<uint16_t>{0x1302}));
  EXPECT_EQ(ConvertTLSCipherSuites("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_AES_128_GCM_SHA256,"
                                   "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"),
            (std::vector<uint16_t>{0xC02F, 0x1301, 0xC02F}));
}

TEST(TLSCipherSuitesTest, SecureAndOlderSuitesTheLibraryImplementsAreAccepted) {
  struct {
    const char* name;
    uint16_t code;
  } suites[] = {
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
  };
  for (const auto& s : suites) {
    EXPECT_EQ(errorOf(verifyTLSCipherSuites(s.name)), std::nullopt) << s.name;
    // The braces build a list holding the one code; parentheses would build s.code zeros instead.
    EXPECT_EQ(ConvertTLSCipherSuites(s.name), std::vector<uint16_t>{s.code}) << s.name;
  }
}

// RC4 and 3DES suites are gone from OpenSSL 3: asking for one must fail at
// load, not vanish from the handshake.
TEST(TLSCipherSuitesTest, SuitesTheLibraryNoLongerOffersAreRefused) {
  for (const char* name :
       {"TLS_RSA_WITH_RC4_128_SHA", "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
        "TLS_ECDHE_RSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"}) {
    // A valid suite stands first, so the refusal shows that the check goes on past a good first
    // item and names the one at fault.
    EXPECT_EQ(errorOf(verifyTLSCipherSuites(std::string("TLS_AES_128_GCM_SHA256,") + name)),
              std::string("invalid cipher suite ") + name);
  }
}

TEST(TLSCurvePreferencesTest, ConvertsToGroupCodes) {
  EXPECT_EQ(errorOf(verifyTLSCurvePreferences("p256,x25519mlkem768")), std::nullopt);
  // The codes are the TLS group numbers and follow the order of the text: p256 gives 23 and
  // x25519mlkem768 gives 4588.
  EXPECT_EQ(ConvertTLSCurvePreferences("p256,x25519mlkem768"), (std::vector<uint16_t>{23, 4588}));
  EXPECT_EQ(ConvertTLSCurvePreferences(" P384 , P521,X25519,SECP256R1MLKEM768,secp384r1mlkem1024"),
            (std::vector<uint16_t>{24, 25, 29, 4587, 4589}));
  EXPECT_TRUE(ConvertTLSCurvePreferences("").empty());
}

TEST(TLSCurvePreferencesTest, TrailingCommaNamesAnEmptyItem) {
  EXPECT_EQ(errorOf(verifyTLSCurvePreferences("P256,")), "invalid curve preference ");
  EXPECT_EQ(errorOf(verifyTLSCurvePreferences("P256, brainpool ")), "invalid curve preference brainpool");
}

// The level alone is ambiguous: "NoCompression" gives 0 with ok true, while the text "0" gives 0
// with ok false. Likewise -1 comes out for the default, yet "-1" is refused as input. One plus
// sign is allowed, blanks are not, and the 20-digit number, too large for 64 bits, must be refused
// rather than wrap into range.
TEST(CompressionLevelTest, ParsesWordsAndLevels) {
  struct {
    const char* text;
    int level;
    bool ok;
  } cases[] = {
      {"", -1, true},     {"Default", -1, true}, {"DEFAULT", -1, true}, {"NoCompression", 0, true},
      {"1", 1, true},     {"9", 9, true},        {"+5", 5, true},       {"0", 0, false},
      {"10", 0, false},   {"-1", 0, false},      {" 5", 0, false},      {"5 ", 0, false},
      {"best", 0, false}, {"+", 0, false},       {"++5", 0, false},     {"99999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    auto [level, ok] = parseCompressionLevel(c.text);
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
    EXPECT_EQ(level, c.level) << '"' << c.text << '"';
  }
}

TEST(CompressionLevelTest, VerifyNamesTheText) {
  EXPECT_EQ(errorOf(verifyCompressionLevel("9")), std::nullopt);
  EXPECT_EQ(errorOf(verifyCompressionLevel("best")), "unexpected compression level: best");
  EXPECT_EQ(errorOf(verifyCompressionLevel("0")), "unexpected compression level: 0");
}

}}  // namespace
}  // namespace quorvand::configuration

/*
 * Pins the wording of the credentials warning and runs the token check over a table of accepted
 * and refused tokens.
 */
#include "pipeline/output/splunk/checks.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::output::splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(UnusedUserinfoWarningTest, NamesTheSectionAndTheKeys) {
  EXPECT_EQ(unusedUserinfoWarning("[output.splunk]", {"url"}),
            "[output.splunk] url: a user name or password in the url is not sent, the token authenticates to "
            "Splunk HEC. Remove it from the url");
  // The expected start is 31 characters long: 18 for the section in brackets, a space, "url,", a
  // space and "urls.a:".
  EXPECT_EQ(unusedUserinfoWarning("[output.splunk::b]", {"url", "urls.a"}).substr(0, 31), "[output.splunk::b] url, urls.a:");
}

struct tokenCase {
  std::string name;
  std::string token;
  bool ok;
};

class CheckTokenTest : public ::testing::TestWithParam<tokenCase> {};

TEST_P(CheckTokenTest, RefusesControlCharactersWithoutShowingTheToken) {
  const tokenCase& tc = GetParam();
  auto r = checkToken(tc.token);
  EXPECT_EQ(r.has_value(), tc.ok);
  // Only a refusal has an error to read, so accepted tokens end here.
  if (!r) {
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("control character"), std::string::npos);
  }
}

// Bytes above 0x7f pass, as the two of the UTF-8 letter show, and so does an empty token. The nul
// case needs the explicit length 7: without it the string would end at the NUL and leave "sec",
// which is accepted.
INSTANTIATE_TEST_SUITE_P(Tokens, CheckTokenTest,
                         ::testing::Values(tokenCase{"plain", "00000000-secret-0000", true},
                                           tokenCase{"empty", "", true},
                                           tokenCase{"utf8", "secret-\xc3\xa9", true},
                                           tokenCase{"newline", "secret\r\nX-Injected: 1", false},
                                           tokenCase{"tab", "secret\t", false},
                                           tokenCase{"nul", std::string("sec\0ret", 7), false},
                                           tokenCase{"del", "secret\x7f", false}),
                         [](const auto& info) { return info.param.name; });

}}  // namespace
}  // namespace quorvand::pipeline::output::splunk

#include "core/httpx/secrets.h"

#include <gtest/gtest.h>

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(SecretsTest, EveryValueIsReplacedWherePeerEchoesIt) {
  Secrets s;
  s.AddCredential("Splunk 1111-TOKEN");
  s.AddCredential("Basic dXNlcjpwYXNz");
  s.AddQueryValues("channel=abc%20def&flag&empty=&k=x+y");
  s.Add("");
  struct row {
    const char* text;
    const char* shown;
  };
  for (const row& c : std::initializer_list<row>{
           {"Authorization: Splunk 1111-TOKEN", "Authorization: REDACTED"},
           {"token 1111-TOKEN alone", "token REDACTED alone"},
           {"Basic dXNlcjpwYXNz and dXNlcjpwYXNz", "REDACTED and REDACTED"},
           {"GET /?channel=abc%20def", "GET /?channel=REDACTED"},
           {"the channel abc def, x y", "the channel REDACTED, REDACTED"},
           {"nothing secret", "nothing secret"},
       }) {
    EXPECT_EQ(s.Redact(c.text), c.shown) << c.text;
  }
  EXPECT_FALSE(s.Empty());
  EXPECT_TRUE(Secrets().Empty());
  EXPECT_EQ(Secrets().Redact("as it is"), "as it is");
}

}}  // namespace
}  // namespace quorvand::core::httpx

#include "core/httpx/url.h"

#include <gtest/gtest.h>

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

struct LogFormCase {
  const char* name;
  const char* raw;
  const char* log_form;     // URLForLog of the parsed text (RawURLForLog when it does not parse)
  bool misread;             // CredentialsMayBeMisread
  bool dial_refused;        // ParseURLToDial fails
};

class LogFormTest : public testing::TestWithParam<LogFormCase> {};

TEST_P(LogFormTest, RendersWithoutCredentials) {
  const LogFormCase& c = GetParam();
  auto u = Parse(c.raw);
  if (u) {
    EXPECT_EQ(URLForLog(&*u), c.log_form);
    EXPECT_EQ(CredentialsMayBeMisread(&*u), c.misread);
  }
  EXPECT_EQ(RawURLForLog(c.raw), c.log_form);
  auto d = ParseURLToDial(c.raw);
  EXPECT_EQ(!d.has_value(), c.dial_refused);
  if (!d) {
    // The error never shows userinfo, query or a quoted piece of input.
    const std::string& msg = d.error().Message();
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("token"), std::string::npos) << msg;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFormTest,
    testing::Values(
        LogFormCase{"all_components", "https://user:secret@host.example:8088/a/b?token=x#frag",
                    "https://host.example:8088/a/b", false, false},
        LogFormCase{"at_in_query", "https://host.example/p?token=se@cret", "https://<host withheld>", true, true},
        LogFormCase{"at_in_query_no_scheme", "//host.example/p?k=se@cret", "//<host withheld>", true, true},
        LogFormCase{"relative_at_in_path", "some/pa@th", "<path withheld>", true, true},
        LogFormCase{"omit_host_at_in_path", "https:/se@cret", "<url withheld>", true, true},
        LogFormCase{"opaque_userinfo", "user:secret@host:8088", "host:8088", true, true},
        LogFormCase{"slash_in_password", "https://user:se/cret@host.example/x", "https://<host withheld>", true, true},
        LogFormCase{"unparsable_host_shape", "http://host.example:8080/%zz?token=secret", "http://host.example:8080",
                    false, true},
        LogFormCase{"unparsable_bad_host", "http://user:secret@exa mple/x", "http://<host withheld>", false, true},
        LogFormCase{"plain", "http://127.0.0.1:8088", "http://127.0.0.1:8088", false, false},
        LogFormCase{"ipv6", "http://[::1]:8088/x", "http://[::1]:8088/x", false, false},
        LogFormCase{"unix", "unix:///var/run/docker.sock", "unix:///var/run/docker.sock", false, false}),
    [](const testing::TestParamInfo<LogFormCase>& i) { return std::string(i.param.name); });

TEST(URLTest, OpaqueUserinfoIsRefusedForDialWithTheMisreadCause) {
  auto d = ParseURLToDial("user:secret@host:8088");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrCredentialsMayBeMisread));
  EXPECT_EQ(d.error().Message().rfind("parse \"host:8088\": an @ follows the host", 0), 0u) << d.error().Message();
  EXPECT_NE(d.error().Message().find("the URL parser"), std::string::npos);
}

TEST(URLTest, MalformedPortErrorShowsNeitherInputNorQuotedPort) {
  auto u = ParseURL("http://user:secret@host:12ab/path?token=x");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "parse \"http://<host withheld>\": invalid port after host");
  auto v = ParseURL("http://host.example:12ab/path");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "parse \"http://<host withheld>\": invalid port after host");
  // The raw parser quotes the piece; the log form removes it.
  auto raw = Parse("http://host.example:12ab/path");
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().Message().find("\":12ab\""), std::string::npos);
}

TEST(URLTest, WithheldReasonHidesTheTextAndKeepsTimeoutAndIdentity) {
  const Error cause = Error::Sentinel("dial tcp: i/o timeout with se@cret");
  Error timed = MarkTimeout("timeout", true, cause);
  Error w = withheldReason(timed);
  EXPECT_EQ(w.Message(), std::string(kWithheldReasonText));
  EXPECT_TRUE(IsTimeout(w));
  EXPECT_TRUE(Is(w, cause));
  EXPECT_FALSE(IsTimeout(withheldReason(Error("plain"))));
}

TEST(URLTest, ComponentsAndTextForm) {
  auto u = Parse("HTTP://u:p%40ss@Host.Example:8080/a%2Fb/c?x=1&y=2#f%20g").value();
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.user->username, "u");
  EXPECT_EQ(*u.user->password, "p@ss");
  EXPECT_EQ(u.host, "Host.Example:8080");
  EXPECT_EQ(u.Hostname(), "Host.Example");
  EXPECT_EQ(u.Port(), "8080");
  EXPECT_EQ(u.path, "/a/b/c");
  EXPECT_EQ(u.EscapedPath(), "/a%2Fb/c");
  EXPECT_EQ(u.raw_query, "x=1&y=2");
  EXPECT_EQ(u.fragment, "f g");
  EXPECT_EQ(u.String(), "http://u:p%40ss@Host.Example:8080/a%2Fb/c?x=1&y=2#f%20g");
  EXPECT_EQ(u.RequestURI(), "/a%2Fb/c?x=1&y=2");

  auto fq = Parse("http://h/p?").value();
  EXPECT_TRUE(fq.force_query);
  EXPECT_EQ(fq.String(), "http://h/p?");
  auto omit = Parse("file:/etc/hosts").value();
  EXPECT_TRUE(omit.omit_host);
  EXPECT_EQ(omit.String(), "file:/etc/hosts");
  auto rel = Parse("items/x?b=2").value();
  EXPECT_EQ(rel.scheme, "");
  EXPECT_EQ(rel.path, "items/x");
  EXPECT_FALSE(Parse("http://h/%zz"));
  EXPECT_FALSE(Parse(":nope"));
  EXPECT_FALSE(Parse("1a:b/c"));  // a first segment with a colon
  EXPECT_FALSE(Parse("http://h\x01/"));
}

}}  // namespace
}  // namespace quorvand::core::httpx

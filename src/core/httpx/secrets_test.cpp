/*
 * Checks that secrets are replaced by REDACTED wherever a peer writes them back, first on plain
 * strings, then through a real client and a loopback server. The string tests fill a Secrets by
 * hand and compare tables of texts. Two of the loopback tests let the client gather the secrets
 * from its own options and headers, have the server quote one in an error answer, and read it with
 * askAndRead while a LogCapture is in place; they then search the captured text. The last test
 * compares the Secrets objects that separate requests carry.
 */
#include "core/httpx/secrets.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/httpx/client.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;

// A text and what the log shows of it.
struct row {
  const char* text;
  // Equal to text in the rows that must come back untouched.
  const char* shown;
};

// Takes the call under test as a function, so that Redact and RedactExcerpt share one table check.
// A mismatch prints the input and the remaining rows still run.
void expectShown(const std::function<std::string(std::string_view)>& redact, std::initializer_list<row> rows) {
  for (const row& c : rows) EXPECT_EQ(redact(c.text), c.shown) << c.text;
}

TEST(SecretsTest, EveryValueIsReplacedWherePeerEchoesIt) {
  Secrets s;
  s.AddCredential("Splunk 1111-TOKEN");
  // The Base64 text is expected to be decoded as well, so that the password after the colon is a
  // secret of its own.
  s.AddCredential("Basic dXNlcjpzM2NyM3QtcHc=");  // user:s3cr3t-pw
  // Covers a percent escape, a name without '=', an empty value, a one-letter name and '+' for a
  // blank. The last value must be found both as "a long value" and as "a+long+value".
  s.AddQueryValues("channel=abc%20def&flag&empty=&k=x+y&long=a+long+value");
  // An empty string matches at every position, so adding one must have no effect on texts such as
  // "nothing secret".
  s.Add("");
  expectShown([&](std::string_view t) { return s.Redact(t); },
              {
                {"Authorization: Splunk 1111-TOKEN", "Authorization: REDACTED"},
                {"token 1111-TOKEN alone", "token REDACTED alone"},
                {"Basic dXNlcjpzM2NyM3QtcHc= and dXNlcjpzM2NyM3QtcHc=", "REDACTED and REDACTED"},
                {"the password: s3cr3t-pw.", "the password: REDACTED."},
                {"GET /?channel=abc%20def", "GET /?channel=REDACTED"},
                {"a long value, a+long+value", "REDACTED, REDACTED"},
                {"nothing secret", "nothing secret"},
              });
  EXPECT_FALSE(s.Empty());
  EXPECT_TRUE(Secrets().Empty());
  EXPECT_EQ(Secrets().Redact("as it is"), "as it is");
}

// A short value ("1", a three-letter word) is ordinary text too: it goes
// where it is a value and nowhere else, so the error that quotes it stays
// readable.
TEST(SecretsTest, AShortValueIsReplacedOnlyWhereItStandsAsAValue) {
  Secrets s;
  s.AddQueryValues("flag=1&mode=abc");
  // The place decides, not the name: "x=1;" is replaced although 1 was added under flag. A longer
  // value that merely begins with the secret stays (abcd, 12), and a header's value counts only
  // when it fills the rest of the line, so "Header: abc and more" stays.
  expectShown([&](std::string_view t) { return s.Redact(t); },
              {
                {"GET /x?flag=1&mode=abc HTTP/1.1", "GET /x?flag=REDACTED&mode=REDACTED HTTP/1.1"},
                {"line 1, column 12: unexpected abc", "line 1, column 12: unexpected abc"},
                {"X-Mode: abc\r\nX-Flag:1\r\n", "X-Mode: REDACTED\r\nX-Flag:REDACTED\r\n"},
                {"about=abcd flag=12 x=1;", "about=abcd flag=12 x=REDACTED;"},
                {"{\"q\":\"flag=1\"}", "{\"q\":\"flag=REDACTED\"}"},
                {"mode=abc", "mode=REDACTED"},
                {"Header: abc and more", "Header: abc and more"},
              });
}

// An excerpt cut by a read bound may end inside a secret: what is left of
// it, from 8 bytes on, still goes; a whole text keeps such an ending.
TEST(SecretsTest, AnExcerptEndingInASecretLosesThatPrefix) {
  Secrets s;
  s.AddCredential("ApiKey VnVhQ2ZH/Y0JDZGJr+UW0tZTVhT3g6dWky==");
  // VnVhQ2ZH is 8 bytes and goes, VnVhQ2Z is 7 and stays. "ApiKey VnV" goes because the scheme
  // counts towards the prefix, which makes it 10 bytes. An escape cut in the middle, such as "%2"
  // or "&#x2" for '/', goes with the secret before it, while the lone '%' of "100%" follows no
  // secret and stays.
  expectShown([&](std::string_view t) { return s.RedactExcerpt(t); },
              {
                {"error: VnVhQ2ZH", "error: REDACTED"},
                {"error: VnVhQ2ZH/Y0J", "error: REDACTED"},
                {"header ApiKey VnV", "header REDACTED"},
                {"json \"VnVhQ2ZH\\/Y0", "json \"REDACTED"},
                {"url VnVhQ2ZH%2fY0", "url REDACTED"},
                {"url VnVhQ2ZH%2", "url REDACTED"},
                {"html VnVhQ2ZH&#x2", "html REDACTED"},
                {"short VnVhQ2Z", "short VnVhQ2Z"},
                {"whole VnVhQ2ZH/Y0JDZGJr+UW0tZTVhT3g6dWky== end", "whole REDACTED end"},
                {"100%", "100%"},
              });
  EXPECT_EQ(s.Redact("error: VnVhQ2ZH/Y0J"), "error: VnVhQ2ZH/Y0J");
}

// One request whose answer's first 4,096 bytes are read (and traced);
// the bytes read and whether more followed.
std::pair<std::string, bool> askAndRead(Client& c) {
  ClientRequest req;
  // The servers answer 403 and 500 on purpose, and the tests need that answer's body rather than a
  // status error.
  req.SkipCheckStatus = true;
  auto r = c.Do(req);
  // A failure is returned as the body, so that the caller's check of the body fails and prints the
  // reason.
  if (!r) return {"request failed: " + r.error().Message(), false};
  auto body = (*r)->BodyBytesUpTo(4096);
  (void)(*r)->Close();
  if (!body) return {"read failed: " + body.error().Message(), false};
  return *body;
}

// The ways a peer writes back a value it quotes.
struct form {
  const char* name;
  std::function<std::string(std::string_view)> write;
};

// Each byte is taken as unsigned, so that isalnum gets a value it accepts and the hex formats
// never see a negative number.
std::string eachByte(std::string_view v, const std::function<std::string(unsigned char)>& one) {
  std::string out;
  for (unsigned char c : v) out += one(c);
  return out;
}

// The unreserved characters of URI syntax; the percent forms escape every other byte.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

const std::vector<form>& forms() {
  static const std::vector<form> all{
      {"raw", [](std::string_view v) { return std::string(v); }},
      {"json with \\/ and \\u escapes",
       [](std::string_view v) {
         return eachByte(v, [](unsigned char c) -> std::string {
           if (c == '/') return "\\/";
           if (c == '+' || c == '=' || c == '<' || c == '>' || c == '&') return fmt::format("\\u{:04x}", c);
           return std::string(1, static_cast<char>(c));
         });
       }},
      {"json all \\uXXXX",
       [](std::string_view v) {
         return eachByte(v, [](unsigned char c) { return fmt::format("\\u{:04X}", c); });
       }},
      {"html",
       [](std::string_view v) {
         // Mixes named, decimal and hexadecimal references, the last with digits in both cases, so
         // that one value can need several decoders.
         return eachByte(v, [](unsigned char c) -> std::string {
           switch (c) {
             case '&': return "&amp;";
             case '<': return "&lt;";
             case '>': return "&gt;";
             case '"': return "&quot;";
             case '\'': return "&#39;";
             case '/': return "&#x2F;";
             case '+': return "&#43;";
             case '=': return "&#x3d;";
             default: return std::string(1, static_cast<char>(c));
           }
         });
       }},
      {"percent, upper case",
       [](std::string_view v) {
         return eachByte(v, [](unsigned char c) {
           return unreserved(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
         });
       }},
      {"percent, lower case",
       [](std::string_view v) {
         // Differs from the form above only in the case of the hex digits: '/' is %2f here and %2F
         // there.
         return eachByte(v, [](unsigned char c) {
           return unreserved(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02x}", c);
         });
       }},
  };
  return all;
}

// A peer that answers 500 with a body quoting, in one form, one value of
// the request it got: every secret the client sent, in every form, must be
// out of the trace of that body.
TEST(SecretsTest, APeerEchoingASecretInAnyFormLeavesNoneOfItInTheLog) {
  const std::string hec = "Splunk 5f2a9c1e-7b3d-4e8f-a1b2-c3d4e5f60718";
  const std::string esPassword = "pa/ss+w0rd=?&<x>";
  const std::string apiKey = "ApiKey VnVhQ2ZH/Y0JDZGJr+UW0tZTVhT3g6dWky==";
  const std::string bearer = "Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhIn0.c2ln/bmF+0dXJl";
  const std::string customKey = "k3y-0f-th3/cust0m+header";
  const std::string proxyPassword = "pr0xy/pass+word=";

  struct secret {
    const char* name;
    std::vector<Option> options;
    Header headers;
    // The value the peer quotes, from what it received.
    std::function<std::string(const HTTPRequest&)> quoted;
    // Pieces that must not reach the log in the quoted form.
    std::string piece;
  };
  // A header that did not arrive gives "(missing)", which the loop below turns into a failure.
  auto header = [](const char* name) {
    return [name](const HTTPRequest& r) {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? std::string("(missing)") : it->second;
    };
  };
  Header hecHeaders;
  hecHeaders.Set("Authorization", hec);
  Header keyHeaders;
  keyHeaders.Set("Authorization", apiKey);
  Header bearerHeaders;
  bearerHeaders.Set("Authorization", bearer);
  Header customHeaders;
  customHeaders.Set("X-Api-Key", customKey);

  LoopbackHTTPServer* peer = nullptr;
  // Set anew before each request, so that one server serves every case. It is declared before the
  // server, whose handler refers to it, and so outlives it.
  std::function<std::string(const HTTPRequest&)> quote;
  LoopbackHTTPServer srv([&](const HTTPRequest& r) {
    HTTPAnswer a;
    a.status = 500;
    // The words on both sides show whether redaction took too much or too little.
    a.body = "before " + quote(r) + " after";
    return a;
  });
  // The proxy rows name this same server as their proxy, so it is the one that receives their
  // proxy-authorization header.
  peer = &srv;
  // substr(7) drops "Splunk ", "ApiKey " or "Bearer ", each seven bytes long. An empty piece is
  // worked out in the loop from what the server received, since the client makes the Base64 text.
  // The password rows quote the bare password, which no header carries in that form.
  const std::vector<secret> secrets{
      {"HEC token", {}, hecHeaders, header("authorization"), hec.substr(7)},
      {"Elasticsearch basic credential", {WithBasicAuth("elastic", esPassword)}, {}, header("authorization"), ""},
      {"Elasticsearch password", {WithBasicAuth("elastic", esPassword)}, {},
       [&](const HTTPRequest&) { return esPassword; }, esPassword},
      {"API key", {}, keyHeaders, header("authorization"), apiKey.substr(7)},
      {"bearer token", {}, bearerHeaders, header("authorization"), bearer.substr(7)},
      {"configured secret header", {WithSecretHeaders({"x-api-key"})}, customHeaders, header("x-api-key"), customKey},
      {"proxy credential", {WithProxyURL(peer->URL()), WithProxyBasicAuth("squid:" + proxyPassword)}, {},
       header("proxy-authorization"), ""},
      {"proxy password", {WithProxyURL(peer->URL()), WithProxyBasicAuth("squid:" + proxyPassword)}, {},
       [&](const HTTPRequest&) { return proxyPassword; }, proxyPassword},
  };
  for (const secret& sec : secrets) {
    std::vector<Option> options = sec.options;
    options.push_back(WithURL(ParseURL(srv.URL()).value()));
    options.push_back(WithHeaders(sec.headers));
    auto c = New(options).value();
    for (const form& f : forms()) {
      SCOPED_TRACE(fmt::format("{}, {}", sec.name, f.name));
      std::string echoed;
      // Refers to variables of this turn of the loop, so the request must be over before the turn
      // ends.
      quote = [&](const HTTPRequest& r) {
        echoed = sec.quoted(r);
        return f.write(echoed);
      };
      // In place before the request and new for each form, so that text from an earlier form
      // cannot affect the searches.
      testsupport::LogCapture logs("core/httpx", "trace");
      const auto [body, more] = askAndRead(*c);
      ASSERT_NE(echoed, "(missing)");
      // The caller must get the body as the peer sent it; only the log is redacted.
      ASSERT_EQ(body, "before " + f.write(echoed) + " after");
      const std::string text = logs.Text();
      // Also proves that the body was traced at all: on an empty log the searches for absent text
      // below would pass.
      EXPECT_NE(text.find("body=before REDACTED after"), std::string::npos) << text;
      EXPECT_EQ(text.find(f.write(echoed)), std::string::npos) << text;
      // "Basic abc" gives "abc". Without a blank, npos + 1 wraps to 0 and the whole value is
      // taken.
      const std::string piece = sec.piece.empty() ? echoed.substr(echoed.find(' ') + 1) : sec.piece;
      EXPECT_EQ(text.find(f.write(piece)), std::string::npos) << text;
      // The first eight bytes in raw form would betray a secret that was replaced only in part or
      // logged unescaped.
      EXPECT_EQ(text.find(piece.substr(0, 8)), std::string::npos) << text;
    }
  }
}

// A secret across the 4,096-byte bound of a traced excerpt: what the
// excerpt keeps of it goes too.
TEST(SecretsTest, ATracedExcerptCutInsideASecretShowsNoneOfIt) {
  const std::string token = "5f2a9c1e-7b3d-4e8f-a1b2-c3d4e5f60718";
  LoopbackHTTPServer srv([&](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 403;
    // 4,084 dots and the first 12 bytes of the token fill the bound exactly; the token's other 24
    // bytes lie past it. Twelve is above the 8 bytes from which a cut secret is replaced.
    a.body = std::string(4096 - 12, '.') + token;
    return a;
  });
  Header h;
  h.Set("Authorization", "Splunk " + token);
  auto c = New({WithURL(ParseURL(srv.URL()).value()), WithHeaders(h)}).value();
  testsupport::LogCapture logs("core/httpx", "trace");
  const auto [body, more] = askAndRead(*c);
  ASSERT_EQ(body.size(), 4096u) << body.substr(0, 200);
  EXPECT_TRUE(more);
  const std::string text = logs.Text();
  EXPECT_EQ(text.find(token.substr(0, 12)), std::string::npos) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
  // The dot before the marker shows that the text up to the token is kept.
  EXPECT_NE(text.find(".REDACTED (truncated=true)"), std::string::npos);
}

// The forms a peer really writes a value back in beyond one layer of
// escapes, one row each: what was added, the text and what the log shows.
TEST(SecretsTest, DeeperFormsOfAValueAreReplacedToo) {
  struct formRow {
    const char* name;
    // A function, because some rows add a plain value and others a credential that is decoded
    // first.
    std::function<void(Secrets&)> add;
    std::string text;
    std::string shown;
  };
  const auto value = [](std::string v) { return [v](Secrets& s) { s.Add(v); }; };
  // In the first row the outer JSON layer turns \\\/ into \/ and the inner one turns that into
  // '/'. In the Latin-1 rows 'ä' is the single byte E4 instead of its two UTF-8 bytes. Short
  // values go only in a value's place: 1234 but not 12345, and adm1n before the '@' but not as a
  // word. Of a decoded API key, the id with its key or the key alone goes, but the id alone stays.
  const std::vector<formRow> rows{
      {"a JSON string inside a JSON string, \\\\\\/", value("abc/def/ghi-token"),
       R"({"log":"{\"t\":\"abc\\\/def\\\/ghi-token\"}"})", R"({"log":"{\"t\":\"REDACTED\"}"})"},
      {"a JSON string inside a JSON string, \\\\u003c", value("abc<def>ghi-token"),
       R"({"log":"{\"t\":\"abc\\u003cdef\\u003eghi-token\"}"})", R"({"log":"{\"t\":\"REDACTED\"}"})"},
      {"three layers: HTML around two of JSON", value("abc/def/ghi-token"),
       R"(<pre>{"log":"{&quot;t&quot;:&quot;abc\\\/def\\\/ghi-token&quot;}"}</pre>)",
       R"(<pre>{"log":"{&quot;t&quot;:&quot;REDACTED&quot;}"}</pre>)"},
      {"a value's own %XX echoed with another escape", value("pass%41word/secret"), R"(got pass%41word\/secret)",
       "got REDACTED"},
      {"+ for a blank", value("correct horse battery"), "q=correct+horse+battery&x=1", "q=REDACTED&x=1"},
      {"HTML &eacute;", value("mot-de-passé-secret"), "mot-de-pass&eacute;-secret!", "REDACTED!"},
      {"HTML &percnt;", value("100%pure-secret"), "<b>100&percnt;pure-secret</b>", "<b>REDACTED</b>"},
      {"HTML &bsol;", value("domain\\user-secret"), "as domain&bsol;user-secret.", "as REDACTED."},
      {"Latin-1 percent-encoding", value("pässwört-secret"), "p=p%E4ssw%F6rt-secret", "p=REDACTED"},
      {"Latin-1 as written", value("pässwört-secret"), "p=p\xE4ssw\xF6rt-secret", "p=REDACTED"},
      {"a short value as a JSON member's string", value("hunter2"), R"({"password":"hunter2"})",
       R"({"password":"REDACTED"})"},
      {"a short value as a JSON member's bare value", value("1234"), R"({"pin": 1234, "n": 12345})",
       R"({"pin": REDACTED, "n": 12345})"},
      {"a short value in quotes", value("hunter2"), "the password 'hunter2' is wrong",
       "the password 'REDACTED' is wrong"},
      {"a short value as a URL's password", value("hunter2"), "GET https://elastic:hunter2@es:9200/",
       "GET https://elastic:REDACTED@es:9200/"},
      {"a short value as a URL's user", value("adm1n"), "GET https://adm1n@es:9200/ and adm1n",
       "GET https://REDACTED@es:9200/ and adm1n"},
      {"an API key decoded as id:key",
       [](Secrets& s) { s.AddCredential("ApiKey VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw=="); },
       "bad key VuaCfGcBCdbkQm-e5aOx:ui2lp2axTNmsyakw9tvNnw", "bad key REDACTED"},
      {"an API key's key alone",
       [](Secrets& s) { s.AddCredential("ApiKey VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw=="); },
       "key ui2lp2axTNmsyakw9tvNnw of id VuaCfGcBCdbkQm-e5aOx", "key REDACTED of id VuaCfGcBCdbkQm-e5aOx"},
  };
  for (const formRow& r : rows) {
    // New for each row, so that a value added by one row cannot redact the text of another.
    Secrets s;
    r.add(s);
    EXPECT_EQ(s.Redact(r.text), r.shown) << r.name;
  }
}

// Requests that carry the same secrets share one Secrets, so that its
// matcher is built once rather than for every logged answer; a request
// with other values gets its own.
TEST(SecretsTest, RequestsWithTheSameSecretsShareOneMatcher) {
  LoopbackHTTPServer srv([](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 500;
    a.body = "no";
    return a;
  });
  auto c = New({WithURL(ParseURL(srv.URL()).value())}).value();
  // The result is used after the response is closed and destroyed, so it must keep the Secrets
  // alive by itself.
  const auto secretsOf = [&](const std::string& token) {
    ClientRequest req;
    req.SkipCheckStatus = true;
    req.Headers.Set("Authorization", "Splunk " + token);
    auto r = c->Do(req);
    EXPECT_TRUE(r);
    auto s = RequestSecretsOf(**r);
    (void)(*r)->Close();
    return s;
  };
  const std::string token = "5f2a9c1e-7b3d-4e8f-a1b2-c3d4e5f60718";
  const std::string other = "00000000-1111-2222-3333-444444444444";
  const auto first = secretsOf(token);
  const auto second = secretsOf(token);
  // Two null pointers would compare equal below, so null is ruled out first.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.get(), second.get());
  const auto third = secretsOf(other);
  // first is still held here, so a new object cannot have got its address by reuse.
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(third->Redact(other), "REDACTED");
  // The other request's token must not have been added to the shared object.
  EXPECT_EQ(first->Redact(other), other);
  // A request with other values in between must not displace the object kept for the first token.
  EXPECT_EQ(secretsOf(token).get(), first.get());
}

}}  // namespace
}  // namespace quorvand::core::httpx

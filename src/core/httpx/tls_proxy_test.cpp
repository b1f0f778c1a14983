// TLS, proxies, unix sockets and construction of the HTTP client, against
// real peers on loopback: a TLS server with a private CA made by openssl,
// openssl s_server for protocol bounds, tinyproxy, microsocks and socat.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "core/hashx/hashx.h"
#include "core/httpx/client.h"
#include "core/httpx/tls.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/httpserver/peers.h"
#include "tests/support/httpserver/test_pki.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;
using testsupport::LoopbackHTTPServerOptions;

URL mustParse(const std::string& s) { return ParseURL(s).value(); }

Result<std::string> get(Client& c, const std::string& url) {
  ClientRequest req;
  req.URL = mustParse(url);
  auto r = c.Do(req);
  if (!r) return Fail(r.error());
  auto b = (*r)->BodyBytes();
  (*r)->Close();
  return b;
}

class TLSTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = testsupport::MakeTestPKI().release(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static LoopbackHTTPServerOptions serverOptions(bool other = false, bool mutual = false) {
    LoopbackHTTPServerOptions o;
    o.tls = true;
    o.cert_path = other ? pki_->other_cert : pki_->server_cert;
    o.key_path = other ? pki_->other_key : pki_->server_key;
    if (mutual) o.client_ca_path = pki_->ca_cert;
    return o;
  }
  static testsupport::TestPKI* pki_;
};
testsupport::TestPKI* TLSTest::pki_ = nullptr;

HTTPAnswer echoTLS(const HTTPRequest& r) {
  HTTPAnswer a;
  a.body = fmt::format("sni={} cn={} host={}", r.sni, r.client_cn, r.headers.count("host") ? r.headers.at("host") : "");
  return a;
}

TEST_F(TLSTest, PrivateCAFromPathAndFromBytesAndRefusedWithout) {
  LoopbackHTTPServer srv(echoTLS, serverOptions());
  TLSConfiguration by_path;
  by_path.CAPath = pki_->ca_cert;
  auto c1 = New({WithTLS(by_path)}).value();
  auto b1 = get(*c1, srv.URL() + "/x");
  ASSERT_TRUE(b1) << b1.error().Message();

  TLSConfiguration by_bytes;
  by_bytes.CABytes = testsupport::ReadFileText(pki_->ca_cert);
  by_bytes.CAPath = "/nonexistent/ignored-when-bytes-are-given";
  auto c2 = New({WithTLS(by_bytes)}).value();
  auto b2 = get(*c2, srv.URL() + "/x");
  ASSERT_TRUE(b2) << b2.error().Message();

  testsupport::LogCapture logs;
  auto c3 = New({}).value();
  auto b3 = get(*c3, srv.URL() + "/x");
  ASSERT_FALSE(b3);
  EXPECT_EQ(b3.error().Message().rfind("Get \"" + srv.URL() + "/x\": ", 0), 0u) << b3.error().Message();
  EXPECT_EQ(logs.Count("certificate verification failed for subject=\"CN=localhost\" issuer=\"CN=quorvand test CA\""),
            1)
      << logs.Text();
}

TEST_F(TLSTest, CANameIsVerifiedAndSentWhileTheHostHeaderStays) {
  LoopbackHTTPServer srv(echoTLS, serverOptions(/*other=*/true));
  TLSConfiguration tls;
  tls.CAPath = pki_->ca_cert;
  auto plain = New({WithTLS(tls)}).value();
  EXPECT_FALSE(get(*plain, srv.URL()));  // the certificate is not made for 127.0.0.1
  tls.CAName = "other.quorvand.test";
  auto c = New({WithTLS(tls)}).value();
  testsupport::LogCapture logs("core/httpx", "trace");
  auto b = get(*c, srv.URL() + "/y");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, "sni=other.quorvand.test cn= host=" + srv.HostPort());
  EXPECT_EQ(logs.Count("TRACE", "[TLSHandshakeStart] Beginning TLS handshake"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("TRACE", "[TLSHandshakeDone] TLS handshake complete - ServerName: other.quorvand.test, "
                                "Version: 0x304"),
            1);
}

TEST_F(TLSTest, MinimumTLS13FailsAgainstATLS12OnlyServer) {
  auto s = testsupport::StartSServer(pki_->server_cert, pki_->server_key, {"-tls1_2"});
  ASSERT_TRUE(s->Ready());
  std::string url = fmt::format("https://127.0.0.1:{}/", s->Port());
  TLSConfiguration tls;
  tls.CAPath = pki_->ca_cert;
  auto ok = New({WithTLS(tls)}).value();
  auto b = get(*ok, url);
  ASSERT_TRUE(b) << b.error().Message();
  tls.MinTLSVersion = 0x0304;
  auto strict = New({WithTLS(tls)}).value();
  EXPECT_FALSE(get(*strict, url));
}

TEST_F(TLSTest, AConfiguredTLS12SuiteIsTheOneNegotiated) {
  auto s = testsupport::StartSServer(pki_->server_cert, pki_->server_key, {"-tls1_2"});
  ASSERT_TRUE(s->Ready());
  std::string url = fmt::format("https://127.0.0.1:{}/", s->Port());
  for (uint16_t suite : {uint16_t{0xC02B}, uint16_t{0xC02C}, uint16_t{0xCCA9}}) {
    ConnectionState seen;
    TLSConfiguration tls;
    tls.CAPath = pki_->ca_cert;
    tls.TLSCipherSuites = {suite};
    tls.TLSCurvePreferences = {29, 23};
    tls.VerifyConnection = [&](const ConnectionState& st) -> std::optional<Error> {
      seen = st;
      return std::nullopt;
    };
    auto c = New({WithTLS(tls)}).value();
    auto b = get(*c, url);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(seen.Version, 0x0303);
    EXPECT_EQ(seen.CipherSuite, suite);
    EXPECT_FALSE(seen.PeerCertificates.empty());
  }
}

TEST_F(TLSTest, VerifyConnectionErrorFailsTheHandshake) {
  LoopbackHTTPServer srv(echoTLS, serverOptions());
  TLSConfiguration tls;
  tls.CAPath = pki_->ca_cert;
  tls.VerifyConnection = [](const ConnectionState&) -> std::optional<Error> { return Error("pinned key mismatch"); };
  auto c = New({WithTLS(tls)}).value();
  auto b = get(*c, srv.URL());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("pinned key mismatch"), std::string::npos) << b.error().Message();
  tls.Insecure = true;  // the check runs even when verification is skipped
  auto insecure = New({WithTLS(tls)}).value();
  EXPECT_FALSE(get(*insecure, srv.URL()));
}

TEST_F(TLSTest, MutualTLSWithFilesAndWithBytes) {
  LoopbackHTTPServer srv(echoTLS, serverOptions(false, /*mutual=*/true));
  TLSConfiguration files;
  files.CAPath = pki_->ca_cert;
  files.ClientCertPath = pki_->client_cert;
  files.ClientKeyPath = pki_->client_key;
  auto c1 = New({WithTLS(files)}).value();
  auto b1 = get(*c1, srv.URL());
  ASSERT_TRUE(b1) << b1.error().Message();
  EXPECT_NE(b1->find("cn=quorvand-client"), std::string::npos);

  TLSConfiguration blobs;
  blobs.CAPath = pki_->ca_cert;
  blobs.ClientCertBytes = testsupport::ReadFileText(pki_->client_cert);
  blobs.ClientKeyBytes = testsupport::ReadFileText(pki_->client_key);
  auto c2 = New({WithTLS(blobs)}).value();
  auto b2 = get(*c2, srv.URL());
  ASSERT_TRUE(b2) << b2.error().Message();
  EXPECT_NE(b2->find("cn=quorvand-client"), std::string::npos);

  TLSConfiguration none;
  none.CAPath = pki_->ca_cert;
  none.ClientCertPath = pki_->client_cert;  // one path alone: no client certificate
  auto c3 = New({WithTLS(none)}).value();
  EXPECT_FALSE(get(*c3, srv.URL()));
}

TEST_F(TLSTest, FIPSModeUsesItsListsAndLeavesOutUnknownGroups) {
  hashx::SetFIPSQuery([] { return true; });
  testsupport::LogCapture logs("core/httpx", "debug");
  LoopbackHTTPServer srv(echoTLS, serverOptions());
  TLSConfiguration tls;
  tls.CAPath = pki_->ca_cert;
  tls.MaxTLSVersion = 0x0303;
  ConnectionState seen;
  tls.VerifyConnection = [&](const ConnectionState& st) -> std::optional<Error> {
    seen = st;
    return std::nullopt;
  };
  auto c = New({WithTLS(tls)}).value();
  hashx::SetFIPSQuery(nullptr);
  auto b = get(*c, srv.URL());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(seen.CipherSuite == 0xC02C || seen.CipherSuite == 0xC02B) << seen.CipherSuite;
  EXPECT_EQ(logs.Count("key-exchange group 4587 is not known to the TLS library, leaving it out"), 1) << logs.Text();
}

TEST(ConvertTest, SuitesSplitByProtocolAndUnknownOnesLeftOut) {
  SuiteNames n = ConvertCipherSuites({0x1301, 0xC02F, 0x0000, 0x1303});
  EXPECT_EQ(n.tls13, (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}));
  EXPECT_EQ(n.tls12, (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"}));
  EXPECT_EQ(ConvertGroups({4587, 23, 29, 9999}), (std::vector<std::string>{"P-256", "X25519"}));
}

// ---- Construction -----------------------------------------------------------

TEST(NewTest, DefaultsAndDerivedTimeouts) {
  auto c = New({}).value();
  const Config& d = ConfigOf(*c);
  EXPECT_EQ(d.Timeout, 30s);
  EXPECT_EQ(d.IdleConnTimeout, 60s);
  EXPECT_EQ(d.KeepAlive, 1200s);
  EXPECT_EQ(d.MaxIdleConns, 10);
  EXPECT_EQ(d.MaxIdleConnsPerHost, 2);
  EXPECT_EQ(d.MaxConnsPerHost, 0);
  EXPECT_EQ(d.DialTimeout, 10s);
  EXPECT_EQ(d.TLSHandshakeTimeout, 10s);
  EXPECT_FALSE(c->ResolveURL(std::nullopt));
  auto t = New({WithTimeout(10s)}).value();
  EXPECT_EQ(ConfigOf(*t).IdleConnTimeout, 20s);
  EXPECT_EQ(ConfigOf(*t).KeepAlive, 400s);
}

struct NewErrorCase {
  const char* name;
  std::function<std::vector<Option>()> options;
  std::string message;  // exact, or a prefix when it ends with "..."
};

class NewErrorTest : public testing::TestWithParam<NewErrorCase> {};

TEST_P(NewErrorTest, FailsWithTheDocumentedText) {
  auto c = New(GetParam().options());
  ASSERT_FALSE(c);
  std::string want = GetParam().message;
  if (want.size() > 3 && want.substr(want.size() - 3) == "...")
    EXPECT_EQ(c.error().Message().rfind(want.substr(0, want.size() - 3), 0), 0u) << c.error().Message();
  else
    EXPECT_EQ(c.error().Message(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, NewErrorTest,
    testing::Values(
        NewErrorCase{"url_and_multi",
                     [] {
                       return std::vector<Option>{WithURL(mustParse("http://a")), WithMultiURL({mustParse("http://b")}, "")};
                     },
                     "cannot specify multiple urls selection when original url is specified"},
        NewErrorCase{"bytes_and_paths",
                     [] {
                       TLSConfiguration t;
                       t.ClientCertBytes = "c";
                       t.ClientKeyBytes = "k";
                       t.ClientCertPath = "/c";
                       return std::vector<Option>{WithTLS(t)};
                     },
                     "httpx: mTLS configured via both *Bytes and *Path; pick one form"},
        NewErrorCase{"cert_bytes_alone",
                     [] {
                       TLSConfiguration t;
                       t.ClientCertBytes = "c";
                       return std::vector<Option>{WithTLS(t)};
                     },
                     "httpx: ClientCertBytes and ClientKeyBytes must both be set"},
        NewErrorCase{"ca_bytes_without_pem",
                     [] {
                       TLSConfiguration t;
                       t.CABytes = "not a certificate";
                       return std::vector<Option>{WithTLS(t)};
                     },
                     "no PEM certificates found in CABytes"},
        NewErrorCase{"ca_path_unreadable",
                     [] {
                       TLSConfiguration t;
                       t.CAPath = "/nonexistent/ca.pem";
                       return std::vector<Option>{WithTLS(t)};
                     },
                     "read CA from /nonexistent/ca.pem: ..."},
        NewErrorCase{"client_pair_bytes_bad",
                     [] {
                       TLSConfiguration t;
                       t.ClientCertBytes = "c";
                       t.ClientKeyBytes = "k";
                       return std::vector<Option>{WithTLS(t)};
                     },
                     "load client cert from bytes: ..."},
        NewErrorCase{"client_pair_files_missing",
                     [] {
                       TLSConfiguration t;
                       t.ClientCertPath = "/nonexistent/c.pem";
                       t.ClientKeyPath = "/nonexistent/k.pem";
                       return std::vector<Option>{WithTLS(t)};
                     },
                     "load client cert from cert=/nonexistent/c.pem, key=/nonexistent/k.pem: ..."},
        NewErrorCase{"proxy_misread",
                     [] { return std::vector<Option>{WithProxyURL("http://tok/en@proxy.example:3128")}; },
                     "parse \"http://<host withheld>\": an @ follows the host, ..."},
        NewErrorCase{"proxy_bad_port",
                     [] { return std::vector<Option>{WithProxyURL("http://u:se/cret@proxy.example:3128")}; },
                     "parse \"http://<host withheld>\": invalid port after host"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(NewTest, SOCKS5DropsTheCapWithOneWarningPerProcess) {
  testsupport::LogCapture logs;
  auto a = New({WithMaxConnsPerHost(4), WithProxyURL("  SOCKS5h://127.0.0.1:1080 ")}).value();
  auto b = New({WithMaxConnsPerHost(4), WithProxyURL("socks5://127.0.0.1:1080")}).value();
  EXPECT_EQ(ConfigOf(*a).MaxConnsPerHost, 0);
  EXPECT_EQ(ConfigOf(*b).MaxConnsPerHost, 0);
  EXPECT_LE(logs.Count("not capping the connections per host at 4: through a SOCKS5 proxy a stalled handshake would "
                       "hold one of them for good"),
            1);
  auto http = New({WithMaxConnsPerHost(4), WithProxyURL("http://127.0.0.1:3128")}).value();
  EXPECT_EQ(ConfigOf(*http).MaxConnsPerHost, 4);
  EXPECT_TRUE(IsSOCKSProxy(" socks5H://x "));
  EXPECT_FALSE(IsSOCKSProxy("socks4://x"));
  EXPECT_FALSE(IsSOCKSProxy("socks5"));
}

TEST(NewTest, ProxyCredentialsWithoutProxyAreIgnoredWithAWarning) {
  testsupport::LogCapture logs;
  auto c = New({WithProxyBasicAuth("u:p")}).value();
  EXPECT_EQ(logs.Count("WARN", "proxy basic authorization is configured without a proxy url, ignoring"), 1)
      << logs.Text();
}

// ---- Proxies and sockets ----------------------------------------------------

TEST(ProxyTest, EnvironmentProxyIsNotUsed) {
  LoopbackHTTPServer srv;
  std::string dead = fmt::format("http://127.0.0.1:{}", testsupport::FreeLoopbackPort());
  testsupport::ScopedEnv e1("http_proxy", dead), e2("HTTP_PROXY", dead), e3("https_proxy", dead),
      e4("ALL_PROXY", dead);
  auto c = New({}).value();
  auto b = get(*c, srv.URL() + "/direct");
  ASSERT_TRUE(b) << b.error().Message();
}

TEST(ProxyTest, HTTPProxyWithCredentials) {
  testsupport::TempDir dir;
  auto proxy = testsupport::StartTinyproxy(dir, "puser", "ppass");
  ASSERT_TRUE(proxy->Ready());
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = "via " + r.path;
    return a;
  });
  std::string purl = fmt::format("http://127.0.0.1:{}", proxy->Port());
  auto c = New({WithProxyURL(purl), WithProxyBasicAuth("puser:ppass")}).value();
  auto b = get(*c, srv.URL() + "/through");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, "via /through");
  EXPECT_EQ(srv.Requests()[0].headers.count("proxy-authorization"), 0u);

  auto wrong = New({WithProxyURL(purl), WithProxyBasicAuth("puser:nope")}).value();
  auto w = get(*wrong, srv.URL() + "/through");
  ASSERT_FALSE(w);
  ASSERT_NE(As<ResponseError>(w.error()), nullptr);
  // tinyproxy answers a refused login with 401 (others use 407).
  int refused = As<ResponseError>(w.error())->StatusCode;
  EXPECT_TRUE(refused == 401 || refused == 407) << refused;
}

TEST_F(TLSTest, HTTPSThroughTheHTTPProxyTunnel) {
  testsupport::TempDir dir;
  auto proxy = testsupport::StartTinyproxy(dir, "puser", "ppass");
  ASSERT_TRUE(proxy->Ready());
  LoopbackHTTPServer srv(echoTLS, serverOptions());
  TLSConfiguration tls;
  tls.CAPath = pki_->ca_cert;
  auto c = New({WithTLS(tls), WithProxyURL(fmt::format("http://puser:ppass@127.0.0.1:{}", proxy->Port())),
                WithProxyBasicAuth("ignored:ignored")})
               .value();
  auto b = get(*c, srv.URL() + "/tunnel");
  ASSERT_TRUE(b) << b.error().Message();
}

TEST(ProxyTest, ProxyCredentialsWithoutColonAreAUserName) {
  LoopbackHTTPServer fake_proxy([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.target + " " + (r.headers.count("proxy-authorization") ? r.headers.at("proxy-authorization") : "");
    return a;
  });
  auto c = New({WithProxyURL(fake_proxy.URL()), WithProxyBasicAuth("onlyuser")}).value();
  auto b = get(*c, "http://upstream.example:8080/p");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, "http://upstream.example:8080/p Basic b25seXVzZXI6");  // "onlyuser:"
}

TEST(ProxyTest, SOCKS5WithUserAndPassword) {
  auto socks = testsupport::StartMicrosocks("suser", "spass");
  ASSERT_TRUE(socks->Ready());
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = "socks " + r.path;
    return a;
  });
  auto c = New({WithProxyURL(fmt::format("socks5h://127.0.0.1:{}", socks->Port())), WithProxyBasicAuth("suser:spass")})
               .value();
  auto b = get(*c, srv.URL() + "/s");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, "socks /s");
  auto bad = New({WithProxyURL(fmt::format("socks5://127.0.0.1:{}", socks->Port())), WithProxyBasicAuth("suser:x")})
                 .value();
  EXPECT_FALSE(get(*bad, srv.URL() + "/s"));
}

TEST(DialTest, ACustomDialCarriesEveryConnection) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.headers.at("host");
    return a;
  });
  std::vector<std::string> dialled;
  int port = srv.Port();
  auto c = New({WithDialContext([&](const Context&, std::string_view network,
                                    std::string_view address) -> Result<int> {
                  dialled.push_back(std::string(network) + " " + std::string(address));
                  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                  sockaddr_in a{};
                  a.sin_family = AF_INET;
                  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                  a.sin_port = htons(static_cast<uint16_t>(port));
                  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(fd);
                    return Fail("connect failed");
                  }
                  return fd;
                })})
               .value();
  // The URL names another port: the dial decides where the bytes go.
  auto b = get(*c, "http://127.0.0.1:1/anything");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, "127.0.0.1:1");
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_EQ(dialled[0], "tcp 127.0.0.1:1");
}

TEST(UnixSocketTest, RequestsGoToTheSocketAddressedToHostSocketAndIgnoreAProxy) {
  testsupport::TempDir dir;
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.target + " host=" + r.headers.at("host");
    return a;
  });
  std::string path = (dir.path() / "engine.sock").string();
  auto relay = testsupport::StartUnixRelay(path, srv.Port());
  testsupport::LogCapture logs;
  auto c = New({WithURL(mustParse("unix://" + path)), WithProxyURL("http://127.0.0.1:1")}).value();
  ClientRequest req;
  req.URL = mustParse("/containers/json?all=1");
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->BodyBytes().value(), "/containers/json?all=1 host=socket");
  (*r)->Close();
  EXPECT_LE(logs.Count("WARN", "proxy url is ignored for a unix socket destination"), 1);
}

TEST(UnixSocketTest, ThePeerCheckSeesTheSocketRequestsGoOutOnAndItsRefusalFailsThem) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "engine.sock").string();
  LoopbackHTTPServerOptions options;
  options.unix_path = path;
  LoopbackHTTPServer srv(nullptr, options);
  std::mutex mu;
  std::vector<pid_t> peers;
  auto checker = [&](std::optional<Error> verdict) {
    return WithPeerCheck([&mu, &peers, verdict](int fd) -> std::optional<Error> {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error("no peer");
      std::lock_guard lock(mu);
      peers.push_back(cred.pid);
      return verdict;
    });
  };
  auto get = [](Client& c) {
    ClientRequest req;
    req.URL = mustParse("/_ping");
    auto r = c.Do(req);
    if (!r) return Result<void>(std::unexpected(r.error()));
    (void)(*r)->BodyDiscard();
    (void)(*r)->Close();
    return Ok();
  };
  auto accepting = New({WithURL(mustParse("unix://" + path)), checker(std::nullopt)}).value();
  for (int i = 0; i < 2; ++i) {
    auto r = get(*accepting);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The server runs in this process: the check read the socket that curl
  // connected, once, and the kept connection served the second request.
  EXPECT_EQ(srv.Accepted(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(peers, std::vector<pid_t>{::getpid()});
  }

  const Error refused = Error::Sentinel("refused peer");
  auto refusing = New({WithURL(mustParse("unix://" + path)), checker(Error::Wrap("refused peer: uid 0", refused))}).value();
  for (int i = 0; i < 2; ++i) {
    auto r = get(*refusing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), refused)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("refused peer: uid 0"), std::string::npos) << r.error().Message();
  }
  // Nothing was sent on a refused connection, and none was used again:
  // each request was checked on a connection of its own.
  EXPECT_EQ(srv.RequestCount(), 2u);
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 3u);
}

}}  // namespace
}  // namespace quorvand::core::httpx

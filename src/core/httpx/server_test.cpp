#include "core/httpx/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/support/log_capture.h"

namespace quorvand::core::httpx::server {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// A wrapper serving on an ephemeral port of 127.0.0.1 for one test.
class Running {
 public:
  explicit Running(std::unique_ptr<Server> srv) : srv_(std::move(srv)) {
    thread_ = std::thread([this] {
      result_ = srv_->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 5s, 102400);
    });
    EXPECT_TRUE(srv_->Listening().WaitFor(10s));
  }
  ~Running() {
    (void)srv_->Shutdown(core::Background());
    thread_.join();
  }
  int port() const { return srv_->Port(); }
  Server& server() { return *srv_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(10, 0);
    return c;
  }
  std::optional<core::Result<void>> result_;

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

std::optional<Error> answerOK(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write("ok\n");
  return std::nullopt;
}

// Sends raw bytes on one connection and reads until the server closes it
// (or 5 s pass).
std::string rawExchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      out += "<EOF>";
      break;
    }
    if (n < 0) {
      out += "<timeout>";
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(ServerTest, AnswersRegisteredGetAndNotFoundElsewhere) {
  auto srv = New(false).value();
  srv->HandleFunc("/healthz", "GET", answerOK, HandlerConfig{16384});
  Running run(std::move(srv));
  auto c = run.client();
  auto res = c.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  auto missing = c.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(ServerTest, OptionsListsRegisteredMethodsAndOptions) {
  auto srv = New(false).value();
  srv->HandleFunc("/readyz", "GET", answerOK);
  Running run(std::move(srv));
  auto res = run.client().Options("/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Allow"), "GET, OPTIONS");
  EXPECT_EQ(res->get_header_value("Content-Length"), "0");
  EXPECT_EQ(res->body, "");
}

TEST(ServerTest, OtherMethodIsRefusedWith405AndLogged) {
  LogCapture logs;
  bool ran = false;
  auto srv = New(false).value();
  srv->HandleFunc("/readyz", "GET", [&](ResponseWriter& w, Request& r) {
    ran = true;
    return answerOK(w, r);
  });
  Running run(std::move(srv));
  auto c = run.client();
  for (const std::string body : {"", "x=1"}) {
    auto res = c.Post("/readyz", body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->body, "Method Not Allowed\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Allow"), "GET, OPTIONS");
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(logs.Count("405 - Method Not Allowed"), 2);
}

TEST(ServerTest, HandlerErrorBecomesPlainTextAnswer) {
  LogCapture logs;
  auto srv = New(false).value();
  srv->HandleFunc("/readyz", "GET", [](ResponseWriter&, Request&) { return std::optional<Error>(Error(503, "not ready")); });
  Running run(std::move(srv));
  auto res = run.client().Get("/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "not ready\n");
  EXPECT_EQ(logs.Count("503 - not ready"), 1);
}

TEST(ServerTest, RequestsGetDistinctIdentifiersInEveryLine) {
  LogCapture logs(std::map<std::string, std::string>{{"core/httpx/server", "debug"}});
  auto srv = New(true).value();
  srv->HandleFunc("/x", "GET", [](ResponseWriter& w, Request& r) {
    r.Logger().Info().Printf("handling {}", r.Path());
    return answerOK(w, r);
  });
  Running run(std::move(srv));
  auto c = run.client();
  ASSERT_TRUE(c.Get("/x"));
  ASSERT_TRUE(c.Get("/x"));
  std::string text = logs.Text();
  std::set<std::string> ids;
  size_t pos = 0;
  while ((pos = text.find("handling /x", pos)) != std::string::npos) {
    size_t start = text.rfind(": ", pos);
    ASSERT_NE(start, std::string::npos);
    std::string id = text.substr(start + 2, pos - start - 2);
    ASSERT_EQ(id.size(), 27u) << id;  // 26 characters and a blank
    EXPECT_EQ(id.back(), ' ');
    ids.insert(id);
    // The access line of the same request carries the same prefix.
    EXPECT_NE(text.find(id + "GET /x HTTP/1.1"), std::string::npos) << text;
    ++pos;
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST(ServerTest, AccessLineFormat) {
  LogCapture logs(std::map<std::string, std::string>{{"core/httpx/server", "info"}});
  auto srv = New(true).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Running run(std::move(srv));
  auto c = run.client();
  ASSERT_TRUE(c.Get("/x", {{"Content-Type", "text/plain"}}));
  std::string text = logs.Text();
  EXPECT_NE(text.find("GET /x HTTP/1.1 text/plain 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(" 0\n"), std::string::npos) << text;
}

TEST(ServerTest, NoAccessLineOrDumpWithoutRequestLogging) {
  LogCapture logs(std::map<std::string, std::string>{{"core/httpx/server", "trace"}});
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Running run(std::move(srv));
  ASSERT_TRUE(run.client().Get("/x"));
  EXPECT_EQ(logs.Count("GET /x"), 0) << logs.Text();
}

TEST(ServerTest, RequestDumpRedactsCredentialHeaders) {
  LogCapture logs(std::map<std::string, std::string>{{"core/httpx/server", "debug"}});
  auto srv = New(true).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Running run(std::move(srv));
  httplib::Headers h = {{"Authorization", "Bearer s3cret"},
                        {"cookie", "session=abc"},
                        {"Proxy-Authorization", "Basic cHJveHk="},
                        {"X-Plain", "visible"}};
  ASSERT_TRUE(run.client().Get("/x", h));
  std::string text = logs.Text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("session=abc"), std::string::npos) << text;
  EXPECT_EQ(text.find("cHJveHk="), std::string::npos) << text;
  EXPECT_EQ(count(text, "REDACTED"), 3) << text;
  EXPECT_NE(text.find("X-Plain: visible"), std::string::npos) << text;
  EXPECT_NE(text.find("GET /x HTTP/1.1\r\nHost: "), std::string::npos) << text;
}

TEST(ServerTest, BodyLargerThanCapFailsTheHandlersRead) {
  struct outcome {
    bool ok = false;
    bool tooLarge = false;
    size_t size = 0;
  };
  outcome seen;
  auto srv = New(false).value();
  auto handler = [&](ResponseWriter& w, Request& r) -> std::optional<Error> {
    auto body = r.Body();
    seen.ok = body.has_value();
    seen.tooLarge = !body && core::Is(body.error(), ErrBodyTooLarge);
    seen.size = body ? body->size() : 0;
    if (!body) return Error(413, "too large");
    return answerOK(w, r);
  };
  srv->HandleFunc("/in", "POST", handler);  // default cap: 16384
  srv->HandleFunc("/small", "POST", handler, HandlerConfig{10});
  Running run(std::move(srv));
  auto c = run.client();

  auto big = c.Post("/in", std::string(20000, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_TRUE(seen.tooLarge);

  auto fits = c.Post("/in", std::string(16384, 'a'), "text/plain");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_TRUE(seen.ok);
  EXPECT_EQ(seen.size, 16384u);

  auto small = c.Post("/small", std::string(11, 'a'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_TRUE(seen.tooLarge);
}

TEST(ServerTest, GetWithBodyIsAnsweredAndTheConnectionClosed) {
  std::optional<bool> readFailed;
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", [&](ResponseWriter& w, Request& r) {
    readFailed = !r.Body().has_value();
    return answerOK(w, r);
  });
  Running run(std::move(srv));
  std::string body(20000, 'b');
  std::string out = rawExchange(run.port(), "GET /x HTTP/1.1\r\nHost: t\r\nContent-Length: 20000\r\n\r\n" + body +
                                                "GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(count(out, "HTTP/1.1 200"), 1) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("ok\n<EOF>")) << out;
  ASSERT_TRUE(readFailed.has_value());
  EXPECT_TRUE(*readFailed);
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Running run(std::move(srv));
  httplib::Client c("127.0.0.1", run.port());
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = c.Get("/x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Connection")) << res->get_header_value("Connection");
  }
}

TEST(ServerTest, OversizedRequestHeadIsRefused) {
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Running run(std::move(srv));
  std::string head = "GET /x HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 20; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(6000, 'f') + "\r\n";
  head += "\r\n";
  std::string out = rawExchange(run.port(), head);
  EXPECT_NE(out.find("HTTP/1.1 431"), std::string::npos) << out.substr(0, 200);
}

TEST(ServerTest, ShutdownActsOnceAndEndsListenAndServe) {
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Server* raw = srv.get();
  core::Result<void> served = core::Ok();
  std::thread t([&] { served = raw->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 5s, 102400); });
  ASSERT_TRUE(raw->Listening().WaitFor(10s));
  EXPECT_TRUE(raw->Shutdown(core::Background()).has_value());
  t.join();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(core::Is(served.error(), ErrServerClosed));
  EXPECT_TRUE(raw->Shutdown(core::Background()).has_value());
}

TEST(ServerTest, ShutdownBeforeServingReturnsNoErrorAndServingThenEndsAtOnce) {
  auto srv = New(false).value();
  EXPECT_TRUE(srv->Shutdown(core::Background()).has_value());
  auto served = srv->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 5s, 102400);
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(core::Is(served.error(), ErrServerClosed));
}

TEST(ServerTest, ShutdownRacingTheStartOfServingEndsIt) {
  // A Shutdown that lands between ListenAndServe's start and its accept loop
  // must still end the serving; before, it was lost and the server ran on.
  for (int i = 0; i < 1000; ++i) {
    auto srv = New(false).value();
    Server* raw = srv.get();
    auto done = std::make_shared<core::Signal>();
    std::thread t([raw, done] {
      (void)raw->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 5s, 102400);
      done->Close();
    });
    for (int spin = 0; spin < i % 64; ++spin) std::this_thread::yield();
    EXPECT_TRUE(raw->Shutdown(core::Background()).has_value());
    if (!done->WaitFor(10s)) {
      ADD_FAILURE() << "ListenAndServe still serving after Shutdown (round " << i << ")";
      std::_Exit(1);  // the serving thread cannot be joined
    }
    t.join();
  }
}

TEST(ServerDeathTest, SecondListenAndServeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto srv = New(false).value();
        (void)srv->Shutdown(core::Background());
        (void)srv->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 5s, 102400);
        (void)srv->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 5s, 102400);
      },
      ::testing::ExitedWithCode(1), "internal: httpx/server: ListenAndServe called more than once");
}

TEST(ServerTest, BindFailureIsReturned) {
  auto first = New(false).value();
  Running run(std::move(first));
  auto second = New(false).value();
  auto served = second->ListenAndServe("127.0.0.1:" + std::to_string(run.port()), 90s, 2s, 1s, 5s, 102400);
  ASSERT_FALSE(served.has_value());
  EXPECT_FALSE(core::Is(served.error(), ErrServerClosed));
  auto bad = New(false).value()->ListenAndServe("no-port", 90s, 2s, 1s, 5s, 102400);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("missing port"), std::string::npos);
}

TEST(ServerTest, ShutdownWaitsForRequestsInProgress) {
  core::Signal entered, release;
  auto srv = New(false).value();
  srv->HandleFunc("/slow", "GET", [&](ResponseWriter& w, Request& r) {
    entered.Close();
    release.WaitFor(10s);
    return answerOK(w, r);
  });
  Server* raw = srv.get();
  std::thread t([&] { (void)raw->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 5s, 102400); });
  ASSERT_TRUE(raw->Listening().WaitFor(10s));
  std::optional<int> status;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", raw->Port());
    c.set_read_timeout(10, 0);
    if (auto res = c.Get("/slow")) status = res->status;
  });
  ASSERT_TRUE(entered.WaitFor(10s));
  std::atomic<bool> shutDown{false};
  std::thread stopper([&] {
    (void)raw->Shutdown(core::Background());
    shutDown = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shutDown.load());
  release.Close();
  stopper.join();
  client.join();
  t.join();
  EXPECT_TRUE(shutDown.load());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 200);
}

TEST(ServerTest, ProfilingPathsAnswerOnlyWhenMounted) {
  auto plain = New(false).value();
  Running off(std::move(plain));
  auto res = off.client().Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  auto srv = New(false).value();
  srv->AddPProfHandlersUnsafe();
  Running on(std::move(srv));
  auto c = on.client();
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("threads"), std::string::npos);
  auto cmdline = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 200);
  EXPECT_NE(cmdline->body.find("core_httpx_test"), std::string::npos);
  auto threads = c.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_TRUE(threads->body.starts_with("threads: "));
  // No method dispatch on these paths.
  auto symbol = c.Post("/debug/pprof/symbol", "", "text/plain");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->status, 200);
}

}  // namespace
}  // namespace quorvand::core::httpx::server

/*
 * Drives the HTTP server over real loopback connections and checks its answers, its log lines and
 * when it closes a connection. A test registers its handlers first, then serves on a second
 * thread, mostly through a small RAII wrapper, and sends requests from its own. Ordinary requests
 * go through httplib; malformed, pipelined or unfinished ones are written as raw bytes, with the
 * end of the stream made visible in the returned text. Handlers run on server threads and record
 * what they saw in locals of the test, which are read once the answer has arrived or the threads
 * are joined. Those locals and any log capture are therefore declared before the wrapper, so that
 * they outlive the serving.
 */
#include "core/httpx/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace quorvand::core::httpx::server {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// A wrapper serving on an ephemeral port of 127.0.0.1 for one test.
class Running {
 public:
  // The daemon's limits: write 90 s, read 2 s, head 1 s, idle 5 s, 102400
  // head bytes.
  explicit Running(std::unique_ptr<Server> srv, core::Duration read = 2s, core::Duration head = 1s,
                   core::Duration idle = 5s)
      : srv_(std::move(srv)) {
    // Started in the constructor body, when srv_ is already set. The lambda keeps this, so the
    // object must stay where it is; the thread member and the declared destructor rule out copies
    // and moves.
    thread_ = std::thread([this, read, head, idle] {
      result_ = srv_->ListenAndServe("127.0.0.1:0", 90s, read, head, idle, 102400);
    });
    // Port 0 lets the kernel choose, so the real port is known only once the socket is bound;
    // waiting here lets port() and client() be used as soon as the constructor returns. A failed
    // wait marks the test as failed but does not stop it.
    EXPECT_TRUE(srv_->Listening().WaitFor(10s));
  }
  // Shutdown has to come before the join, since it is what makes ListenAndServe return; the other
  // order would wait forever. Without the join, destroying a joinable std::thread would end the
  // process.
  ~Running() {
    (void)srv_->Shutdown(core::Background());
    thread_.join();
  }
  int port() const { return srv_->Port(); }
  Server& server() { return *srv_; }
  // Gives a fresh client per call, so tests that need one connection across requests set
  // keep-alive themselves. The read limit of 10 s turns a stuck server into a failed request
  // rather than a hanging test.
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

// The common handler for tests that care about the server and not the answer. It sets no status,
// which yields 200, and it never looks at the request body. Returning nullopt means there is no
// Error for the server to turn into an answer.
std::optional<Error> answerOK(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write("ok\n");
  return std::nullopt;
}

// A connected socket to 127.0.0.1:port, -1 when the connect failed.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the descriptor is closed here, so a caller that gets -1 has nothing to release.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Ownership passes to the caller, which must close the descriptor.
  return fd;
}

// Sends raw bytes on one connection and reads until the server closes it
// (or 5 s pass).
std::string rawExchange(int port, const std::string& bytes) {
  int fd = dial(port);
  if (fd < 0) return "<connect failed>";
  // The limit applies to each recv on its own, so it measures silence from the server: any bytes
  // that arrive start the 5 s again.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  // send may take only part of the bytes, hence the offset. A failed send just ends the loop,
  // because a server that refuses a request early may close while bytes are still outstanding, and
  // its answer is still worth reading. MSG_NOSIGNAL keeps such a close from raising SIGPIPE.
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close becomes visible text, so a test can demand with ends_with("ok\n<EOF>") both
    // the last bytes of the answer and the close after them.
    if (n == 0) {
      out += "<EOF>";
      break;
    }
    // This marker stands for any recv error, a reset connection as well as an expired limit.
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
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(ServerTest, AnswersRegisteredGetAndNotFoundElsewhere) {
  // The flag given to New switches the per-request access line and the request dump; refusals and
  // handler errors are logged with false as well, as the 405 and 503 tests rely on.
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
  // answerOK would have written three bytes, so the empty body also shows that the server answered
  // OPTIONS itself without running the GET handler.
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
  // Once without and once with a body, since the refusal must not depend on there being one. Each
  // round logs one refusal, which gives the count of 2 below.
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
  // The handler writes nothing and only returns an Error: its code becomes the status, and its
  // text plus a newline becomes the body.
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
  // Cuts the request's identifier out of the log text: it lies between the last ": " before the
  // message and the message itself. With 26 characters and the blank after them, pos - start - 2
  // is 27.
  while ((pos = text.find("handling /x", pos)) != std::string::npos) {
    size_t start = text.rfind(": ", pos);
    ASSERT_NE(start, std::string::npos);
    std::string id = text.substr(start + 2, pos - start - 2);
    ASSERT_EQ(id.size(), 27u) << id;  // 26 characters and a blank
    EXPECT_EQ(id.back(), ' ');
    ids.insert(id);
    // The access line of the same request carries the same prefix.
    EXPECT_NE(text.find(id + "GET /x HTTP/1.1"), std::string::npos) << text;
    // Steps past the current match; otherwise find would return the same position again and the
    // loop would not end.
    ++pos;
  }
  // Two requests must give two identifiers. A shared identifier would leave one in the set, and a
  // missing log line none, so this also catches a loop that never ran.
  EXPECT_EQ(ids.size(), 2u);
}

TEST(ServerTest, AccessLineFormat) {
  LogCapture logs(std::map<std::string, std::string>{{"core/httpx/server", "info"}});
  auto srv = New(true).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Running run(std::move(srv));
  auto c = run.client();
  ASSERT_TRUE(c.Get("/x", {{"Content-Type", "text/plain"}}));
  // Taken while the server is still running, so the test counts on the access line being logged by
  // the time the client has its answer.
  std::string text = logs.Text();
  // The client's port differs from run to run, so the match stops at the colon after the address.
  EXPECT_NE(text.find("GET /x HTTP/1.1 text/plain 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(" 0\n"), std::string::npos) << text;
}

TEST(ServerTest, NoAccessLineOrDumpWithoutRequestLogging) {
  // The most detailed level is chosen on purpose: if the lines are missing, it is because of the
  // false given to New and not because the level filtered them out.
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
  // Three headers carry credentials and one does not. The lower-case "cookie" checks that names
  // are compared without regard to case, and the exact count of 3 below shows that X-Plain was
  // left alone.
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
  // One log line: the head's line ends are written escaped.
  EXPECT_NE(text.find("GET /x HTTP/1.1\\r\\nHost: "), std::string::npos) << text;
}

TEST(ServerTest, BodyLargerThanCapFailsTheHandlersRead) {
  struct outcome {
    bool ok = false;
    bool tooLarge = false;
    size_t size = 0;
  };
  // The handler overwrites all three fields on each call, so the checks after a request describe
  // that request and not an earlier one.
  outcome seen;
  auto srv = New(false).value();
  auto handler = [&](ResponseWriter& w, Request& r) -> std::optional<Error> {
    auto body = r.Body();
    seen.ok = body.has_value();
    // Separates the cap from other reasons for a failed read, such as a body that stops arriving.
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

  // Exactly 16384 bytes must pass: the cap is the largest size allowed, not the first one refused.
  auto fits = c.Post("/in", std::string(16384, 'a'), "text/plain");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_TRUE(seen.ok);
  EXPECT_EQ(seen.size, 16384u);

  // One byte over this path's own cap of 10. The request before it set tooLarge back to false, so
  // true here can only come from this one.
  auto small = c.Post("/small", std::string(11, 'a'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_TRUE(seen.tooLarge);
}

TEST(ServerTest, GetWithBodyIsAnsweredAndTheConnectionClosed) {
  // Empty means the handler never ran, which is kept apart from a read that succeeded.
  std::optional<bool> readFailed;
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", [&](ResponseWriter& w, Request& r) {
    readFailed = !r.Body().has_value();
    return answerOK(w, r);
  });
  Running run(std::move(srv));
  // 20000 bytes exceed the default cap of 16384, so the handler's read fails, yet the handler
  // ignores that and answers 200. A second GET follows the body directly; if the server kept the
  // connection going, its answer would raise the count of 200 lines to 2.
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
  // httplib closes after each request unless told otherwise, so without this the loop would open
  // three connections.
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = c.Get("/x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // HTTP/1.1 connections persist by default, so an answer that leaves the connection open is
    // expected to carry no Connection header at all.
    EXPECT_FALSE(res->has_header("Connection")) << res->get_header_value("Connection");
  }
}

TEST(ServerTest, OversizedRequestHeadIsRefused) {
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Running run(std::move(srv));
  std::string head = "GET /x HTTP/1.1\r\nHost: t\r\n";
  // Twenty values of 6000 bytes make 120000 bytes before names and line ends are counted, well
  // over the head limit of 102400 that Running passes.
  for (int i = 0; i < 20; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(6000, 'f') + "\r\n";
  head += "\r\n";
  std::string out = rawExchange(run.port(), head);
  EXPECT_NE(out.find("HTTP/1.1 431"), std::string::npos) << out.substr(0, 200);
}

TEST(ServerTest, ShutdownActsOnceAndEndsListenAndServe) {
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Server* raw = srv.get();
  // Starts as a success, so the failed has_value check below proves that the thread stored what
  // ListenAndServe returned. It is read only after the join, which makes the thread's write
  // visible here.
  core::Result<void> served = core::Ok();
  std::thread t([&] { served = raw->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 5s, 102400); });
  ASSERT_TRUE(raw->Listening().WaitFor(10s));
  EXPECT_TRUE(raw->Shutdown(core::Background()).has_value());
  t.join();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(core::Is(served.error(), ErrServerClosed));
  // A repeated Shutdown, after serving has ended, must also report success.
  EXPECT_TRUE(raw->Shutdown(core::Background()).has_value());
}

TEST(ServerTest, ShutdownBeforeServingReturnsNoErrorAndServingThenEndsAtOnce) {
  auto srv = New(false).value();
  EXPECT_TRUE(srv->Shutdown(core::Background()).has_value());
  // Runs on the test's own thread, because it must return by itself: the earlier Shutdown is
  // remembered and no later call would end the serving.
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
    // Yields 0 to 63 times, depending on the round, to move the Shutdown across different moments
    // of the startup. A thousand rounds try each of the 64 offsets at least 15 times.
    for (int spin = 0; spin < i % 64; ++spin) std::this_thread::yield();
    EXPECT_TRUE(raw->Shutdown(core::Background()).has_value());
    if (!done->WaitFor(10s)) {
      ADD_FAILURE() << "ListenAndServe still serving after Shutdown (round " << i << ")";
      // _Exit skips destructors; leaving the scope normally would destroy a joinable thread and
      // end the process with a less useful message.
      std::_Exit(1);  // the serving thread cannot be joined
    }
    t.join();
  }
}

TEST(ServerDeathTest, SecondListenAndServeEndsTheProcess) {
  // This style runs the statement in a freshly started copy of the test program instead of a plain
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The Shutdown comes first so that the first ListenAndServe returns at once; otherwise it would
  // block and the second call, the one under test, would never be reached.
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
  // Keeps the port occupied until the end of the test, so the second server's bind to the same
  // address must fail.
  Running run(std::move(first));
  auto second = New(false).value();
  auto served = second->ListenAndServe("127.0.0.1:" + std::to_string(run.port()), 90s, 2s, 1s, 5s, 102400);
  ASSERT_FALSE(served.has_value());
  // Callers tell an ordered stop from a real failure by ErrServerClosed, so a bind error must not
  // look like one.
  EXPECT_FALSE(core::Is(served.error(), ErrServerClosed));
  auto bad = New(false).value()->ListenAndServe("no-port", 90s, 2s, 1s, 5s, 102400);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("missing port"), std::string::npos);
}

TEST(ServerTest, ShutdownWaitsForRequestsInProgress) {
  // entered tells the test that the handler is running; release holds the handler there until the
  // test has looked at Shutdown.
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
  // Gives a Shutdown that does not wait time to return and set the flag. The handler is still held
  // at this point, so the flag must stay false.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shutDown.load());
  // Must come before the joins: the stopper waits for the request, and the request waits for this
  // signal.
  release.Close();
  stopper.join();
  client.join();
  t.join();
  EXPECT_TRUE(shutDown.load());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 200);
}

// Handler threads start as requests need them: four handlers that each
// wait until all four run at once still finish, and a probe that arrives
// meanwhile is answered by yet another thread.
TEST(ServerTest, HandlersThatWaitForEachOtherAllRunAtOnce) {
  constexpr int kHandlers = 4;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  auto srv = New(false).value();
  srv->HandleFunc("/together", "GET", [&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    // Needs 5, one more than the handlers can reach themselves, so all four stay here until the
    // test adds the last one. Waiting releases mu, which lets the other handlers in. After 10 s
    // the handler goes on regardless, so a server with too few threads fails the test instead of
    // hanging it.
    cv.wait_for(lock, 10s, [&] { return running >= kHandlers + 1; });
    return answerOK(w, r);
  });
  srv->HandleFunc("/healthz", "GET", answerOK);
  Running run(std::move(srv));
  // Sized in advance and never resized, so each client thread can write its own slot without a
  // lock; the slots are read after the joins.
  std::vector<std::optional<int>> status(kHandlers);
  std::vector<std::thread> clients;
  for (int i = 0; i < kHandlers; ++i) {
    clients.emplace_back([&, i] {
      auto c = run.client();
      // Longer than the handlers' own limit of 10 s, so that their answer still arrives if that
      // limit is what ends the wait.
      c.set_read_timeout(20, 0);
      if (auto res = c.Get("/together")) status[static_cast<size_t>(i)] = res->status;
    });
  }
  bool allRunning = false;
  {
    std::unique_lock lock(mu);
    allRunning = cv.wait_for(lock, 10s, [&] { return running == kHandlers; });
  }
  EXPECT_TRUE(allRunning);
  // The probe is meaningful only while all four handlers are held, as only then must another
  // thread answer it.
  if (allRunning) {
    auto probe = run.client().Get("/healthz");
    EXPECT_TRUE(probe && probe->status == 200);
  }
  {
    // The count changes under mu so that a handler cannot test the old value, miss the
    // notification and then sleep until its limit.
    std::lock_guard lock(mu);
    ++running;  // lets the four finish
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  for (const auto& s : status) EXPECT_EQ(s, std::optional<int>(200));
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
  // This path shows the command line of the serving process, here the test program itself, so the
  // check depends on the program's file name.
  EXPECT_NE(cmdline->body.find("core_httpx_test"), std::string::npos);
  auto threads = c.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_TRUE(threads->body.starts_with("threads: "));
  // No method dispatch on these paths.
  auto symbol = c.Post("/debug/pprof/symbol", "", "text/plain");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->status, 200);
}


// ---- slow and unusual clients ----------------------------------------------------

// Slow clients: half trickle a head one byte at a time, half send nothing,
// and each one the server closes is replaced by a new one for a few
// seconds, so that 64 of them are always open. Probes of /healthz keep
// being answered throughout, and the server closes every slow connection
// once its head deadline has passed.
TEST(ServerSlowClientTest, SlowClientsNeitherStarveProbesNorStayOpen) {
  using clock = std::chrono::steady_clock;
  auto srv = New(false).value();
  srv->HandleFunc("/healthz", "GET", answerOK, HandlerConfig{16384});
  Running run(std::move(srv));
  constexpr int kSlow = 64;
  // One slot for a slow client, reused for its replacements. fd is -1 while the slot has no
  // connection, and opened restarts with each new one.
  struct slow {
    int fd = -1;
    bool trickles = false;
    clock::time_point opened;
  };
  auto open = [&](slow& c) {
    c.fd = dial(run.port());
    c.opened = clock::now();
    // Sends complete lines but never the blank line that ends a head, so the request stays
    // unfinished however many bytes follow.
    if (c.fd >= 0 && c.trickles) {
      std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
      (void)::send(c.fd, start.data(), start.size(), MSG_NOSIGNAL);
    }
    return c.fd >= 0;
  };
  std::vector<slow> clients(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    clients[i].trickles = i % 2 == 0;
    ASSERT_TRUE(open(clients[i]));
  }
  const auto replaceUntil = clock::now() + 3s;
  std::atomic<bool> done{false};
  // Plain variables, although the driver thread writes them: the test reads them after
  // driver.join(). Only done is looked at while the driver runs, hence the atomic.
  int closed = 0, answeredSlow = 0, dialFailures = 0;
  auto longest = clock::duration::zero();
  std::thread driver([&] {
    // Bounded: 20 s at most, whatever the server does.
    const auto giveUp = clock::now() + 20s;
    while (clock::now() < giveUp) {
      std::vector<pollfd> fds;
      for (auto& c : clients) {
        if (c.fd < 0) continue;
        // The steady trickle checks that the deadline covers the whole head: if each new byte
        // extended it, these connections would never be closed.
        if (c.trickles) (void)::send(c.fd, "X", 1, MSG_NOSIGNAL);  // one byte of a header name
        fds.push_back({c.fd, POLLIN, 0});
      }
      // The normal end: the time for replacements is over and the server has closed the last slow
      // connection.
      if (fds.empty()) break;
      ::poll(fds.data(), fds.size(), 100);
      for (auto& p : fds) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[256];
        // MSG_DONTWAIT keeps one socket from blocking the loop that serves the other 63.
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) ++answeredSlow;  // a head never completed: any answer is a fault
        for (auto& c : clients) {
          // Closed slots hold -1, so at most one slot matches the descriptor that poll reported.
          if (c.fd != p.fd) continue;
          longest = std::max(longest, clock::now() - c.opened);
          ++closed;
          ::close(c.fd);
          c.fd = -1;
          // The slot is reopened only inside the 3 s window, and a failed dial is counted only
          // then. The connection's age was taken above, before open resets the start time.
          if (clock::now() < replaceUntil && !open(c)) ++dialFailures;
        }
      }
    }
    done = true;
  });
  int probes = 0, answered = 0;
  auto slowest = clock::duration::zero();
  while (!done.load()) {
    httplib::Client c("127.0.0.1", run.port());
    // A generous bound; the server answers at once.
    c.set_connection_timeout(3, 0);
    c.set_read_timeout(3, 0);
    auto t0 = clock::now();
    auto res = c.Get("/healthz");
    slowest = std::max(slowest, clock::now() - t0);
    ++probes;
    if (res && res->status == 200 && res->body == "ok\n") ++answered;
    std::this_thread::sleep_for(50ms);
  }
  driver.join();
  auto ms = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GT(probes, 0);
  // No probe may fail, so the test demands equality rather than a share of good answers.
  EXPECT_EQ(answered, probes) << "slowest probe took " << ms(slowest) << " ms";
  EXPECT_EQ(dialFailures, 0);
  EXPECT_EQ(answeredSlow, 0);
  // Every slow connection was closed, the replacements included.
  EXPECT_GE(closed, 2 * kSlow);
  for (auto& c : clients) {
    EXPECT_LT(c.fd, 0) << "a slow connection is still open after 20 s";
    if (c.fd >= 0) ::close(c.fd);
  }
  // Closed at the head deadline of 1 s; 5 s is a generous bound.
  EXPECT_LT(longest, 5s) << ms(longest) << " ms";
  RecordProperty("probes", probes);
  RecordProperty("slowest_probe_ms", static_cast<int>(ms(slowest)));
  RecordProperty("longest_slow_connection_ms", static_cast<int>(ms(longest)));
}

struct headCase {
  // Also becomes part of the gtest name, so it must be unique within the list and use only
  // letters, digits and underscores.
  std::string name;
  std::string request;  // sent as is
  std::string statusLine;
};

// gtest finds this by argument lookup and uses it when it describes a parameter; without it,
// reports would show the raw bytes of the object.
void PrintTo(const headCase& c, std::ostream* os) { *os << c.name; }

class ServerHeadTest : public ::testing::TestWithParam<headCase> {};

std::string filler(size_t total) {
  // Header lines of 8000 bytes each until `total` bytes of fields.
  std::string out;
  for (int i = 0; out.size() < total; ++i) {
    std::string name = "X-Filler-" + std::to_string(i) + ": ";
    // The length includes the name and the line end. For the first full line that is 12 bytes of
    // name, 7986 of filler and 2 of line end, 8000 together.
    size_t line = std::min<size_t>(8000, total - out.size());
    // Leaves room for at least one filler character; with a shorter rest, the unsigned subtraction
    // below would wrap around. The result can then exceed total a little: filler(8001) gives lines
    // of 8000 and 15 bytes, 8015 in all.
    if (line < name.size() + 3) line = name.size() + 3;
    out += name + std::string(line - name.size() - 2, 'f') + "\r\n";
  }
  return out;
}

TEST_P(ServerHeadTest, AnswersWithStatus) {
  auto srv = New(false).value();
  srv->HandleFunc("/healthz", "GET", answerOK, HandlerConfig{16384});
  Running run(std::move(srv));
  // The cases that expect 200 ask for Connection: close, so the exchange ends with the answer
  // instead of waiting for the idle limit.
  std::string out = rawExchange(run.port(), GetParam().request);
  EXPECT_TRUE(out.starts_with(GetParam().statusLine)) << out.substr(0, 300);
}

// The size cases lie on both sides of the real limit, which is somewhat above the configured
// 102400. HeaderSetOf102400Bytes sends 104445 bytes with its request line and is accepted;
// HeadOver106496Bytes sends 106534 and is refused. 106496 is 102400 plus 4096. %7A is the letter
// z, so that case shows that paths are decoded before they are matched to a handler.
INSTANTIATE_TEST_SUITE_P(
    Heads, ServerHeadTest,
    ::testing::Values(
        headCase{"HeaderLineOf8192Bytes",
                 "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(8192, 'v') +
                     "\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n"},
        headCase{"QueryOf50KB", "GET /healthz?q=" + std::string(50 * 1024, 'q') +
                                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n"},
        headCase{"HeaderSetOf100000Bytes",
                 "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + filler(100000) + "\r\n",
                 "HTTP/1.1 200 OK\r\n"},
        headCase{"HeaderSetOf102400Bytes",
                 "GET /healthz?" + std::string(2000, 'q') + " HTTP/1.1\r\nConnection: close\r\n" + filler(102400) +
                     "\r\n",
                 "HTTP/1.1 200 OK\r\n"},
        headCase{"HeadOver106496Bytes", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + filler(106500) + "\r\n",
                 "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        headCase{"UnknownMethod", "FOO /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 405 Method Not Allowed\r\n"},
        headCase{"LineEndsWithoutCarriageReturns", "GET /healthz HTTP/1.1\nHost: x\nConnection: close\n\n",
                 "HTTP/1.1 200 OK\r\n"},
        headCase{"PercentEncodedPath", "GET /health%7A HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n"},
        headCase{"AbsoluteTarget", "GET http://x/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n"},
        headCase{"MalformedRequestLine", "GET /healthz\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        headCase{"HeaderWithoutColon", "GET /healthz HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        headCase{"FoldedHeader", "GET /healthz HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\n"},
        headCase{"BadPercentEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        headCase{"OtherProtocolVersion", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        headCase{"OtherTransferCoding", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                 "HTTP/1.1 501 Not Implemented\r\n"},
        headCase{"TwoBodyLengths",
                 "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
                 "HTTP/1.1 400 Bad Request\r\n"},
        headCase{"ConflictingContentLengths",
                 "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                 "HTTP/1.1 400 Bad Request\r\n"}),
    [](const ::testing::TestParamInfo<headCase>& info) { return info.param.name; });

TEST(ServerTest, HeadArrivingInSmallPiecesWithinItsDeadlineIsServed) {
  auto srv = New(false).value();
  srv->HandleFunc("/healthz", "GET", answerOK);
  Running run(std::move(srv));
  int fd = dial(run.port());
  ASSERT_GE(fd, 0);
  // Without TCP_NODELAY the kernel could merge the single bytes into larger segments, and the
  // server would not see the head in small pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The line ends split between pieces as well.
  std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The head has 53 bytes, so sending takes a little over 53 ms, far below the head deadline of 1
  // s.
  for (char ch : head) {
    ASSERT_EQ(::send(fd, &ch, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(1ms);
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("ok\n")) << out;
}

TEST(ServerTest, UnknownMethodIsRefusedWithAllowAndTheHandlerNeverRuns) {
  LogCapture logs;
  bool ran = false;
  auto srv = New(false).value();
  srv->HandleFunc("/healthz", "GET", [&](ResponseWriter& w, Request& r) {
    ran = true;
    return answerOK(w, r);
  });
  Running run(std::move(srv));
  std::string out = rawExchange(run.port(), "FOO /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << out;
  // An unregistered path would give 404; this path is known, so even a made-up method gets the
  // list of methods that do work.
  EXPECT_NE(out.find("Allow: GET, OPTIONS\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Method Not Allowed\n<EOF>")) << out;
  EXPECT_FALSE(ran);
  EXPECT_EQ(logs.Count("405 - Method Not Allowed"), 1);
}

TEST(ServerTest, ChunkedBodiesAreReadUpToTheCap) {
  std::vector<std::string> seen;
  auto srv = New(false).value();
  srv->HandleFunc("/in", "POST", [&](ResponseWriter& w, Request& r) -> std::optional<Error> {
    auto body = r.Body();
    if (!body) return Error(413, body.error().Message());
    seen.push_back(*body);
    return answerOK(w, r);
  }, HandlerConfig{10});
  Running run(std::move(srv));
  // Chunks of 4 and 6 bytes make exactly the cap of 10. The chunk extension and the trailer field
  // must be consumed without counting towards the body or spilling into the next request.
  std::string fits = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4;ext=1\r\nabcd\r\n6\r\nefghij\r\n0\r\nTrailer: t\r\n\r\n";
  // GET is not registered on this path, so the 405 it receives stands out from the first answer
  // and the handler does not add a second entry to seen.
  std::string next = "GET /in HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = rawExchange(run.port(), fits + next);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  // The connection went on: the request after the body got its answer.
  EXPECT_NE(out.find("HTTP/1.1 405"), std::string::npos) << out;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "abcdefghij");

  // Neither chunk of 6 bytes breaks the cap of 10 by itself; their sum of 12 does, so the cap has
  // to be kept across chunks.
  std::string over = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n";
  out = rawExchange(run.port(), over);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 413")) << out;
  EXPECT_NE(out.find("http: request body too large"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("<EOF>")) << out;
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto srv = New(false).value();
  srv->HandleFunc("/a", "GET", [](ResponseWriter& w, Request&) -> std::optional<Error> {
    (void)w.Write("first\n");
    return std::nullopt;
  });
  srv->HandleFunc("/b", "POST", [](ResponseWriter& w, Request& r) -> std::optional<Error> {
    (void)w.Write("second " + r.Body().value_or("?") + "\n");
    return std::nullopt;
  });
  Running run(std::move(srv));
  // The three requests go out back to back, so the server must read exactly 3 body bytes for the
  // second one; one more would take the H of the third.
  std::string out = rawExchange(run.port(),
                                "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
                                "HEAD /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = out.find("first\n");
  size_t second = out.find("second xyz\n");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  // HEAD without a handler: 405, its length declared and no body sent.
  EXPECT_EQ(count(out, "HTTP/1.1 "), 3) << out;
  // 19 is the length of "Method Not Allowed" plus its newline. The stream ending right after the
  // blank line shows that the body was held back.
  EXPECT_TRUE(out.ends_with("Content-Length: 19\r\n\r\n<EOF>")) << out;
}

TEST(ServerTest, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  auto srv = New(false).value();
  srv->HandleFunc("/in", "POST", [](ResponseWriter& w, Request& r) -> std::optional<Error> {
    (void)w.Write("got " + r.Body().value_or("?") + "\n");
    return std::nullopt;
  });
  Running run(std::move(srv));
  int fd = dial(run.port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  // The body has not been sent yet and the handler is still waiting for it, so nothing but the
  // interim answer can arrive here.
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "body", 4, MSG_NOSIGNAL), 4);
  std::string out;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("got body\n")) << out;
}

// A body that stops arriving: the handler still runs, finds its read
// failed, and the connection is closed after its answer. Short limits
// keep the test quick.
TEST(ServerTest, BodyThatStopsArrivingFailsTheReadAtTheRequestDeadline) {
  // Three states: unset when the handler never ran, an empty string when the read succeeded, and
  // otherwise the error text.
  std::optional<std::string> readError;
  auto srv = New(false).value();
  srv->HandleFunc("/in", "POST", [&](ResponseWriter& w, Request& r) -> std::optional<Error> {
    auto body = r.Body();
    readError = body ? "" : body.error().Message();
    return answerOK(w, r);
  });
  Running run(std::move(srv), /*read=*/300ms, /*head=*/200ms);
  // Announces 10 bytes and sends 3, then leaves the connection open. The handler ignores the
  // failed read and answers 200; closing afterwards keeps late body bytes from being taken for a
  // new request.
  std::string out = rawExchange(run.port(), "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("<EOF>")) << out;
  ASSERT_TRUE(readError.has_value());
  EXPECT_NE(readError->find("timed out"), std::string::npos) << *readError;
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheIdleLimit) {
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", answerOK);
  // Far below the 5 s that rawExchange waits, so the server's close arrives first and the text
  // ends in <EOF> rather than <timeout>.
  Running run(std::move(srv), 2s, 1s, /*idle=*/200ms);
  // rawExchange reads until the server closes (5 s bound): the answer, then
  // the close of the idle connection.
  std::string out = rawExchange(run.port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("ok\n<EOF>")) << out;
}

TEST(ServerTest, ShutdownClosesConnectionsWaitingBetweenRequests) {
  auto srv = New(false).value();
  srv->HandleFunc("/x", "GET", answerOK);
  Server* raw = srv.get();
  std::thread t([&] { (void)raw->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 60s, 102400); });
  ASSERT_TRUE(raw->Listening().WaitFor(10s));
  httplib::Client c("127.0.0.1", raw->Port());
  c.set_keep_alive(true);
  // Leaves this client's connection open after a finished request, while the next socket never
  // sends a byte; Shutdown has to deal with both kinds.
  ASSERT_TRUE(c.Get("/x"));
  int silent = dial(raw->Port());
  ASSERT_GE(silent, 0);
  // With an idle limit of 60 s, only the stop can end these connections.
  EXPECT_TRUE(raw->Shutdown(core::Background()).has_value());
  t.join();
  // Closed by the server: an end of stream, or a reset when the stop came
  // before the connection was even accepted; never a wait.
  timeval tv{10, 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  ssize_t n = ::recv(silent, &b, 1, 0);
  // Saved at once, because the calls made by the check and its message could change errno. An
  // expired receive limit gives a different code from ECONNRESET and so fails the test.
  int err = errno;
  EXPECT_TRUE(n == 0 || (n < 0 && err == ECONNRESET)) << n << " " << err;
  ::close(silent);
}

}}  // namespace
}  // namespace quorvand::core::httpx::server

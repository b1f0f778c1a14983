// Cost of one post through the curl transport as the HEC output makes it:
// a body of about half a MiB read through the transport's read callback
// (not a byte buffer curl can send from), one request at a time from one
// thread, against a peer on 127.0.0.1 that only reads the body and answers
// a short JSON text. The peer does as little as it can, so what is left is
// the transport's: thread hand-offs, the body's copy into curl's upload
// buffer, the send and the answer's parsing.
//
// Counters: wall_us and cpu_us per round trip (cpu_us: the whole process,
// peer included, so compare it between builds rather than read it alone).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/httpx/body.h"
#include "core/httpx/message.h"
#include "core/httpx/transport.h"
#include "core/httpx/url.h"

namespace quorvand::core::httpx {
namespace {

constexpr size_t kBody = 524 * 1024;
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n{\"text\":\"Success\",\"code\":0}";

// Answers every request of one connection after reading its body.
class peer {
 public:
  peer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~peer() {
    ::shutdown(lfd_, SHUT_RDWR);
    if (cfd_.load() >= 0) ::shutdown(cfd_.load(), SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      cfd_.store(fd);
      std::vector<char> buf(1 << 20);
      std::string head;
      for (;;) {
        // The head, then as many body bytes as it declares.
        size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          head.append(buf.data(), static_cast<size_t>(n));
        }
        if (end == std::string::npos) break;
        size_t want = 0;
        if (size_t cl = head.find("Content-Length: "); cl != std::string::npos && cl < end)
          want = std::stoul(head.substr(cl + 16));
        size_t have = head.size() - end - 4;
        head.clear();
        while (have < want) {
          const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), want - have), 0);
          if (n <= 0) break;
          have += static_cast<size_t>(n);
        }
        if (have < want) break;
        if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) break;
      }
      cfd_.store(-1);
      ::close(fd);
    }
  }
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<int> cfd_{-1};
  std::thread thread_;
};

// A body read piece by piece, as the HEC output's records are.
class pieces final : public Reader {
 public:
  explicit pieces(const std::string& b) : b_(b) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, b_.size() - pos_);
    std::memcpy(buf, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::string& b_;
  size_t pos_ = 0;
};

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_PostRoundTrip(benchmark::State& state) {
  peer p;
  auto transport = Transport::Make(TransportConfig{});
  const std::string body(kBody, 'x');
  auto url = ParseURL("http://127.0.0.1:" + std::to_string(p.port()) + "/services/collector/event");
  std::vector<char> answer(256);
  const double cpu0 = cpuSeconds();
  int64_t n = 0;
  for (auto _ : state) {
    Request req;
    req.Method = "POST";
    req.URL = *url;
    req.Headers.Set("Content-Type", "application/json");
    req.Body = std::make_shared<pieces>(body);
    req.ContentLength = static_cast<int64_t>(body.size());
    req.Context = Background();
    auto resp = transport->RoundTrip(req, Duration::zero(), nullptr, nullptr);
    if (!resp) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    while (true) {
      auto got = resp->Body->Read(answer.data(), answer.size());
      if (!got || *got == 0) break;
    }
    (void)resp->Body->Close();
    ++n;
  }
  const double cpu = cpuSeconds() - cpu0;
  state.counters["cpu_us"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(std::max<int64_t>(n, 1)));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kBody) * static_cast<double>(n),
                                              benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
  transport->Shutdown();
}
BENCHMARK(BM_PostRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace quorvand::core::httpx

BENCHMARK_MAIN();

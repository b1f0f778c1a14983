/*
 * Starts external programs as child processes on loopback and waits until they can be used. Each
 * starter picks a free port, builds a command line and gives both to Peer, whose constructor
 * launches the process and then polls the port. The unix relay differs: its port belongs to an
 * existing target, so it also waits for the socket file.
 */
#include "tests/support/httpserver/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

namespace quorvand::testsupport {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0 so that the kernel chooses one, which getsockname reports before the
  // socket is closed.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port) {
  for (int i = 0; i < 3000; ++i) {
    // A new socket for each try, since one whose connect failed cannot be portably reused. 3000
    // tries with 10 ms between them give about 30 s.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Peer::Peer(const std::vector<std::string>& argv, int port) : port_(port) {
  proc_ = std::make_unique<Process>(argv);
  // A peer that does not come up throws nothing here; callers see it through Ready().
  ready_ = WaitForPort(port);
}

std::unique_ptr<Peer> StartTinyproxy(const TempDir& dir, const std::string& user, const std::string& password) {
  int port = FreeLoopbackPort();
  std::string text = fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                                 "BasicAuth {} {}\nLogLevel Info\n",
                                 port, user, password);
  std::string conf = dir.Write("tinyproxy.conf", text).string();
  // "-d" keeps tinyproxy in the foreground, so the child process held by Peer is the proxy itself.
  return std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf}, port);
}

std::unique_ptr<Peer> StartMicrosocks(const std::string& user, const std::string& password) {
  int port = FreeLoopbackPort();
  return std::make_unique<Peer>(
      std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", password},
      port);
}

std::unique_ptr<Peer> StartSServer(const std::string& cert, const std::string& key,
                                   const std::vector<std::string>& extra) {
  int port = FreeLoopbackPort();
  std::vector<std::string> argv{"/usr/bin/openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert", cert,
                                "-key", key, "-www", "-quiet"};
  // Appended after the fixed arguments, so extra needs to hold only the additional options.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Peer>(argv, port);
}

std::unique_ptr<Peer> StartUnixRelay(const std::string& path, int port) {
  auto p = std::make_unique<Peer>(
      std::vector<std::string>{"/usr/bin/socat", fmt::format("UNIX-LISTEN:{},fork", path), fmt::format("TCP:127.0.0.1:{}", port)},
      port);
  // Peer has only shown that the target port answers, which says nothing about socat. The socket
  // file appears when socat has bound it; after the last try the peer is returned even without it.
  for (int i = 0; i < 3000; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p;
}

}  // namespace quorvand::testsupport

// Test support: real peers that HTTP client tests start on loopback — an
// HTTP proxy with basic authentication (tinyproxy), a SOCKS5 proxy with
// user and password (microsocks), a TLS server with fixed protocol bounds
// (openssl s_server) and a unix-socket relay (socat). Each runs as a child
// process for the life of the object and is killed by its destructor.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace quorvand::testsupport {

// A free TCP port on 127.0.0.1 (bound and released).
int FreeLoopbackPort();
// Blocks until 127.0.0.1:port accepts connections (at most 30 s).
bool WaitForPort(int port);

class Peer {
 public:
  Peer(const std::vector<std::string>& argv, int port);
  int Port() const { return port_; }
  bool Ready() const { return ready_; }
  const Process& process() const { return *proc_; }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

// tinyproxy on a free port requiring "Proxy-Authorization" for user:password.
std::unique_ptr<Peer> StartTinyproxy(const TempDir& dir, const std::string& user, const std::string& password);
// microsocks on a free port with user and password.
std::unique_ptr<Peer> StartMicrosocks(const std::string& user, const std::string& password);
// openssl s_server answering HTTP ("-www") with extra arguments (for
// example {"-tls1_2"} or {"-cipher", "..."}).
std::unique_ptr<Peer> StartSServer(const std::string& cert, const std::string& key,
                                   const std::vector<std::string>& extra);
// socat relaying the unix socket at path to 127.0.0.1:port.
std::unique_ptr<Peer> StartUnixRelay(const std::string& path, int port);

}  // namespace quorvand::testsupport

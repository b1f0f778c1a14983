/*
 * Runs a syslog-ng child on a configuration written once into a temporary directory, and reads
 * back what it received from the file it writes. The constructor picks the ports and calls Start,
 * which polls until the sockets are ready. Stop and Start can then alternate on the same
 * addresses, since ports, configuration and directory outlive the child.
 */
#include "tests/support/syslog_ng/syslog_ng.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/daemon/daemon.h"

namespace quorvand::testsupport {

namespace {

using namespace std::chrono_literals;

// Probes by connecting and closing again without sending a byte.
bool tcpListening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

SyslogNg::SyslogNg() {
  tcpPort_ = FreePort();
  udpPort_ = FreeUDPPort();
  const std::string d = dir_.path().string();
  dir_.Write("syslog-ng.conf",
             "@version: 3.38\n"
             "options { chain_hostnames(no); stats_freq(0); flush_lines(0); };\n"
             "source s_in {\n"
             "  network(transport(\"tcp\") ip(\"127.0.0.1\") port(" + std::to_string(tcpPort_) + ") flags(no-parse));\n"
             "  network(transport(\"udp\") ip(\"127.0.0.1\") port(" + std::to_string(udpPort_) + ") flags(no-parse));\n"
             "  unix-stream(\"" + d + "/stream.sock\" flags(no-parse));\n"
             "  unix-dgram(\"" + d + "/dgram.sock\" flags(no-parse));\n"
             "};\n"
             "destination d_file { file(\"" + d + "/received.log\" template(\"${MESSAGE}<END>\\n\")); };\n"
             "log { source(s_in); destination(d_file); };\n");
  // Records the first start only; after a restart, go by what Start returns.
  ok_ = Start();
}

SyslogNg::~SyslogNg() { Stop(); }

std::string SyslogNg::StreamPath() const { return (dir_.path() / "stream.sock").string(); }
std::string SyslogNg::DgramPath() const { return (dir_.path() / "dgram.sock").string(); }

// Call Stop first when a receiver is running: the new child starts before the assignment destroys
// the old one, which would still hold the ports.
bool SyslogNg::Start() {
  const std::string d = dir_.path().string();
  proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/syslog-ng", "-F", "--no-caps", "-f", d + "/syslog-ng.conf",
                                                             "-R", d + "/syslog-ng.persist", "-p", d + "/syslog-ng.pid",
                                                             "-c", d + "/syslog-ng.ctl"});
  // Up to 1000 rounds with 10 ms pauses, so about ten seconds; a child that has already exited
  // ends the wait early. UDP is not probed.
  for (int i = 0; i < 1000; ++i) {
    if (proc_->Wait(0ms)) break;
    if (tcpListening(tcpPort_) && std::filesystem::exists(StreamPath()) && std::filesystem::exists(DgramPath())) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  why_ = proc_->Out() + proc_->Err();
  return false;
}

void SyslogNg::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  // If it outlasts the 30 seconds, reset() destroys the Process, which kills it with SIGKILL.
  proc_->Wait(30s);
  proc_.reset();
}

std::vector<std::string> SyslogNg::Messages() const {
  std::ifstream in(dir_.path() / "received.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<std::string> out;
  const std::string end = "<END>\n";
  size_t at = 0;
  // Takes only records whose end marker is present: "a<END>\nb" gives just "a", and "b" appears
  // once its marker is written.
  for (size_t e; (e = text.find(end, at)) != std::string::npos; at = e + end.size()) out.push_back(text.substr(at, e - at));
  return out;
}

std::vector<std::string> SyslogNg::WaitMessages(size_t n) const {
  for (int i = 0; i < 1500; ++i) {
    auto m = Messages();
    if (m.size() >= n) return m;
    std::this_thread::sleep_for(20ms);
  }
  // After some 30 seconds (1500 rounds of 20 ms) returns what there is, possibly fewer than n, so
  // callers must check the result.
  return Messages();
}

}  // namespace quorvand::testsupport

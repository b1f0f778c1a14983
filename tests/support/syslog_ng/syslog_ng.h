// Test support: a real syslog-ng (Debian syslog-ng-core) receiving on
// loopback TCP and UDP ports and on a unix stream and a unix datagram
// socket in a temporary directory, writing each message it gets to a file
// as "<message><END>\n" so that message boundaries show.
//
//   testsupport::SyslogNg ng;                  // started, sockets listening
//   auto out = syslog::New("tcp", ng.TCPAddress());
//   ...
//   EXPECT_EQ(ng.Messages(), (std::vector<std::string>{"a", "b"}));
//   ng.Stop(); ng.Start();                     // a receiver restart
//
// Runs in the foreground (-F) with its configuration, persist, pid and
// control files in its own temp dir. One test thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace quorvand::testsupport {

class SyslogNg {
 public:
  // Starts the receiver; Ok() tells whether it came up.
  SyslogNg();
  ~SyslogNg();
  SyslogNg(const SyslogNg&) = delete;
  SyslogNg& operator=(const SyslogNg&) = delete;

  bool Ok() const { return ok_; }
  // Why it did not come up (its output).
  std::string Why() const { return why_; }

  std::string TCPAddress() const { return "127.0.0.1:" + std::to_string(tcpPort_); }
  std::string UDPAddress() const { return "127.0.0.1:" + std::to_string(udpPort_); }
  std::string StreamPath() const;
  std::string DgramPath() const;

  // Every message received so far, in arrival order.
  std::vector<std::string> Messages() const;
  // Waits until at least n messages arrived (bounded); the messages.
  std::vector<std::string> WaitMessages(size_t n) const;

  // Stops the receiver (SIGTERM, waited for) and starts it again.
  void Stop();
  bool Start();

 private:
  TempDir dir_;
  int tcpPort_ = 0;
  int udpPort_ = 0;
  std::unique_ptr<Process> proc_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace quorvand::testsupport

// Pseudo-terminals for tests of opens that must never give the opening
// process a controlling terminal, and a child that leads its own session
// (as a daemon started by a service manager or as a container's init does)
// to make such opens in.
//
//   testsupport::PseudoTerminal pty;                 // ASSERT_TRUE(pty.Ok())
//   fs::create_symlink(pty.Slave(), dir / "x.log");
//   auto t = testsupport::InNewSession([&] { (void)open(...); });
//   EXPECT_EQ(t, testsupport::Terminal::kNone);
//
// Not for concurrent use from several threads.
#pragma once

#include <functional>
#include <string>

namespace quorvand::testsupport {

// A pseudo-terminal master, closed on destruction, and its slave's path.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Whether the terminal was made; Error tells why not.
  bool Ok() const { return master_ >= 0; }
  const std::string& Error() const { return error_; }
  // "/dev/pts/<n>".
  const std::string& Slave() const { return slave_; }
  int Master() const { return master_; }

 private:
  int master_ = -1;
  std::string slave_;
  std::string error_;
};

// What a child leading its own session had after running fn.
enum class Terminal {
  // No controlling terminal: open("/dev/tty") failed with ENXIO.
  kNone,
  // A controlling terminal: open("/dev/tty") succeeded.
  kTaken,
  // fn did not return within a minute, the child died, or /dev/tty
  // failed otherwise.
  kUnknown,
};

// Runs fn in a forked child that first calls setsid() (so it leads a new
// session with no controlling terminal) and then tells whether it has one.
// fn runs in the child only: it may not touch gtest (its failures are
// lost), and what it changes stays in the child.
Terminal InNewSession(const std::function<void()>& fn);

}  // namespace quorvand::testsupport

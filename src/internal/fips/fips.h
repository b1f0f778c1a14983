// The FIPS 140 state of the cryptographic library (OpenSSL 3), asked in one
// place for every report that shows it: the daemon's first log line, the
// diagnostics archive's info file and the verify report's header.
//
//   internal::fips::State s = internal::fips::Query();
//   if (s.Mode()) log("FIPS 140 mode " + (s.Enforced ? "enforced" : "enabled"));
//
// Query reads the library's state each time it is called (it may load and
// unload the FIPS provider to read its version); safe from any thread.
#pragma once

#include <string>

namespace quorvand::internal::fips {

struct State {
  // The FIPS provider is loaded into the default library context.
  bool Enabled = false;
  // The default properties ask for FIPS implementations ("fips=yes").
  bool Enforced = false;
  // The FIPS module's version; empty when it could not be read (or when
  // neither of the above holds, in which case it is not asked).
  std::string Version;

  // The process runs its cryptography in FIPS 140 mode: the provider is
  // loaded or the properties ask for it.
  bool Mode() const { return Enabled || Enforced; }
};

State Query();

}  // namespace quorvand::internal::fips

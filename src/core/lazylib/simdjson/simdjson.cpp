// The functions of libsimdjson that the executable calls, forwarded to
// libsimdjson.so.14 opened on first use (see library.h).
//
// Everything else the parser does is inline in simdjson.h or reached
// through the implementation object this function hands out, so this
// forwarder is all the executable needs to name no libsimdjson at link
// time: that library names the shared C++ runtime, which the executable
// links statically to spare the loader its symbol look-ups at every exec.
// Like core/lazylib/openssl, this package is linked into the executable
// only, ahead of the shared library the packages name; tests and
// benchmarks keep linking libsimdjson. Opened, the library brings the
// shared C++ runtime with it (only processes that read Elasticsearch
// answers pay for it); nothing passes between the two runtimes but plain
// data, since simdjson reports errors as codes across its interface.
#include <simdjson.h>

#include "core/lazylib/library.h"

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  using Fn = internal::atomic_ptr<const implementation>& (*)();
  static const quorvand::core::lazylib::Library lib("libsimdjson.so.14");
  // The name as the C++ compiler mangles the declaration above.
  static const Fn fn = lib.Get<Fn>("_ZN8simdjson25get_active_implementationEv");
  return fn();
}

// Defined out of line in the library; the implementation object does the
// work, so it is forwarded through it.
bool validate_utf8(const char* buf, size_t len) noexcept {
  return get_active_implementation()->validate_utf8(buf, len);
}

}  // namespace simdjson

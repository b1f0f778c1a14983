// The gate of every macOS input on a platform that is not macOS.
//
// The readers of macOS data (Mach, sysctl, IOKit, notify, the directory
// service, the unified log) exist only on a Mac. Elsewhere every public
// constructor or reader that needs one fails with ErrUnsupported, which
// callers recognise with core::Is. PlatformSupported() says which build
// this is, so the constructors run their own argument checks first and the
// gate after them.
#pragma once

#include "core/error.h"

namespace quorvand::pipeline::input::macos {

// "macos inputs run on macOS only".
inline const core::Error ErrUnsupported = core::Error::Sentinel("macos inputs run on macOS only");

// True on a build for Apple platforms, false elsewhere.
constexpr bool PlatformSupported() {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

}  // namespace quorvand::pipeline::input::macos

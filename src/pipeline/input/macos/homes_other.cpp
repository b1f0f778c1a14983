// The host's homes source where macOS is not: there is no directory
// service to ask for accounts, and no mount table with the Mac's
// local/network classification, so every read warns that the mount table
// cannot be read and finds no readable home.
#if !defined(__APPLE__)

#include "pipeline/input/macos/homes.h"

namespace quorvand::pipeline::input::macos {

homesSource hostHomes() {
  homesSource src;
  src.root = "/";
  src.mounts = []() -> core::Result<mountTable> { return core::Fail("unsupported operation"); };
  return src;
}

}  // namespace quorvand::pipeline::input::macos

#endif

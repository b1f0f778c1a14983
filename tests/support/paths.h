// Test support: where the checkout and the built executable are.
//
// Kept out of the compile command lines (and so out of every test's object
// file) so that builds of different checkouts share their compiler cache.
// Included into every test through the build.
#pragma once

namespace quorvand::testsupport {

// The checkout's top folder (holding src/, conf/, tests/).
const char* SourceDir();
// The path of the built quorvand executable.
const char* BinaryPath();

}  // namespace quorvand::testsupport

#define QUORVAND_SOURCE_DIR (::quorvand::testsupport::SourceDir())
#define QUORVAND_BINARY (::quorvand::testsupport::BinaryPath())

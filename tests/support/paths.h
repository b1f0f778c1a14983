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

// Test files wrap their file-local helpers in
// `namespace { inline namespace QUORVAND_UNITY_ID {`, so that files compiled
// together in one unit (cmake/test_pch.cmake) keep their own helpers apart;
// compiled alone, the inner namespace is a second anonymous one. Inline, so
// that a helper can still be named through the enclosing namespace.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

/*
 * Returns build-time macro values, so callers need not see the macros.
 */
#include "tests/support/paths.h"

namespace quorvand::testsupport {

const char* SourceDir() { return QUORVAND_SOURCE_DIR_VALUE; }
const char* BinaryPath() { return QUORVAND_BINARY_VALUE; }

}  // namespace quorvand::testsupport

/*
 * Gives each sentinel its one definition, to be shared by whoever returns it and whoever tests for
 * it. The include must stay: a const at namespace scope is private to its source file unless an
 * extern declaration comes first, and users elsewhere would then fail to link.
 */
#include "pipeline/input/file/dir/errors.h"

namespace quorvand::pipeline::input::file::dir {

const core::Error errClosing = core::Error::Sentinel("dir: watcher is closing");
const core::Error errDraining = core::Error::Sentinel("dir: the file is still being drained");
const core::Error errTaken = core::Error::Sentinel("dir: the file is read on by the watcher's drain");
const core::Error errOutsideRoot = core::Error::Sentinel("dir: path outside the root");
const core::Error errNotRegular = core::Error::Sentinel("dir: not a regular file");
const core::Error errNotLookedAt = core::Error::Sentinel("dir: the name led to another file than the one looked at");
const core::Error errPseudoFile = core::Error::Sentinel(
    "dir: a file of a kernel pseudo file system, whose size does not tell what it holds, cannot be tailed");
// The two literals are joined into one message, so the space that ends the first must stay.
const core::Error errLinkNotOwned =
    core::Error::Sentinel("dir: link not followed, as an account other than root made it and it leads where that account could not go "
                          "itself or to what is not that account's");

const core::Error errNoAnswer =
    core::Error::Sentinel("dir: not read for now, as an open on its way did not answer in time");
const core::Error errNoActor = core::Error::Sentinel("dir: not read for now, as no thread could act for its account");

// Only the common stem; which mount it was has to be told by the message built on it.
const core::Error errAccountMount = core::Error::Sentinel("dir: not entered");

}  // namespace quorvand::pipeline::input::file::dir

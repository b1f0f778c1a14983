// The error values of the directory watcher, tested by identity (core::Is).
#pragma once

#include "core/error.h"

namespace quorvand::pipeline::input::file::dir {

// "dir: watcher is closing": a file found while the watcher closes.
extern const core::Error errClosing;
// "dir: the file is still being drained": a file found again while its
// drain after removal still reads it.
extern const core::Error errDraining;
// "dir: the file is read on by the watcher's drain": the watcher took the
// file over; its finder must leave it alone.
extern const core::Error errTaken;
// "dir: path outside the root": a name that leaves a confined root.
extern const core::Error errOutsideRoot;
// "dir: not a regular file": a volume's open found something else under
// the name (a FIFO or a device put there after the look-up).
extern const core::Error errNotRegular;
// "dir: the name led to another file than the one looked at": a volume's
// open reached another file (device or inode) than the look-up before it.
extern const core::Error errNotLookedAt;

// "dir: a file of a kernel pseudo file system, whose size does not tell
// what it holds, cannot be tailed": a volume's open reached a regular file
// of proc, sysfs, cgroup and the like (core::confined::PseudoFileSystem),
// closed unread.
extern const core::Error errPseudoFile;

// "dir: link not followed, as an account other than root made it and it
// leads where that account could not go itself or to what is not that
// account's": a symbolic link of the host volume that an account may have
// planted to have the agent read what it cannot, or a hard link of another
// owner's file in an account's folder that the account could not open.
extern const core::Error errLinkNotOwned;

// "dir: not read for now, as an open on its way did not answer in time":
// an open made as the account whose link leads there was given up on; the
// message says within how long, and the name is tried again later with a
// longer bound.
extern const core::Error errNoAnswer;

// "dir: not read for now, as no thread could act for its account": the
// account's part of the threads given up on is taken, or no thread could be
// started; the message names the account. Tried again at a later walk.
extern const core::Error errNoActor;

// "dir: not entered": the name is (or its way crosses) the mount point of a
// file system an account mounted, or of a mount that cannot be placed, which
// is never looked at; the message says which, the same for every name that
// leads there.
extern const core::Error errAccountMount;

}  // namespace quorvand::pipeline::input::file::dir

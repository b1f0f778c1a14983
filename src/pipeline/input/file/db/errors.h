// Error values of the acknowledgement stores, recognised by identity:
//
//   auto rows = states->LeftOpen(id, output);
//   if (!rows && core::Is(rows.error(), db::ErrNoStates)) { ...do without... }
#pragma once

#include "core/error.h"

namespace quorvand::pipeline::input::file::db {

// "db: the store keeps no directories, and cannot tell one directory's files
// from another's": a store opened WithoutParentDirHash.
extern const core::Error ErrNoDirectories;

// "db: the store keeps no row states": the table has no readstate column.
extern const core::Error ErrNoStates;

// "db: the store is closed": an operation on a store after its Close.
extern const core::Error ErrClosed;

}  // namespace quorvand::pipeline::input::file::db

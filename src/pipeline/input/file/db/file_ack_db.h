// FileAckDB: the acknowledgement store as the file readers hold it.
//
// For every file and output the store keeps the point up to which delivery
// was acknowledged, so that reading resumes there after a restart and what
// was left unacknowledged is read again. Two stores implement it: the
// SQL store over the state database (sqlite_ack_db.h) and the shared-volume
// store of JSON records.
//
//   auto p = store.GetPosForOutput(id, "splunk");
//   if (!p) return p.error();                 // the store cannot be read
//   if (p->Found) seek(p->Pos);
//   ...
//   store.Hold(id);                           // while the file is read
//   store.SavePosForOutput(id, "splunk", {.Pos = 4096, .CheckSum = sum});
//   store.Keep(id, {path}, goneFromPath);     // may be read again later
//   store.Release(id);
//
// A store's rows are deleted by its TTL cleanup when nobody refreshed them
// for longer than the TTL; held and kept files are refreshed by the store.
// Richer stores also offer ContentLookup (content_lookup.h) and RowStates
// (row_states.h); ask with dynamic_cast.
//
// Implementations are safe to call from many tasks at once. Calls for one
// file and output are expected not to overlap (the line reader serialises
// them).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/input/file/db/file_ack_point.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::db {

// Tells whether `name` no longer holds the file `id`. May block (it looks at
// the file system); runs on a task of the store's own. Given the id rather
// than holding it, a test is a plain function (file::GoneFrom) that the
// store keeps without a block of its own for every kept file.
using GoneFunc = std::function<bool(const std::string& name, const FileID& id)>;

class FileAckDB {
 public:
  virtual ~FileAckDB() = default;

  // The best saved point of the file for output, with Found set; a zero
  // point (Found false) when there is none. Fails when the store cannot be
  // read.
  virtual core::Result<FileAckPoint> GetPosForOutput(const FileID& id, std::string_view output) = 0;

  // One more holder of the file: while held, its rows are kept alive
  // against the cleanup. Refreshes them at once; a failed refresh is logged,
  // not returned.
  virtual void Hold(const FileID& id) = 0;

  // Keeps the file's rows alive while `gone` answers false for one of its
  // names (merged with the names given before; the latest test is used).
  // Refreshes them at once; a failed refresh is logged, not returned.
  virtual void Keep(const FileID& id, const std::vector<std::string>& names, GoneFunc gone) = 0;

  // One holder less; at none the holds no longer keep the rows alive.
  // Releasing a file that is not held does nothing.
  virtual void Release(const FileID& id) = 0;

  // Replaces the stored point of the file for output with `point` (row
  // state and prefix kept where the store has room for them), written at
  // the current time. Fails when the write fails; the previous point then
  // stays.
  virtual core::Result<void> SavePosForOutput(const FileID& id, std::string_view output,
                                              const FileAckPoint& point) = 0;

  // Refreshes the file's rows now (at most once per refresh period; calls in
  // between do nothing). Fails when the refresh failed; the next call then
  // tries again.
  virtual core::Result<void> Touch(const FileID& id) = 0;
};

}  // namespace quorvand::pipeline::input::file::db

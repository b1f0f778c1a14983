#include "core/database/errors.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace quorvand::core::database {

std::string Error::Text() const { return fmt::format("{} - {}", Code, sqlite3_errstr(Code)); }

bool Error::Is(const Error& target) const {
  if (target.Code == Code) return true;
  return Code != 0 && target.Code == (Code & 0xff);
}

core::Error MakeError(int code) {
  Error e{code};
  return core::Error::WithDetail<Error>(e.Text(), e);
}

const Error* AsError(const core::Error& err) { return core::As<Error>(err); }

namespace {
// Looks at every error in the tree, not only the first carrying a code, so
// that a joined error matches when any of its branches does.
bool anyIs(const core::Error& err, const Error& target) {
  if (const Error* e = err.Detail<Error>(); e != nullptr && e->Is(target)) return true;
  for (const core::Error& c : err.Causes())
    if (anyIs(c, target)) return true;
  return false;
}
}  // namespace

bool Is(const core::Error& err, const Error& target) { return anyIs(err, target); }

const core::Error EndOfData = core::Error::Sentinel("EOF");
const core::Error NoRows = core::Error::Sentinel("sql: no rows in result set");
const core::Error ErrExecReturnedRows =
    core::Error::Sentinel("sqlite: Exec called with a query that returns rows; use Query instead");
const core::Error ErrClosed = core::Error::Sentinel("sql: database is closed");
const core::Error ErrTxDone =
    core::Error::Sentinel("sql: transaction has already been committed or rolled back");

}  // namespace quorvand::core::database

// Error values of the SQLite binding.
//
// A failing SQLite call is reported as a core::Error whose detail is an
// `Error` record holding the library's result code; the message reads
// "%d - %s" (the code and SQLite's text for it, "5 - database is locked").
// Test for a code with Is(err, Error{code}): an extended code matches its
// primary code (2067, a unique constraint, matches Error{19}), never the
// other way round.
//
// The shared values EndOfData, NoRows and ErrExecReturnedRows are compared
// by identity with core::Is. All values here are immutable and safe to use
// from any thread.
#pragma once

#include <string>

#include "core/error.h"

namespace quorvand::core::database {

// The result code of a failed SQLite call, extended codes included.
struct Error {
  int Code = 0;

  // "%d - %s": the code and the library's text of it.
  std::string Text() const;

  // True when target has the same code, or when this code is not 0 and
  // target's code is this code's primary code (its low 8 bits).
  bool Is(const Error& target) const;
};

// The core::Error of a SQLite result code: message Error{code}.Text(),
// detail Error{code}.
core::Error MakeError(int code);

// True when err, or any error it wraps, carries a result code that Is(target).
bool Is(const core::Error& err, const Error& target);

// The result code carried by err or the errors it wraps; nullptr if none.
const Error* AsError(const core::Error& err);

// The end of a cursor's rows; also what the settings store reports for a key
// without a row.
extern const core::Error EndOfData;

// The empty result of a single-row query.
extern const core::Error NoRows;

// "sqlite: Exec called with a query that returns rows; use Query instead".
extern const core::Error ErrExecReturnedRows;

// The handle was closed and refuses further use.
extern const core::Error ErrClosed;

// The transaction was already committed or rolled back.
extern const core::Error ErrTxDone;

// Frequently used SQLite result codes, for Is().
inline constexpr int kCodeBusy = 5;
inline constexpr int kCodeLocked = 6;
inline constexpr int kCodeReadOnly = 8;
inline constexpr int kCodeInterrupt = 9;
inline constexpr int kCodeCantOpen = 14;
inline constexpr int kCodeConstraint = 19;

}  // namespace quorvand::core::database

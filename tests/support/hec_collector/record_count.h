// Test support: the loopback HEC collector's verdict on a body of
// concatenated JSON records, in its two forms.
//
// ParseRecords is the recording mode's: every record parsed whole (simdjson's
// DOM), each an object with a non-blank "event" (code 12 without one, 13
// for a blank one, 6 for anything that does not parse or is no object, 7
// for a rejected index), its members kept when asked. CountRecords is the
// counting mode's, for throughput runs: the same verdict and count for any
// body, without building the records. It runs simdjson's first stage (the
// structural characters) and then checks the grammar between them, the
// literals and numbers, the escapes and each record's "event" itself,
// which costs a fraction of a DOM; a record it cannot settle that way (an
// escaped surrogate or an invalid escape, an escaped top-level key, a
// number near the limits of a double, nesting near the parser's depth
// limit) is handed, with the rest of the bytes, to ParseRecords.
//
//   RecordsVerdict v;
//   size_t used = CountRecords(window, /*last=*/false, v);  // complete records
//   CountRecords(rest, /*last=*/true, v);                   // all the rest
//
// Both take bytes followed by simdjson::SIMDJSON_PADDING readable bytes and
// add to v.n the records indexed, setting v.error to the answer for the
// first refused (numbered from v.n). Each thread reuses its parser.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/hec_collector/hec_collector.h"

namespace quorvand::testsupport {

// Whether `s` holds nothing but blanks (space, tab, CR, LF).
bool BlankText(std::string_view s);

// {"text":"<the code's text>","code":<code>,"invalid-event-number":<number>}
std::string EventError(int64_t code, int64_t number);

struct RecordsVerdict {
  int64_t n = 0;      // records indexed
  std::string error;  // the answer for the first refused (empty: none)
};

// The recording mode's verdict on every record of `in`. With `keep`, each
// indexed record is appended to it (raw text and members).
void ParseRecords(std::string_view in, const std::set<std::string, std::less<>>& rejected, RecordsVerdict& v,
                  std::vector<HECEvent>* keep);

// The same verdict, counted. Not `last`: only the complete records at the
// start of `in` are judged, and the bytes they take are returned (0 when
// none is complete yet); `in` must start at a record and end between
// records or inside one, never inside a UTF-8 character. `last`: every
// byte is judged (a record cut at the end is refused) and in.size() is
// returned. After an error the caller only keeps the rest of the body, for
// RefuseWholeIfText. Bytes
// that are no JSON text (invalid UTF-8, a raw control character in a
// string) refuse the whole body, as the DOM's one pass over it does: v.n
// is set to 0.
size_t CountRecords(std::string_view in, bool last, RecordsVerdict& v);

// After a record refused in a count: the DOM's first stage runs over the
// whole body before any record, so bytes that are no JSON text anywhere
// after that record (a raw control character that a stray quote put inside
// a string, invalid UTF-8) refuse the body instead, v.n set to 0. `rest`
// runs from the start of the window that refused the record (the records
// before it hold their quotes in pairs) to the end of the body, followed by
// the padding.
void RefuseWholeIfText(std::string_view rest, RecordsVerdict& v);

// All of `in` counted, a window of complete records at a time (CountRecords
// over windows that fit the core's caches, rather than over the whole body
// at once).
void CountBody(std::string_view in, RecordsVerdict& v);

// CountBody's windows over `in`, the start of a body whose later bytes may
// not be there yet (the padding behind `in` holds the body's next bytes):
// complete records are counted while more than `window` bytes are left
// (`window` carries over to the next call, over the same body from where
// this one stopped), and the bytes counted are returned; after a refused
// record, those before its window (RefuseWholeIfText's start). CountBody is
// CountWindows over the whole body, then CountRecords and RefuseWholeIfText
// over the rest.
size_t CountWindows(std::string_view in, size_t& window, RecordsVerdict& v);

// The window a count takes at once: the first stage's output and the bytes
// the walk revisits stay in the core's caches.
inline constexpr size_t kCountWindow = 32 * 1024;

}  // namespace quorvand::testsupport

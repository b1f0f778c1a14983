// Reading and removing the top-level "index" member of one HEC record
// without re-encoding the event.
//
// When the collector rejects an event's index, the output matches the later
// records of the batch by their index and, with the redirect behaviour,
// sends them again without it, so that they land in the token's default
// index:
//
//   auto idx = hec::topLevelIndex(R"({"event":"x","index":"bad"})");
//   // idx->value == "bad", idx->isString, idx->exists
//   auto s = hec::stripTopLevelIndex(R"({"event":"x","index":"bad","host":"h"})");
//   // s->record == {"event":"x","host":"h"}, s->removed
//
// Both walk the record with a streaming tokenizer that skips member values
// and note only positions; a rewritten record costs one allocation of the
// record's length. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::output::httpout::hec {

struct recordIndex {
  // The decoded text when the value is a JSON string, else empty.
  std::string value;
  // The value is a JSON string.
  bool isString = false;
  // The record has a top-level "index" member (the last one counts).
  bool exists = false;
};

// The top-level index of `record`, or an error: "record is not a JSON
// object", "record has trailing content" (anything but blanks after the
// closing brace), or the tokenizer's grammar error.
core::Result<recordIndex> topLevelIndex(std::string_view record);

struct strippedRecord {
  // The record without its top-level "index" members; the record as given
  // when nothing was removed.
  std::string record;
  bool removed = false;
};

// `record` without every top-level "index" member. A first member that is
// removed takes the blanks and the one comma after it along; later members
// go with the comma before them. Bytes after the closing brace are not
// examined. Errors as topLevelIndex, except the trailing-content one.
core::Result<strippedRecord> stripTopLevelIndex(std::string_view record);

}  // namespace quorvand::pipeline::output::httpout::hec

// The json-file record: one JSON object per line of a log file written by
// Docker's json-file driver, and the decoder that reads it.
//
// The decoder is our own because its rules differ from general JSON
// libraries in ways that matter on this road: member names match exactly
// (with case), a name given twice takes its later value, null leaves a
// member empty, and strings may hold invalid UTF-8, each byte of which reads
// as U+FFFD instead of failing the line. Everything else follows RFC 8259:
// the line is one JSON value, an object, followed by nothing but whitespace;
// members other than "log", "stream", "time" and "attrs" are checked for
// well-formedness and skipped.
//
//   Record rec;                       // reused between lines
//   if (auto ok = DecodeRecord(line, rec); !ok) { ... ok.error() ... }
//   use rec.log, rec.stream, rec.time, rec.attrs
//
// Pure; a Record belongs to one caller at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvand::pipeline::pipes::docker_json_parser {

struct Record {
  std::string log;
  std::string stream;
  std::string time;
  // The members of "attrs" in the order written, later duplicates replacing
  // earlier ones in place.
  std::vector<std::pair<std::string, std::string>> attrs;

  // Empties every member, keeping the buffers for the next line.
  void clear() {
    log.clear();
    stream.clear();
    time.clear();
    attrs.clear();
  }
};

// Decodes `line` into `out` (cleared first). On failure `out` holds whatever
// was decoded so far and the error says what was wrong and where
// ("invalid character 'x' looking for beginning of value at offset 3",
// "unexpected end of JSON input", "member \"log\" is a number, not a
// string").
core::Result<void> DecodeRecord(std::string_view line, Record& out);

}  // namespace quorvand::pipeline::pipes::docker_json_parser

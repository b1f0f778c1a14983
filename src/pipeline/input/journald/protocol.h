// The journal child protocol: the daemon writes one request object per line
// to the journald-reader child's standard input and reads one result object
// per line from its standard output, in order.
//
//   {"Command":"AddMatch","Args":{"match":{"UInt64":null,"String":"_PID=1"}}}
//   {"Pos":null,"Entry":null,"Err":null}
//
// Numbers are unsigned 64-bit and kept exact; strings that are not valid
// UTF-8 are written with U+FFFD in place of each bad byte. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pipeline/input/journald/journal_reader.h"

namespace quorvand::pipeline::input::journald {

struct ExternalCommandArg {
  std::optional<uint64_t> UInt64;     // always written, null when absent
  std::optional<std::string> String;  // left out when absent
};

struct ExternalCommand {
  std::string Command;
  std::map<std::string, ExternalCommandArg> Args;  // written as null when empty
};

struct ExternalCommandResult {
  std::optional<uint64_t> Pos;
  std::optional<journald::Entry> Entry;
  std::optional<std::string> Err;
};

// Reads the next request from a stream of consecutive JSON values (white
// space between them ignored). nullopt at the end of the input; an error
// when the next value is not valid JSON or does not bind to a request.
core::Result<std::optional<ExternalCommand>> DecodeCommand(std::istream& in);

// Appends the request / result as compact JSON followed by a line feed.
void EncodeCommand(const ExternalCommand& c, std::string& out);
void EncodeResult(const ExternalCommandResult& r, std::string& out);

// Decodes one result object from a stream: nullopt at the end of the input.
core::Result<std::optional<ExternalCommandResult>> DecodeResult(std::istream& in);

// Decodes one complete JSON value (as jsonx::ValueStream hands them out;
// the daemon side). Replies in the form EncodeResult writes are read
// straight into the record; any other value is parsed in full and bound the
// same way as DecodeResult binds it, so both accept the same replies.
core::Result<ExternalCommandResult> DecodeResultValue(std::string_view value);

// Reads a reply written exactly as EncodeResult writes it, without its line
// feed, into r: false (r empty) for any other text, which DecodeResultValue
// decodes in general. Such a reply holds no raw line feed, so it is the
// whole of one line.
bool DecodeEncodedResult(std::string_view value, ExternalCommandResult& r);

}  // namespace quorvand::pipeline::input::journald

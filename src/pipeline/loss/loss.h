// Loss tags: the fixed ending of every log line that reports lost data.
//
// Wherever the agent knowingly loses data (a position it failed to save,
// events an asynchronous output dropped, log generations deleted before they
// were read, units closed before their tail was read) the log line ends with
// a tag of one shape, so operators can find and count every kind of loss
// with one search:
//
//   logger.Warn().Printf("deleted {} before it was read{}", path, loss::Bytes("vanished", n));
//   // ... " [loss=vanished bytes=1234]"
//
// The reason is a short lower-case word with underscores, written as given.
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvand::pipeline::loss {

// " [loss=<reason> bytes=<count>]".
std::string Bytes(std::string_view reason, int64_t count);
// " [loss=<reason> events=<count>]".
std::string Events(std::string_view reason, int64_t count);
// " [loss=<reason> input=<name>]" with every tab, new line, carriage return,
// space, "[" and "]" of the name turned into "_", so the value stays one
// word and the closing bracket stays the tag's end.
std::string Input(std::string_view reason, std::string_view input);
// " [loss=<reason> <key>=<value>]", or " [loss=<reason>]" when key is empty.
// Nothing is escaped.
std::string tag(std::string_view reason, std::string_view key, std::string_view value);

}  // namespace quorvand::pipeline::loss

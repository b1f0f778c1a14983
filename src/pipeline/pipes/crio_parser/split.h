// The CRI line split: "<time> <stream> <tag> <message>", cut at the first
// three spaces by three searches, every field a view of the line. Pure.
#pragma once

#include <string_view>

namespace quorvand::pipeline::pipes::crio_parser {

// The four fields of a CRI line, as views of the line.
struct Line {
  std::string_view time;
  std::string_view stream;
  std::string_view tag;
  // After the third space, with the one trailing newline of a piece ("P")
  // removed.
  std::string_view message;
};

// Cuts `line` at its first three spaces; false when it has fewer.
bool Split(std::string_view line, Line& out);

}  // namespace quorvand::pipeline::pipes::crio_parser

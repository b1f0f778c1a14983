/*
 * Cuts a CRI line into views of the caller's text, which must outlive them. The output is written
 * only once all three spaces are found, so a failed call leaves it as it was.
 */
#include "pipeline/pipes/crio_parser/split.h"

namespace quorvand::pipeline::pipes::crio_parser {

bool Split(std::string_view line, Line& out) {
  const size_t afterTime = line.find(' ');
  if (afterTime == std::string_view::npos) return false;
  const size_t afterStream = line.find(' ', afterTime + 1);
  if (afterStream == std::string_view::npos) return false;
  const size_t afterTag = line.find(' ', afterStream + 1);
  if (afterTag == std::string_view::npos) return false;
  out.time = line.substr(0, afterTime);
  out.stream = line.substr(afterTime + 1, afterStream - afterTime - 1);
  out.tag = line.substr(afterStream + 1, afterTag - afterStream - 1);
  out.message = line.substr(afterTag + 1);
  // Takes one newline at most: "piece\n\n" becomes "piece\n".
  if (!out.tag.empty() && out.tag[0] == 'P' && !out.message.empty() && out.message.back() == '\n') {
    out.message.remove_suffix(1);
  }
  return true;
}

}  // namespace quorvand::pipeline::pipes::crio_parser

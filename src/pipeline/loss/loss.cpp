/*
 * Formats loss tags for log lines. The layout lives in tag alone; the other functions turn their
 * value into text and pass it on, Input after replacing the characters that would break the shape.
 */
#include "pipeline/loss/loss.h"

#include <fmt/format.h>

namespace quorvand::pipeline::loss {

std::string tag(std::string_view reason, std::string_view key, std::string_view value) {
  std::string out;
  // The 8 covers " [loss=" (7) and "]" (1), the 2 the blank and "=" before and after the key.
  out.reserve(8 + reason.size() + (key.empty() ? 0 : key.size() + value.size() + 2));
  out.append(" [loss=");
  out.append(reason);
  if (!key.empty()) {
    out.push_back(' ');
    out.append(key);
    out.push_back('=');
    out.append(value);
  }
  out.push_back(']');
  return out;
}

std::string Bytes(std::string_view reason, int64_t count) { return tag(reason, "bytes", fmt::format("{}", count)); }

std::string Events(std::string_view reason, int64_t count) {
  return tag(reason, "events", fmt::format("{}", count));
}

std::string Input(std::string_view reason, std::string_view input) {
  std::string name(input);
  for (char& c : name) {
    switch (c) {
      case '\t':
      case '\n':
      case '\r':
      case ' ':
      case '[':
      case ']':
        c = '_';
        break;
      default:
        break;
    }
  }
  return tag(reason, "input", name);
}

}  // namespace quorvand::pipeline::loss

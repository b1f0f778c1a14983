/*
 * Puts the system's reason into the message and keeps the number beside it as a typed detail,
 * which ErrnoOf reads back without parsing text.
 */
#include "core/syserr.h"

#include <fmt/format.h>

#include <cstring>

namespace quorvand::core {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !acronym) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error SysError(std::string_view op, std::string_view name, int err) {
  return Error::WithDetail<std::error_code>(fmt::format("{} {}: {}", op, name, ErrnoText(err)),
                                            std::error_code(err, std::generic_category()));
}

int ErrnoOf(const Error& err) {
  const auto* ec = As<std::error_code>(err);
  // Values of other categories are not errno numbers, so they answer 0 just as a missing code
  // does.
  return ec && ec->category() == std::generic_category() ? ec->value() : 0;
}

}  // namespace quorvand::core

#include "core/httpx/url_selection.h"

#include <fmt/format.h>

#include "core/text/text.h"

namespace quorvand::core::httpx {

Result<URLSelection> ParseURLSelection(std::string_view text) {
  std::string mode(text);
  for (auto& c : mode)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (mode.empty()) return URLSelection(kURLSelectionRandom);
  if (mode == kURLSelectionRandom || mode == kURLSelectionRoundRobin || mode == kURLSelectionRandomWithRoundRobin)
    return mode;
  return Fail(fmt::format("invalid URL selection {} (supported: {}, {}, {})", text::Quote(text), kURLSelectionRandom,
                          kURLSelectionRoundRobin, kURLSelectionRandomWithRoundRobin));
}

}  // namespace quorvand::core::httpx

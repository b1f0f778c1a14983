#include "pipeline/pipes/trim/trim.h"

#include <cstring>

namespace quorvand::pipeline::pipes::trim {

pipe::pipe(Side side, std::string_view cutset)
    : gauge_("trim"), start_(side == Side::kStart || side == Side::kBoth), end_(side == Side::kEnd || side == Side::kBoth) {
  for (unsigned char c : cutset) cutset_[c] = true;
}

void pipe::Process(const Context&, Event& ev) {
  // Runs on every line of every file pipeline: the common case (a newline
  // cut from the end) stays a short loop and one store of the size.
  const size_t size = ev.Message.size();
  const auto* data = reinterpret_cast<const unsigned char*>(ev.Message.data());
  size_t e = size;
  if (end_) {
    while (e != 0 && cutset_[data[e - 1]]) --e;
  }
  size_t b = 0;
  if (start_) {
    while (b < e && cutset_[data[b]]) ++b;
  }
  if (b == 0) {
    if (e != size) ev.Message.resize(e);
    return;
  }
  std::memmove(ev.Message.data(), ev.Message.data() + b, e - b);
  ev.Message.resize(e - b);
}

}  // namespace quorvand::pipeline::pipes::trim

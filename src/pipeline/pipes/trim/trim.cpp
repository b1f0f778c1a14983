#include "pipeline/pipes/trim/trim.h"

#include <cstring>

namespace quorvand::pipeline::pipes::trim {

pipe::pipe(Side side, std::string_view cutset)
    : gauge_("trim"), start_(side == Side::kStart || side == Side::kBoth), end_(side == Side::kEnd || side == Side::kBoth) {
  for (unsigned char c : cutset) cutset_[c] = true;
}

void pipe::Process(const Context&, Event& ev) {
  // Runs on every line of every file pipeline: the common case (a newline
  // cut from the end) stays a short loop and one store of the size, in a
  // function that saves no registers; bytes cut from the start, which
  // move the rest, are trimStart's.
  const size_t size = ev.Message.size();
  const auto* data = reinterpret_cast<const unsigned char*>(ev.Message.data());
  size_t e = size;
  if (end_) {
    while (e != 0 && cutset_[data[e - 1]]) --e;
  }
  if (start_ && e != 0 && cutset_[data[0]]) {
    trimStart(ev, e);
    return;
  }
  if (e != size) ev.Message.truncate(e);
}

void pipe::trimStart(Event& ev, size_t e) {
  const auto* data = reinterpret_cast<const unsigned char*>(ev.Message.data());
  size_t b = 1;
  while (b < e && cutset_[data[b]]) ++b;
  std::memmove(ev.Message.data(), ev.Message.data() + b, e - b);
  ev.Message.truncate(e - b);
}

}  // namespace quorvand::pipeline::pipes::trim

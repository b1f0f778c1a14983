#include "pipeline/pipes/trim/trim.h"

#include <cstring>

namespace quorvand::pipeline::pipes::trim {

pipe::pipe(Side side, std::string_view cutset) : gauge_("trim"), side_(side) {
  for (unsigned char c : cutset) cutset_[c] = true;
}

void pipe::Process(const Context&, Event& ev) {
  const bool start = side_ == Side::kStart || side_ == Side::kBoth;
  const bool end = side_ == Side::kEnd || side_ == Side::kBoth;
  if (!start && !end) return;
  const auto* data = reinterpret_cast<const unsigned char*>(ev.Message.data());
  size_t b = 0, e = ev.Message.size();
  if (end) {
    while (e > b && cutset_[data[e - 1]]) --e;
  }
  if (start) {
    while (b < e && cutset_[data[b]]) ++b;
  }
  if (b == 0) {
    ev.Message.resize(e);
    return;
  }
  std::memmove(ev.Message.data(), ev.Message.data() + b, e - b);
  ev.Message.resize(e - b);
}

}  // namespace quorvand::pipeline::pipes::trim

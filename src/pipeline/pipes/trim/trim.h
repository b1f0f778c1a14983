// Trim: removing a set of bytes from the ends of every message.
//
// Every pipeline that builds it strips line terminators from the end:
//
//   auto trimmer = std::make_shared<trim::pipe>(trim::Side::kEnd, "\r\n");
//   pipes.push_back(std::make_shared<PipeStream>(trimmer));
//
// Bytes inside the message are never touched; a message made only of
// cutset bytes becomes empty.
//
// Threads: the processor keeps nothing between events; it may be shared by
// any number of pipelines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::trim {

// Which ends to trim; any other value leaves messages unchanged.
enum class Side : uint8_t { kStart = 1, kEnd = 2, kBoth = 3 };

// The trim processor, named "trim"; holds one unit of the "trim" pipe gauge
// from construction until closed.
class pipe final : public PipeProcessor, public Closer {
 public:
  // Trims the bytes of `cutset` (each byte a member) from `side`.
  pipe(Side side, std::string_view cutset);

  std::string Name() const override { return "trim"; }
  void Process(const Context& ctx, Event& event) override;
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  // Process once the first of the e bytes left is in the cutset.
  [[gnu::noinline]] void trimStart(Event& ev, size_t e);

  PipeGauge gauge_;
  // The ends to trim, decided once from the side.
  bool start_ = false;
  bool end_ = false;
  // Membership of each byte value in the cutset.
  std::array<bool, 256> cutset_{};
};

}  // namespace quorvand::pipeline::pipes::trim

// Holding log lines back until the line that must lead them is known.
//
// The daemon's first line says whether the cryptographic library runs in
// FIPS mode, and finding that out means opening the library and reading its
// configuration: a few milliseconds that everything else at start would wait
// for. Instead the daemon asks on a task of its own and holds the log
// meanwhile:
//
//   log::Hold hold;                               // lines from now on wait
//   task: auto line = Ask();
//         hold.Release([&] { if (line) logger.Info().Printf("{}", *line); });
//
// While a hold is open, the lines of every logger are kept in memory, in the
// order they were written, instead of going to their streams. Release runs
// its argument, whose lines on the calling thread are written at once, then
// writes the held lines and lets lines through again. A FATAL line during a
// hold writes the held lines and then itself at once, since the process ends
// with it. Lines are counted when they are logged, held or not. Should more
// than kMaxHeldBytes wait, the held lines are written and the hold ends early
// (order kept, lead line missing) rather than growing without bound.
//
// One hold at a time: a Hold made while another is open holds nothing, and
// its Release writes its lead lines straight away. Release may be called
// from any thread, once; the destructor releases a hold not yet released
// (with no lead line), so lines are never kept past the Hold's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quorvand::core::log {

class Hold {
 public:
  static constexpr size_t kMaxHeldBytes = 4 << 20;

  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Writes the lines that `first` logs on the calling thread, then the held
  // ones, and ends the hold. Later calls do nothing.
  void Release(const std::function<void()>& first = nullptr);

 private:
  // Which hold of the process this object opened; 0 when it opened none.
  uint64_t generation_ = 0;
  std::once_flag released_;
};

}  // namespace quorvand::core::log

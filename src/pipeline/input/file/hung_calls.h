// HungCalls: tells of a walk or read of the file inputs that the file
// system holds.
//
// A mount that stops answering (a FUSE server that holds an open, an NFS
// server gone) holds the thread that called into it in an uninterruptible
// wait: no signal ends it, and nothing the daemon can do gives the thread
// back before the mount answers. What can be done is to say so. Each task
// that walks or reads for a file input owns a CallWatch and marks its
// calls into the file system with it; a scan on the clock, once a second,
// finds a call that has made no step for kHungAfter, names it in a WARN
// (the walk's folder or the file, held to a few a minute across the
// process, then a sum) and counts it in "file_input_hung" (now) and
// "file_input_hung_calls" (ever). The call is left as it is; should it
// return, an INFO says after how long and the gauge comes down.
//
//   CallWatch watch("files::app - ", "the walk", "the files not yet found are found once it does");
//   {
//     CallWatch::Call call(watch, path);   // one step of a call
//     ... ::openat(...) ...
//     watch.Step(next);                    // the same call moved on
//   }
//
// Marking a call costs two stores to memory the task owns (a step that
// names a new path also takes the watch's own lock): no clock is read on
// the way, the scan does that. A CallWatch is used by one task at a time;
// the scan runs on the clock's timer task. HungCalls is safe for
// concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log/logger.h"

namespace quorvand::pipeline {
class ReportLimiter;
}

namespace quorvand::pipeline::input::file {

// How long a call makes no step before it is told.
inline constexpr core::Duration kHungAfter = std::chrono::seconds(5);
// How often the calls are looked at.
inline constexpr core::Duration kHungScan = std::chrono::seconds(1);

class CallWatch;

class HungCalls {
 public:
  // The process's, on the real clock with kHungAfter. It looks at its
  // watches once Start was called: the daemon starts it with the real
  // clock's timer task, which the scan runs on. Until then (tools, tests)
  // calls are only marked, and nothing starts that task for the watch's
  // sake: a test that forks a child without exec keeps the child's clock
  // its own.
  static HungCalls& Process();
  // For tests: its own clock and bound, looking at once; the clock
  // outlives it.
  HungCalls(core::Clock& clock, core::Duration after);
  // Begins the looks (the process's; others look from the start).
  void Start();
  ~HungCalls();
  HungCalls(const HungCalls&) = delete;
  HungCalls& operator=(const HungCalls&) = delete;

  // Calls told and not yet returned.
  int64_t Hung() const { return hung_.load(); }

 private:
  friend class CallWatch;
  struct slot;
  slot* add(CallWatch* watch);
  void remove(slot* s);
  void scan();
  void armLocked();

  core::Clock& clock_;
  const core::Duration after_;
  core::log::Logger& log_;
  std::unique_ptr<ReportLimiter> reports_;
  std::atomic<int64_t> hung_{0};
  std::mutex mu_;  // guards what follows
  std::list<slot> slots_;
  uint64_t timer_ = 0;
  bool scanning_ = true;
  bool closing_ = false;
};

class CallWatch {
 public:
  // `who` goes in front of the WARN (the input's name and " - ", or
  // empty), `what` names the call ("the walk", "a read"), `holds` says what
  // waits while it is held.
  CallWatch(std::string who, std::string what, std::string holds, HungCalls& calls = HungCalls::Process());
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Names the path the calls without a path of their own are on.
  void Name(std::string_view path);
  // A call on `path` begins.
  void Begin(std::string_view path);
  // A call on the path named last begins (no lock taken).
  void Begin() { steps_.store(steps_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  // The call moved on, now on `path`.
  void Step(std::string_view path);
  // The call returned.
  void End() { steps_.store(steps_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // Begin(path) to End() for a scope.
  class Call {
   public:
    Call(CallWatch& w, std::string_view path) : w_(w) { w_.Begin(path); }
    explicit Call(CallWatch& w) : w_(w) { w_.Begin(); }
    ~Call() { w_.End(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    CallWatch& w_;
  };

 private:
  friend class HungCalls;
  HungCalls& calls_;
  const std::string who_;
  const std::string what_;
  const std::string holds_;
  // Odd while in a call; every Begin, Step and End moves it on.
  std::atomic<uint64_t> steps_{0};
  std::mutex pathMu_;  // guards path_
  std::string path_;
  HungCalls::slot* slot_;
};

}  // namespace quorvand::pipeline::input::file

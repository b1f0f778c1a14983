// File contents cached for a time-to-live, for small files that are rotated
// on disk (service-account tokens, bearer-token files).
//
//   auto token = filecontent::NewReader("/var/run/secrets/.../token", 60s);
//   std::string t = token->GetContent();   // reads at most once per minute
//
// When a read fails, the last content read stays in use (an ERROR line is
// written and the next call tries again). A Reader is safe to share between
// threads: callers are serialised, so at most one read of the file is in
// progress per Reader.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace quorvand::core::filecontent {

class Reader {
 public:
  // Prefer NewReader; clock decides when the time-to-live has passed.
  Reader(std::string path, Duration ttl, Clock& clock = RealClock());

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The file's content: read from disk when nothing has been read yet or
  // the last successful read is older than the time-to-live, otherwise the
  // kept content. Empty when no read has ever succeeded.
  std::string GetContent();

 private:
  const std::string path_;
  const Duration ttl_;
  Clock& clock_;
  std::mutex mu_;        // guards the fields below
  std::string content_;  // the last content read
  SteadyTime contentTime_{};
  bool loaded_ = false;
};

std::unique_ptr<Reader> NewReader(std::string path, Duration ttl, Clock& clock = RealClock());

}  // namespace quorvand::core::filecontent

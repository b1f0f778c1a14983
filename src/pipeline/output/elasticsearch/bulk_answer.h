// The bulk answer as the older writer reads it: every item's status and
// failure reason, in order, so that each rejected event can be told apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::pipeline::output::elasticsearch {

struct bulkAnswer {
  int64_t took = 0;  // milliseconds
  bool errors = false;
  std::vector<int> statuses;        // 0 where an item carries no usable status
  std::vector<std::string> reasons; // one per status; cut like every quoted reason
};

// Reads `body` as the answer to a bulk request of `count` events. Fails with
// "unreadable" (the caller words the message) when the body is not a JSON
// object, and with its own message when the answer reports errors without
// an item per event: such an answer cannot say which events failed.
// Numbers outside an int's range never reach a conversion: they read as 0.
struct bulkAnswerRead {
  bulkAnswer answer;
  bool unreadable = false;
};
core::Result<bulkAnswerRead> readBulkAnswer(std::string_view body, int64_t count);

}  // namespace quorvand::pipeline::output::elasticsearch

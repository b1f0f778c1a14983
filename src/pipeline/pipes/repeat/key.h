// The repeat key: a byte string that two events share exactly when the
// repeat pipe counts them as the same line. It holds everything that
// decides where and how an event is delivered (thruput exemption, writer,
// source, source type and index, host, output), the event's own fields,
// and its message with the line's own timestamp cut out (stamp.h), so that
// "12:00:01 connection refused" and "12:00:02 connection refused" repeat.
//
//   KeyBuilder kb(asWritten);
//   std::string_view k = kb.Key(ev);   // valid until the next Key call
//
// A KeyBuilder reuses its buffers; it belongs to one pipe (one task).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/event.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline::pipes::repeat {

class KeyBuilder {
 public:
  // With `asWritten`, source, source type and index enter the key as
  // written, their templates not expanded (syslog outputs).
  explicit KeyBuilder(bool asWritten = false) : asWritten_(asWritten) {}

  // The key of `ev`, in the builder's buffer: valid until the next call.
  std::string_view Key(const Event& ev);
  // Gives the buffer back (after a key too long to keep).
  void Release() { std::string().swap(scratch_); }
  // Appends the encoding of the event field set `fields` (may be null).
  void appendFields(std::string& key, const EventFields* fields);

 private:
  bool asWritten_;
  std::string scratch_;
  std::vector<std::string_view> names_;
  std::string value_;
};

}  // namespace quorvand::pipeline::pipes::repeat

/*
 * Registers the rotated input's counters once and turns a loss reason into both a counter update
 * and the text that describes the loss. One shared set of counters is built on first use and then
 * handed out by reference. A loss enters with a reason string, which picks an event counter and
 * its byte counter; the amounts are added, and the reason and bytes go on to the loss helpers for
 * the returned string. The reason strings matched here must agree exactly with those the callers
 * pass.
 */
#include "pipeline/input/file/rotated/loss_metrics.h"

#include "pipeline/loss/loss.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

using core::metrics::GetCounter;

// Runs once, from the static in counters(). The designated initialisers have to stay in the order
// in which lossCounters declares its fields, or this does not compile. Counters such as retained,
// compressedRead and compressedUnverified are only registered here; countLosses does not add to
// them.
lossCounters makeCounters() {
  return lossCounters{
      .retained = GetCounter(
          "file_input_retained",
          "Rotated log generations, or a later container run's logs held for their own reader, that the runtime "
          "deleted before they were read to the end and that are kept open to be read on; each pins the deleted "
          "file's space until read or let go of."),
      .retainedShed = GetCounter(
          "file_input_retained_shed",
          "Retained rotated generations, or held later container runs' logs, let go of under disk pressure (the "
          "filesystem holding the logs under the free-space floor); their unread rest is lost."),
      .retainedShedBytes = GetCounter("file_input_retained_shed_bytes",
                                      "Unread bytes of retained rotated generations, or held later container runs' "
                                      "logs, let go of under disk pressure."),
      .retainedEvicted = GetCounter(
          "file_input_retained_evicted",
          "Retained rotated generations, or held later container runs' logs, let go of because maxFiles files were "
          "open already; their unread rest is lost."),
      .retainedEvictedBytes = GetCounter(
          "file_input_retained_evicted_bytes",
          "Unread bytes of retained rotated generations, or held later container runs' logs, let go of because "
          "maxFiles files were open already."),
      .retainedClosed = GetCounter(
          "file_input_retained_closed",
          "Rotated generations, or later container runs' logs held for their own reader, that the runtime deleted "
          "before they were read to the end, still unread when their input closed (a shutdown, or a drain cut "
          "short); their unread rest is lost."),
      .retainedClosedBytes = GetCounter("file_input_retained_closed_bytes",
                                        "Unread bytes of retained rotated generations, or held later container runs' "
                                        "logs, still unread when their input closed."),
      .vanished = GetCounter(
          "file_input_vanished",
          "Rotated log generations quorvand was reading when it stopped, deleted by the runtime (with any compressed "
          "copy) before it read them again; what was written to them past where it had read is lost, and how much "
          "is not known."),
      .compressedUndelivered = GetCounter(
          "file_input_compressed_undelivered",
          "Compressed rotated generations found holding bytes that were never delivered and are not read from the "
          "copy: corrupt, deleted by the runtime before their turn, or counted rather than read ([input.files] "
          "readCompressed = false)."),
      .compressedUndeliveredBytes = GetCounter("file_input_compressed_undelivered_bytes",
                                               "Bytes of compressed rotated generations that were never delivered."),
      .compressedRead = GetCounter("file_input_compressed_read",
                                   "Compressed rotated generations read to their end: compressed by the runtime "
                                   "before they were read, and recovered from the copy."),
      .compressedReadBytes = GetCounter("file_input_compressed_read_bytes",
                                        "Bytes read from compressed rotated generations and handed to the output."),
      .compressedUnverified = GetCounter(
          "file_input_compressed_unverified",
          "Compressed rotated generations not read for lack of evidence that they were never delivered (mostly at "
          "the first start after an upgrade); not known to be lost."),
      .compressedUnverifiedBytes = GetCounter(
          "file_input_compressed_unverified_bytes",
          "Bytes of compressed rotated generations not read for lack of evidence that they were never delivered."),
      .deletedUnread = GetCounter(
          "file_input_deleted_unread",
          "Rotated log generations that the input had listed and not read yet (waiting for a slot under maxFiles, "
          "or not opened yet) and that the runtime deleted, alone or with the container's log folder, before they "
          "were opened; their content is lost."),
      .deletedUnreadBytes = GetCounter("file_input_deleted_unread_bytes",
                                       "Bytes of rotated generations deleted by the runtime after they were listed "
                                       "and before they were opened (their size when last listed)."),
  };
}

// Listed from program start, before any input exists.
[[maybe_unused]] const lossCounters& registeredAtStart = counters();

}  // namespace

const lossCounters& counters() {
  // The static inside the function is built by the first call, even if that call comes from
  // another file's static initialiser, and concurrent first calls build it once. registeredAtStart
  // relies on this to register the counters during static initialisation, so GetCounter has to
  // work that early.
  static const lossCounters c = makeCounters();
  return c;
}

// One file lost: countLoss("deleted_unread", 700) adds 1 to deletedUnread and 700 to
// deletedUnreadBytes.
std::string countLoss(std::string_view reason, int64_t bytes) { return countLosses(reason, 1, bytes); }

// Counts several files lost for one reason in a single call. With "retained_evicted", 2 and 4096
// it adds 2 to retainedEvicted and 4096 to retainedEvictedBytes, then returns loss::Bytes for that
// reason and 4096. The number of files reaches the counter but not the returned string.
std::string countLosses(std::string_view reason, int64_t files, int64_t bytes) {
  const lossCounters& c = counters();
  // Handled apart because the unread size of a vanished file is not known: there is no byte
  // counter to pair with it, and bytes is ignored whatever the caller passes.
  if (reason == "vanished") {
    if (files > 0) c.vanished->Add(files);
    return loss::tag(reason, "", "");
  }
  // Each branch below sets both pointers together, so the later check of events covers byteCount
  // too. A new reason needs both set, or the byte update would go through a null pointer.
  core::metrics::Counter* events = nullptr;
  core::metrics::Counter* byteCount = nullptr;
  if (reason == "retained_shed") {
    events = c.retainedShed, byteCount = c.retainedShedBytes;
  } else if (reason == "retained_evicted") {
    events = c.retainedEvicted, byteCount = c.retainedEvictedBytes;
  } else if (reason == "retained_closed") {
    events = c.retainedClosed, byteCount = c.retainedClosedBytes;
  } else if (reason == "compressed_undelivered") {
    events = c.compressedUndelivered, byteCount = c.compressedUndeliveredBytes;
  } else if (reason == "deleted_unread") {
    events = c.deletedUnread, byteCount = c.deletedUnreadBytes;
  }
  // A reason that matched no branch leaves events null: nothing is counted, yet the caller still
  // gets its string.
  if (events != nullptr) {
    // The two amounts are checked separately, so a file with nothing unread still counts as one
    // event, and 0 files with 512 bytes adds only the bytes. Zero or negative amounts leave the
    // counters unchanged.
    if (files > 0) events->Add(files);
    if (bytes > 0) byteCount->Add(bytes);
  }
  // Gets bytes as passed in, including a zero or negative value that the check above kept out of
  // the counter.
  return loss::Bytes(reason, bytes);
}

}  // namespace quorvand::pipeline::input::file::rotated

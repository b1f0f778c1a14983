// libsystemd's journal functions that the journal reader calls, forwarded
// to libsystemd.so.0 opened on first use (see library.h): only the journal
// reader needs it, and with it libcap, libgcrypt, liblz4, liblzma and
// libzstd.
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include "core/lazylib/library.h"

namespace quorvand::core::lazylib {
namespace {

// Table of the library's entry points, filled in when the object is constructed, so every symbol
// is looked up together rather than at its own first call. Adding a function takes a member here
// and a matching extern "C" definition below.
struct Systemd {
  // Has to stay the first member: members are initialized in declaration order, and all the
  // initializers below call lib.Get.
  Library lib{"libsystemd.so.0"};
  // The pointer type comes from the systemd header, so a changed signature shows up when
  // compiling. The quoted name is only a string the compiler cannot check, and must match the
  // exported symbol exactly.
  decltype(&::sd_id128_to_string) id128_to_string = lib.Get<decltype(id128_to_string)>("sd_id128_to_string");
  decltype(&::sd_journal_open_directory) open_directory =
      lib.Get<decltype(open_directory)>("sd_journal_open_directory");
  decltype(&::sd_journal_open_files) open_files = lib.Get<decltype(open_files)>("sd_journal_open_files");
  decltype(&::sd_journal_close) close = lib.Get<decltype(close)>("sd_journal_close");
  decltype(&::sd_journal_add_match) add_match = lib.Get<decltype(add_match)>("sd_journal_add_match");
  decltype(&::sd_journal_get_fd) get_fd = lib.Get<decltype(get_fd)>("sd_journal_get_fd");
  decltype(&::sd_journal_process) process = lib.Get<decltype(process)>("sd_journal_process");
  decltype(&::sd_journal_wait) wait = lib.Get<decltype(wait)>("sd_journal_wait");
  decltype(&::sd_journal_next) next = lib.Get<decltype(next)>("sd_journal_next");
  decltype(&::sd_journal_previous) previous = lib.Get<decltype(previous)>("sd_journal_previous");
  decltype(&::sd_journal_seek_head) seek_head = lib.Get<decltype(seek_head)>("sd_journal_seek_head");
  decltype(&::sd_journal_seek_tail) seek_tail = lib.Get<decltype(seek_tail)>("sd_journal_seek_tail");
  decltype(&::sd_journal_seek_cursor) seek_cursor = lib.Get<decltype(seek_cursor)>("sd_journal_seek_cursor");
  decltype(&::sd_journal_seek_realtime_usec) seek_realtime_usec =
      lib.Get<decltype(seek_realtime_usec)>("sd_journal_seek_realtime_usec");
  decltype(&::sd_journal_get_cursor) get_cursor = lib.Get<decltype(get_cursor)>("sd_journal_get_cursor");
  decltype(&::sd_journal_get_realtime_usec) get_realtime_usec =
      lib.Get<decltype(get_realtime_usec)>("sd_journal_get_realtime_usec");
  decltype(&::sd_journal_get_monotonic_usec) get_monotonic_usec =
      lib.Get<decltype(get_monotonic_usec)>("sd_journal_get_monotonic_usec");
  decltype(&::sd_journal_get_cutoff_monotonic_usec) get_cutoff_monotonic_usec =
      lib.Get<decltype(get_cutoff_monotonic_usec)>("sd_journal_get_cutoff_monotonic_usec");
  decltype(&::sd_journal_restart_data) restart_data = lib.Get<decltype(restart_data)>("sd_journal_restart_data");
  decltype(&::sd_journal_enumerate_data) enumerate_data =
      lib.Get<decltype(enumerate_data)>("sd_journal_enumerate_data");
  decltype(&::sd_journal_set_data_threshold) set_data_threshold =
      lib.Get<decltype(set_data_threshold)>("sd_journal_set_data_threshold");
};

// The static local is built on the first call, once even if several threads arrive together, and
// later calls return the same table. Whichever forwarder runs first therefore pays for opening the
// library and for all the look-ups.
const Systemd& sd() {
  static const Systemd s;
  return s;
}

}  // namespace
}  // namespace quorvand::core::lazylib

using quorvand::core::lazylib::sd;

extern "C" {

// These definitions carry the names and C linkage the header declares, so callers use the ordinary
// API and link against them. The text goes into the caller's buffer s, which needs
// SD_ID128_STRING_MAX bytes: 32 hex digits and a NUL.
char* sd_id128_to_string(sd_id128_t id, char s[SD_ID128_STRING_MAX]) { return sd().id128_to_string(id, s); }
int sd_journal_open_directory(sd_journal** ret, const char* path, int flags) {
  return sd().open_directory(ret, path, flags);
}
// paths is an array ended by a null pointer, since no count is passed.
int sd_journal_open_files(sd_journal** ret, const char** paths, int flags) { return sd().open_files(ret, paths, flags); }
void sd_journal_close(sd_journal* j) { sd().close(j); }
// A size of 0 means data is a NUL-terminated string to be measured.
int sd_journal_add_match(sd_journal* j, const void* data, size_t size) { return sd().add_match(j, data, size); }
int sd_journal_get_fd(sd_journal* j) { return sd().get_fd(j); }
int sd_journal_process(sd_journal* j) { return sd().process(j); }
// The timeout is in microseconds, so one second is 1000000; the largest uint64_t value waits
// without limit.
int sd_journal_wait(sd_journal* j, uint64_t timeout_usec) { return sd().wait(j, timeout_usec); }
// Returns 1 after moving, 0 when there is no further entry and a negative errno on failure, so 0
// is not an error.
int sd_journal_next(sd_journal* j) { return sd().next(j); }
int sd_journal_previous(sd_journal* j) { return sd().previous(j); }
// The seek calls only set a position; an entry can be read after a following next or previous.
int sd_journal_seek_head(sd_journal* j) { return sd().seek_head(j); }
int sd_journal_seek_tail(sd_journal* j) { return sd().seek_tail(j); }
int sd_journal_seek_cursor(sd_journal* j, const char* cursor) { return sd().seek_cursor(j, cursor); }
int sd_journal_seek_realtime_usec(sd_journal* j, uint64_t usec) { return sd().seek_realtime_usec(j, usec); }
// The cursor string is allocated for the caller, who releases it with free().
int sd_journal_get_cursor(sd_journal* j, char** cursor) { return sd().get_cursor(j, cursor); }
int sd_journal_get_realtime_usec(sd_journal* j, uint64_t* ret) { return sd().get_realtime_usec(j, ret); }
// With a null ret_boot_id, an entry from another boot is an error, as its monotonic time could not
// be placed.
int sd_journal_get_monotonic_usec(sd_journal* j, uint64_t* ret, sd_id128_t* ret_boot_id) {
  return sd().get_monotonic_usec(j, ret, ret_boot_id);
}
int sd_journal_get_cutoff_monotonic_usec(sd_journal* j, const sd_id128_t boot_id, uint64_t* from, uint64_t* to) {
  return sd().get_cutoff_monotonic_usec(j, boot_id, from, to);
}
// Rewinds the field enumeration of the current entry, so the next enumerate_data call starts at
// its first field again.
void sd_journal_restart_data(sd_journal* j) { sd().restart_data(j); }
// The bytes behind data belong to the journal object and may be gone after the next enumerate
// call, so callers copy what they keep. They are sized by l, not NUL-terminated.
int sd_journal_enumerate_data(sd_journal* j, const void** data, size_t* l) { return sd().enumerate_data(j, data, l); }
// Fields longer than sz may come back truncated; 0 lifts the limit.
int sd_journal_set_data_threshold(sd_journal* j, size_t sz) { return sd().set_data_threshold(j, sz); }

}  // extern "C"

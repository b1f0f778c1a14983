// libarchive's functions that the diagnostics archive calls, forwarded to
// libarchive.so.13 opened on first use (see library.h): only a diagnostics
// archive needs it, and with it libxml2, libnettle, libacl, libbz2, liblz4,
// liblzma and libzstd.
#include <archive.h>
#include <archive_entry.h>

#include "core/lazylib/library.h"

namespace quorvand::core::lazylib {
namespace {

// Builds a table of pointers into libarchive and defines functions with libarchive's own C names
// that call through it. A call goes to ar(), which constructs the Archive object the first time
// and returns the same object afterwards, then through the matching pointer, with arguments and
// result passed on unchanged. Construction looks up the whole table at once, so a library that
// lacks a single listed function ends the process at the first call, whichever function that call
// wanted. After that the table is const and is read without a lock. A new function needs both a
// member here and a definition in the extern "C" block.
struct Archive {
  // Has to stay the first member: members are initialized in declaration order, and the
  // initializers below call Get on it. Lookups go through this handle, so they find libarchive's
  // function and not the forwarder of the same name defined further down.
  Library lib{"libarchive.so.13"};
  // The leading :: names the function declared in archive.h, and decltype takes just its type
  // without using its address. Inside the initializer decltype(error_string) is the member itself,
  // so the cast follows the header. The compiler can't check the string: if it named another
  // function, the call would reach that one through the wrong type.
  decltype(&::archive_error_string) error_string = lib.Get<decltype(error_string)>("archive_error_string");
  decltype(&::archive_entry_new) entry_new = lib.Get<decltype(entry_new)>("archive_entry_new");
  decltype(&::archive_entry_free) entry_free = lib.Get<decltype(entry_free)>("archive_entry_free");
  decltype(&::archive_entry_pathname) entry_pathname = lib.Get<decltype(entry_pathname)>("archive_entry_pathname");
  decltype(&::archive_entry_mode) entry_mode = lib.Get<decltype(entry_mode)>("archive_entry_mode");
  decltype(&::archive_entry_mtime) entry_mtime = lib.Get<decltype(entry_mtime)>("archive_entry_mtime");
  decltype(&::archive_entry_uid) entry_uid = lib.Get<decltype(entry_uid)>("archive_entry_uid");
  decltype(&::archive_entry_gid) entry_gid = lib.Get<decltype(entry_gid)>("archive_entry_gid");
  decltype(&::archive_entry_uname) entry_uname = lib.Get<decltype(entry_uname)>("archive_entry_uname");
  decltype(&::archive_entry_gname) entry_gname = lib.Get<decltype(entry_gname)>("archive_entry_gname");
  decltype(&::archive_entry_set_pathname) entry_set_pathname =
      lib.Get<decltype(entry_set_pathname)>("archive_entry_set_pathname");
  decltype(&::archive_entry_set_filetype) entry_set_filetype =
      lib.Get<decltype(entry_set_filetype)>("archive_entry_set_filetype");
  decltype(&::archive_entry_set_perm) entry_set_perm = lib.Get<decltype(entry_set_perm)>("archive_entry_set_perm");
  decltype(&::archive_entry_set_size) entry_set_size = lib.Get<decltype(entry_set_size)>("archive_entry_set_size");
  decltype(&::archive_read_new) read_new = lib.Get<decltype(read_new)>("archive_read_new");
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip =
      lib.Get<decltype(read_support_filter_gzip)>("archive_read_support_filter_gzip");
  decltype(&::archive_read_support_format_tar) read_support_format_tar =
      lib.Get<decltype(read_support_format_tar)>("archive_read_support_format_tar");
  decltype(&::archive_read_open_filename) read_open_filename =
      lib.Get<decltype(read_open_filename)>("archive_read_open_filename");
  decltype(&::archive_read_next_header) read_next_header =
      lib.Get<decltype(read_next_header)>("archive_read_next_header");
  decltype(&::archive_read_data) read_data = lib.Get<decltype(read_data)>("archive_read_data");
  decltype(&::archive_read_free) read_free = lib.Get<decltype(read_free)>("archive_read_free");
  decltype(&::archive_write_new) write_new = lib.Get<decltype(write_new)>("archive_write_new");
  decltype(&::archive_write_add_filter_gzip) write_add_filter_gzip =
      lib.Get<decltype(write_add_filter_gzip)>("archive_write_add_filter_gzip");
  decltype(&::archive_write_set_format_ustar) write_set_format_ustar =
      lib.Get<decltype(write_set_format_ustar)>("archive_write_set_format_ustar");
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block =
      lib.Get<decltype(write_set_bytes_in_last_block)>("archive_write_set_bytes_in_last_block");
  decltype(&::archive_write_open_fd) write_open_fd = lib.Get<decltype(write_open_fd)>("archive_write_open_fd");
  decltype(&::archive_write_header) write_header = lib.Get<decltype(write_header)>("archive_write_header");
  decltype(&::archive_write_data) write_data = lib.Get<decltype(write_data)>("archive_write_data");
  decltype(&::archive_write_close) write_close = lib.Get<decltype(write_close)>("archive_write_close");
  decltype(&::archive_write_free) write_free = lib.Get<decltype(write_free)>("archive_write_free");
};

// A function-local static is initialized once even when several threads arrive together; the
// others wait until the table is complete. Library has no destructor, so nothing is torn down at
// exit and the forwarders still work from static destructors.
const Archive& ar() {
  static const Archive a;
  return a;
}

}  // namespace
}  // namespace quorvand::core::lazylib

using quorvand::core::lazylib::ar;

extern "C" {

// The forwarders sit at global scope with C linkage because they define the very functions that
// archive.h declares. A parameter list that differs from the header's is therefore a compile
// error.
const char* archive_error_string(struct archive* a) { return ar().error_string(a); }

// The entry is allocated inside libarchive, so it has to go back through archive_entry_free, which
// reaches the same loaded copy.
struct archive_entry* archive_entry_new() {
  return ar().entry_new();
}
void archive_entry_free(struct archive_entry* e) { ar().entry_free(e); }
const char* archive_entry_pathname(struct archive_entry* e) { return ar().entry_pathname(e); }
__LA_MODE_T archive_entry_mode(struct archive_entry* e) { return ar().entry_mode(e); }
time_t archive_entry_mtime(struct archive_entry* e) { return ar().entry_mtime(e); }
la_int64_t archive_entry_uid(struct archive_entry* e) { return ar().entry_uid(e); }
la_int64_t archive_entry_gid(struct archive_entry* e) { return ar().entry_gid(e); }
const char* archive_entry_uname(struct archive_entry* e) { return ar().entry_uname(e); }
const char* archive_entry_gname(struct archive_entry* e) { return ar().entry_gname(e); }
void archive_entry_set_pathname(struct archive_entry* e, const char* p) { ar().entry_set_pathname(e, p); }
void archive_entry_set_filetype(struct archive_entry* e, unsigned int t) { ar().entry_set_filetype(e, t); }
void archive_entry_set_perm(struct archive_entry* e, __LA_MODE_T m) { ar().entry_set_perm(e, m); }
void archive_entry_set_size(struct archive_entry* e, la_int64_t s) { ar().entry_set_size(e, s); }

struct archive* archive_read_new() {
  return ar().read_new();
}
int archive_read_support_filter_gzip(struct archive* a) { return ar().read_support_filter_gzip(a); }
int archive_read_support_format_tar(struct archive* a) { return ar().read_support_format_tar(a); }
int archive_read_open_filename(struct archive* a, const char* name, size_t block) {
  return ar().read_open_filename(a, name, block);
}
// Stores in *e a pointer to an entry that belongs to the archive being read; the caller doesn't
// free it.
int archive_read_next_header(struct archive* a, struct archive_entry** e) { return ar().read_next_header(a, e); }
// The result is signed: a byte count, 0 at the end of the entry's data, or a negative libarchive
// status.
la_ssize_t archive_read_data(struct archive* a, void* buf, size_t n) { return ar().read_data(a, buf, n); }
int archive_read_free(struct archive* a) { return ar().read_free(a); }

struct archive* archive_write_new() {
  return ar().write_new();
}
int archive_write_add_filter_gzip(struct archive* a) { return ar().write_add_filter_gzip(a); }
int archive_write_set_format_ustar(struct archive* a) { return ar().write_set_format_ustar(a); }
// Sets the padding of the final output block; with n = 1 the output ends at its last byte instead
// of being filled up to a full block.
int archive_write_set_bytes_in_last_block(struct archive* a, int n) { return ar().write_set_bytes_in_last_block(a, n); }
int archive_write_open_fd(struct archive* a, int fd) { return ar().write_open_fd(a, fd); }
int archive_write_header(struct archive* a, struct archive_entry* e) { return ar().write_header(a, e); }
la_ssize_t archive_write_data(struct archive* a, const void* buf, size_t n) { return ar().write_data(a, buf, n); }
// Closing writes out what is still buffered, so a failure to finish the output shows in this
// result. archive_write_free then releases the object.
int archive_write_close(struct archive* a) { return ar().write_close(a); }
int archive_write_free(struct archive* a) { return ar().write_free(a); }

}  // extern "C"

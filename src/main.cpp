// The quorvand executable: looks its first argument up in the command table.
#include <malloc.h>
#include <sqlite3.h>

#include "cmd/commands.h"

// jemalloc's settings, read at its first allocation (MALLOC_CONF in the
// environment still overrides them; unused with glibc's allocator).
// - oversize_threshold: allocations of 1 MiB and more come from jemalloc's
//   arena for large blocks, which returns their pages once they are freed,
//   instead of from the allocating thread's arena, which keeps freed pages
//   for ten seconds. Such blocks are few here (the record vectors a
//   delivery batch is cut into, about 2.3 MB for a 4 MiB batch, are
//   recycled from batch to batch, or freed while the batcher is two
//   batches ahead of the sender), but each thread's arena kept the ones
//   it had outgrown or had dropped: 6-11 MiB of the HEC daemon's peak at
//   gzip off, about 16 MiB at level 1, for no measurable CPU. Request
//   bodies (below 1 MiB at the default batch size) stay in the small
//   blocks' arena, whose warm pages they reuse post after post.
// - narenas:1: one arena for every thread instead of four per core. Each
//   arena keeps the pages its threads freed for reuse, so every thread
//   that ever held a batch's payloads, a request body or curl's buffers
//   kept its own high-water mark of them; in one arena they share one.
//   The threads' caches still serve most allocations without its locks.
// - tcache_max:4096: the threads' caches keep blocks up to 4 KiB instead
//   of 32 KiB; larger ones are few per second and go to the arena.
// HEC daemon, 525 MB file (3-4 alternated runs, load 4-13): peak RSS at
// gzip off 59.6-61.2 -> 56.6-57.5 MiB, at level 1 94.9-97.3 -> 82.0-82.8
// MiB, CPU unchanged within the runs' spread (callgrind over 200,000
// lines: +0.2-1.1 % instructions).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "oversize_threshold:1048576,narenas:1,tcache_max:4096";
}

int main(int argc, char** argv) {
  // glibc shrinks the heap whenever 128 KiB at its top are free and grows it
  // again on the next burst; SQLite's sort scratch and line buffers cross that
  // line on every query or block. Keep a few MiB instead: the soft memory
  // limit still trims when the process nears it. Request bodies are cut at
  // 4 MiB and more, so blocks below 32 MiB come from the heap as well: mapped
  // fresh for every batch, each body paid page faults and zeroing that
  // took compressed delivery to a third of its speed.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // SQLite, configured before its first connection initialises it:
  // - no memory statistics: they put every allocation and free of SQLite
  //   behind a process-wide mutex, and nothing here reads them (no heap
  //   limits, no sqlite3_status); a ninth of the instructions the main
  //   thread runs before /healthz answers.
  // - no up-front block of 20 page slots per page cache: each cache wrote
  //   a header into every slot at once, and creating the state database
  //   sets caches up several times (121 of the main thread's page faults
  //   before /healthz answered on a new data path, 10 without the blocks).
  //   Pages are allocated as the cache fills instead.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  quorvand::cmd::Main(argc, argv);
}

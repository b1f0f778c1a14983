// The quorvand executable: looks its first argument up in the command table.
#include <malloc.h>
#include <sqlite3.h>

#include "allocator_conf.h"
#include "cmd/commands.h"

// jemalloc's settings (see allocator_conf.h).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = quorvand::kMallocConf;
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

// The quorvand executable: looks its first argument up in the command table.
#include <malloc.h>

#include "cmd/commands.h"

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
  quorvand::cmd::Main(argc, argv);
}

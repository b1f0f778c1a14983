// jemalloc's settings for the daemon and for the benchmarks that measure its
// delivery, so that both pay the same for an allocation. A program sets them
// by defining jemalloc's `malloc_conf` to kMallocConf (read at its first
// allocation; MALLOC_CONF in the environment still overrides them; unused
// with glibc's allocator).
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
//   With narenas:1, HEC daemon, 525 MB file (3-4 alternated runs, load
//   4-13): peak RSS at gzip off 59.6-61.2 -> 56.6-57.5 MiB, at level 1
//   94.9-97.3 -> 82.0-82.8 MiB, CPU unchanged within the runs' spread
//   (callgrind over 200,000 lines: +0.2-1.1 % instructions).
// - slab_sizes: a record's payload is allocated by the thread that reads
//   and encodes its line and freed by the sender once its batch was
//   posted, so the payloads fill the slabs (the runs of pages a size
//   class is cut from) one after the other and empty them again: each
//   slab is taken from the arena's pages by the one thread and given back
//   by the other once per so many payloads as it holds, and the reading
//   thread's cache is refilled once per half a slab's blocks (10 at the
//   fewest). jemalloc cuts the power-of-two classes from one page (512
//   bytes: 8 blocks a slab, 4 KiB: 1) and those of three times a power of
//   two from three pages; 8 and 6 pages give every class from 256 bytes to
//   4 KiB at least 8 blocks a slab and every class up to 1 KiB at least
//   32, still without a gap at a slab's end (the other classes already
//   had 5 or 7 pages). Callgrind, HEC daemon over 200,000 lines at gzip
//   off: the payload's allocation 111 -> 76 instructions per line, the
//   read thread 2,858 -> 2,829 and the sender 404-436 -> 371-386 per line;
//   hec_output's publisher 1,850 -> 1,739 instructions per event. HEC
//   daemon, 525 MB file, alternated runs: at load 2-3 (5 pairs) the read
//   thread 1.59 -> 1.55 s of CPU at gzip off and 1.53 -> 1.50 s at level
//   1, the daemon 6.32 -> 6.20 and 8.23 -> 8.12 CPU-s/GB, peak RSS the
//   same (means 48.1 and 72.4 MiB); at load 11-16 (6 pairs) the read
//   thread 1.63 -> 1.56 and 1.61 -> 1.54 s, 6.80 -> 6.48 and 8.67 -> 8.32
//   CPU-s/GB, peak RSS 48.5 -> 49.4 and 70.8 -> 71.9 MiB. At the default
//   level (8 pairs, load 4-10): 19.38 -> 18.91 CPU-s/GB, mean peak RSS
//   77.9 -> 79.6 MiB (76.4-79.9 and 76.8-83.0).
// - Larger slabs still for the classes a payload falls in (320 to 640
//   bytes): 256 blocks a slab (128 for 640), so that the arena cuts and
//   takes back a slab once per 256 payloads rather than per 32-64. The
//   reading thread's cache refills cost about 50 instructions a block,
//   nearly all of it the slab's turnover rather than the batch: larger
//   batches alone (tcache_nslots_small_max 512-1024, lg_tcache_nslots_mul
//   2-3, tcache_gc_incr_bytes 1 MiB) took the payload's allocation from
//   88 only to 81-82 instructions in hec_output's pooled publisher, slabs
//   of 128 blocks to 65 and these to 54 (the publisher 1,418 -> 1,385
//   instructions per event). Callgrind, HEC daemon over 200,000 lines at
//   gzip off: the read thread 2,520 -> 2,502 instructions per line (its
//   allocations 92 -> 69), the completer 819 -> 799, batcher and sender
//   the same. 525 MB file, alternated pairs at load 4-14: CPU-s/GB at
//   gzip off 5.81 -> 5.61 (3 pairs), at level 1 7.93 -> 7.81 (3) and
//   9.07 -> 8.44 (3), at the default level the same (18.5 -> 18.9,
//   within the spread); mean peak RSS at gzip off 49.1 -> 49.8 MiB, at
//   level 1 72.2 -> 76.3 and 73.1 -> 76.4 MiB (more payloads are alive
//   at once there, and some sit in slabs that are not yet empty), at the
//   default level 79.2 -> 79.8 MiB. Capping the threads' caches at 128
//   blocks a class (tcache_nslots_small_max) did not hold level 1's peak
//   back measurably (+1.3 and +4.0 MiB in two sets of pairs) and cost the
//   publisher 5 instructions an event.
// - prof:true,prof_active:false: the heap profiler is available but
//   samples nothing until the diagnostics archive turns it on for its
//   profiles (internal/diag/heap_profile.h); Debian's jemalloc is built
//   with it. File daemon into devnull, 500,000 lines, alternated with
//   MALLOC_CONF=prof:false (3 pairs, load 26-31): 0.99-1.75 against
//   1.07-1.45 CPU-s/GB, within the runs' spread; peak RSS 16.0-16.1
//   against 15.4-15.5 MB (the profiler's own tables).
#pragma once

namespace quorvand {

inline constexpr char kMallocConf[] =
    "oversize_threshold:1048576,narenas:1,tcache_max:4096,"
    "slab_sizes:256-256:8|1024-1024:8|2048-2048:8|4096-4096:8|768-768:6|1536-1536:6|3072-3072:6|"
    "320-320:20|384-384:24|448-448:28|512-512:32|640-640:20,"
    "prof:true,prof_active:false";

}  // namespace quorvand

// NameThread: names the calling thread after the pool or task it serves, as
// ps, top and /proc/<pid>/task/*/comm show it.
//
//   std::jthread t([] { core::NameThread("closer"); run(); });
//
// A new thread otherwise keeps the name of the thread that made it, so a
// count of threads by name would count a pool's helpers as the pool. The
// kernel keeps the first 15 bytes. Names only the calling thread; safe from
// any thread.
#pragma once

#include <string_view>

namespace quorvand::core {

void NameThread(std::string_view name);

}  // namespace quorvand::core

// One collection of the socket table input over a 50,000-line tcp table
// (5,000 listeners, the rest connections between 50 address pairs), folded
// and not, with owners looked up in a fixture process table of 200
// processes holding the listening sockets.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "pipeline/errors.h"
#include "pipeline/input/system/netsockettable/input.h"

namespace {

namespace fs = std::filesystem;
namespace nst = quorvand::pipeline::input::system::netsockettable;

// The socket inode ties the two trees together: row i of net/tcp carries inode 100000 + i, and a
// process owns that row through an fd link naming the same number.
struct fixture {
  fs::path dir;
  fixture() {
    dir = fs::temp_directory_path() / ("socket-table-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "net");
    // Stays open until the constructor returns, which flushes the last rows, so the table is
    // complete before anything can read it through fx().
    std::ofstream t(dir / "net" / "tcp");
    t << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (int i = 0; i < 50000; i++) {
      bool listen = i < 5000;
      std::string local = fmt::format("{:08X}:{:04X}", 0x0100007F, listen ? 1000 + i : 33000 + (i % 20000));
      std::string remote = listen ? "00000000:0000" : fmt::format("{:08X}:{:04X}", 0x0A000000 + (i % 50), 443);
      t << fmt::format("{:5}: {} {} {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 0000000000000000\n",
                       i, local, remote, listen ? "0A" : "01", 100000 + i);
    }
    for (int p = 1; p <= 200; p++) {
      fs::create_directories(dir / "proc" / std::to_string(p) / "fd");
      std::ofstream(dir / "proc" / std::to_string(p) / "comm") << "proc" << p << "\n";
      for (int k = 0; k < 25; k++) {
        // 200 processes times 25 links cover exactly rows 0 to 4999, the listeners; p = 2, k = 3
        // gives row 28, inode 100028. Connections get no owner.
        int i = (p - 1) * 25 + k;
        // The link dangles on purpose: only its target text matters, as in a real fd directory.
        fs::create_symlink("socket:[" + std::to_string(100000 + i) + "]",
                           dir / "proc" / std::to_string(p) / "fd" / std::to_string(3 + k));
      }
    }
  }
  ~fixture() { fs::remove_all(dir); }
};

fixture& fx() {
  static fixture f;
  return f;
}

void BM_Collect(benchmark::State& state) {
  nst::Config c;
  c.Path = (fx().dir / "net").string();
  c.Group = state.range(0) != 0;
  c.OwnersProcPath = (fx().dir / "proc").string();
  c.Interval = std::chrono::seconds(10);
  auto in = nst::NewInput(std::move(c));
  quorvand::pipeline::Context ctx;
  size_t events = 0;
  for (auto _ : state) {
    // Any error from Next ends the iteration's collection.
    for (;;) {
      auto e = (*in)->Next(ctx);
      if (!e) break;
      events++;
    }
  }
  state.counters["events_per_collection"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Collect)->Arg(1)->Arg(0)->ArgName("folded")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

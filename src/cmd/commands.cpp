#include "cmd/commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvand::cmd {

[[noreturn]] void Main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::puts("26.10.1");
    std::exit(0);
  }
  std::fputs("Usage: quorvand <command> [flags]\n", stderr);
  std::exit(1);
}

}  // namespace quorvand::cmd

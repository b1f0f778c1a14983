// Fuzz target for the account files read below a script's root.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/trust_fuzz/) by the test run.
//
// The input's first line is the user setting, the rest is written as both
// etc/passwd and etc/group of a root. Checks, for any input: the lookup
// returns an account or an error without crashing, an account never has an
// empty home, and never carries the ids the kernel takes as "unchanged".
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pipeline/input/script/trust.h"

namespace script = quorvand::pipeline::input::script;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    std::string r = "/tmp/trust_fuzz_root_" + std::to_string(::getpid());
    std::filesystem::create_directories(r + "/etc");
    return r;
  }();
  std::string in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string user = in.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : in.substr(nl + 1);
  std::ofstream(root + "/etc/passwd", std::ios::trunc) << body;
  std::ofstream(root + "/etc/group", std::ios::trunc) << body;
  auto got = script::LookupUser(root, user);
  if (got) {
    if (got->home.empty()) std::abort();
    if (got->uid == 4294967295U || got->gid == 4294967295U || got->uid == 4294967195U || got->gid == 4294967195U)
      std::abort();
  }
  (void)script::HomeOf(root, 0);
  (void)script::ParseID(user);
  return 0;
}

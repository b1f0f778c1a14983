// Replays a fuzz target's corpus through its entry, without libFuzzer:
//
//   fuzz_replay <target> <corpus folder or file>...
//
// Every file is fed once, in name order; a crash, an abort or a failed
// check of the target ends the program as it would end the fuzzer. A target
// without any input fails too: each one keeps a seed corpus in the tree.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fuzz_replay.h"

namespace fs = std::filesystem;
using quorvand::testsupport::FuzzEntry;
using quorvand::testsupport::kFuzzEntries;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <corpus>...\n", argv[0]);
    return 2;
  }
  const FuzzEntry* entry = nullptr;
  for (const FuzzEntry* e = kFuzzEntries; e->name != nullptr; ++e) {
    if (std::strcmp(e->name, argv[1]) == 0) entry = e;
  }
  if (entry == nullptr) {
    std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_regular_file(argv[i], ec)) {
      inputs.emplace_back(argv[i]);
      continue;
    }
    for (const auto& f : fs::directory_iterator(argv[i], ec)) {
      if (f.is_regular_file()) inputs.push_back(f.path());
    }
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", argv[i], ec.message().c_str());
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "%s: no input in its corpus\n", argv[1]);
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  if (entry->init != nullptr) entry->init(&argc, &argv);
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "%s: cannot read\n", p.c_str());
      return 2;
    }
    std::fprintf(stderr, "%s\n", p.filename().c_str());
    // libFuzzer hands each input in a buffer of its exact size.
    std::vector<uint8_t> copy(data.begin(), data.end());
    entry->test(copy.empty() ? nullptr : copy.data(), copy.size());
  }
  std::printf("%s: replayed %zu inputs\n", argv[1], inputs.size());
  return 0;
}

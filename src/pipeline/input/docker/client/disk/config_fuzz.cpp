// Fuzz target for the decoder of the container configuration files that the
// on-disk Docker client reads (config.v2.json under the Docker root).
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/config_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; a decode that succeeds keeps only
// "local" mounts in the record built from it, strips every leading "/" of
// the name, and gives ingress addresses that are all among the addresses.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/docker/client/disk/client.h"

namespace disk = quorvand::pipeline::input::docker::client::disk;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = disk::decodeConfigFile(text);
  if (!f) return 0;
  size_t local = std::count_if(f->MountPoints.begin(), f->MountPoints.end(),
                               [](const auto& m) { return m.second.Driver == "local"; });
  auto info = disk::recordOf(*f, "", "_", "");
  check(info->Mounts.size() == local);
  check(info->Name.empty() || info->Name.front() != '/');
  for (const auto& ip : info->IngressIP) check(std::find(info->IP.begin(), info->IP.end(), ip) != info->IP.end());
  return 0;
}

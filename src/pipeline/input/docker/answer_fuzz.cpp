// Fuzz target for what the Engine API objects input and its Swarm gate and
// task filter read of an engine's answers: the splitting of arrays and
// objects into the raw texts of their parts, the /info, /nodes and task
// decoders, and the message of a value.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/answer_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; every part of a split array or
// object is itself valid JSON, lies inside the input, and the parts come in
// the input's order; the task filter keeps only elements of its input.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/docker/api_objects.h"
#include "pipeline/input/docker/raw_json.h"
#include "pipeline/input/docker/swarm.h"

namespace docker = quorvand::pipeline::input::docker;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto elems = docker::splitArray(text)) {
    const char* last = text.data();
    for (auto e : *elems) {
      check(inside(e, text));
      check(e.data() >= last);
      last = e.data() + e.size();
      check(docker::validJSON(e).has_value());
      (void)docker::extractValue(e);
    }
    auto filter = docker::swarmTaskFilter::New(nullptr, "k");
    const docker::Time now{std::chrono::seconds(1'700'000'000)};
    for (auto kept : filter->keep(*elems, now, std::chrono::seconds(30))) check(inside(kept, text));
  }
  if (auto members = docker::splitObject(text)) {
    for (const auto& [name, value] : *members) {
      check(inside(value, text));
      check(docker::validJSON(value).has_value());
    }
  }
  (void)docker::decodeSwarmInfo(text);
  (void)docker::decodeSwarmManagers(text);
  (void)docker::decodeSwarmTask(text);
  (void)docker::extractValue(text);
  return 0;
}

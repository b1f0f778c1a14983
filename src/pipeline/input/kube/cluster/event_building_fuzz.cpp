// Fuzz target for the event building of the cluster-wide inputs: the input
// is a series of raw watch events, one per line, that the events input and
// an object-watch input (value rules, allow and deny lists, the sweep on)
// read as one listing, then again after a watch restart with every second
// line left out, so that the sweep makes up deletions.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/event_building_fuzz/) by the test run.
//
// Checks, for any input: nothing crashes; every message the inputs rewrote
// (sorted keys, removed or hashed values) or made up is JSON; a made-up
// record is a DELETED with the reason "absent_from_relist"; no more made-up
// records come than objects were forwarded; and each input yields the same
// events (message byte for byte, time, index, output, fields) whether its
// fast reader reads the watch events or the full one reads them all.
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>

#include "core/clock.h"
#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/smart_watch.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/cluster/events_input.h"
#include "pipeline/input/kube/cluster/watch_objects_input.h"

namespace {

namespace pl = quorvand::pipeline;
namespace kube = quorvand::pipeline::input::kube;
namespace core = quorvand::core;

struct step {
  std::string raw;
  const core::Error* err = nullptr;
};

class stream final : public kube::client::WatchStream {
 public:
  explicit stream(std::deque<step> steps) : steps_(std::move(steps)) {}
  core::Result<void> Close() override {
    steps_.clear();
    return core::Ok();
  }
  core::Result<std::any> Next() override {
    if (steps_.empty()) return core::Fail(core::jsonx::ErrEOF);
    step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.err) return core::Fail(*s.err);
    return core::Result<std::any>(std::in_place, std::move(s.raw));
  }

 private:
  std::deque<step> steps_;
};

// Every namespace reads, with an index and an output of its own.
class namespaces final : public kube::client::ListNamespace {
 public:
  core::Result<std::shared_ptr<kube::client::NamespaceInfo>> GetNamespace(const std::string& name) override {
    auto info = NameOnly(name);
    auto meta = std::make_shared<kube::client::ObjectMetadata>(*info->Metadata);
    meta->Annotations["quorvand.example/index"] = "idx-" + name;
    meta->Annotations["quorvand.example/events-output"] = name.size() % 2 ? "devnull" : "other";
    info->Metadata = meta;
    return info;
  }
  std::shared_ptr<kube::client::NamespaceInfo> NameOnly(const std::string& name) override {
    auto info = std::make_shared<kube::client::NamespaceInfo>();
    info->Name = name;
    auto meta = std::make_shared<kube::client::ObjectMetadata>();
    meta->Fields = std::make_shared<pl::EventFields>();
    meta->Fields->V.insert_or_assign("namespace", name);
    info->Metadata = meta;
    return info;
  }
};

std::vector<std::unique_ptr<pl::Event>> drain(pl::Input& in) {
  pl::Context ctx(core::Background(), "splunk");
  if (!in.Initialize(ctx)) std::abort();
  std::vector<std::unique_ptr<pl::Event>> out;
  for (int i = 0; i < 100000; ++i) {
    auto ev = in.Next(ctx);
    if (!ev) {
      if (!core::Is(ev.error(), pl::ErrExhausted)) std::abort();
      return out;
    }
    if (*ev) out.push_back(std::move(*ev));
  }
  std::abort();  // the script ends, so must the reading
}

// The same events, down to the byte.
void sameEvents(const std::vector<std::unique_ptr<pl::Event>>& fast,
                const std::vector<std::unique_ptr<pl::Event>>& full) {
  if (fast.size() != full.size()) std::abort();
  auto fields = [](const pl::Event& ev) {
    std::string out;
    if (ev.EventFields) ev.EventFields->EncodeFields(out, pl::FieldsEncoding{});
    return out;
  };
  for (size_t i = 0; i < fast.size(); ++i) {
    const pl::Event& a = *fast[i];
    const pl::Event& b = *full[i];
    if (a.Message.view() != b.Message.view() || a.Time != b.Time || a.Annotations.Index != b.Annotations.Index ||
        a.Annotations.Output != b.Annotations.Output || a.Annotations.Source != b.Annotations.Source ||
        a.Annotations.Type != b.Annotations.Type || fields(a) != fields(b))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    lines.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  std::deque<step> steps;
  steps.push_back({"", &core::kubernetes::api::ErrListStarted});
  for (const auto& l : lines) steps.push_back({l});
  steps.push_back({"", &core::kubernetes::api::ErrListComplete});
  steps.push_back({"", &kube::client::ErrStreamContinue});
  steps.push_back({"", &core::kubernetes::api::ErrListStarted});
  for (size_t i = 0; i < lines.size(); i += 2) steps.push_back({lines[i]});
  steps.push_back({"", &core::kubernetes::api::ErrListComplete});
  auto opener = [steps](const kube::cluster::StreamRequest&) { return std::make_unique<stream>(steps); };
  auto lookup = std::make_shared<namespaces>();

  core::FakeClock clock(core::WallTime(std::chrono::seconds(1'800'000'000)));
  auto eventsInput = [&](bool fullOnly) {
    return kube::cluster::NewKubeEventsInput(nullptr, nullptr, lookup, std::chrono::minutes(1), "fuzz", true, {},
                                             "splunk", true, std::chrono::minutes(1),
                                             {.Clock = &clock, .Streams = opener, .FullReadsOnly = fullOnly});
  };
  sameEvents(drain(*eventsInput(false)), drain(*eventsInput(true)));

  std::map<std::string, std::shared_ptr<const re2::RE2>> deny{
      {"object.metadata.labels.drop", std::make_shared<const re2::RE2>("^yes$")},
      {"type", std::make_shared<const re2::RE2>("^MODIFIED$")}};
  auto objectsInput = [&](bool fullOnly) {
    return kube::cluster::NewKubeWatchObjectsInput(
        nullptr, nullptr, lookup, std::chrono::minutes(1), "fuzz", std::chrono::minutes(1), {}, "splunk", "v1",
        "ConfigMap", "", true,
        {{"object.data.*", "remove"},
         {"object.spec.*.env.value", "hash:sha256"},
         {"object.a*.x", "remove"},
         {"object.annotations", "hash:sha256"},
         {"object.meta*.labels", "hash:crc-32-castagnoli"},
         {"object.status.*", "hash:sha256"},
         {"object.status.*.x", "remove"}},
        {}, deny, {.Clock = &clock, .Streams = opener, .FullReadsOnly = fullOnly});
  };
  auto objects = drain(*objectsInput(false));
  sameEvents(objects, drain(*objectsInput(true)));
  size_t forwarded = 0, madeUp = 0;
  for (const auto& ev : objects) {
    auto doc = nlohmann::json::parse(ev->Message.view(), nullptr, false);
    if (doc.is_object() && doc.contains("reason") && doc["reason"] == "absent_from_relist" &&
        doc.value("type", "") == "DELETED" && doc.size() == 3) {
      ++madeUp;
    } else {
      ++forwarded;
    }
  }
  if (madeUp > forwarded) std::abort();
  return 0;
}

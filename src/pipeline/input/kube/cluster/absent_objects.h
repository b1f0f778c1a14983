// The absent-object set of an object-watch input: every object forwarded
// and not deleted since, with its last message kept compressed, so that a
// complete listing that no longer includes one yields a made-up DELETED for
// it (the API server never sends one for an object deleted while no watch
// ran).
//
//   absentObjects set;
//   set.listStarted();                                  // api::ErrListStarted
//   set.forwarded("ADDED", uid, ns, message, true);     // after each forwarded event
//   std::vector<swept> gone = set.listComplete();       // api::ErrListComplete
//   auto rebuilt = set.absent(gone[0]);                 // {object JSON, "ns/name uid"}
//
// Records are raw DEFLATE at the fastest level; one compressor and one
// decompressor serve every record, so remembering an object allocates only
// its compressed copy. Owned by one read task: not locked.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "pipeline/input/kube/cluster/support.h"

namespace quorvand::pipeline::input::kube::cluster {

struct keptObject {
  uint64_t listing = 0;
  std::shared_ptr<const namespaceData> ns;
  std::string record;  // raw DEFLATE of the last forwarded message
  bool deletable = false;
};

struct swept {
  std::string uid;
  keptObject object;
};

class absentObjects {
 public:
  absentObjects();
  ~absentObjects();
  absentObjects(const absentObjects&) = delete;
  absentObjects& operator=(const absentObjects&) = delete;

  // api::ErrListStarted: a new listing opens.
  void listStarted();
  // The stream restarted: the open listing is abandoned.
  void listAbandoned() { open_ = false; }
  // An item of the open listing had no identity.
  void unidentified() {
    if (open_) blind_ = true;
  }
  // After an event was forwarded.
  void forwarded(std::string_view type, const std::string& uid, std::shared_ptr<const namespaceData> ns,
                 std::string_view message, bool deletable);
  // An event the lists dropped that is not a deletion: the remembered
  // object stays, with this deletable flag.
  void filteredOut(const std::string& uid, bool deletable);
  // Any other dropped event: the object is forgotten.
  void dropped(const std::string& uid);
  // api::ErrListComplete: what the listing no longer includes, by uid.
  std::vector<swept> listComplete();

  // Rebuilds a swept object: its last forwarded object into `object`, and
  // its description ("namespace/name uid") as the result.
  core::Result<std::string> absent(const swept& s, nlohmann::json& object);

  core::Result<std::string> deflate(std::string_view message);
  core::Result<std::string> inflate(std::string_view record);

  size_t size() const { return objects_.size(); }
  uint64_t listing() const { return listing_; }
  bool contains(const std::string& uid) const { return objects_.contains(uid); }

 private:
  struct streams;
  std::unordered_map<std::string, keptObject> objects_;
  uint64_t listing_ = 0;
  bool open_ = false;
  bool blind_ = false;
  std::unique_ptr<streams> z_;
  std::string buffer_;
};

}  // namespace quorvand::pipeline::input::kube::cluster

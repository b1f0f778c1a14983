// InternMap: one shared copy of each distinct label or annotation map.
//
// The pods of a workload carry the same labels, and every relist of the
// node's pods reads them again; interning keeps one immutable map per
// distinct content for the whole process, shared by every record that
// holds it:
//
//   client::SharedStringMap labels = client::InternMap(&decoded);   // nullptr gives nullptr
//
// A map leaves the pool when its last holder lets go of it (SharedPool).
// Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace quorvand::pipeline::input::kube::client {

using StringMap = std::map<std::string, std::string>;
using SharedStringMap = std::shared_ptr<const StringMap>;

// The canonical shared map equal to *m; nullptr for nullptr.
SharedStringMap InternMap(const StringMap* m);
inline SharedStringMap InternMap(const StringMap& m) { return InternMap(&m); }

// Entries the pool holds now (tests).
size_t internedMaps();

}  // namespace quorvand::pipeline::input::kube::client

/*
 * Remembers the last forwarded message of each live object and finds the objects that a later
 * complete listing did not forward again. Each listing gets a number, forwarded events stamp it on
 * their object, and completing the listing takes out the entries with an older stamp. The caller
 * then passes each returned entry to absent, which unpacks its record and hands back the object.
 * Compression and decompression share one scratch buffer and one pair of codec states, so calls
 * must not overlap.
 */
#include "pipeline/input/kube/cluster/absent_objects.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>

#include "core/jsonx/parse.h"
#include "pipeline/input/kube/client/log.h"

namespace quorvand::pipeline::input::kube::cluster {

// Either codec may fail to set up: def is then null or infOK false, and deflate and inflate check
// for that on each call. Copying is off because two copies would free the same codec state twice.
struct absentObjects::streams {
  // Raw DEFLATE (no header or checksum) at the fastest level: the records
  // only live in this process. libdeflate compresses a whole record at once
  // in less than half of zlib's time (a 2 KB record: 11 µs instead of 25),
  // and as small; zlib reads them back, which only a sweep does.
  libdeflate_compressor* def = libdeflate_alloc_compressor(1);
  // The window bits of -15 below select raw DEFLATE with the full 32 KB window, which must match
  // what deflate writes.
  z_stream inf{};
  bool infOK = false;
  streams() { infOK = inflateInit2(&inf, -15) == Z_OK; }
  ~streams() {
    if (def) libdeflate_free_compressor(def);
    if (infOK) inflateEnd(&inf);
  }
  streams(const streams&) = delete;
  streams& operator=(const streams&) = delete;
};

absentObjects::absentObjects() : z_(std::make_unique<streams>()) {}
// Defined here because unique_ptr can destroy streams only where the type is complete.
absentObjects::~absentObjects() = default;

void absentObjects::listStarted() {
  // Entries are not touched: with a and b stamped 1, a listing 2 that forwards only a leaves b at
  // 1, and b is swept.
  ++listing_;
  open_ = true;
  blind_ = false;
}

void absentObjects::forwarded(std::string_view type, const std::string& uid, std::shared_ptr<const namespaceData> ns,
                              std::string_view message, bool deletable) {
  if (uid.empty()) {
    unidentified();
    return;
  }
  if (equalFold(type, "DELETED")) {
    objects_.erase(uid);
    return;
  }
  if (!equalFold(type, "ADDED") && !equalFold(type, "MODIFIED")) return;
  // Compressed before the map is touched, so a failure never leaves an entry with an empty record.
  auto record = deflate(message);
  if (!record) {
    // Without a record no DELETED can be made up for it later; a later
    // event of the object tries again.
    client::kubeLogger().Warn().Printf("failed to keep object {} for the absent-object sweep. {}", uid,
                                       record.error().Message());
    objects_.erase(uid);
    return;
  }
  keptObject& kept = objects_[uid];
  // Watch events after the listing get its number too, so the next listing must forward the object
  // again to keep it.
  kept.listing = listing_;
  kept.ns = std::move(ns);
  kept.record = std::move(*record);
  kept.deletable = deletable;
}

void absentObjects::filteredOut(const std::string& uid, bool deletable) {
  if (uid.empty()) {
    unidentified();
    return;
  }
  // The listing number stays as it was, so an entry from an earlier listing is still swept;
  // deletable decides whether it is reported.
  if (auto it = objects_.find(uid); it != objects_.end()) it->second.deletable = deletable;
}

void absentObjects::dropped(const std::string& uid) {
  if (uid.empty()) {
    unidentified();
    return;
  }
  objects_.erase(uid);
}

std::vector<swept> absentObjects::listComplete() {
  std::vector<swept> out;
  // An unidentified item might be any remembered object, so nothing is swept then and the entries
  // wait for the next complete listing.
  if (open_ && !blind_) {
    for (auto it = objects_.begin(); it != objects_.end();) {
      if (it->second.listing == listing_) {
        ++it;
        continue;
      }
      // Entries that are not deletable are forgotten without being reported.
      if (it->second.deletable) out.push_back({it->first, std::move(it->second)});
      it = objects_.erase(it);
    }
    // The map has no stable order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const swept& a, const swept& b) { return a.uid < b.uid; });
  } else if (open_) {
    client::kubeLogger().Warn().Printf(
        "skipping the sweep of listing {}: one of its items could not be identified", listing_);
  }
  open_ = false;
  blind_ = false;
  return out;
}

core::Result<std::string> absentObjects::absent(const swept& s, nlohmann::json& object) {
  auto message = inflate(s.object.record);
  if (!message) return core::Fail(core::Error::WrapPrefix("inflate: ", message.error()));
  auto doc = core::jsonx::Parse(*message);
  if (!doc) return core::Fail(core::Error::WrapPrefix("decode: ", doc.error()));
  auto it = doc->is_object() ? doc->find("object") : doc->end();
  // On failure the caller's object is left unchanged.
  if (it == doc->end() || it->is_null() || (it->is_object() && it->empty()))
    return core::Fail("the record has no object");
  object = std::move(*it);
  std::string ns, name;
  if (object.is_object()) {
    if (auto md = object.find("metadata"); md != object.end() && md->is_object()) {
      if (auto n = md->find("namespace"); n != md->end() && n->is_string()) ns = n->get<std::string>();
      if (auto n = md->find("name"); n != md->end() && n->is_string()) name = n->get<std::string>();
    }
  }
  // Missing names stay empty, so an object without metadata and uid u1 gives "/ u1".
  return fmt::format("{}/{} {}", ns, name, s.uid);
}

core::Result<std::string> absentObjects::deflate(std::string_view message) {
  if (!z_->def) return core::Fail("deflate: the compressor could not be set up");
  buffer_.resize(libdeflate_deflate_compress_bound(z_->def, message.size()));
  const size_t n = libdeflate_deflate_compress(z_->def, message.data(), message.size(), buffer_.data(), buffer_.size());
  if (n == 0) return core::Fail("deflate: the record did not fit its bound");
  return std::string(buffer_.data(), n);
}

core::Result<std::string> absentObjects::inflate(std::string_view record) {
  if (!z_->infOK) return core::Fail("the decompressor could not be set up");
  z_stream& z = z_->inf;
  if (inflateReset(&z) != Z_OK) return core::Fail("reset failed");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(record.data()));
  z.avail_in = static_cast<uInt>(record.size());
  // A first guess at the unpacked size: a 1000-byte record gets at least 4256 bytes, and longer
  // output takes more rounds.
  if (buffer_.size() < 4 * record.size() + 256) buffer_.resize(4 * record.size() + 256);
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    z.avail_out = static_cast<uInt>(buffer_.size());
    int rc = ::inflate(&z, Z_NO_FLUSH);
    out.append(buffer_.data(), buffer_.size() - z.avail_out);
    if (rc == Z_STREAM_END) return out;
    // No progress with all input used means the record is cut short or empty; without this check
    // the loop would not end.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return core::Fail("unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return core::Fail(z.msg ? std::string(z.msg) : fmt::format("zlib error {}", rc));
  }
}

}  // namespace quorvand::pipeline::input::kube::cluster

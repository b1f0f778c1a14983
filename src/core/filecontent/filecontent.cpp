/*
 * Keeps a file's content in memory and reads the file again only when the kept copy is too old.
 * Only a successful read moves the stored time, so after a failure the copy still counts as
 * expired and the next call reads again.
 */
#include "core/filecontent/filecontent.h"

#include <cstring>

#include "core/error.h"
#include "core/log/logger.h"
#include "core/readfile.h"
#include "core/syserr.h"

namespace quorvand::core::filecontent {
namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

}  // namespace

Reader::Reader(std::string path, Duration ttl, Clock& clock) : path_(std::move(path)), ttl_(ttl), clock_(clock) {}

std::string Reader::GetContent() {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.Steady();
  // Strictly greater: with 60s, content aged exactly 60s is still served.
  if (!loaded_ || now - contentTime_ > ttl_) {
    auto read = ReadFile(path_);
    if (read) {
      content_ = std::move(*read);
      contentTime_ = now;
      loaded_ = true;
    } else {
      logger().Error().Printf("failed to read content from {}: {}", path_, read.error().Message());
    }
  }
  return content_;
}

std::unique_ptr<Reader> NewReader(std::string path, Duration ttl, Clock& clock) {
  return std::make_unique<Reader>(std::move(path), ttl, clock);
}

}  // namespace quorvand::core::filecontent

// The acknowledgement checkpoint of a journald input: positions enter in
// reading order, acknowledgements arrive per stream (a container's stdout
// and stderr) in reading order within each stream, and `last` is the
// newest position before which every position read was acknowledged; that
// one is saved.
//
// Not synchronised: the input guards it with its acknowledgement lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace quorvand::pipeline::input::journald {

// The position of one entry turned into an event.
struct ackData {
  std::string bootID;
  uint64_t realtimeUsec = 0;
  uint64_t monotonicUsec = 0;
  uint64_t seq = 0;    // the input's read sequence number, from 1
  std::string stream;  // "stdout" or "stderr" for a container, "" for the host

  friend bool operator==(const ackData&, const ackData&) = default;
};

class checkpoint {
 public:
  // At most this many positions wait for acknowledgement.
  static constexpr size_t kMaxPending = 65536;

  // Adds a position read; true when that overflowed the bound, in which
  // case the oldest pending position was given up.
  bool read(ackData d) {
    pending_.push_back(std::move(d));
    if (pending_.size() <= kMaxPending) return false;
    pending_.pop_front();
    advance();
    return true;
  }

  // Takes an acknowledgement; true when it moved `last`.
  bool acknowledge(const ackData& d) {
    uint64_t& a = acked_[d.stream];
    if (d.seq <= a) return false;
    a = d.seq;
    return advance();
  }

  const std::optional<ackData>& last() const { return last_; }
  size_t pending() const { return pending_.size(); }

 private:
  // Moves every leading position that its stream has acknowledged out of
  // pending; the last of them becomes `last`.
  bool advance() {
    bool moved = false;
    while (!pending_.empty()) {
      auto it = acked_.find(pending_.front().stream);
      if (it == acked_.end() || pending_.front().seq > it->second) break;
      last_ = std::move(pending_.front());
      pending_.pop_front();
      moved = true;
    }
    return moved;
  }

  std::deque<ackData> pending_;
  std::map<std::string, uint64_t> acked_;
  std::optional<ackData> last_;
};

}  // namespace quorvand::pipeline::input::journald
